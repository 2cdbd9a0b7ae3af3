"""Sampling and CDF evaluation: geovex against scipy.stats (vectorised ppf/cdf).

Run: .venv/bin/python bench/bench_distributions.py [--quick]

Rows "list API" time the public calls, which take and return Python lists (the
list conversion runs on one thread). Rows "array" time the same computation through
the development build's array hooks (geovex._testing), when present, so the
scaling of the computation itself shows. SciPy draws its uniforms with NumPy and
calls ppf on them; its cdf runs on a NumPy array.
"""
import argparse
import os
import time

import numpy as np
from scipy import stats

import geovex

HOOKS = getattr(geovex, "_testing", None)


def best_of(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def row(name, op, t_ref, t_geo):
    cells = " ".join(f"{t:11.3f}" for t in t_geo)
    print(f"{name:<12} {op:<16} {t_ref:9.3f} {cells} {t_ref / t_geo[0]:10.2f} {t_geo[0] / t_geo[-1]:8.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^6 values instead of 10^7")
    args = ap.parse_args()
    n = 10**6 if args.quick else 10**7
    repeat = 3 if args.quick else 2
    all_threads = geovex.check_n_threads(0)
    threads = [1] if all_threads == 1 else [1, all_threads]

    families = [
        ("normal", geovex.gaussian_distribution(0.0, 1.0), stats.norm()),
        ("gamma(2, 3)", geovex.gamma_distribution(2.0, 3.0), stats.gamma(2.0, scale=3.0)),
    ]
    rng = np.random.default_rng(1)
    print(f"n = {n:.0e} values; seconds, best of {repeat} (os.cpu_count() = {os.cpu_count()})")
    print(f"{'family':<12} {'operation':<16} {'scipy':>9} " + " ".join(f"{'geovex@' + str(t):>11}" for t in threads) +
          f" {'speedup@1':>10} {'scaling':>8}")
    for name, dist, ref in families:
        t_ref = best_of(lambda: ref.ppf(rng.random(n)), repeat)
        t_geo = [best_of(lambda: dist.simulate(N=n, n_threads=t, seed=5), repeat) for t in threads]
        row(name, "sample list API", t_ref, t_geo)
        if HOOKS is not None:
            t_geo = [best_of(lambda: HOOKS.simulate_array(dist, n, t, 5), repeat) for t in threads]
            row(name, "sample array", t_ref, t_geo)

        xa = ref.ppf(rng.random(n))
        xs = xa.tolist()
        cdf = geovex.CDF(dist)
        t_ref = best_of(lambda: ref.cdf(xa), repeat)
        t_geo = [best_of(lambda: cdf.probs(xs, n_threads=t), repeat) for t in threads]
        row(name, "cdf list API", t_ref, t_geo)
        if HOOKS is not None:
            t_geo = [best_of(lambda: HOOKS.cdf_probs_array(cdf, xa, t), repeat) for t in threads]
            row(name, "cdf array", t_ref, t_geo)
    if HOOKS is None:
        print("(array rows need a development build: ./dev build)")


if __name__ == "__main__":
    main()
