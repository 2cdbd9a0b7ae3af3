"""Nested covariance evaluation: geovex covariance_computer (through
SpatialFunction.simulate) against the same sum written in NumPy.

    .venv/bin/python bench/bench_covariance.py [--quick]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import geovex as g  # noqa: E402
from common import best_of  # noqa: E402


def numpy_cov(lags, model):
    total = np.zeros(len(lags))
    for name, sill, F in model:
        h = np.linalg.norm(lags @ F.T, axis=1)
        if name == "spherical":
            k = np.where(h > 1, 0.0, 1 - 1.5 * h + 0.5 * h ** 3)
        elif name == "gaussian":
            k = np.exp(-3 * h * h)
        elif name == "exponential":
            k = np.exp(-3 * h)
        else:
            k = (h < 1e-8).astype(float)
        total += k * sill
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n = 200_000 if args.quick else 2_000_000
    covs = [g.Covariance.spherical(0.5, g.Ellipsoid(100, 50, 10, 30, 20, 10)),
            g.Covariance.exponential(0.3, g.Ellipsoid(40, 40, 5, 120, 0, 0)),
            g.Covariance.nugget(0.2)]
    model = [(c.type(), c.sill(), c.ellipsoid().matrix()) for c in covs]
    rng = np.random.default_rng(1)
    lags = rng.normal(scale=50, size=(n, 3))
    pts = [p.reshape(3, 1) for p in lags]
    f = g.covariance_computer(covs)

    t_np, ref = best_of(lambda: numpy_cov(lags, model))
    print(f"{n} lags, 3 structures")
    print(f"{'method':<28}{'threads':>8}{'seconds':>10}{'max |diff|':>14}")
    print(f"{'numpy (vectorised)':<28}{1:>8}{t_np:>10.4f}{0.0:>14.2e}")
    for threads in (1, 4, 0):
        t, out = best_of(lambda: f.simulate(pts, threads))
        diff = float(np.max(np.abs(np.asarray(out) - ref)))
        print(f"{'geovex covariance_computer':<28}{g.check_n_threads(threads):>8}{t:>10.4f}{diff:>14.2e}")


if __name__ == "__main__":
    main()
