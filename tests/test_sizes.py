"""Counts from Python that multiply into sizes (solver blocks, lists, maps, systems):
refused before anything is allocated, with a message naming what was asked. Each
call runs in its own interpreter under an address-space cap, so a count that wraps
or runs away shows as a failed test instead of a crash or a machine out of memory."""
import resource
import subprocess
import sys
import textwrap

import pytest

CAP = 6 * 2**30

SETUP = textwrap.dedent("""
    import numpy as np
    import geovex as g
    rng = np.random.default_rng(0)
    X = list(rng.uniform(0, 100, (40, 3)))
    z = list(rng.normal(size=40))
    E = g.Ellipsoid(30, 20, 10, 0, 0, 0)
    LAGS = [np.array([3.0, 0, 0]), np.array([0, 4.0, 0])]
    FOLD = [(X[:30], z[:30])]
    S4, T4 = [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 4.0, 9.0]
    SRC = [np.array([1.0, 2.0]), np.array([2.0, 1.0]), np.array([0.5, 0.5]), np.array([3.0, 1.0])]
    DST = [np.array([1.0]), np.array([2.0]), np.array([0.0]), np.array([3.0])]
    def varmap(n, reg=0.0):
        return g.extract_covariance_from_varmap(LAGS, [0.5, 0.7], [1.0, 1.0], n, 'spherical', 1, 1, 1, 10, 10, 10,
                                                1.0, 10, 0.0, 0.0, reg, 2.0, 0)
    def projection(n_centers, n_partitions):
        return g.optimize_projection(S4, T4, 'gaussian', n_centers, -5, 10, 0.1, 2, -5, 5, n_partitions, 0, 5,
                                     0.0, 10)
    def isomorphism(n_forward, n_backward, n_partitions):
        return g.optimize_isomorphism(S4, T4, 'gaussian', n_forward, 0.1, 2, 'gaussian', n_backward, 0.1, 2, -5, 10,
                                      -5, 5, n_partitions, 0, 5, 0.0, 10)
    SPH = g.Kernel.spherical
    def ellipsoid_idw(n_centers=4, n_rays=12, n_partitions=3):
        return g.optimize_ellipsoid_using_idw(X, z, SPH, 5.0, 60.0, 3.0, 50.0, 60, 5, 10, n_partitions, 0.01,
                                              n_centers, n_rays, 2, 4, 4, 2.0, debug=False)
    def covariance_idw(n_centers=3, n_covs=4):
        return g.optimize_covariance_using_idw(X, z, E, SPH, 1, n_covs, 10.0, 0.5, 1.5, 0.2, 1.0, 0, 0, 3.0, 40.0,
                                               50, 5, 10, 3, 0.01, n_centers, 0, 0, 4, 4, 0.0, debug=False)
    def local_idw(n_centers=2, inner=2):
        p = g.EllipsoidOptimizationParameters(n_rays=12, n_scales=2, n_iterations=2, n_centers=inner)
        return g.optimize_local_ellipsoids(X, z, SPH, 0.1, 0.8, n_centers, 1.0, 60, p)
    def local_lsq(n_centers=2, n_local_centers=2, n_partitions=4):
        p = g.EllipsoidLBFGSParameters(n_iterations=2, n_partitions=n_partitions)
        return g.optimize_local_ellipsoids_using_lbfgs(X, z, 'spherical', n_centers, n_local_centers, 1.0, 60, 30,
                                                       60.0, p)
    def nd_projection(n_centers):
        c = [np.array([float(i)]) for i in range(n_centers)]
        return g.OptimizedNDProjection(c, [0.0] * len(c), c)
""")


