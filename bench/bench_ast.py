"""Expression trees: one expression of 200 operation nodes over four variables evaluated
10^5 times (10^4 with --quick), one thread.

geovex: the compiled ScalarFunction of the expression called once per point from a
Python loop (double and Jet arithmetic), and the same tree evaluated in C++ with no
Python in between (the per-evaluation cost itself, through the test hooks when they
are built). References: the same formula as a plain Python function called per point,
and as one NumPy vectorised evaluation over all points (per point = total / n).
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex  # noqa: E402
from common import table, timed  # noqa: E402


def random_formula(n_ops, rng):
    """A formula string of exactly n_ops binary operations over x0..x3 and constants."""
    terms = [f"x{i}" for i in range(4)]
    expr, ops, k = "x0", 0, 0
    while ops < n_ops:
        k += 1
        if k % 7 == 0 and n_ops - ops >= 3:
            t = terms[k % 4]
            expr = f"({expr}) / ({t} * {t} + {1.0 + rng.uniform():.6f})"
            ops += 3
            continue
        other = terms[rng.integers(4)] if rng.uniform() < 0.6 else f"{rng.uniform(0.5, 1.5):.6f}"
        expr = f"({expr} {'+-*'[k % 3]} {other})"
        ops += 1
    return expr


def per_call(fn, args, reps, repeat=3):
    """Best of `repeat` passes over the arguments, per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for p in args:
            fn(p)
        best = min(best, time.perf_counter() - t0)
    return best / reps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^4 evaluations instead of 10^5")
    args = ap.parse_args()
    n = 10**4 if args.quick else 10**5
    rng = np.random.default_rng(0)
    ops = 200
    formula = random_formula(ops, rng)
    pts = rng.uniform(0.5, 1.5, size=(n, 4))

    rows = []
    for label, m, vec in [("double", geovex.ast, geovex.algebra.RealVector),
                          ("Jet", geovex.jet.ast, geovex.algebra.JetVector)]:
        xs = [m.Variable(f"x{i}", 1.0) for i in range(4)]
        env = {f"x{i}": xs[i] for i in range(4)}
        body = eval(formula, {}, env)
        f = m.Function.Vector(xs, body).ScalarFunction()
        vectors = [vec(p) for p in pts]
        t_vec = per_call(f, vectors, n)
        lists = pts.tolist()
        t_list = per_call(f, lists, n) if label == "double" else float("nan")
        rows.append((f"compiled {label}, vector arg", ops, f"{t_vec * 1e6:.2f}"))
        if label == "double":
            rows.append((f"compiled {label}, list arg", ops, f"{t_list * 1e6:.2f}"))
        hook = getattr(getattr(geovex, "_testing", None), "ast_repeat_calls", None)
        if hook is not None:
            fn = m.Function.Vector(xs, body)
            t = min(timed(hook, fn, pts[0].tolist(), n)[0] for _ in range(3))
            rows.append((f"compiled {label}, C++ loop", ops, f"{t / n * 1e6:.3f}"))

    py_fn = eval("lambda x0, x1, x2, x3: " + formula)
    t_py = per_call(lambda p: py_fn(*p), pts.tolist(), n)
    rows.append(("plain Python function", ops, f"{t_py * 1e6:.2f}"))
    cols = {f"x{i}": pts[:, i] for i in range(4)}
    t_np, ref = min(timed(eval, formula, {}, cols) for _ in range(3))
    t_np /= n
    rows.append(("NumPy vectorised (per point)", ops, f"{t_np * 1e6:.3f}"))

    xs = [geovex.ast.Variable(f"x{i}", 1.0) for i in range(4)]
    f = geovex.ast.Function.Vector(xs, eval(formula, {}, {f"x{i}": xs[i] for i in range(4)})).ScalarFunction()
    assert np.allclose([f(p) for p in pts[:100].tolist()], ref[:100], rtol=1e-12)
    table(("evaluation", "operations", "us per point"), rows)
    print("(target: a compiled double callable below 2 us per evaluation at 200 nodes)")


if __name__ == "__main__":
    main()
