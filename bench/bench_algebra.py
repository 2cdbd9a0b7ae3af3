"""Jet algebra reductions and conversions against NumPy, one thread.

RealVector dot and norm, JetVector dot on 10^6 elements (10^5 with --quick) beside
NumPy on float64 arrays and, for Jets, on an (n, 8) array (value and seven lanes:
value = a0.b0, lanes = a0.b' + a'.b0). The algebra accumulates in position order, as
it must; NumPy's BLAS reorders its sums. Also the conversion of a list of floats into
a vector and back, beside numpy.asarray and ndarray.tolist.

Matrices: RealMatrix product, inverse and SVD at 64x64 and 256x256 beside NumPy, and
the JetMatrix product at 64x64 beside the 15 NumPy products that give a value and
seven lanes. Both sides on one thread (OMP_NUM_THREADS and the BLAS thread counts are
set to 1 before NumPy loads). The SVD is one-sided Jacobi here (fixed), LAPACK's is
divide and conquer: reported, not targeted.
"""
import argparse
import os
import sys

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex  # noqa: E402
from common import best_of, table  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^5 elements instead of 10^6")
    args = ap.parse_args()
    a = geovex.algebra
    n = 10**5 if args.quick else 10**6
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=n), rng.normal(size=n)
    v, w = a.RealVector(x), a.RealVector(y)
    jx, jy = a.JetVector(x), a.JetVector(y)
    X = np.column_stack([x, rng.normal(size=(n, 7))])
    Y = np.column_stack([y, rng.normal(size=(n, 7))])

    def np_jet_dot():
        return X[:, 0] @ Y[:, 0], X[:, 0] @ Y[:, 1:] + Y[:, 0] @ X[:, 1:]

    rows = []
    for label, ours, ref in [
        ("RealVector dot", lambda: v.dot(w), lambda: x @ y),
        ("RealVector norm", lambda: v.norm(), lambda: np.linalg.norm(x)),
        ("JetVector dot", lambda: jx.dot(jy), np_jet_dot),
    ]:
        t_ours, _ = best_of(ours, 5)
        t_ref, _ = best_of(ref, 5)
        rows.append((label, n, f"{t_ours * 1e3:.2f}", f"{t_ref * 1e3:.2f}", f"{t_ours / t_ref:.2f}"))

    lst = x.tolist()
    for label, ours, ref in [
        ("list -> RealVector", lambda: a.RealVector(lst), lambda: np.asarray(lst)),
        ("array -> RealVector", lambda: a.RealVector(x), lambda: np.array(x)),
        ("RealVector -> list", lambda: v.tolist(), lambda: x.tolist()),
        ("RealVector -> array", lambda: np.asarray(v), lambda: np.array(x)),
    ]:
        t_ours, _ = best_of(ours, 3)
        t_ref, _ = best_of(ref, 3)
        rows.append((label, n, f"{t_ours * 1e3:.2f}", f"{t_ref * 1e3:.2f}", f"{t_ours / t_ref:.2f}"))
    table(("operation", "n", "geovex ms", "numpy ms", "ratio"), rows)
    print()

    rows = []
    for size in (64, 256):
        A = rng.normal(size=(size, size)) + size * np.eye(size)
        B = rng.normal(size=(size, size))
        MA, MB = a.RealMatrix(A), a.RealMatrix(B)
        reps = 5 if size == 64 else 2
        for label, ours, ref in [
            ("RealMatrix product", lambda: MA * MB, lambda: A @ B),
            ("RealMatrix inverse", lambda: MA.inverse(), lambda: np.linalg.inv(A)),
            ("RealMatrix SVD", lambda: MA.SVD(), lambda: np.linalg.svd(A)),
            ("RealMatrix -> from rows", lambda: a.RealMatrix(A), lambda: np.array(A)),
        ]:
            t_ours, _ = best_of(ours, reps)
            t_ref, _ = best_of(ref, reps)
            rows.append((label, f"{size}x{size}", f"{t_ours * 1e3:.2f}", f"{t_ref * 1e3:.3f}", f"{t_ours / t_ref:.2f}"))
    size = 64
    XA = rng.normal(size=(8, size, size))
    XB = rng.normal(size=(8, size, size))
    JA = a.JetMatrix(XA[0])
    JB = a.JetMatrix(XB[0])

    def np_jet_product():
        return XA[0] @ XB[0], [XA[0] @ XB[k] + XA[k] @ XB[0] for k in range(1, 8)]

    t_ours, _ = best_of(lambda: JA * JB, 3)
    t_ref, _ = best_of(np_jet_product, 3)
    rows.append(("JetMatrix product", f"{size}x{size}", f"{t_ours * 1e3:.2f}", f"{t_ref * 1e3:.3f}", f"{t_ours / t_ref:.2f}"))
    table(("operation", "shape", "geovex ms", "numpy ms", "ratio"), rows)


if __name__ == "__main__":
    main()
