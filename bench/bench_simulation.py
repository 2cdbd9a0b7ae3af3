"""Spectral (FIM) simulation and conditional simulation.

  - FIM construction on a 128^3 grid beside one numpy.fft.irfftn of the same grid
    (a construction runs one real-to-complex and one complex-to-real transform);
  - evaluation of 10^6 locations beside the same cell lookup vectorised in NumPy;
  - conditional simulation of 10^5 targets from 10^4 data (ordinary kriging of the
    residuals) beside its two parts run separately;
  - memory held per structure.

    .venv/bin/python bench/bench_simulation.py [--quick]
"""
import argparse
import ctypes
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(__file__))
import geovex as g  # noqa: E402
from common import as_points, best_of, table  # noqa: E402


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20




def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n = 64 if args.quick else 128
    n_locs = 100_000 if args.quick else 1_000_000
    n_data, n_targets = (2_000, 20_000) if args.quick else (10_000, 100_000)
    hw = g.check_n_threads(0)
    threads = sorted({1, min(2, hw), hw})

    cov = g.Covariance.spherical(1.0, g.Ellipsoid(200, 100, 50, 30, 10, 0))
    lo, hi = np.zeros(3), np.array([1000.0, 800.0, 300.0])
    corners = as_points([lo, hi])
    rng = np.random.default_rng(5)
    xyz = rng.uniform(lo, hi, (n_locs, 3))
    locs = as_points(xyz)

    # ---- construction
    grid = np.random.default_rng(0).normal(size=(n, n, n))
    spectrum = np.fft.rfftn(grid)
    t_np, _ = best_of(lambda: np.fft.irfftn(spectrum, s=grid.shape, axes=(0, 1, 2)))
    rows = [["numpy irfftn (one transform)", 1, f"{t_np:.3f}", ""]]
    for t in threads:
        t_fim, _ = best_of(lambda: g.FIM(corners, cov, 1, n, t))
        rows.append(["geovex FIM construction", g.check_n_threads(t), f"{t_fim:.3f}", f"{t_fim / t_np:.2f}"])
    print(f"FIM construction, {n}^3 grid (ratio: construction / one numpy irfftn)")
    table(["operation", "threads", "seconds", "ratio"], rows)
    print()

    # ---- evaluation
    sim = g.FIM(corners, cov, 1, n)
    info = g._testing.fim_grid(corners, n, n, n, cov, 1, hw) if hasattr(g, "_testing") else None

    def numpy_lookup():
        u = xyz @ cov.ellipsoid().matrix().T
        idx = []
        for a in range(3):
            q = (u[:, a] - info["origin"][a]) / info["cell"][a]
            idx.append(np.clip(np.trunc(q), 0, n - 1).astype(np.int64))
        return values[(idx[0] * n + idx[1]) * n + idx[2]]

    rows = []
    if info is not None:
        values = np.asarray(info["values"]) * info["amplitude"]
        t_ref, ref = best_of(numpy_lookup)
        rows.append(["numpy vectorised lookup", 1, f"{t_ref:.3f}", ""])
    zero = g.simulator([])  # the same call with nothing to evaluate: list conversion only
    base = None
    for t in threads:
        t_ev, out = best_of(lambda: sim.simulate(locs, t))
        t_io, _ = best_of(lambda: zero.simulate(locs, t))
        base = base or (t_ev - t_io)
        check = ""
        if info is not None and t == hw:
            check = f"max|diff| {np.max(np.abs(np.asarray(out) - ref)):.1e}"
        rows.append(["geovex SpatialFunction.simulate", g.check_n_threads(t), f"{t_ev:.3f}", f"{t_io:.3f}",
                     f"{t_ev - t_io:.3f}", f"x{base / (t_ev - t_io):.2f}", check])
    print(f"FIM evaluation at {n_locs} locations (list of points in, list of floats out;")
    print("'conversion' is the same call on a function with nothing to evaluate)")
    table(["operation", "threads", "seconds", "conversion", "lookups", "lookup speed-up", "check"],
          [r if len(r) == 7 else r[:3] + ["", "", "", ""] for r in rows])
    print()

    # ---- memory per structure
    del sim
    trim = ctypes.CDLL("libc.so.6").malloc_trim
    k = 4
    trim(0)
    before = rss_mb()
    keep = [g.FIM(corners, cov, s, n) for s in range(k)]
    trim(0)
    per = (rss_mb() - before) / k
    cells = n**3
    peak = (8 * cells + 16 * n * n * (n // 2 + 1) + 8 * cells) / 2**20
    print(f"memory per structure ({n}^3 grid): {per:.1f} MB resident after construction "
          f"(field values: {8 * cells / 2**20:.1f} MB; peak while building: {peak:.1f} MB)")
    del keep
    print()

    # ---- conditional simulation
    data_xyz = rng.uniform(lo, hi, (n_data, 3))
    data_locs = as_points(data_xyz)
    data = rng.normal(size=n_data)
    target_xyz = rng.uniform(lo, hi, (n_targets, 3))
    targets = as_points(target_xyz)
    k = 16
    nb = g.Neighborhood(data_locs, cov.ellipsoid())
    est = g.OrdinaryKriging([cov], k)
    sim = g.FIM(corners, cov, 3, n)
    s_d = np.asarray(sim.simulate(data_locs))
    s_t = np.asarray(sim.simulate(targets))
    t_ref, ref = best_of(lambda: s_t + numpy_ordinary_kriging(data_xyz, data - s_d, target_xyz,
                                                              cov.ellipsoid().matrix(), 1.0, k), repeat=1)
    rows = [["numpy + cKDTree kriging of residuals", 1, f"{t_ref:.3f}", "", ""]]
    base = None
    for t in threads:
        t_sim, out = best_of(lambda: g.simulate(sim, est, targets, nb, data_locs, list(data), t), repeat=2)
        base = base or t_sim
        diff = np.max(np.abs(np.asarray(out) - ref))
        rows.append(["geovex simulate", g.check_n_threads(t), f"{t_sim:.3f}", f"x{base / t_sim:.2f}",
                     f"{diff:.1e}"])
    print(f"conditional simulation: {n_targets} targets from {n_data} data, ordinary kriging, {k} neighbours")
    table(["operation", "threads", "seconds", "speed-up", "max|diff|"], rows)


def spherical(h):
    return np.where(h > 1.0, 0.0, 1.0 - 1.5 * h + 0.5 * h**3)


def numpy_ordinary_kriging(data_xyz, values, target_xyz, F, sill, k, chunk=10_000):
    """k-nearest ordinary kriging in the ellipsoid's space, batched solves."""
    D = data_xyz @ F.T
    tree = cKDTree(D)
    out = np.empty(len(target_xyz))
    for s in range(0, len(target_xyz), chunk):
        T = target_xyz[s:s + chunk] @ F.T
        _, idx = tree.query(T, k)
        P = D[idx]
        A = np.ones((len(T), k + 1, k + 1))
        A[:, :k, :k] = sill * spherical(np.linalg.norm(P[:, :, None] - P[:, None, :], axis=-1))
        A[:, k, k] = 0.0
        b = np.ones((len(T), k + 1))
        b[:, :k] = sill * spherical(np.linalg.norm(P - T[:, None, :], axis=-1))
        w = np.linalg.solve(A, b[..., None])[..., 0]
        out[s:s + chunk] = np.einsum("ij,ij->i", w[:, :k], values[idx])
    return out


if __name__ == "__main__":
    main()
