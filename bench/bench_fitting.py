"""Cross-validation error and ellipsoid search, against NumPy/SciPy.

Samples are scattered in a 1000 x 1000 x 100 box with a smooth anisotropic trend plus
noise. One IDW cross-validation error evaluation (`compute_covariance_error_idw`,
one fold of every sample, the 16 nearest neighbours of each, 5 random subsets of 8 to
16 of them) is timed beside the same leave-one-out IDW written with `cKDTree.query`
and vectorised NumPy (random subsets from NumPy's generator, so the two errors agree
statistically, not exactly). Then `optimize_ellipsoid_using_idw` on the same samples
at 1, 2, 4 and all threads, with its parallel efficiency t1 / (n * tn).

    python bench/bench_fitting.py [--quick]
"""
import argparse
import os
import sys

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import geovex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import as_points, best_of, table, timed  # noqa: E402

K = 16
MIN_P, MAX_P, N_P = 8, 16, 5
POWER = 3.0
RANGES, ANGLES = (150.0, 60.0, 20.0), (30.0, 0.0, 0.0)


def samples(n, rng):
    X = rng.random((n, 3)) * [1000.0, 1000.0, 100.0]
    a = np.radians(ANGLES[0])
    u = X[:, 0] * np.sin(a) + X[:, 1] * np.cos(a)
    w = X[:, 0] * np.cos(a) - X[:, 1] * np.sin(a)
    v = np.sin(u / 120.0) + np.cos(w / 45.0) + 0.3 * rng.normal(size=n)
    return X, v


def reference_error(X, v, F, rng):
    """Leave-one-out IDW over the K nearest, N_P random subsets per sample."""
    z = (v - v.mean()) / v.std()
    n = len(X)
    _, idx = cKDTree(X).query(X, K + 1)
    nb = idx[:, 1:]                                          # the datum itself left out
    h = np.sqrt((((X[nb] - X[:, None, :]) @ F.T) ** 2).sum(-1))
    cov = np.where(h > 1.0, 0.0, 1.0 - 1.5 * h + 0.5 * h ** 3)
    g = 1.0 - cov
    w_all = np.where(g > 1e-10, (1.0 / np.maximum(g, 1e-300)) ** POWER, 0.0)
    errors = []
    for _ in range(N_P):
        order = np.argsort(rng.random((n, K)), axis=1)       # a random permutation per sample
        size = rng.integers(MIN_P, MAX_P + 1, n)
        keep = np.arange(K)[None, :] < size[:, None]
        w = np.take_along_axis(w_all, order, 1) * keep
        zz = z[np.take_along_axis(nb, order, 1)]
        sw = w.sum(1)
        ok = sw > 1e-10
        errors.append((w * zz).sum(1)[ok] / sw[ok] - z[ok])
    return np.abs(np.concatenate(errors)).mean()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n = 3000 if args.quick else 10000
    rng = np.random.default_rng(1)
    X, v = samples(n, rng)
    locs, vals = as_points(X), list(v)
    ell = geovex.Ellipsoid(*RANGES, *ANGLES)
    F = np.asarray(ell.matrix())
    cov = [geovex.Covariance.spherical(1.0, ell)]
    hw = geovex.check_n_threads(0)
    print(f"{n} samples, {hw} hardware threads (machine shared with other jobs)")

    # One fold holding every sample, so the evaluation is one leave-one-out pass.
    folds = [(locs, vals)]
    t_ref, e_ref = best_of(lambda: reference_error(X, v, F, np.random.default_rng(2)))
    rows = []
    for nt in sorted({1, 2, hw}):
        t, e = best_of(lambda: geovex.compute_covariance_error_idw(cov, folds, 1e9, K + 1, POWER, MIN_P, MAX_P, N_P,
                                                                   0.0, n_threads=nt))
        rows.append(["cv error", nt, f"{t * 1e3:.1f}", f"{t_ref * 1e3:.1f}", f"{t_ref / t:.1f}", f"{e:.4f}",
                     f"{e_ref:.4f}"])
    # The evaluation is one fold, so only one thread works: the threaded form is
    # the search below (one fold per thread in each evaluation, many evaluations).
    table(["what", "threads", "geovex ms", "numpy ms", "ratio", "geovex err", "numpy err"], rows)
    print()

    n_rays = 40 if args.quick else 60
    search = dict(min_range=20.0, max_range=300.0, power_a=POWER, max_distance=150.0, max_nei_size=300,
                  min_partition_size=15, max_partition_size=25, n_partitions=4, regularization_const=0.001,
                  n_centers=8, n_rays=n_rays, n_scales=2, n_iterations=20, n_iterations_without_upgrade=20,
                  tol=0.01, seed=5, debug=False)
    n_candidates = len(geovex.generate_ellipsoids(20.0, 300.0, n_rays, 2, 5, 0.01))
    rows, t1 = [], None
    for nt in sorted({1, 2, min(4, hw), hw}):
        t, (e, err) = timed(geovex.optimize_ellipsoid_using_idw, locs, vals, geovex.Kernel.spherical, n_threads=nt,
                            **search)
        t1 = t1 or t
        i = e.info()
        rows.append(["ellipsoid search", nt, f"{t:.2f}", f"{t1 / (nt * t):.2f}",
                     f"{i.r1():.0f}/{i.r2():.0f}/{i.r3():.0f} az {i.azimuth():.0f}", f"{err:.4f}"])
    print(f"optimize_ellipsoid_using_idw: {n_candidates} candidate ellipsoids, 8 folds of up to 300 samples;"
          f" true ranges {RANGES[0]:.0f}/{RANGES[1]:.0f} az {ANGLES[0]:.0f} (trend, not a covariance model)")
    table(["what", "threads", "seconds", "efficiency", "fitted", "error"], rows)


if __name__ == "__main__":
    main()
