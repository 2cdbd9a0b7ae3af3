"""Neighbourhood searches against scipy.spatial.cKDTree, one thread each.

For 10^5, 10^6 and 10^7 uniform random points (10^7 skipped with --quick) it times
the tree build and 10^5 queries of two kinds: the 32 nearest points, and every point
within the radius that holds 32 points on average. geovex's searches run through the
development hooks (geovex._testing, built by ./dev build) so that both sides are
timed on a whole batch of queries without one Python call per query; a last table
shows the per-call cost through the public Python API. Also reported: the memory a
neighbourhood of 10^6 points holds.
"""
import argparse
import math
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex  # noqa: E402
from common import timed  # noqa: E402




def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="skip 10^7 points")
    args = ap.parse_args()
    hooks = getattr(geovex, "_testing", None)
    if hooks is None:
        raise SystemExit("needs a development build (./dev build) for geovex._testing")

    rng = np.random.default_rng(0)
    n_queries, k = 100_000, 32
    sizes = [10**5, 10**6] + ([] if args.quick else [10**7])
    Q = rng.random((n_queries, 3))

    # Measured first, before freed trees leave memory for the allocator to reuse.
    X = rng.random((10**6, 3))
    base = rss_bytes()
    nb = hooks.neighborhood_from_array(X)
    grown = rss_bytes() - base
    held = hooks.neighborhood_memory(nb)
    base = rss_bytes()
    tree = cKDTree(X)
    grown_c = rss_bytes() - base
    del nb, tree
    print(f"memory of a neighbourhood of 10^6 points: {held / 1e6:.1f} MB held ({held / 1e6:.1f} bytes "
          f"per point); resident growth {grown / 1e6:.1f} MB (cKDTree {grown_c / 1e6:.1f} MB)\n")

    print(f"{n_queries} queries, k = {k}, radius holding {k} points on average, 1 thread\n")
    head = f"{'points':>9} | {'build s':>15} | {'knn us/query':>15} | {'radius us/query':>15} | agree"
    print(head)
    print(f"{'':>9} | {'geovex  cKDTree':>15} | {'geovex  cKDTree':>15} | {'geovex  cKDTree':>15} |")
    print("-" * len(head))
    for n in sizes:
        X = rng.random((n, 3))
        r = (k / n / (4.0 / 3.0 * math.pi)) ** (1.0 / 3.0)
        tb_g, nb = timed(hooks.neighborhood_from_array, X)
        tb_c, tree = timed(cKDTree, X)
        tk_g, idx_g = timed(hooks.knn_batch, nb, Q, k, 1)
        tk_c, (_, idx_c) = timed(tree.query, Q, k, workers=1)
        tr_g, cnt_g = timed(hooks.radius_batch, nb, Q, r, 1)
        tr_c, lists_c = timed(tree.query_ball_point, Q, r, workers=1)
        agree = np.array_equal(np.sort(idx_g, axis=1), np.sort(idx_c, axis=1)) and np.array_equal(
            cnt_g, np.fromiter((len(x) for x in lists_c), dtype=np.int64, count=n_queries))
        us = 1e6 / n_queries
        print(f"{n:>9} | {tb_g:6.2f} {tb_c:8.2f} | {tk_g * us:6.2f} {tk_c * us:8.2f} | "
              f"{tr_g * us:6.2f} {tr_c * us:8.2f} | {agree}")
        del nb, tree, X

    n = 10**6
    X = rng.random((n, 3))

    # The public API, one Python call per query (includes argument conversion).
    pts = [p.reshape(3, 1) for p in X]
    tl, nb = timed(geovex.Neighborhood, pts)
    tree = cKDTree(X)
    m = 20_000
    tk, _ = timed(lambda: [nb.find_neighbors(q, k) for q in Q[:m]])
    tr, _ = timed(lambda: [nb.find_neighbors(q, float(r)) for q in Q[:m]])
    tkc, _ = timed(lambda: [tree.query(q, k) for q in Q[:m]])
    trc, _ = timed(lambda: [tree.query_ball_point(q, r) for q in Q[:m]])
    print(f"\nPython API, {n} points, one call per query (us/query): "
          f"Neighborhood(list) build {tl:.2f} s; knn {tk / m * 1e6:.1f} vs cKDTree {tkc / m * 1e6:.1f}; "
          f"radius {tr / m * 1e6:.1f} vs cKDTree {trc / m * 1e6:.1f}")


if __name__ == "__main__":
    main()
