import subprocess
import sys

import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from conftest import HOOKS as hooks, as_points, needs_hooks
from krigref import Model, getter as ref_getter, merged, ordinary, simple

ELL1 = geovex.Ellipsoid(60.0, 30.0, 8.0, 40.0, 15.0, 5.0)
ELL2 = geovex.Ellipsoid(150.0, 120.0, 25.0, 40.0, 15.0, 5.0)
COVS = [geovex.Covariance.spherical(0.6, ELL1), geovex.Covariance.spherical(0.3, ELL2),
        geovex.Covariance.nugget(0.1)]
NO_NUGGET = [geovex.Covariance.gaussian(0.7, ELL1), geovex.Covariance.exponential(0.3, ELL2)]


def compute(kind, T, X, z, covs, k, mean=0.4, **kw):
    pts = as_points(X)
    nb = kw.pop("neighborhood", None) or geovex.Neighborhood(pts)
    if kind == "ok":
        r = geovex.compute_ordinary_kriging(as_points(T), pts, list(z), covs, nb, k, **kw)
    else:
        r = geovex.compute_simple_kriging(as_points(T), pts, list(z), covs, mean, nb, k, **kw)
    return np.array(r[0]), np.array(r[1])


def reference(kind, T, X, z, covs, mean=0.4, **search):
    """The NumPy solve over the neighbours, data at one location merged (their mean)."""
    model, tree = Model(covs), cKDTree(X)
    est, var = [], []
    for t in T:
        Xs, zs = merged(X, z, ref_getter(tree, X, t, **search))
        r = ordinary(model, Xs, zs, t) if kind == "ok" else simple(model, Xs, zs, t, mean)
        est.append(r[0])
        var.append(r[1])
    return np.array(est), np.array(var)


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(3)
    X = rng.random((25, 3)) * [100.0, 100.0, 20.0]
    return X, rng.normal(1.0, 0.5, 25), rng.random((30, 3)) * [120.0, 120.0, 25.0] - 10.0


