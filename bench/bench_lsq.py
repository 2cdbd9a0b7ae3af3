"""Variogram-map fit and ensemble estimation, against NumPy/SciPy.

1. `extract_covariance_from_varmap` on a 64 x 64 x 64 variogram map (one lag per cell
   offset, 262144 lags; an exponential model with a nugget, ranges 60/30/10 at azimuth
   30, plus noise) fitting one structure and a nugget, beside
   `scipy.optimize.least_squares` on the same residuals, bounds and start (the start
   projected onto the bounds, as the solver does): wall time and final cost, geovex at
   1, 2 and all threads.
2. `ensemble_estimation` of targets from scattered samples with 50 local models (the 3
   nearest models per target) beside `compute_ordinary_kriging` with one model and the
   same neighbour count, both at 1, 2 and all threads: the ratio is the price of the
   ensemble over single-model kriging. Then every target with all 50 models.

    python bench/bench_lsq.py [--quick]
"""
import argparse
import os
import sys

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
from scipy.optimize import least_squares  # noqa: E402

import geovex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import as_points, table, timed  # noqa: E402

LO, HI = np.array([5.0, 5.0, 2.0]), np.array([150.0, 150.0, 80.0])
B = 1.0  # distance weighting exponent of the lags


def anisotropy(r, angles):
    a1, a2, a3 = angles
    ca, sa, cb, sb, cg, sg = np.cos(a1), np.sin(a1), np.cos(a2), np.sin(a2), np.cos(a3), np.sin(a3)
    R = np.array([[ca * cb, sa * cb, -sb],
                  [sg * sb * ca - cg * sa, sg * sb * sa + cg * ca, sg * cb],
                  [cg * sb * ca + sg * sa, cg * sb * sa - sg * ca, cg * cb]])
    return R / np.asarray(r)[:, None]


def soft_l1(r):
    a = np.abs(r)
    return np.where(a > 1, np.sign(r) * (2 * np.sqrt(a) - 1), r)


def model(F, w, nugget, H, zero):
    return (w * np.exp(-3 * np.linalg.norm(H @ F.T, axis=1)) + nugget * zero) / (w + nugget)


def varmap(n, rng):
    g = np.arange(n) - n // 2
    H = np.stack(np.meshgrid(g * 4.0, g * 4.0, g * 2.0, indexing="ij"), -1).reshape(-1, 3)
    F = np.asarray(geovex.Ellipsoid(60.0, 30.0, 10.0, 30.0, 0.0, 0.0).matrix())
    zero = np.linalg.norm(H, axis=1) < 1e-10
    gamma = 1 - model(F, 0.8, 0.2, H, zero) + rng.normal(0.0, 0.05, len(H))
    gamma[zero] = 0.0
    return H, gamma, zero


def fit_bench(n, threads):
    rng = np.random.default_rng(1)
    H, gamma, zero = varmap(n, rng)
    R = np.linalg.norm(HI)
    w = (1 / (np.linalg.norm(H, axis=1) / (R / 3) + 1e-4)) ** B
    w = len(H) * w / w.sum()
    lags = as_points(H)
    gl, ones = gamma.tolist(), [1.0] * len(H)

    def residuals(x):
        m = model(anisotropy(x[1:4], x[4:7]), x[0], x[7], H, zero)
        return w * soft_l1(2 * (1 - m - gamma))

    def cost_of(covs):
        F = np.asarray(covs[0].ellipsoid().matrix())
        nug = covs[1].sill() if len(covs) > 1 else 0.0
        m = model(F, covs[0].sill(), nug, H, zero)
        return 0.5 * np.sum((w * soft_l1(2 * (1 - m - gamma))) ** 2)

    x0 = np.r_[1.0, (LO + HI) / 2, 0.0, 0.0, 0.0, 1e-4]
    bounds = ([1e-4, *LO, -np.inf, -np.inf, -np.inf, 1e-4], [1.0, *HI, np.inf, np.inf, np.inf, 1.0])
    t_ref, ref = timed(least_squares, residuals, x0, bounds=bounds)
    rows = [("scipy least_squares", 1, f"{t_ref:.2f}", f"{ref.cost:.6g}", "1.0x")]
    for nt in threads:
        t, covs = timed(geovex.extract_covariance_from_varmap, lags, gl, ones, 1, "exponential", *LO, *HI, 1.0, 200,
                        B, 0.0, 0.0, 2.0, 1, n_threads=nt, debug=False)
        rows.append(("extract_covariance_from_varmap", nt, f"{t:.2f}", f"{cost_of(covs):.6g}", f"{t_ref / t:.1f}x"))
    print(f"variogram-map fit: {len(H)} lags ({n}^3 map), 1 exponential structure + nugget")
    table(("", "threads", "seconds", "final cost", "vs SciPy"), rows)


