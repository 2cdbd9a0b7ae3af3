"""PPMT fit, forward and backward: geovex against the same steps in NumPy/SciPy.

Run: .venv/bin/python bench/bench_ppmt.py [--quick]

The reference runs, per step and for the same number of steps: standardise the
columns, rotate onto the principal axes (numpy.linalg.svd), score every rotated
column against the normal quantiles (sort + interpolation), and replace the worst
one by its normal scores (np.interp of the empirical CDF, scipy.stats.norm.ppf);
forward and backward apply the stored steps to the data in the same way. It always
uses the principal rotation (geovex draws a random one with probability 0.37 after
the first step; the cost is the same). The reference runs on one thread: BLAS is
limited to one thread before NumPy loads (its products here are n x 5 by 5 x 5).

The round trip is given relative to each column's range. The data are heavy-tailed,
so a few extreme rows lie where the backward map is steep (linear interpolation of
the empirical quantile in probability, far in the normal tail) and where the normal
quantile's clamp to [1e-10, 1 - 1e-10] moves a training minimum: their error grows
with the number of steps while all other rows return to rounding.
"""
import argparse
import os
import sys

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from scipy import stats  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex as g  # noqa: E402
from common import best_of, table  # noqa: E402

K = np.arange(1, 1001) / 1001.0
NORMAL_Q = stats.norm.ppf(K)


def reference_fit(x, n_steps):
    n = len(x)
    cum = np.arange(n) / n
    steps = []
    for _ in range(n_steps):
        m, s = x.mean(axis=0), x.std(axis=0)
        z = (x - m) / s
        v = np.linalg.svd(z, full_matrices=False)[2].T
        y = z @ v
        srt = np.sort(y, axis=0)
        scores = [np.abs(np.interp(K, cum, srt[:, j]) - NORMAL_Q).sum() for j in range(y.shape[1])]
        b = int(np.argmax(scores))
        y[:, b] = stats.norm.ppf(np.clip(np.interp(y[:, b], srt[:, b], cum), 1e-10, 1 - 1e-10))
        steps.append((m, s, v, b, srt[:, b], cum))
        x = y
    return steps


def reference_forward(steps, x):
    for m, s, v, b, srt, cum in steps:
        x = ((x - m) / s) @ v
        x[:, b] = stats.norm.ppf(np.clip(np.interp(x[:, b], srt, cum), 1e-10, 1 - 1e-10))
    return x


def reference_backward(steps, y):
    for m, s, v, b, srt, cum in reversed(steps):
        y = y.copy()
        y[:, b] = np.interp(stats.norm.cdf(y[:, b]), cum, srt)
        y = (y @ v.T) * s + m
    return y


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="2 * 10^4 samples and 5 steps instead of 10^5 and 20")
    args = ap.parse_args()
    n, n_steps = (20_000, 5) if args.quick else (100_000, 20)
    d = 5
    repeat = 2 if args.quick else 1
    rng = np.random.default_rng(3)
    mix = rng.normal(size=(d, d))
    x = np.exp(0.5 * rng.normal(size=(n, d)) @ mix)  # correlated, skewed columns
    hw = g.check_n_threads(0)
    threads = sorted({1, min(2, hw), hw})

    t_fit, steps = best_of(lambda: reference_fit(x, n_steps), repeat)
    t_fwd, y_ref = best_of(lambda: reference_forward(steps, x), repeat)
    t_bwd, _ = best_of(lambda: reference_backward(steps, y_ref), repeat)
    rows = [["numpy/scipy", "fit", "-", f"{t_fit:.3f}", "1.00"],
            ["numpy/scipy", "forward", "-", f"{t_fwd:.3f}", "1.00"],
            ["numpy/scipy", "backward", "-", f"{t_bwd:.3f}", "1.00"]]
    for t in threads:
        tf, model = best_of(lambda: g.PPMT(x, n_steps, n_threads=t), repeat)
        tw, y = best_of(lambda: model.forward(x, t), repeat)
        tb, back = best_of(lambda: model.backward(y, t), repeat)
        err = np.abs(back - x) / np.ptp(x, axis=0)
        err = f"round trip: 99.9% < {np.quantile(err, 0.999):.0e}, worst {err.max():.0e}"
        rows += [["geovex", "fit", t, f"{tf:.3f}", f"{t_fit / tf:.2f}"],
                 ["geovex", "forward", t, f"{tw:.3f}", f"{t_fwd / tw:.2f}"],
                 ["geovex", "backward", t, f"{tb:.3f}", f"{t_bwd / tb:.2f}  ({err})"]]
    print(f"{n} x {d} samples, {n_steps} steps; seconds, best of {repeat}; os.cpu_count() = {os.cpu_count()}")
    table(["implementation", "operation", "threads", "seconds", "speed-up vs reference"], rows)


if __name__ == "__main__":
    main()
