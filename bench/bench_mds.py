"""Geodesic distance matrices and dense multidimensional scaling against SciPy.

1. compute_geodesic_based_distance_matrix: 2,000 locations on a folded sheet and a dense
   set of 50,000 points around it (500 and 20,000 with --quick), against cKDTree pairs
   within eps + scipy.sparse.csgraph.dijkstra from the locations' nearest dense points
   (the same eps-graph), at 1, 2 and all threads.
2. dense_MDS on 100 objects in 2-D (60 with --quick), one try from a given start, against
   scipy.optimize.least_squares (trust region, central differences, iterative inner
   solver) on the same relative-error residuals (both cells of every pair), from the same
   start; the final stress of both is printed beside the times.
3. dense_MDS and sparse_MDS at 100, 200 and 400 objects (100 and 200 with --quick):
   distances of random 3-D points embedded in 2-D. Three iterations of one random try
   (the cost of a few solver steps), then 100 iterations from one given start for
   dense_MDS, sparse_MDS over every pair (the same problem) and sparse_MDS over a
   spanning tree plus 10 sampled pairs per object; beside scikit-learn's metric `MDS`
   (SMACOF, one start, up to 300 iterations) where scikit-learn is installed. Stress is
   the sum over all pairs of the squared relative error, whatever each method fits.
"""
import argparse
import os
import sys

# The references run on one thread: BLAS threads would compete with geovex's own.
for var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
from scipy.optimize import least_squares  # noqa: E402
from scipy.sparse import coo_matrix  # noqa: E402
from scipy.sparse.csgraph import dijkstra  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402
from scipy.spatial.distance import cdist  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex  # noqa: E402
from common import as_points, best_of, table, timed  # noqa: E402


def sheet(rng, n):
    x, y = rng.random(n) * 10.0, rng.random(n) * 10.0
    return np.column_stack([x, y, 2.0 * np.sin(x) + 0.02 * rng.standard_normal(n)])


def thread_counts():
    hw = geovex.check_n_threads(0)
    return sorted({1, min(2, hw), hw})


def bench_geodesics(quick):
    rng = np.random.default_rng(0)
    n_locs, n_dense, eps = (500, 20000, 0.22) if quick else (2000, 50000, 0.15)
    L, D = sheet(rng, n_locs), sheet(rng, n_dense)
    locs, dense = as_points(L), as_points(D)
    nei = geovex.Neighborhood(dense)

    def reference():
        tree = cKDTree(D)
        pairs = tree.query_pairs(eps, output_type="ndarray")
        w = np.linalg.norm(D[pairs[:, 0]] - D[pairs[:, 1]], axis=1)
        graph = coo_matrix((w, (pairs[:, 0], pairs[:, 1])), shape=(n_dense, n_dense)).tocsr()
        snap = tree.query(L)[1]
        return dijkstra(graph, directed=False, indices=snap)[:, snap], 2 * len(pairs) / n_dense

    t_ref, (ref, degree) = timed(reference)
    print(f"geodesic distance matrix: {n_locs} locations, {n_dense} dense points, eps {eps} "
          f"({degree:.1f} links per dense point)")
    rows, t1 = [], None
    for nt in thread_counts():
        t, got = timed(geovex.compute_geodesic_based_distance_matrix, locs, nei, eps, dense, nt)
        got = np.array(got)
        t1 = t1 or t
        ok = np.isfinite(ref)
        agree = "yes" if (np.allclose(got[ok], ref[ok], rtol=1e-12) and (got[~ok] == 1e30).all()) else "no"
        rows.append([nt, f"{t:.2f}", f"{t_ref:.2f}", f"{t_ref / t:.2f}", f"{t1 / t / nt:.2f}", agree])
    table(["threads", "geovex s", "SciPy s", "SciPy/geovex", "efficiency", "agree"], rows)
    print()


def stress(X, T):
    """Sum over unordered pairs of the squared relative error."""
    iu = np.triu_indices(len(X), 1)
    rel = (cdist(X, X)[iu] - T[iu]) / T[iu]
    return float(np.sum(rel * rel))


