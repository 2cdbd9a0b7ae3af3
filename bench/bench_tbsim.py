"""Turning-bands simulation (TBSIM) with 1000 directions beside spectral simulation
(FIM, 128^3 grid) of the same model on the same locations, and beside the same
sawtooth line sum vectorised in NumPy (on a tenth of the locations; its time is also
given per 10^6 locations).

    .venv/bin/python bench/bench_tbsim.py [--quick]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import geovex as g  # noqa: E402
from common import best_of, table  # noqa: E402

SQRT12 = 3.4641016151377544


def numpy_sawtooth_sum(xyz, F, n_lines, lo, hi, rng):
    """n_lines random-sign unit-cell sawtooth lines over the box, summed per location."""
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])])
    w = rng.normal(size=(n_lines, 3))
    w /= np.linalg.norm(w, axis=1, keepdims=True)
    a = w @ F  # rows: F^T w
    scale = np.sqrt(1.0 / n_lines)
    total = np.zeros(len(xyz))
    for i in range(n_lines):
        proj = corners @ a[i]
        count = int(np.ceil(proj.max() - proj.min())) + 4
        signs = rng.random(count) < 0.5
        t = xyz @ a[i] - (proj.min() - rng.random())
        e = np.clip(np.floor(t) + 1, 0, count - 1).astype(np.int64)
        v = SQRT12 * (t - e + 0.5) * scale
        total += np.where(signs[e], -v, v)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n_locs = 100_000 if args.quick else 1_000_000
    n_dirs = 1000
    n_fim = 64 if args.quick else 128
    hw = g.check_n_threads(0)
    threads = sorted({1, min(2, hw), hw})

    E = g.Ellipsoid(200, 100, 50, 30, 10, 0)
    cov = g.Covariance.spherical(1.0, E)
    lo, hi = np.zeros(3), np.array([1000.0, 800.0, 300.0])
    box = [np.array([[x], [y], [z]]) for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])]
    rng = np.random.default_rng(7)
    xyz = rng.uniform(lo, hi, (n_locs, 3))
    locs = [p.reshape(3, 1) for p in xyz]
    per = 1e6 / n_locs

    rows = []
    t_build, tb = best_of(lambda: g.TBSIM(box, cov, 1, n_dirs))
    rows.append(["TBSIM construction", "", f"{t_build:.3f}", ""])
    t_fim_build, fim = best_of(lambda: g.FIM(box, cov, 1, n_fim))
    rows.append([f"FIM construction ({n_fim}^3)", "", f"{t_fim_build:.3f}", ""])
    base = None
    for t in threads:
        t_ev, vals = best_of(lambda: tb.simulate(locs, t), repeat=1 if t == 1 else 2)
        base = base or t_ev
        rows.append([f"TBSIM evaluation ({n_dirs} lines)", g.check_n_threads(t), f"{t_ev:.3f}",
                     f"{t_ev * per:.3f}  x{base / t_ev:.2f}"])
    for t in threads:
        t_ev, _ = best_of(lambda: fim.simulate(locs, t))
        rows.append(["FIM evaluation", g.check_n_threads(t), f"{t_ev:.3f}", f"{t_ev * per:.3f}"])
    sub = xyz[: max(1, n_locs // 10)]
    t_np, _ = best_of(lambda: numpy_sawtooth_sum(sub, E.matrix(), n_dirs, lo, hi, np.random.default_rng(1)),
                      repeat=1)
    rows.append([f"numpy sawtooth sum ({len(sub)} locations)", 1, f"{t_np:.3f}", f"{t_np * 1e6 / len(sub):.3f}"])
    print(f"{n_locs} locations, spherical model, {n_dirs} directions")
    table(["operation", "threads", "seconds", "s per 10^6 locations"], rows)
    v = np.asarray(vals)
    print(f"TBSIM field: mean {v.mean():+.3f}, variance {v.var():.3f} (model sill 1)")


if __name__ == "__main__":
    main()