def drill_samples(n, rng):
    X = rng.random((n, 3)) * [2000.0, 2000.0, 200.0]
    a = np.radians(30.0)
    u = X[:, 0] * np.sin(a) + X[:, 1] * np.cos(a)
    v = np.sin(u / 150.0) + np.cos((X[:, 0] * np.cos(a) - X[:, 1] * np.sin(a)) / 60.0) + 0.3 * rng.normal(size=n)
    return X, v


def ensemble_bench(n_samples, n_targets, threads, k=16, n_models=50, max_cov_neis=3):
    rng = np.random.default_rng(2)
    X, z = drill_samples(n_samples, rng)
    T = rng.random((n_targets, 3)) * [2000.0, 2000.0, 200.0]
    centres = rng.random((n_models, 3)) * [2000.0, 2000.0, 200.0]
    models = [[geovex.Covariance.spherical(0.9, geovex.Ellipsoid(*(rng.random(3) * [200, 80, 20] + [100, 40, 10]),
                                                                 rng.random() * 180.0, 0.0, 0.0)),
               geovex.Covariance.nugget(0.1)] for _ in range(n_models)]
    lc = geovex.LocalCovariances(as_points(centres), models, (rng.random(n_models) + 0.5).tolist())
    search = geovex.Ellipsoid(300.0, 300.0, 50.0, 0.0, 0.0, 0.0)
    P, Tp, zl = as_points(X), as_points(T), z.tolist()
    nb = geovex.Neighborhood(P, search)
    rows = []
    for nt in threads:
        t_ok, _ = timed(geovex.compute_ordinary_kriging, Tp, P, zl, models[0], nb, k, n_threads=nt)
        t_en, _ = timed(geovex.ensemble_estimation, Tp, P, zl, lc, search, k, -1.0, max_cov_neis, -1, 2.0, 0.0,
                        n_threads=nt, data_nei=nb)
        rows.append((nt, f"{t_ok:.2f}", f"{t_en:.2f}", f"{t_en / t_ok:.2f}x", f"{t_en / t_ok / max_cov_neis:.2f}x"))
    print(f"\nensemble estimation: {n_targets} targets from {n_samples} samples, {k} neighbours, "
          f"{n_models} local models ({max_cov_neis} nearest per target) vs ordinary kriging with one model")
    table(("threads", "OK s", "ensemble s", "ensemble / OK", "per model"), rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a 32^3 map; 10^4 targets from 10^4 samples")
    args = ap.parse_args()
    hw = geovex.check_n_threads(0)
    threads = sorted({1, 2, hw})
    print(f"{hw} hardware threads (timings on a shared machine vary)\n")
    fit_bench(32 if args.quick else 64, threads)
    n = 10**4 if args.quick else 10**5
    ensemble_bench(n, n, threads)
    # Every target kriged with all 50 local models: the cost grows with the model count.
    ensemble_bench(n, n, [hw], max_cov_neis=50)


if __name__ == "__main__":
    main()