def bench_mds(quick):
    rng = np.random.default_rng(1)
    n, dim = (60, 2) if quick else (100, 2)
    X = rng.random((n, dim)) * 10.0
    T = cdist(X, X)
    u = T.max()
    start = rng.random((n, dim)) * 2 * u - u
    n_iterations = 100

    Tsafe = T + np.eye(n)  # diagonal cells give (0 - 0) / 1 = 0, as in dense_MDS

    def residuals(v):
        P = v.reshape(n, dim)
        R = (cdist(P, P) - T) / Tsafe
        return R.ravel()

    def reference():
        # An iterative inner solver, as dense_MDS uses (a dense SVD per step would dominate).
        return least_squares(residuals, start.ravel(), jac="3-point", method="trf", tr_solver="lsmr",
                             max_nfev=n_iterations, ftol=1e-6, xtol=1e-8, gtol=1e-10).x.reshape(n, dim)

    t_ref, Y_ref = timed(reference)
    print(f"dense_MDS: {n} objects in {dim}-D, one try from the same start, up to {n_iterations} iterations")
    rows, t1 = [], None
    for nt in thread_counts():
        t, Y = best_of(lambda: geovex.dense_MDS(dim, n, T.tolist(), initial_guess=start.tolist(),
                                                n_iterations=n_iterations, n_threads=nt, ntries=1), repeat=1)
        Y = np.array([p.ravel() for p in Y])
        t1 = t1 or t
        rows.append([nt, f"{t:.2f}", f"{t_ref:.2f}", f"{t_ref / t:.2f}", f"{t1 / t / nt:.2f}",
                     f"{stress(Y, T):.2e}", f"{stress(Y_ref, T):.2e}"])
    table(["threads", "geovex s", "SciPy s", "SciPy/geovex", "efficiency", "stress geovex", "stress SciPy"], rows)
    print()


def sklearn_mds(T, seed):
    """scikit-learn's metric MDS on a precomputed matrix, or None without scikit-learn."""
    try:
        import inspect
        from sklearn.manifold import MDS
    except ImportError:
        return None
    params = inspect.signature(MDS).parameters
    if "metric_mds" in params:  # newer releases: metric names the distance, metric_mds the kind
        kwargs = dict(metric_mds=True, metric="precomputed", init="random")
    else:
        kwargs = dict(metric=True, dissimilarity="precomputed")
    model = MDS(n_components=2, n_init=1, max_iter=300, random_state=seed, **kwargs)
    return timed(model.fit_transform, T)


def bench_mds_sizes(quick):
    sizes = (100, 200) if quick else (100, 200, 400)
    print("dense_MDS and sparse_MDS, distances of random 3-D points embedded in 2-D")
    rows = []
    for n in sizes:
        rng = np.random.default_rng(n)
        X = rng.random((n, 3)) * 10.0
        T = cdist(X, X)
        D = T.tolist()
        start = (rng.random((n, 2)) * 10.0).tolist()
        every = [geovex.DistPair(a, b, T[a, b]) for a in range(n) for b in range(a + 1, n)]
        sampled = geovex.create_minimum_spanning_tree(D) + geovex.create_sparse_dist_matrix(D, 10, n, 1)

        def flat(Y):
            return np.array([p.ravel() for p in Y])

        t3, _ = timed(geovex.dense_MDS, 2, n, D, n_iterations=3, ntries=1)
        t3s, _ = timed(geovex.sparse_MDS, 2, n, every, n_iterations=3, ntries=1)
        rows.append([n, "dense_MDS, 3 iterations", f"{t3:.2f}", ""])
        rows.append([n, "sparse_MDS every pair, 3 iterations", f"{t3s:.2f}", ""])
        for name, fit in [
                ("dense_MDS, 100 iterations", lambda: geovex.dense_MDS(2, n, D, initial_guess=start, ntries=1)),
                ("sparse_MDS every pair, 100 it.", lambda: geovex.sparse_MDS(2, n, every, initial_guess=start,
                                                                             ntries=1)),
                ("sparse_MDS tree + 10 per object", lambda: geovex.sparse_MDS(2, n, sampled, initial_guess=start,
                                                                              ntries=1))]:
            t, Y = timed(fit)
            rows.append([n, name, f"{t:.2f}", f"{stress(flat(Y), T):.4g}"])
        ref = sklearn_mds(T, n)
        if ref is not None:
            rows.append([n, "scikit-learn MDS (SMACOF)", f"{ref[0]:.2f}", f"{stress(ref[1], T):.4g}"])
    table(["objects", "fit", "seconds", "stress"], rows)
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sets")
    args = ap.parse_args()
    bench_geodesics(args.quick)
    bench_mds(args.quick)
    bench_mds_sizes(args.quick)


if __name__ == "__main__":
    main()