def outcome(call, cap=CAP):
    """'ValueError: …' / 'MemoryError: …' / 'ok' of call in a fresh capped interpreter."""
    code = SETUP + textwrap.dedent(f"""
        try:
            {call}
            print("ok")
        except (ValueError, MemoryError) as e:
            print(type(e).__name__ + ": " + str(e))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.strip().splitlines()[-1]


# Sizes the solver counts or indexes in int: refused on any machine, whatever its memory.
SOLVER_SIZES = {
    # 7 n + 1 wrapped to 4 in int: four doubles allocated, the start loop wrote past them
    "varmap-block": ("varmap(613566757)", "n_structures = 613566757"),
    "varmap-regularised": ("varmap(10000, reg=1.0)", "n_structures = 10000"),
    "projection-centres": ("projection(2**30, 3)", "n_centers = 1073741824"),
    "projection-residuals": ("projection(1, 2**31 - 1)", "n_partitions = 2147483647"),
    "isomorphism-backward": ("isomorphism(1, 2**30, 3)", "n_centers = 1073741824"),
    "dense-mds": ("g.dense_MDS(2**30, 2, [[0.0, 1.0], [1.0, 0.0]], ntries=1, optimize_mean=True)",
                  "dim = 1073741824"),
    "sparse-mds": ("g.sparse_MDS(2**30, 2, [g.DistPair(0, 1, 1.0)], ntries=1)", "dim = 1073741824"),
    "nd-projection": ("g.OptimizedNDProjection.optimize(SRC, DST, 2**30, 2, 1, 1, 2)", "n_centers = 1073741824"),
    "vector-solve": ("w = g.jet.ast.Variable('w', g.algebra.JetVector([0.0] * 46341)); "
                     "g.ceres.vec.solve([g.jet.ast.Function.Vector([w], w - g.algebra.JetVector([1.0] * 46341))], [w])",
                     "cost 0 needs a residual block of 46341 residuals on 46341 parameters"),
}


@pytest.mark.parametrize("call, named", SOLVER_SIZES.values(), ids=SOLVER_SIZES.keys())
def test_solver_sizes_beyond_int_are_refused(call, named):
    got = outcome(call)
    assert got.startswith("ValueError: ") and named in got, got


# Requests of more than 2**37 bytes, refused before the first allocation (against the
# address-space cap where the machine has more), naming the call that was made.
BEYOND_MEMORY = {
    "kfold-partitions": ("g.optimize_ellipsoid_using_kfold(FOLD, 'gaussian', 50, 50, 50, n_partitions=10**9)",
                         "n_partitions = 1000000000"),
    "projection-partitions": ("projection(1, 10**9)", "optimize_projection: n_partitions = 1000000000"),
    "isomorphism-partitions": ("isomorphism(1, 1, 10**9)", "optimize_isomorphism: n_partitions = 1000000000"),
    "isomorphism-record-partitions": ("g.optimize_isomorphism(S4, T4, g.IsomorphismParameters(n_partitions=10**9))",
                                      "optimize_isomorphism: n_partitions = 1000000000"),
    "varmap-structures": ("varmap(10**8)", "n_structures = 100000000"),
    "ellipsoid-rays": ("g.generate_ellipsoids(5, 60, 10**6, 5, 1, 2.0)", "generate_ellipsoids: n_rays = 1000000"),
    "rotation-rays": ("g.generate_rotations(10**6, 1, 2.0)", "generate_rotations: n_rays = 1000000"),
    "ellipsoid-search-rays": ("ellipsoid_idw(n_rays=10**6)", "optimize_ellipsoid_using_idw: n_rays = 1000000"),
    "rotation-directions": ("g.generate_rotations(2**31 - 1, 1, 0.5)", "generate_rotations: n_rays = 2147483647"),
    "sphere": ("g.generate_random_sphere(2**40)", "generate_random_sphere: size = 1099511627776"),
    "sphere-beyond-a-list": ("g.generate_random_sphere(2**62)", "generate_random_sphere: size = 4611686018427387904"),
    "surface": ("E.surface(2**31 - 1, 1)", "Ellipsoid.surface: n_points = 2147483647"),
    "extreme-points": ("g.extreme_points(X, 2**31 - 1)", "extreme_points: n_rays = 2147483647"),
    "rotation-search-rays": ("g.optimize_rotation(X, n_rays=2**31 - 1)", "optimize_rotation: n_rays = 2147483647"),
    "ellipsoid-scales": ("g.generate_ellipsoids(5, 60, 100, 2**31 - 1, 1, 2.0)", "85469849150600 ellipsoids"),
    "volume": ("E.volume(2**31 - 1, 3, 1)", "n_points = 2147483647"),
    "directions": ("E.directions(3, 2**31 - 1, 1)", "n_lags = 2147483647"),
    "covariance-models": ("g.generate_covariances(E, 2, g.Kernel.spherical, 2**31 - 1, 1, 5.0, 0.5, 1.5, 0.1, 1.0)",
                          "generate_covariances: n_covs = 2147483647"),
    "covariance-search-models": ("covariance_idw(n_covs=2**31 - 1)",
                                 "optimize_covariance_using_idw: n_covs = 2147483647"),
    "cross-validation-trials": ("g.kfold_cross_validation_using_idw(X, z, [g.Covariance.spherical(1.0, E)], 40.0, "
                                "n_partition_size=10**9)",
                                "kfold_cross_validation_using_idw: n_partition_size = 1000000000"),
    "error-trials": ("g.compute_covariance_error_idw([g.Covariance.spherical(1.0, E)], FOLD, 40.0, -1, 3.0, 4, 8, "
                     "10**9, 0.01)", "compute_covariance_error_idw: n_partitions = 1000000000"),
    "ellipsoid-search-trials": ("ellipsoid_idw(n_partitions=10**9)",
                                "optimize_ellipsoid_using_idw: n_partitions = 1000000000"),
    # Every fold holds at least its centre.
    "folds": ("g.create_folds(X, z, 40.0, 10, 10**9, 1)", "create_folds: n_centers = 1000000000"),
    "ellipsoid-search-folds": ("ellipsoid_idw(n_centers=10**9)",
                               "optimize_ellipsoid_using_idw: n_centers = 1000000000"),
    "covariance-search-folds": ("covariance_idw(n_centers=10**9)",
                                "optimize_covariance_using_idw: n_centers = 1000000000"),
    "local-idw-folds": ("local_idw(n_centers=10**9)", "optimize_local_ellipsoids: n_centers = 1000000000"),
    "local-idw-inner-folds": ("local_idw(inner=10**9)",
                              "optimize_local_ellipsoids: ellipsoid_opt_params.n_centers = 1000000000"),
    "local-lsq-folds": ("local_lsq(n_centers=10**9)", "optimize_local_ellipsoids_using_lbfgs: n_centers = 1000000000"),
    "local-lsq-local-folds": ("local_lsq(n_local_centers=10**9)",
                              "optimize_local_ellipsoids_using_lbfgs: n_local_centers = 1000000000"),
    "local-lsq-partitions": ("local_lsq(n_partitions=10**9)",
                             "optimize_local_ellipsoids_using_lbfgs: n_partitions = 1000000000"),
    "exp-variogram-lags": ("g.compute_exp_variogram(X, z, n_centers=5, n_lags=2**31 - 1, n_directions=4)",
                           "n_lags = 2147483647"),
    "exp-variogram-directions": ("g.compute_exp_variogram(X, z, n_centers=5, n_lags=5, n_directions=2**31 - 1)",
                                 "compute_exp_variogram: n_directions = 2147483647"),
    "variogram-map-lags": ("g.compute_variogram(g.BoundingBox(X).corners(), X, z, 10, 10, 10, 5, 2**31 - 1, 0.1)",
                           "n_lags = 2147483647"),
    "variogram-map-cells": ("g.compute_variogram(g.BoundingBox(X).corners(), X, z, 46341, 46341, 2, 5, 5, 0.1)",
                            "46341 x 46341 x 2 cells"),
    "smoothed-lags": ("g.smooth_variogram(g.compute_exp_variogram(X, z, n_centers=5, n_lags=5, n_directions=4), "
                      "2**31 - 1, 5, 50.0, 0.1, 2.0, 0.9, 10)", "n_lags = 2147483647"),
    "drillholes": ("g.create_random_drillholes(100.0, 100.0, 2**31 - 1, 0, 90, 40, 90, 10, 50, 1, 5, 1000, 1000)",
                   "n_drillholes = 2147483647"),
    "nd-systems": ("g.OptimizedNDProjection.optimize(SRC, DST, 2**20, 2, 1, 1, 2)", "1048576 centres"),
    "kriging-every-datum": ("Y = rng.uniform(0, 1000, (10**6, 3)); g.compute_ordinary_kriging(Y[:2], Y, np.zeros(len(Y)), "
                            "[g.Covariance.nugget(1.0)], g.Neighborhood(Y), 2 * 10**6)",
                            "compute_ordinary_kriging: the kriging system of all 1000000 data"),
    "kriging-moving-neighbourhood": ("Y = rng.uniform(0, 1000, (40000, 3)); g.compute_simple_kriging(Y[:1], Y, "
                                     "np.zeros(len(Y)), [g.Covariance.nugget(1.0)], 0.0, g.Neighborhood(Y), 39999)",
                                     "compute_simple_kriging: kriging systems of 39999 neighbours"),
    "nd-project": ("nd_projection(200000).project([np.array([0.5])], 1)", "200000 centres"),
    "nd-project-one": ("nd_projection(200000).project(np.array([0.5]))",
                       "OptimizedNDProjection.project: 1 kernel systems of 200000 centres"),
}


@pytest.mark.parametrize("call, named", BEYOND_MEMORY.values(), ids=BEYOND_MEMORY.keys())
def test_requests_beyond_memory_are_refused_before_allocating(call, named):
    got = outcome(call)
    assert got.startswith(("ValueError: ", "MemoryError: ")) and named in got, got
    assert "std::bad_alloc" not in got


def test_a_list_of_unknown_length_names_its_request_when_it_outgrows_memory():
    # Half of all pairs of 2e5 directions are frames (720 GB), a count found only as
    # the list grows; the cap stops it after a few million.
    got = outcome("g.generate_rotations(10**5, 1, 0.5)", cap=2 * 2**30)
    assert got.startswith(("ValueError: ", "MemoryError: ")) and "n_rays = 100000" in got, got


# Beyond a 1 GiB cap, though perhaps not beyond the machine's memory: refused against
# the cap, at once or as the list grows, never a bare "std::bad_alloc".
BEYOND_THE_CAP = {
    "folds": ("g.create_folds(X, z, 40.0, 10, 25 * 10**6, 1)", "create_folds: n_centers = 25000000"),
    "dense-set": ("g.create_random_dense_set(X, g.Neighborhood(X), 1e3, 2**31 - 1, 1)",
                  "create_random_dense_set: max_pts = 2147483647"),
    # the least count is small: the samples of a hole are known once it draws them
    "drillhole-samples": ("g.create_random_drillholes(100.0, 100.0, 3, 0, 90, 40, 90, 10, 50, 1, 5, 1, 2**31 - 1)",
                          "create_random_drillholes: max_n_samples_by_dh = 2147483647"),
}


@pytest.mark.parametrize("call, named", BEYOND_THE_CAP.values(), ids=BEYOND_THE_CAP.keys())
def test_requests_beyond_an_address_space_cap_are_refused_naming_them(call, named):
    got = outcome(call, cap=2**30)
    assert got.startswith(("ValueError: ", "MemoryError: ")) and named in got, got
