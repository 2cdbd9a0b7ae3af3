"""The expression solver: a 7-parameter two-structure variogram model fitted to 10^4
lag/value pairs (2000 with --quick), written as one expression cost per pair, beside
scipy.optimize.least_squares on the same residuals written in NumPy (same start, same
plain loss). Each structure is rational in the lag, c * (h^2 + p h) / (h^2 + p h + a^2),
since the trees have only + - * /. Times are to each solver's own convergence; the table
shows the final costs so the two can be compared.
"""
import argparse
import os
import sys

# BLAS worker threads would spin beside the solver's and the loops timed here.
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from scipy.optimize import least_squares  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex  # noqa: E402
from common import best_of, table  # noqa: E402

TRUE = np.array([0.1, 0.6, 12.0, 3.0, 0.3, 60.0, 1.0])  # c0, c1, a1, p1, c2, a2, p2
START = np.array([0.05, 0.4, 20.0, 1.0, 0.5, 40.0, 2.0])


def model(p, h):
    c0, c1, a1, p1, c2, a2, p2 = p
    s1 = c1 * (h * h + p1 * h) / (h * h + p1 * h + a1 * a1)
    s2 = c2 * (h * h + p2 * h) / (h * h + p2 * h + a2 * a2)
    return c0 + s1 + s2


def build_costs(hs, gs):
    j = geovex.jet.ast
    names = ["c0", "c1", "a1", "p1", "c2", "a2", "p2"]
    v = [j.Variable(n, float(x)) for n, x in zip(names, START)]
    c0, c1, a1, p1, c2, a2, p2 = v
    costs = []
    for h, g in zip(hs.tolist(), gs.tolist()):
        n1 = p1 * h + h * h
        n2 = p2 * h + h * h
        body = c0 + c1 * n1 / (n1 + a1 * a1) + c2 * n2 / (n2 + a2 * a2) - g
        costs.append(j.Function.Vector(v, body))
    return costs, v, names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="2000 pairs instead of 10^4")
    args = ap.parse_args()
    n = 2000 if args.quick else 10**4
    rng = np.random.default_rng(0)
    hs = rng.uniform(0.5, 150.0, n)
    gs = model(TRUE, hs) + rng.normal(0, 0.02, n)

    def scipy_fit():
        return least_squares(lambda p: model(p, hs) - gs, START)

    t_ref, ref = best_of(scipy_fit, 3)
    rows = [("scipy least_squares", "-", f"{t_ref * 1e3:.1f}", f"{ref.cost:.6g}", "1.00")]
    hw = geovex.check_n_threads(0)
    for nt in sorted({1, hw}):
        def ours():
            costs, variables, names = build_costs(hs, gs)
            return geovex.ceres.solve(costs, variables, n_threads=nt)

        costs, variables, names = build_costs(hs, gs)
        t_build, _ = best_of(lambda: build_costs(hs, gs), 1)
        t_all, (values, cost) = best_of(ours, 3)
        t_solve = t_all - t_build
        rows.append((f"geovex ceres.solve (build + solve)", nt, f"{t_all * 1e3:.1f}", f"{cost:.6g}",
                     f"{t_all / t_ref:.2f}"))
        rows.append((f"geovex ceres.solve (solve only)", nt, f"{t_solve * 1e3:.1f}", f"{cost:.6g}",
                     f"{t_solve / t_ref:.2f}"))
    table(("fit", "threads", "ms", "final cost", "time / scipy"), rows)


if __name__ == "__main__":
    main()
