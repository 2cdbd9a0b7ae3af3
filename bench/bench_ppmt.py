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

A second table gives the round trip backward(forward(x)) of the training data after
20 and 100 steps, as error relative to each column's range over all values (the
99.9 % and 99.99 % quantiles and the worst), for both chains, and the figures of
geovex before its empirical quantile and CDF became exact inverses of each other
(BEFORE, 10^5 samples). With the development build's test hooks, the reference also
runs geovex's own chain (its rotations and scored columns). Every row comes back to rounding except those the normal
quantile's clamp to [1e-10, 1 - 1e-10] moved (the smallest value of a step's scored
column, one row per step): the data are heavy-tailed, and the steep tails of the
other steps magnify that move more as steps are added.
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
ROUND_TRIP_STEPS = (20, 100)
# geovex's round trip on the full data (99.9 %, 99.99 %, worst) while its empirical
# quantile and CDF added 1e-12 to their denominators
BEFORE = {20: (1.7e-8, 1.6e-4, 7.8e-2), 100: (1.6e-7, 1.2e-3, 1.1e-1)}


def reference_fit(x, n_steps, chain=None):
    """The steps; `chain`, a (rotation, scored column) pair per step, replaces the
    principal axes and the scoring (to run geovex's own chain)."""
    n = len(x)
    cum = np.arange(n) / n
    steps = []
    for i in range(n_steps):
        m, s = x.mean(axis=0), x.std(axis=0)
        z = (x - m) / s
        v = np.linalg.svd(z, full_matrices=False)[2].T if chain is None else chain[i][0]
        y = z @ v
        srt = np.sort(y, axis=0)
        if chain is None:
            scores = [np.abs(np.interp(K, cum, srt[:, j]) - NORMAL_Q).sum() for j in range(y.shape[1])]
            b = int(np.argmax(scores))
        else:
            b = chain[i][1]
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
        tb, _ = best_of(lambda: model.backward(y, t), repeat)
        rows += [["geovex", "fit", t, f"{tf:.3f}", f"{t_fit / tf:.2f}"],
                 ["geovex", "forward", t, f"{tw:.3f}", f"{t_fwd / tw:.2f}"],
                 ["geovex", "backward", t, f"{tb:.3f}", f"{t_bwd / tb:.2f}"]]
    print(f"{n} x {d} samples, {n_steps} steps; seconds, best of {repeat}; os.cpu_count() = {os.cpu_count()}")
    table(["implementation", "operation", "threads", "seconds", "speed-up vs reference"], rows)

    def summary(back):
        err = np.abs(back - x) / np.ptp(x, axis=0)
        return [f"{np.quantile(err, 0.999):.1e}", f"{np.quantile(err, 0.9999):.1e}", f"{err.max():.1e}"]

    rows = []
    for steps in ROUND_TRIP_STEPS:
        ref = reference_fit(x, steps)
        rows.append(["numpy/scipy", steps] + summary(reference_backward(ref, reference_forward(ref, x))))
        model = g.PPMT(x, steps, n_threads=1)
        rows.append(["geovex", steps] + summary(model.backward(model.forward(x, 1), 1)))
        if hasattr(g, "_testing"):  # development builds: the same chain in NumPy
            chain = [(rot, next(iter(scored))) for rot, _, _, _, scored in g._testing.ppmt_steps(model)]
            ref = reference_fit(x, steps, chain)
            rows.append(["numpy/scipy, geovex's chain", steps]
                        + summary(reference_backward(ref, reference_forward(ref, x))))
        if not args.quick:
            rows.append(["geovex before", steps] + [f"{v:.1e}" for v in BEFORE[steps]])
    print(f"\nround trip of the training data, error relative to each column's range ({n} x {d} values)")
    table(["implementation", "steps", "99.9 %", "99.99 %", "worst"], rows)


if __name__ == "__main__":
    main()