@pytest.fixture(scope="module")
def holes():
    """Drill holes: 40 inclined holes of 50 samples, and block centres among them."""
    rng = np.random.default_rng(9)
    heads = np.c_[rng.random((40, 2)) * 400.0, np.zeros(40)]
    dirs = np.c_[rng.normal(0, 0.2, (40, 2)), -np.ones(40)]
    X = np.concatenate([h + np.outer(np.arange(50) * 2.0, d) for h, d in zip(heads, dirs)])
    z = np.sin(X[:, 0] / 50.0) + np.cos(X[:, 1] / 70.0) + 0.01 * X[:, 2] + rng.normal(0, 0.1, len(X))
    dhids = np.repeat(np.arange(40), 50).tolist()
    T = rng.random((80, 3)) * [400.0, 400.0, -100.0]
    return X, z, dhids, T


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize("covs", [COVS, NO_NUGGET], ids=["nugget", "no-nugget"])
def test_all_data_against_direct_solve(small, kind, covs):
    X, z, T = small
    est, var = compute(kind, T, X, z, covs, 100)  # k >= N: every datum
    ref_est, ref_var = reference(kind, T, X, z, covs, k=100)
    np.testing.assert_allclose(est, ref_est, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(var, ref_var, rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize(
    "search",
    [dict(k=32), dict(k=24, octant_cap=4), dict(k=40, dhids=True, dhid_cap=6),
     dict(k=0, radius=30.0, octant_cap=3, dhids=True, dhid_cap=4)],
    ids=["knn", "octant", "dhid", "radius-both"],
)
def test_moving_neighbourhood_against_direct_solve(holes, kind, search):
    X, z, dhids, T = holes
    search = dict(search)
    if search.pop("dhids", False):
        search["dhids"] = dhids
    ref_est, ref_var = reference(kind, T, X, z, COVS, **search)
    kw = dict(max_radius=search.get("radius", -1.0), max_neighbors_octant=search.get("octant_cap", -1),
              dhids=search.get("dhids", []), max_neis_by_dhid=search.get("dhid_cap", -1))
    est, var = compute(kind, T, X, z, COVS, search["k"], **kw)
    np.testing.assert_allclose(est, ref_est, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(var, ref_var, rtol=1e-8, atol=1e-10)


def test_drill_hole_cap_spreads_the_neighbours(holes):
    # Beside a hole the nearest samples all come from it; with at most 3 per hole the
    # 150 nearest leave 3 samples of each of several holes.
    X, z, dhids, T = holes
    model, tree = Model(COVS), cKDTree(X)
    t = X[1025] + [0.5, 0.5, 0.0]  # beside a sample of hole 20
    capped = ref_getter(tree, X, t, k=150, dhids=dhids, dhid_cap=3)
    counts = np.bincount([dhids[i] for i in capped])
    assert counts.max() == 3 and np.count_nonzero(counts) >= 4
    est, var = compute("ok", [t], X, z, COVS, 150, dhids=dhids, max_neis_by_dhid=3)
    ref = ordinary(model, X[capped], z[capped], t)
    np.testing.assert_allclose([est[0], var[0]], ref[:2], rtol=1e-9)
    uncapped, _ = compute("ok", [t], X, z, COVS, 150)
    assert uncapped[0] != est[0]


def test_ordinary_weights_sum_to_one(holes):
    # A constant field is reproduced exactly when the weights sum to one.
    X, _, _, T = holes
    est, var = compute("ok", T, X, np.full(len(X), 3.25), COVS, 20)
    np.testing.assert_allclose(est, 3.25, rtol=1e-12)
    assert (var >= 1e-10).all()


def test_simple_kriging_far_from_data(small):
    X, z, _ = small
    est, var = compute("sk", [[1e5, 1e5, 0.0]], X, z, COVS, 10, mean=0.4)
    assert est.tolist() == [0.4]
    np.testing.assert_allclose(var, [1.0], rtol=1e-15)


@pytest.mark.parametrize("kind", ["ok", "sk"])
def test_one_neighbour_solves_its_system(small, kind):
    X, z, _ = small
    t = X[4] + [3.0, -2.0, 1.0]
    est, var = compute(kind, [t], X, z, COVS, 1, mean=0.4)
    model = Model(COVS)
    ref = ordinary(model, X[4:5], z[4:5], t) if kind == "ok" else simple(model, X[4:5], z[4:5], t, 0.4)
    np.testing.assert_allclose([est[0], var[0]], ref[:2], rtol=1e-12)
    assert var[0] > 0.1  # the true kriging variance, not 0


@pytest.mark.parametrize("kind", ["ok", "sk"])
def test_no_neighbour_gives_nan(small, kind):
    X, z, _ = small
    est, var = compute(kind, [[1e4, 0, 0], X[0]], X, z, COVS, 0, max_radius=5.0)
    assert np.isnan(est[0]) and np.isnan(var[0])
    assert np.isfinite(est[1]) and np.isfinite(var[1])
    est, var = compute(kind, [], X, z, COVS, 5)
    assert est.size == 0 and var.size == 0


@pytest.mark.parametrize("kind", ["ok", "sk"])
def test_target_at_a_datum_without_nugget(small, kind):
    X, z, _ = small
    est, var = compute(kind, [X[7]], X, z, NO_NUGGET, 12)
    np.testing.assert_allclose(est, [z[7]], rtol=1e-6)
    assert var.tolist() == [1e-10]


@pytest.mark.parametrize("kind", ["ok", "sk"])
def test_duplicate_locations_and_nan_model(small, kind):
    X, z, _ = small
    Xd = np.vstack([X, X[:5]])
    est, var = compute(kind, X[:3] + 1.0, Xd, np.r_[z, z[:5] + 0.1], COVS, 12)
    assert np.isfinite(est).all() and np.isfinite(var).all()
    # A NaN variance is not raised to the floor.
    est, var = compute(kind, X[:2] + 1.0, X, z, COVS + [geovex.Covariance.nugget(np.nan)], 8)
    assert np.isnan(var).all()


def test_estimators_equal_compute_functions(holes, hw):
    X, z, dhids, T = holes
    pts, tl = as_points(X), as_points(T)
    nb = geovex.Neighborhood(pts)
    ok = geovex.compute_ordinary_kriging(tl, pts, list(z), COVS, nb, 10, dhids=dhids, max_neis_by_dhid=4)
    assert geovex.OrdinaryKriging(COVS, 10, dhids=dhids, max_neis_by_dhid=4)(tl, nb, pts, list(z)) == ok[0]
    sk = geovex.compute_simple_kriging(tl, pts, list(z), COVS, 0.2, nb, 10, max_neighbors_octant=2)
    assert geovex.SimpleKriging(COVS, 0.2, 10, max_neighbors_octant=2)(tl, nb, pts, list(z), 1) == sk[0]
    # Results do not depend on the thread count.
    assert geovex.compute_ordinary_kriging(tl, pts, list(z), COVS, nb, 10, dhids=dhids, max_neis_by_dhid=4,
                                           n_threads=1) == ok
    assert geovex.compute_simple_kriging(tl, pts, list(z), COVS, 0.2, nb, 10, max_neighbors_octant=2,
                                         n_threads=hw) == sk


def test_anisotropic_search_neighbourhood(holes):
    X, z, _, T = holes
    pts = as_points(X)
    nb = geovex.Neighborhood(pts, ELL1)
    est, var = compute("ok", T, X, z, COVS, 16, neighborhood=nb)
    Y = X @ np.asarray(ELL1.matrix()).T
    tree, model = cKDTree(Y), Model(COVS)
    for t, e, v in zip(T, est, var):
        _, idx = tree.query(np.asarray(ELL1.matrix()) @ t, 16)
        ref = ordinary(model, X[idx], z[idx], t)
        np.testing.assert_allclose([e, v], ref[:2], rtol=1e-8)


def test_mismatched_sizes_raise(small):
    # Each refusal names the call made, not the shared search that found the fault.
    X, z, T = small
    pts = as_points(X)
    nb = geovex.Neighborhood(pts)
    with pytest.raises(ValueError, match="^compute_ordinary_kriging: data must hold one value per data location"):
        geovex.compute_ordinary_kriging(as_points(T), pts, list(z[:-2]), COVS, nb, 5)
    with pytest.raises(ValueError, match="^compute_simple_kriging: dhids must hold one id per data location"):
        geovex.compute_simple_kriging(as_points(T), pts, list(z), COVS, 0.0, nb, 5, dhids=[1] * 3,
                                      max_neis_by_dhid=2)
    with pytest.raises(ValueError, match="^OrdinaryKriging: neighborhood must be built over the data locations"):
        geovex.OrdinaryKriging(COVS, 5)(as_points(T), geovex.Neighborhood(pts[:3]), pts, list(z))


@needs_hooks
def test_batched_covariances_equal_the_covariance_computer():
    # Every kernel kind, lags of all scales (zero, tiny, exactly one range, beyond,
    # NaN), odd and even run lengths: the batched values must be identical.
    e = geovex.Ellipsoid(10.0, 10.0, 10.0, 0.0, 0.0, 0.0)
    tab = hooks.make_covariance(1, 0.2, ELL1, hooks.get_kernel(geovex.Covariance.spherical(1.0, ELL1), 1000))
    covs = [geovex.Covariance.spherical(0.3, ELL1), geovex.Covariance.gaussian(0.2, ELL2),
            geovex.Covariance.exponential(0.1, e), geovex.Covariance.nugget(0.15),
            hooks.make_covariance(5, 1e-3, e, hooks.idw_kernel()), tab]
    rng = np.random.default_rng(4)
    p = np.array([1.0, 2.0, 3.0])
    Q = np.vstack([p + rng.normal(0.0, s, (9, 3)) for s in (1e-12, 1e-9, 1.0, 20.0, 200.0)])
    Q = np.vstack([Q, p, p + [10.0, 0, 0], p - [0, 10.0, 0], [np.nan, 0.0, 0.0]])
    # Lags straddling the nugget's 1e-8 threshold, ulp by ulp.
    x = 1e-8 + np.arange(-6, 7) * np.spacing(1e-8)
    near = np.vstack([np.c_[x, 0 * x, 0 * x], np.c_[x, x, 0 * x] / np.sqrt(2.0), np.c_[x, x, x] / np.sqrt(3.0)])
    for model in (COVS, NO_NUGGET, covs, []):
        for first in (0, 1, 4):
            for centre, lags in ((p, Q), (np.zeros(3), -near)):
                out, ref, single = hooks.batch_covariance(model, centre, as_points(lags), first)
                assert np.array_equal(out, ref, equal_nan=True)
                assert np.array_equal(single, ref, equal_nan=True)


@needs_hooks
def test_system_covariances_keep_every_nugget_pair():
    # The quick assembly skips a nugget's pass when a spherical structure shows no pair
    # within its reach: pairs 1e-9 to 1e-7 apart along each axis (nugget or not by
    # the exact lag), among ordinary ones, under isotropic and strongly anisotropic
    # nuggets listed after or before the structures. Every nugget contribution must
    # be there: the pairs agree with the covariance computer to rounding of the
    # spherical part, the right-hand side bit for bit.
    rng = np.random.default_rng(8)
    base = rng.random((10, 3)) * [40.0, 40.0, 10.0]
    steps = [5e-9, 9.9e-9, 1.01e-8, 1e-7]
    close = [base[i % 10] + d * np.eye(3)[i % 3] for i, d in enumerate(steps)]
    flat = geovex.Ellipsoid(1.0, 1e-4, 1e-4, 30.0, 20.0, 10.0)
    nugget_flat = hooks.make_covariance(4, 0.2, flat, hooks.nugget_kernel())
    sph = [geovex.Covariance.spherical(0.6, ELL1), geovex.Covariance.spherical(0.3, ELL2)]
    for covs in (COVS, sph + [nugget_flat], [geovex.Covariance.nugget(0.1)] + sph,
                 sph + [geovex.Covariance.nugget(0.05), nugget_flat]):
        for X in (base, np.vstack([base, close]), np.vstack([close, base])):
            pairs, rhs, ref_pairs, ref_rhs = hooks.batch_system(covs, as_points(X), base[3] + 0.5)
            np.testing.assert_allclose(pairs, ref_pairs, rtol=0, atol=1e-12)
            assert np.array_equal(rhs, ref_rhs)
    # Two of the close pairs are within a nugget's reach: the check above sees them.
    _, _, ref_pairs, _ = hooks.batch_system(sph + [geovex.Covariance.nugget(0.1)], as_points(np.vstack([base, close])),
                                            base[0])
    _, _, ref_plain, _ = hooks.batch_system(sph, as_points(np.vstack([base, close])), base[0])
    assert np.sum(np.isclose(np.subtract(ref_pairs, ref_plain), 0.1, atol=1e-12)) == 2


@needs_hooks
def test_system_solve_equals_eigen_ldlt():
    # Kriging matrices (plain and bordered), singular ones (repeated points), an
    # indefinite one, a zero one and one holding NaN, of sizes on both sides of the
    # cached range: the solve must give Eigen's LDLT results bit for bit.
    rng = np.random.default_rng(8)
    model = Model(COVS)
    cases = []
    for n in (1, 2, 3, 7, 16, 33, 64, 65, 90):
        X = rng.random((n, 3)) * [100.0, 100.0, 20.0]
        X[n // 2:n // 2 + n // 4] = X[:n // 4]  # some repeated locations
        C = model(X[:, None] - X[None, :])
        B = np.ones((n + 1, n + 1))
        B[:n, :n] = C
        B[n, n] = 0.0
        cases += [(C, rng.normal(size=n)), (B, np.append(rng.random(n), 1.0))]
    S = rng.normal(size=(6, 6))
    cases += [(S + S.T, rng.normal(size=6)), (np.zeros((4, 4)), np.ones(4)),
              (np.where(np.eye(5) > 0, np.nan, 0.3), np.ones(5))]
    for A, f in cases:
        A = A + np.triu(rng.normal(size=A.shape), 1)  # the upper triangle is never read
        got, ref = hooks.kriging_solve(A, f)
        assert np.array_equal(got, ref, equal_nan=True)


@needs_hooks
@pytest.mark.parametrize("bordered", [True, False], ids=["ordinary", "simple"])
def test_quick_solve_agrees_with_ldlt_up_to_refusal(bordered):
    # Two of twelve data drawn together until they coincide, under a model without
    # nugget: the systems run from well conditioned to singular. While the Cholesky
    # solve accepts a system it must agree with the LDLT and with NumPy; it must
    # refuse the nearly singular ones (which the kriging then solves by the LDLT).
    rng = np.random.default_rng(12)
    model = Model([geovex.Covariance.spherical(1.0, ELL1)])
    X = rng.random((12, 3)) * [60.0, 60.0, 10.0]
    z = rng.normal(size=12)
    t = X.mean(axis=0) + 1.0
    accepted = []
    for gap in np.r_[10.0 ** -np.arange(0, 9), 0.0]:
        X[5] = X[4] + gap * np.array([0.6, 0.8, 0.0])
        C = model(X[:, None] - X[None, :])
        c = model(X - t)
        ok, quick, ldlt = hooks.kriging_quick_solve(C, c, bordered)
        quick, ldlt = np.ravel(quick), np.ravel(ldlt)
        # The kriging loops take the estimate and variance from the dual form.
        dual_ok, est, var, ldlt_est, ldlt_var = hooks.kriging_quick_dual(C, c, z, bordered, 0.4)
        assert dual_ok == ok
        accepted.append(ok)
        if ok:
            A = np.block([[C, np.ones((12, 1))], [np.ones((1, 12)), np.zeros((1, 1))]]) if bordered else C
            f = np.append(c, 1.0) if bordered else c
            ref = np.linalg.solve(A, f)
            scale = np.abs(ref).max()
            np.testing.assert_allclose(quick, ldlt, rtol=0, atol=1e-9 * scale)
            np.testing.assert_allclose(quick, ref, rtol=0, atol=1e-9 * scale)
            ref_est = ref[:12] @ z + (0.0 if bordered else (1.0 - ref[:12].sum()) * 0.4)
            ref_var = C[0, 0] - ref @ f
            np.testing.assert_allclose([est, var], [ldlt_est, ldlt_var], rtol=0, atol=1e-9 * scale)
            np.testing.assert_allclose([est, var], [ref_est, ref_var], rtol=0, atol=1e-9 * scale)
        else:
            assert np.isnan(quick).all() and np.isnan([est, var]).all()
    # Accepted while well conditioned, refused from some gap on, down to the duplicate.
    assert accepted[0] and not accepted[-1]
    assert accepted == sorted(accepted, reverse=True)


@needs_hooks
@pytest.mark.parametrize(
    "C",
    [np.zeros((4, 4)), np.diag([1.0, -1.0, 1.0, 1.0]), np.full((3, 3), np.nan), np.where(np.eye(3) > 0, np.inf, 0.0)],
    ids=["zero", "indefinite", "nan", "inf"],
)
def test_quick_solve_refuses_what_is_not_positive_definite(C):
    for bordered in (True, False):
        ok, quick, _ = hooks.kriging_quick_solve(C, np.ones(len(C)), bordered)
        assert not ok and np.isnan(quick).all()
        assert not hooks.kriging_quick_dual(C, np.ones(len(C)), np.ones(len(C)), bordered, 0.0)[0]


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize("n_data, duplicates, covs",
                         [(30, None, COVS), (30, 0.0, COVS), (90, None, COVS), (600, None, COVS),
                          (600, 0.0, COVS), (600, 1e-9, NO_NUGGET), (600, 1e-5, NO_NUGGET)],
                         ids=["cholesky", "duplicates", "shared", "tiles", "tiles-duplicates", "near-copies",
                              "pivoted"])
def test_unique_neighbourhood_reuses_the_factorisation_exactly(kind, n_data, duplicates, covs, hw):
    # With every datum in every system, the targets share one factorisation (of
    # several tiles with 600 data, which the threads of the call factorise together):
    # the results must be those of a call per target, bit for bit, at any thread
    # count. Repeated points, and points closer than 1e-8, are merged into one datum of
    # their mean before. Points 1e-5 apart under a smooth model without nugget make
    # the shared system nearly singular: the Cholesky refuses it, and the one factor
    # goes on with pivoting.
    rng = np.random.default_rng(21)
    X = rng.random((n_data, 3)) * [100.0, 100.0, 20.0]
    if duplicates is not None:
        X[-3:] = X[:3] + duplicates
    z = rng.normal(size=n_data)
    T = rng.random((25, 3)) * [100.0, 100.0, 20.0]
    together = compute(kind, T, X, z, covs, 1000, n_threads=1)
    alone = np.array([compute(kind, [t], X, z, covs, n_data, n_threads=1) for t in T])[:, :, 0].T
    assert np.array_equal(np.array(together), alone)
    assert np.isfinite(alone).all()
    for nt in sorted({2, hw}):
        assert np.array_equal(np.array(compute(kind, T, X, z, covs, n_data, n_threads=nt)), alone)
    if covs is COVS:  # NumPy refuses the nearly singular systems
        ref = reference(kind, T, X, z, covs, k=n_data)
        np.testing.assert_allclose(together, ref, rtol=1e-8, atol=1e-10)


@needs_hooks
@pytest.mark.parametrize("n", [1, 23, 70, 240, 241, 500, 730])
def test_shared_system_agrees_with_numpy_at_both_widths(n, hw):
    # The tiled factorisation behind shared systems, with the processor's kernels and
    # with those of the base width (which no kriging call reaches on a processor that
    # has AVX2): one tile in part, one whole, several with the last one in part. Only
    # quantities that do not depend on the factor's form are compared: 1ᵀC⁻¹1, 1ᵀC⁻¹z
    # and per target 1ᵀC⁻¹c, zᵀC⁻¹c, cᵀC⁻¹c. Teams of any size give the same bits.
    rng = np.random.default_rng(n)
    X = rng.random((n, 3)) * [300.0, 300.0, 60.0]
    z = rng.normal(size=n)
    T = np.r_[rng.random((19, 3)) * [300.0, 300.0, 60.0], X[:1]]
    for base in (False, True):
        runs = [hooks.shared_system(COVS, as_points(X), list(z), as_points(T), nt, base) for nt in sorted({1, 3, hw})]
        assert all(r == runs[0] for r in runs)
        ok, uu, up, products, pivoted, kept, indefinite = runs[0]
        assert ok and not pivoted and not indefinite and kept == list(range(n))
        np.testing.assert_allclose([uu, up] + list(np.ravel(products)), dual_reference(COVS, X, z, T),
                                   rtol=1e-9, atol=1e-9)
    # Points repeated under a smooth model without nugget: the Cholesky refuses, and
    # the factorisation goes on with pivoting, which takes one datum of each location
    # and leaves the copies out (they would add nothing but rounding).
    X[n // 2:] = X[:n - n // 2]
    for base in (False, True):
        runs = [hooks.shared_system(NO_NUGGET, as_points(X), list(z), as_points(T), nt, base)
                for nt in sorted({1, 3, hw})]
        assert all(r == runs[0] for r in runs)
        ok, uu, up, products, pivoted, kept, indefinite = runs[0]
        assert ok and pivoted == (n > 1) and not indefinite
        assert len({tuple(p) for p in X[kept]}) == len(kept) <= n - n // 2  # one datum of a location
        check_pivoted(NO_NUGGET, X, z, T, runs[0])


def dual_reference(covs, X, z, T):
    """1ᵀC⁻¹1, 1ᵀC⁻¹z and per target 1ᵀC⁻¹c, zᵀC⁻¹c, cᵀC⁻¹c by a NumPy solve."""
    model, n = Model(covs), len(X)
    C, c = model(X[:, None] - X[None, :]), model(X[None, :] - T[:, None]).T
    sol = np.linalg.solve(C, np.c_[np.ones(n), z, c])
    ref = [np.ones(n) @ sol[:, 0], np.ones(n) @ sol[:, 1]]
    return ref + list(np.c_[np.ones(n) @ sol[:, 2:], z @ sol[:, 2:], (c * sol[:, 2:]).sum(0)].ravel())


def check_pivoted(covs, X, z, T, result):
    """A pivoted shared system: its products are those of the data it kept, and every
    datum it left out is, to the model, those data up to rounding (what the kept data
    leave unexplained of its variance is below n·ε of the sill, with a margin)."""
    ok, uu, up, products, pivoted, kept = result[:6]
    kept = np.array(kept, dtype=int)
    model = Model(covs)
    np.testing.assert_allclose([uu, up] + list(np.ravel(products)), dual_reference(covs, X[kept], z[kept], T),
                               rtol=1e-6, atol=1e-6)
    out = np.setdiff1d(np.arange(len(X)), kept)
    if len(out):
        Ck = model(X[kept][:, None] - X[kept][None, :])
        Co = model(X[kept][:, None] - X[out][None, :])
        left = model.c0 - (Co * np.linalg.solve(Ck, Co)).sum(0)
        assert left.max() < 1e-12 * len(X) * model.c0


@needs_hooks
@pytest.mark.parametrize("ellipsoid", [None, ELL1], ids=["isotropic", "anisotropic"])
def test_neighbours_do_not_depend_on_the_previous_target(ellipsoid):
    # A grid, so that distances tie everywhere, and targets on and between its nodes:
    # a search bounded by the previous target's neighbours must return what a fresh
    # search returns, ties and their order included.
    g = np.arange(6.0) * 5.0
    X = np.stack(np.meshgrid(g, g, g[:3], indexing="ij"), -1).reshape(-1, 3)
    pts = as_points(X)
    nb = geovex.Neighborhood(pts) if ellipsoid is None else geovex.Neighborhood(pts, ellipsoid)
    T = np.r_[X[::7], X[::5] + 2.5, X[3::11] + [2.5, 0.0, 0.0], [[1e6, 0.0, 0.0]], X[:4]]
    for k, cap in ((12, -1), (30, 2), (len(X) + 5, -1)):
        together = hooks.nei_getter(pts, nb, k, -1.0, cap, [], -1, as_points(T))
        alone = [hooks.nei_getter(pts, nb, k, -1.0, cap, [], -1, as_points([t]))[0] for t in T]
        assert together == alone


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize("search", [dict(k=70), dict(k=0, radius=45.0)], ids=["knn-70", "radius"])
def test_large_moving_neighbourhoods_against_direct_solve(holes, kind, search, hw):
    # More neighbours than the quick solve takes: the shared (dual) systems, one per
    # neighbour set, must still match NumPy and not depend on the thread count.
    X, z, _, T = holes
    T = T[:20]  # the reference is slow on these sizes
    kw = dict(max_radius=search.get("radius", -1.0))
    est, var = compute(kind, T, X, z, COVS, search["k"], **kw)
    ref_est, ref_var = reference(kind, T, X, z, COVS, **search)
    np.testing.assert_allclose(est, ref_est, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(var, ref_var, rtol=1e-8, atol=1e-10)
    again = compute(kind, T, X, z, COVS, search["k"], n_threads=hw, **kw)
    assert np.array_equal(np.array(again), np.array([est, var]), equal_nan=True)


# Data 7 and 150 at one location (values 0 and 10), data 20, 60 and 299 at another
# (values 1, 4 and 13); targets on short lines through both locations. With a gap, the
# copies stand that far apart: 150 beside 7, 60 beside 20 and 299 beside 60 on the same
# line, so that 299 lies two gaps from 20 (at 5e-9, 1e-8: joined only through 60).
TWIN_COVS = [geovex.Covariance.nugget(0.1),
             geovex.Covariance.spherical(0.9, geovex.Ellipsoid(30.0, 20.0, 10.0, 0.0, 0.0, 0.0))]


def twinned(gap):
    rng = np.random.default_rng(5)
    X = rng.random((300, 3)) * 100.0
    z = rng.normal(size=300)
    X[150], z[[7, 150]] = X[7] + gap * np.array([0.6, 0.8, 0.0]), [0.0, 10.0]
    X[60] = X[20] + gap * np.array([0.0, 0.6, 0.8])
    X[299] = X[60] + gap * np.array([0.0, 0.6, 0.8])
    z[[20, 60, 299]] = [1.0, 4.0, 13.0]
    line = np.linspace(-2.0, 2.0, 9)[:, None] * [0.8, 0.5, 0.3]
    return X, z, np.r_[X[7] + line, X[20] + line]


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize("search", [dict(k=12), dict(k=70), dict(k=0, radius=30.0), dict(k=1000)],
                         ids=["knn-12", "knn-70", "radius", "unique"])
@pytest.mark.parametrize("gap", [0.0, 1e-14, 1e-10, 5e-9, 1e-7])
def test_coincident_data_enter_with_their_mean(kind, search, gap, hw):
    # Data at one location, or closer than the nugget's reach (1e-8), share their weight
    # equally: the estimate and variance of the system with each group merged into one
    # datum of its mean at the location of its lowest index, whichever solve the system
    # takes (quick, shared set, every datum), at any thread count; so near copies give
    # exactly what copies at that location give. Data 1e-7 apart stay two data.
    X, z, T = twinned(gap)
    kw = dict(max_radius=search.get("radius", -1.0))
    est, var = compute(kind, T, X, z, TWIN_COVS, search["k"], **kw)
    ref_est, ref_var = reference(kind, T, X, z, TWIN_COVS, **search)
    np.testing.assert_allclose(est, ref_est, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(var, ref_var, rtol=1e-8, atol=1e-10)
    if gap < 1e-8:
        assert abs(est[4] - 5.0) < 1e-8 and abs(est[13] - 6.0) < 1e-8  # at the locations: the means
        X0, z0, _ = twinned(0.0)
        assert np.array_equal(np.array([est, var]), np.array(compute(kind, T, X0, z0, TWIN_COVS, search["k"], **kw)))
    for nt in sorted({2, hw}):
        assert np.array_equal(np.array(compute(kind, T, X, z, TWIN_COVS, search["k"], n_threads=nt, **kw)),
                              np.array([est, var]))


@pytest.mark.parametrize("k", [12, 1000], ids=["quick", "unique"])
def test_group_means_do_not_overflow(k):
    # Values near the largest double: their sum overflows, their mean does not.
    rng = np.random.default_rng(5)
    X, z = rng.random((300, 3)) * 100, rng.normal(size=300)
    X, z = np.r_[X, [X[7], X[7]]], np.r_[z, [1e308, 1e308]]
    T = X[7] + np.linspace(-2, 2, 5)[:, None] * [0.8, 0.5, 0.3]
    est, var = compute("ok", T, X, z, TWIN_COVS, k)
    assert np.isfinite(est).all() and np.isfinite(var).all()
    np.testing.assert_allclose(est[2], z[7] / 3 + 1e308 / 3 + 1e308 / 3, rtol=1e-12)


# A smooth field under a gaussian model (ranges 80/60/30 in a 300 x 300 x 60 m box): too
# smooth for the Cholesky without a nugget or with a tiny one.
SMOOTH = {"none": [geovex.Covariance.gaussian(1.0, geovex.Ellipsoid(80.0, 60.0, 30.0, 0.0, 0.0, 0.0))],
          "1e-6": [geovex.Covariance.gaussian(1.0 - 1e-6, geovex.Ellipsoid(80.0, 60.0, 30.0, 0.0, 0.0, 0.0)),
                   geovex.Covariance.nugget(1e-6)]}


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize("k", [100, 1000], ids=["moving-100", "unique"])
@pytest.mark.parametrize("nugget", ["none", "1e-6"])
def test_smooth_models_share_one_pivoted_factor(kind, k, nugget, hw):
    # The shared system is refused by the Cholesky and factorised once with pivoting:
    # the estimates are those of a dense solve of all the data (LU, which does not care
    # for the conditioning as much as for the results at these sizes), the variances
    # within rounding of theirs, and the bits the same at any thread count.
    covs = SMOOTH[nugget]
    rng = np.random.default_rng(31)
    X = rng.random((400, 3)) * [150.0, 150.0, 30.0]
    z = np.sin(X[:, 0] / 50.0) + np.cos(X[:, 1] / 70.0) + 0.01 * X[:, 2]
    T = rng.random((40, 3)) * [150.0, 150.0, 30.0]
    if hooks is not None:
        shared = hooks.shared_system(covs, as_points(X), list(z), as_points(T[:3]), 2, False)
        assert shared[0] and shared[4] and not shared[6]  # accepted, with pivoting, positive
        check_pivoted(covs, X, z, T[:3], shared)
    est, var = compute(kind, T, X, z, covs, k)
    ref_est, ref_var = reference(kind, T, X, z, covs, k=k)
    np.testing.assert_allclose(est, ref_est, rtol=0, atol=1e-6)
    np.testing.assert_allclose(var, ref_var, rtol=0, atol=1e-8)
    for nt in sorted({2, hw}):
        assert np.array_equal(np.array(compute(kind, T, X, z, covs, k, n_threads=nt)), np.array([est, var]))


def test_small_systems_give_the_same_bits_at_every_thread_count(hw):
    # Consecutive targets with the same neighbours reuse a factorisation; which ones do
    # depends on how the threads share the targets, so a reused factorisation must
    # give the bits of a fresh one.
    X = np.array([[0, 0, 0], [20, 0, 0], [0, 20, 0], [0, 0, 5], [20, 20, 5.0]])
    covs = [geovex.Covariance.nugget(0.1), geovex.Covariance.spherical(0.9, geovex.Ellipsoid(80, 30, 10, 30, 20, 10))]
    nb = geovex.Neighborhood(X, geovex.Ellipsoid(1e6, 1e6, 1e6, 0, 0, 0))
    T = np.array([[3.1, 0.16, -1.67], [3.15, -0.11, -1.49]])
    got = [geovex.compute_ordinary_kriging(T, X, [1.0, 2, 3, 4, 5], covs, nb, 5, n_threads=k)[0][1] for k in (1, 2)]
    assert got[0] == got[1]
    rng = np.random.default_rng(1)
    X, z = rng.random((500, 3)) * 100.0, rng.normal(size=500)
    T = np.linspace([0.0, 50.0, 50.0], [100.0, 50.0, 50.0], 2000)
    runs = [np.array(compute(kind, T, X, z, covs, 8, n_threads=nt)) for kind in ("ok", "sk") for nt in (1, 2, hw)]
    assert all(np.array_equal(r, runs[0]) for r in runs[:3]) and all(np.array_equal(r, runs[3]) for r in runs[3:])


# Nested models whose systems are not positive semi-definite: the Cholesky and its pivoted
# form refuse them, and the shared system is factorised as symmetric indefinite.
INDEFINITE = {
    "negative sill": [geovex.Covariance.nugget(0.05),
                      geovex.Covariance.spherical(0.95, geovex.Ellipsoid(80.0, 60.0, 30.0, 30.0, 10.0, 0.0)),
                      geovex.Covariance.spherical(-0.3, geovex.Ellipsoid(200.0, 200.0, 200.0, 0.0, 0.0, 0.0))],
    "negative nugget": [geovex.Covariance.spherical(1.3, geovex.Ellipsoid(80.0, 80.0, 40.0, 0.0, 0.0, 0.0)),
                        geovex.Covariance.nugget(-0.3)],
    "difference of gaussians": [geovex.Covariance.gaussian(1.0, geovex.Ellipsoid(80.0, 80.0, 80.0, 0.0, 0.0, 0.0)),
                                geovex.Covariance.gaussian(-0.9, geovex.Ellipsoid(50.0, 50.0, 50.0, 0.0, 0.0, 0.0))],
}


def indefinite_problem(n, seed, targets=30):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 3)) * [300.0, 300.0, 60.0]
    z = np.sin(X[:, 0] / 50.0) + rng.normal(0.0, 0.1, n)
    return X, z, rng.random((targets, 3)) * [300.0, 300.0, 60.0]


@needs_hooks
@pytest.mark.parametrize("model", INDEFINITE.keys())
@pytest.mark.parametrize("n", [70, 241, 500])
@pytest.mark.parametrize("bordered", [False, True], ids=["simple", "ordinary"])
def test_indefinite_shared_system_agrees_with_numpy(model, n, bordered, hw):
    # The factor of a system that is not positive semi-definite, without and with the
    # border row, at both widths and any team size: 1ᵀC⁻¹1, 1ᵀC⁻¹z and per target 1ᵀC⁻¹c,
    # zᵀC⁻¹c, cᵀC⁻¹c; with the border, [z;0]ᵀK⁻¹[c;1] and [c;1]ᵀK⁻¹[c;1] of the bordered
    # system K. Its rows are the data in some order (and the border, -1).
    covs = INDEFINITE[model]
    X, z, T = indefinite_problem(n, n)
    mdl = Model(covs)
    C, c = mdl(X[:, None] - X[None, :]), mdl(X[:, None] - T[None, :])
    assert np.linalg.eigvalsh(C).min() < -1e-3 * mdl.c0
    if bordered:
        K = np.block([[C, np.ones((n, 1))], [np.ones((1, n)), np.zeros((1, 1))]])
        F = np.r_[c, np.ones((1, len(T)))]
        sol = np.linalg.solve(K, F)
        ref = np.c_[np.zeros(len(T)), np.r_[z, 0.0] @ sol, (F * sol).sum(0)].ravel()
    else:
        ref = dual_reference(covs, X, z, T)[2:]
    for base in (False, True):
        runs = [hooks.shared_system(covs, as_points(X), list(z), as_points(T), nt, base, bordered)
                for nt in sorted({1, 3, hw})]
        assert all(r == runs[0] for r in runs)
        ok, uu, up, products, pivoted, rows, indefinite = runs[0]
        assert ok and pivoted and indefinite
        assert sorted(rows) == ([-1] if bordered else []) + list(range(n))
        scale = np.abs(ref).max()
        np.testing.assert_allclose(np.ravel(products), ref, rtol=0, atol=1e-9 * scale)
        if not bordered:
            np.testing.assert_allclose([uu, up], dual_reference(covs, X, z, T)[:2], rtol=1e-8)


def batched_reference(kind, T, X, z, covs, k, mean=0.4):
    """reference() for data without near copies and the k nearest neighbours, every
    target's system solved in one batched NumPy call."""
    model = Model(covs)
    idx = cKDTree(X).query(T, k=min(k, len(X)))[1]
    P, v = X[idx], z[idx]                                   # (targets, k, 3), (targets, k)
    A, f = model(P[:, :, None] - P[:, None, :]), model(P - T[:, None, :])
    if kind == "ok":
        m, n = len(T), idx.shape[1]
        A = np.concatenate([np.concatenate([A, np.ones((m, n, 1))], 2),
                            np.concatenate([np.ones((m, 1, n)), np.zeros((m, 1, 1))], 2)], 1)
        f = np.concatenate([f, np.ones((m, 1))], 1)
    w = np.linalg.solve(A, f[..., None])[..., 0]
    est = (w[:, :len(v[0])] * v).sum(1)
    if kind == "sk":
        est += (1.0 - w.sum(1)) * mean
    return est, np.maximum(model.c0 - (w * f).sum(1), 1e-10)


@pytest.mark.parametrize("kind", ["ok", "sk"])
@pytest.mark.parametrize("model", INDEFINITE.keys())
@pytest.mark.parametrize("k", [100, 1000], ids=["moving-100", "unique"])
def test_indefinite_models_krige_with_one_shared_factor(kind, model, k, hw):
    # Estimates and variances those of a direct solve of each target's system (bordered
    # for ordinary kriging), the same bits at any thread count.
    covs = INDEFINITE[model]
    X, z, T = indefinite_problem(400, 17)
    est, var = compute(kind, T, X, z, covs, k)
    ref_est, ref_var = batched_reference(kind, T, X, z, covs, k)
    np.testing.assert_allclose(est, ref_est, rtol=0, atol=1e-8 * np.abs(ref_est).max())
    np.testing.assert_allclose(var, ref_var, rtol=0, atol=1e-8 * Model(covs).c0)
    for nt in sorted({2, 3, hw}):
        assert np.array_equal(np.array(compute(kind, T, X, z, covs, k, n_threads=nt)), np.array([est, var]))


INDEFINITE_CALLS = """
import numpy as np, geovex as g
E = lambda a, b, c: g.Ellipsoid(a, b, c, 0, 0, 0)
models = [[g.Covariance.nugget(0.05), g.Covariance.spherical(0.95, E(80, 60, 30)), g.Covariance.spherical(-0.3, E(200, 200, 200))],
          [g.Covariance.spherical(1.1, E(80, 80, 80)), g.Covariance.nugget(-0.1)],
          [g.Covariance.gaussian(1.0, E(50, 50, 50)), g.Covariance.gaussian(-0.9, E(50, 50, 50))],
          [g.Covariance.gaussian(1.0, E(80, 80, 80)), g.Covariance.gaussian(-0.9, E(50, 50, 50))]]
rng = np.random.default_rng(11)
for n in (150, 500):
    X = rng.uniform([0, 0, 0], [300, 300, 60], (n, 3)); T = rng.uniform([0, 0, 0], [300, 300, 60], (4, 3))
    z = list(np.sin(X[:, 0] / 50)); nb = g.Neighborhood(X)
    for covs in models:
        for k in (100, n + 10):
            for nt in (2, 3, 0):
                for _ in range(8):
                    g.compute_ordinary_kriging(T, X, z, covs, nb, k, n_threads=nt)
                    g.compute_simple_kriging(T, X, z, covs, 0.0, nb, k, n_threads=nt)
print("done")
"""


def test_indefinite_systems_never_hold_up_the_team():
    # A team that factorises such a system together used to part ways when the one
    # thread deciding the course ran ahead of the others: the rest waited forever. The
    # hang came in most processes at these sizes; each call is short.
    res = subprocess.run([sys.executable, "-c", INDEFINITE_CALLS], capture_output=True, text=True, timeout=300)
    assert res.returncode == 0 and res.stdout.split() == ["done"], res.stderr[-2000:]


ZERO_MODELS = {
    "empty": [],
    "cancelling pair": [geovex.Covariance.spherical(1.0, ELL1), geovex.Covariance.spherical(-1.0, ELL1)],
    "zero sill": [geovex.Covariance.gaussian(0.0, ELL2)],
}


@pytest.mark.parametrize("model", ZERO_MODELS.keys())
@pytest.mark.parametrize("n", [64, 65, 300])
@pytest.mark.parametrize("search", ["unique", "moving"])
def test_zero_model_gives_its_answer_at_every_size(model, n, search, hw):
    # Every weight zero, the multiplier's too, whether the system is small enough for a
    # target's own solve or shared: 0 in ordinary kriging, the mean in simple kriging,
    # the variance at its floor. A factor of the singular system could as well hand
    # each target one datum's value, as the shared one once did from 65 data on.
    rng = np.random.default_rng(4)
    X, z = rng.random((n, 3)) * 100.0, rng.normal(size=n)
    T = np.r_[rng.random((40, 3)) * 100.0, X[:1]]
    k = n + 1 if search == "unique" else n - 1
    for nt in sorted({1, hw}):
        for kind, answer in (("ok", 0.0), ("sk", 2.5)):
            est, var = compute(kind, T, X, z, ZERO_MODELS[model], k, mean=2.5, n_threads=nt)
            assert np.all(est == answer) and np.all(var == 1e-10), (kind, nt)
