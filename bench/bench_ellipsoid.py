"""Ellipsoid forward transform of many points: geovex (list API) vs NumPy."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import geovex  # noqa: E402
from common import best_of, table  # noqa: E402


def main(quick):
    n = 10**5 if quick else 10**6
    rng = np.random.default_rng(1)
    xyz = rng.normal(size=(n, 3)) * 100
    locs = [p.reshape(3, 1) for p in xyz]
    e = geovex.Ellipsoid(100, 50, 10, 30, 20, 10)
    m = e.matrix()

    rows = []
    t_np, ref = best_of(lambda: xyz @ m.T)
    t_np_list, _ = best_of(lambda: [m @ p for p in locs], repeat=1)
    rows.append(("numpy (n,3) @ M.T", n, f"{t_np:.4f}", "1.0"))
    rows.append(("numpy per-point list", n, f"{t_np_list:.4f}", f"{t_np_list / t_np:.1f}"))
    for threads in sorted({1, 2, geovex.check_n_threads(0)}):
        t, out = best_of(lambda: e.forward(locs, n_threads=threads))
        rows.append((f"geovex forward(list), {threads} thr", n, f"{t:.4f}", f"{t / t_np:.1f}"))
    assert np.allclose(np.hstack(out).T, ref)
    table(("what", "points", "seconds", "x numpy"), rows)
    print("The list API's cost is the conversion of n small arrays each way; the product itself is negligible.")


if __name__ == "__main__":
    main("--quick" in sys.argv)
