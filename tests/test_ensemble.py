"""Ensemble estimation and simulation over a field of local covariance models, the
local field record, and weighted averages of ellipsoids."""
import re

import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from drawref import Engine
from krigref import Model, getter as ref_getter, merged, ordinary, simple


def pts(a):
    return [p.reshape(3, 1) for p in np.asarray(a, float)]


E1 = geovex.Ellipsoid(60.0, 30.0, 10.0, 30.0, 0.0, 0.0)
E2 = geovex.Ellipsoid(90.0, 20.0, 15.0, 120.0, 10.0, 0.0)
M1 = [geovex.Covariance.spherical(0.8, E1), geovex.Covariance.nugget(0.2)]
M2 = [geovex.Covariance.exponential(1.0, E2)]
# Nugget simulators draw afresh at every call: simulation tests use models without one.
S1 = [geovex.Covariance.spherical(1.0, E1)]
SEARCH = geovex.Ellipsoid(80.0, 60.0, 20.0, 30.0, 0.0, 0.0)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.random((120, 3)) * [100.0, 100.0, 20.0]
    z = 3.0 + np.sin(X[:, 0] / 20.0) + rng.normal(0, 0.3, len(X))
    T = rng.random((25, 3)) * [110.0, 110.0, 22.0] - 5.0
    return X, z, T


def field(centres, models, errors):
    return geovex.LocalCovariances(pts(centres), models, list(errors))


def ok(T, X, z, covs, k, search=SEARCH):
    return np.array(geovex.compute_ordinary_kriging(pts(T), pts(X), list(z), covs, geovex.Neighborhood(pts(X), search),
                                                    k)[0])


def sk(T, X, z, covs, mean, k, search=SEARCH):
    return np.array(geovex.compute_simple_kriging(pts(T), pts(X), list(z), covs, mean,
                                                  geovex.Neighborhood(pts(X), search), k)[0])


def ens(T, X, z, lc, k=12, max_cov_neis=0, power_a=2.0, max_weight=0.0, max_distance=-1.0, **kw):
    return np.array(geovex.ensemble_estimation(pts(T), pts(X), list(z), lc, SEARCH, k, max_distance, max_cov_neis, -1,
                                               power_a, max_weight, **kw))


@pytest.mark.parametrize("normalise", [True, False])
def test_single_model_is_its_kriging(data, normalise):
    X, z, T = data
    lc = field([[500.0, 0.0, 0.0]], [M1], [1.0])
    np.testing.assert_allclose(ens(T, X, z, lc, run_normalization=normalise), ok(T, X, z, M1, 12),
                               rtol=1e-10, atol=1e-10)
    # Simple kriging: the mean is given in the units the kriging runs in.
    m, s = z.mean(), z.std()
    raw_mean = 0.4 * s + m if normalise else 0.4
    np.testing.assert_allclose(ens(T, X, z, lc, run_normalization=normalise, use_sk=True, sk_mean=0.4),
                               sk(T, X, z, M1, raw_mean, 12), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("use_sk", [False, True], ids=["ordinary", "simple"])
def test_coincident_data_enter_with_their_mean(data, use_sk):
    # A pair and a triple of data at shared locations, with different values: every
    # model's system takes each group as one datum of its mean (the blend of NumPy
    # solves over the merged neighbours), the second model as the first.
    X, z, _ = data
    X, z = X.copy(), z.copy()
    X[90], z[[8, 90]] = X[8], [0.0, 10.0]
    X[[3, 50]], z[[17, 3, 50]] = X[17], [1.0, 4.0, 13.0]
    line = np.linspace(-2.0, 2.0, 5)[:, None] * [0.8, 0.5, 0.3]
    T = np.r_[X[8] + line, X[17] + line]
    centres, models, errors = [[30.0, 40.0, 10.0], [70.0, 60.0, 5.0]], [M1, M2], [1.0, 2.0]
    got = ens(T, X, z, field(centres, models, errors), run_normalization=False, use_sk=use_sk, sk_mean=2.5)
    F = np.asarray(SEARCH.matrix())
    tree, refs = cKDTree(X @ F.T), [Model(m) for m in models]
    expected = []
    for t in T:
        P, zs = merged(X, z, ref_getter(tree, X @ F.T, t @ F.T, k=12))
        w = np.array([1.0 / (np.linalg.norm(np.subtract(c, t)) * e) for c, e in zip(centres, errors)]) ** 2
        est = [simple(m, P, zs, t, 2.5)[0] if use_sk else ordinary(m, P, zs, t)[0] for m in refs]
        expected.append(w @ est / w.sum())
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-10)


def test_required_arguments_only_and_a_given_neighbourhood(data):
    X, z, T = data
    lc = field([[10.0, 10.0, 0.0], [90.0, 50.0, 10.0]], [M1, M2], [0.5, 1.5])
    r = geovex.ensemble_estimation(pts(T), pts(X), list(z), lc, SEARCH, 10, -1.0, 0, -1, 2.0, 0.3)
    nb = geovex.Neighborhood(pts(X), SEARCH)
    assert r == geovex.ensemble_estimation(pts(T), pts(X), list(z), lc, SEARCH, 10, -1.0, 0, -1, 2.0, 0.3,
                                           data_nei=nb, n_threads=3)
    est = geovex.EnsembleEstimation(lc, SEARCH, 10, -1.0, 0, -1, 2.0, 0.3)
    assert est(pts(T), nb, pts(X), list(z), n_threads=2) == r
    # sk_mean has no effect in ordinary mode.
    assert r == geovex.ensemble_estimation(pts(T), pts(X), list(z), lc, SEARCH, 10, -1.0, 0, -1, 2.0, 0.3,
                                           sk_mean=5.0)


def test_blend_of_two_models(data):
    X, z, T = data
    T = T[:6].copy()
    centres = np.array([[0.0, 0.0, 0.0], [100.0, 100.0, 10.0]])
    errors = np.array([0.5, 2.0])
    lc = field(centres, [M1, M2], errors)
    per_model = np.array([ok(T, X, z, M1, 12), ok(T, X, z, M2, 12)])
    d = np.linalg.norm(T[:, None, :] - centres[None], axis=2) * errors
    w = (1 / d) ** 2.5
    expect = (w * per_model.T).sum(1) / w.sum(1)
    np.testing.assert_allclose(ens(T, X, z, lc, power_a=2.5), expect, rtol=1e-9)
    # Only the nearest model (in the search ellipsoid's space) takes part.
    near = geovex.Neighborhood(pts(centres), SEARCH)
    first = [near.find_neighbors(t.reshape(3, 1), 1)[0] for t in T]
    np.testing.assert_allclose(ens(T, X, z, lc, max_cov_neis=1, power_a=2.5), per_model[first, range(len(T))],
                               rtol=1e-9)


def test_models_at_the_target_share_max_weight(data):
    X, z, T = data
    t = T[:1]
    far = [t[0] + [30.0, 0.0, 0.0]]
    a, b = ok(t, X, z, M1, 12)[0], ok(t, X, z, M2, 12)[0]
    # A model centred on the target (or of error 0) enters through max_weight.
    lc = field([t[0], far[0]], [M1, M2], [1.0, 1.0])
    assert ens(t, X, z, lc, max_weight=0.3)[0] == pytest.approx(0.7 * b + 0.3 * a, rel=1e-9)
    lc0 = field([far[0], far[0]], [M1, M2], [0.0, 1.0])
    assert ens(t, X, z, lc0, max_weight=0.3)[0] == pytest.approx(0.7 * b + 0.3 * a, rel=1e-9)
    # With max_weight 0 such a model alone gives no estimate; neither do models whose
    # weights sum to 1e-10 or less (scaled distance 1e6, power 2).
    assert np.isnan(ens(t, X, z, field([t[0]], [M1], [1.0]), max_weight=0.0)[0])
    assert np.isnan(ens(t, X, z, field(far, [M1], [1e6 / 30.0]), power_a=2.0)[0])
    assert ens(t, X, z, field([t[0]], [M1], [1.0]), max_weight=0.5)[0] == pytest.approx(a, rel=1e-9)


def test_no_neighbour_and_constant_data(data):
    X, z, T = data
    lc = field([[50.0, 50.0, 10.0]], [M1], [1.0])
    away = np.array([[1e4, 1e4, 0.0]])
    r = geovex.ensemble_estimation(pts(away), pts(X), list(z), lc, SEARCH, 0, 5.0, 0, -1, 2.0, 0.0)
    assert np.isnan(r[0])
    assert np.isnan(ens(T[:2], X, np.ones(len(X)), lc)).all()


@pytest.fixture(scope="module")
def factory(data):
    X, _, T = data
    return geovex.SimulatorFactory.TBSIM(geovex.BoundingBox(pts(np.vstack([X, T]))).corners(), 60)


def test_unconditional_blend_and_the_ensemble_simulator(data, factory):
    X, _, T = data
    centres = np.array([[0.0, 0.0, 0.0], [100.0, 100.0, 0.0]])
    lc = field(centres, [S1, M2], [1.0, 1.0])
    u = geovex.unconditional_ensemble_simulation(pts(T), lc, factory, 0.0, 2.0, 77, 2)
    sim = geovex.SimulatorGenerator.Ensemble(lc, factory, 0.0, 2.0, 77)
    np.testing.assert_array_equal(u, [sim(t) for t in pts(T)])
    # Per-model seeds: the seed's successive draws, read as signed ints.
    eng = Engine(77)
    seeds = [(lambda v: v - 2**32 if v >= 2**31 else v)(eng()) for _ in range(2)]
    v = np.array([[factory(m, s)(t) for t in pts(T)] for m, s in zip([S1, M2], seeds)])
    d = np.linalg.norm(T[:, None, :] - centres[None], axis=2)
    w = (1 / d) ** 2
    p = np.sqrt(w / w.sum(1, keepdims=True))
    np.testing.assert_allclose(u, (p * v.T).sum(1), rtol=1e-12, atol=1e-12)
    # On the bisector of the two centres each weight is sqrt(0.5).
    mid = np.array([[20.0, 80.0, 3.0]])
    u_mid = geovex.unconditional_ensemble_simulation(pts(mid), lc, factory, 0.0, 2.0, 77, 1)[0]
    v_mid = [factory(m, s)(mid[0].reshape(3, 1)) for m, s in zip([S1, M2], seeds)]
    assert u_mid == pytest.approx(np.sqrt(0.5) * sum(v_mid), rel=1e-12)


def test_conditional_simulation(data, factory):
    X, z, T = data
    lc = field([[0.0, 0.0, 0.0], [100.0, 100.0, 0.0]], [S1, M2], [1.0, 2.0])
    args = (pts(T), pts(X), list(z), lc, SEARCH, factory, 12, -1.0, 0, -1, 2.0, 0.2)
    a = geovex.ensemble_simulation(*args, 5)
    assert a == geovex.ensemble_simulation(*args, 5, n_threads=1)
    assert a != geovex.ensemble_simulation(*args, 6)
    # The unconditional blend at the targets plus simple kriging (mean 0) of the
    # residuals at the data, all in the standardised scale of the data.
    zs = (z - z.mean()) / z.std()
    u_data = np.array(geovex.unconditional_ensemble_simulation(pts(X), lc, factory, 0.2, 2.0, 5, 0))
    u_t = np.array(geovex.unconditional_ensemble_simulation(pts(T), lc, factory, 0.2, 2.0, 5, 0))
    e = ens(T, X, zs - u_data, lc, max_weight=0.2, run_normalization=False, use_sk=True)
    np.testing.assert_allclose(a, e + u_t, rtol=1e-12, atol=1e-12)


def test_local_covariances_record():
    c = [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    lc = field(c, [M1, M2], [0.25, 0.75])
    np.testing.assert_array_equal(np.hstack(lc.centers).T, c)
    assert lc.errors == [0.25, 0.75]
    assert [[x.type() for x in m] for m in lc.covariances] == [["spherical", "nugget"], ["exponential"]]
    lc.errors.append(1.0)
    lc.covariances[0].clear()
    assert lc.errors == [0.25, 0.75] and len(lc.covariances[0]) == 2
    with pytest.raises(ValueError, match="one centre, one model and one error"):
        field(c, [M1], [0.25, 0.75])
    with pytest.raises(RuntimeError, match="^$"):
        geovex.ensemble_estimation(pts(c), pts(c), [1.0, 2.0], None, SEARCH, 2, -1.0, 0, -1, 2.0, 0.0)
    with pytest.raises(RuntimeError, match="^$"):
        geovex.ensemble_estimation(pts(c), pts(c), [1.0, 2.0], lc, None, 2, -1.0, 0, -1, 2.0, 0.0)


# A NaN max_distance passed unnoticed in the k-nearest search and found nothing in the
# radius search; a power_a that is not finite made every estimate NaN.
@pytest.mark.parametrize("kw, message", [
    ({"max_distance": float("nan")}, "ensemble_estimation: max_distance is NaN"),
    ({"max_distance": float("nan"), "k": 0}, "ensemble_estimation: max_distance is NaN"),
    ({"power_a": float("nan")}, "ensemble_estimation: power_a must be finite (got nan)"),
    ({"power_a": -float("inf")}, "ensemble_estimation: power_a must be finite (got -inf)"),
])
def test_ensemble_estimation_refuses_settings_without_a_meaningful_answer(data, kw, message):
    X, z, T = data
    with pytest.raises(ValueError, match=re.escape(message)):
        ens(T, X, z, field([[0.0, 0.0, 0.0]], [M1], [1.0]), **kw)


# The simulations blend their local simulators with the same weights, and the
# conditional one estimates its residuals: refused before anything is simulated.
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("call, message", [
    (lambda X, z, T, lc, f: geovex.ensemble_simulation(pts(T), pts(X), list(z), lc, SEARCH, f, 12, NAN, 0, -1, 2.0,
                                                       0.0, 5), "ensemble_simulation: max_distance is NaN"),
    (lambda X, z, T, lc, f: geovex.ensemble_simulation(pts(T), pts(X), list(z), lc, SEARCH, f, 12, -1.0, 0, -1, NAN,
                                                       0.0, 5), "ensemble_simulation: power_a must be finite (got nan)"),
    (lambda X, z, T, lc, f: geovex.unconditional_ensemble_simulation(pts(T), lc, f, 0.0, INF, 77, 2),
     "unconditional_ensemble_simulation: power_a must be finite (got inf)"),
    (lambda X, z, T, lc, f: geovex.SimulatorGenerator.Ensemble(lc, f, 0.0, NAN, 77),
     "SimulatorGenerator.Ensemble: power_a must be finite (got nan)"),
], ids=["conditional-distance", "conditional-power", "unconditional-power", "simulator-power"])
def test_ensemble_simulations_refuse_settings_without_a_meaningful_answer(data, factory, call, message):
    X, z, T = data
    with pytest.raises(ValueError, match=re.escape(message)):
        call(X, z, T, field([[0.0, 0.0, 0.0]], [M1], [1.0]), factory)


def test_mismatched_lengths_raise(data, factory):
    X, z, T = data
    lc = field([[0.0, 0.0, 0.0]], [M1], [1.0])
    with pytest.raises(ValueError, match="one value per data location"):
        ens(T, X, z[:-1], lc)
    with pytest.raises(ValueError, match="one value per data location"):
        geovex.ensemble_simulation(pts(T), pts(X), list(z[:-1]), lc, SEARCH, factory, 8, -1.0, 0, -1, 2.0, 0.0, 1)
    with pytest.raises(ValueError, match="^ensemble_estimation: dhids must hold one id per data location"):
        ens(T, X, z, lc, dhids=[1, 2, 3], max_neis_by_dhid=1)


# ---------------------------------------------------------------------------------
# Averages of ellipsoids


def ranges(e):
    i = e.info()
    return np.array([i.r1(), i.r2(), i.r3()])


def test_ensemble_model_identical_and_equivalent_ellipsoids():
    one = geovex.ensemble_model([2.0, 5.0], [60, 60], [30, 30], [10, 10], [30, 30], [10, 10], [5, 5])
    ref = geovex.Ellipsoid(60, 30, 10, 30, 10, 5)
    np.testing.assert_allclose(np.abs(one.matrix()), np.abs(ref.matrix()), rtol=1e-7)
    # The same ellipsoid named with its axes swapped (azimuth turned by 90 degrees).
    e = geovex.ensemble_ellipsoid([0.3, 0.7], [geovex.Ellipsoid(60, 30, 10, 30, 0, 0),
                                               geovex.Ellipsoid(30, 60, 10, 120, 0, 0)])
    np.testing.assert_allclose(ranges(e), [60, 30, 10], rtol=1e-7)
    assert (e.info().azimuth() - 30.0) % 180.0 == pytest.approx(0.0, abs=1e-6)


def test_ensemble_model_weighted_coaxial_average():
    w = [1.0, 3.0, 0.5]
    r = np.array([[40.0, 20.0, 5.0], [80.0, 30.0, 10.0], [60.0, 25.0, 6.0]])
    e = geovex.ensemble_model(w, *r.T, [45.0] * 3, [0.0] * 3, [0.0] * 3)
    np.testing.assert_allclose(ranges(e), np.average(r, axis=0, weights=w) + 1e-6, rtol=1e-12)
    single = geovex.ensemble_model([1.0], [50.0, 1.0], [20.0, 1.0], [5.0, 1.0], [10.0, 0], [0.0, 0], [0.0, 0])
    np.testing.assert_allclose(ranges(single), [50.0 + 1e-6, 20.0 + 1e-6, 5.0 + 1e-6], rtol=1e-12)


@pytest.mark.parametrize("args, fragment", [
    (([], [], [], [], [], [], []), "empty"),
    (([1.0, 1.0], [5.0, 5.0], [2.0, 2.0], [1.0], [0, 0], [0, 0], [0, 0]), "r3"),
    (([1.0, float("nan")], [5.0] * 2, [2.0] * 2, [1.0] * 2, [0] * 2, [0] * 2, [0] * 2), "NaN"),
    (([1.0, float("inf")], [5.0] * 2, [2.0] * 2, [1.0] * 2, [0] * 2, [0] * 2, [0] * 2), "weight 1 is infinite"),
    (([-float("inf")], [5.0], [2.0], [1.0], [0], [0], [0]), "weight 0 is infinite"),
    (([0.0, 0.0], [5.0] * 2, [2.0] * 2, [1.0] * 2, [0] * 2, [0] * 2, [0] * 2), "sum to 0"),
    (([1.0, -1.0], [5.0] * 2, [2.0] * 2, [1.0] * 2, [0] * 2, [0] * 2, [0] * 2), "sum to 0"),
])
def test_ensemble_model_refuses(args, fragment):
    with pytest.raises(ValueError, match=fragment):
        geovex.ensemble_model(*args)
    with pytest.raises(ValueError):
        geovex.ensemble_ellipsoid([], [])


@pytest.mark.parametrize("w, message", [
    ([1.0, float("inf")], "ensemble_ellipsoid: weight 1 is infinite"),
    ([float("inf")], "ensemble_ellipsoid: weight 0 is infinite"),
    ([2.0, -float("inf")], "ensemble_ellipsoid: weight 1 is infinite"),
    ([1.0, -1.0], "ensemble_ellipsoid: the weights merged so far sum to 0"),
])
def test_ensemble_ellipsoid_refusals_name_it(w, message):
    ells = [geovex.Ellipsoid(10, 5, 2, 0, 0, 0), geovex.Ellipsoid(20, 5, 2, 30, 0, 0)]
    with pytest.raises(ValueError, match=re.escape(message)):
        geovex.ensemble_ellipsoid(w, ells[:len(w)])


def test_ensemble_local_ellipsoids_names_what_gives_an_infinite_weight():
    L = pts([[0.0, 0, 0], [5.0, 0, 0]])
    ells = [geovex.Ellipsoid(10, 5, 2, 0, 0, 0), geovex.Ellipsoid(20, 5, 2, 30, 0, 0)]
    on_a_location, between = pts([[5.0, 0, 0]]), pts([[2.0, 0, 0]])
    with pytest.raises(ValueError, match="target 0 coincides with ellipsoid location 1, to which eps = 0 gives an "
                                         "infinite weight; eps must be positive when a target coincides"):
        geovex.ensemble_local_ellipsoids(on_a_location, L, ells, [1.0, 1.0], eps=0.0)
    # eps = 0 is fine away from the locations, and a positive eps on them.
    w = np.array([1.0, 1.0]) / np.array([8.0, 27.0])
    want = geovex.ensemble_ellipsoid((w / w.sum()).tolist(), ells)
    np.testing.assert_allclose(geovex.ensemble_local_ellipsoids(between, L, ells, [1.0, 1.0], eps=0.0)[0].matrix(),
                               want.matrix(), rtol=1e-12)
    geovex.ensemble_local_ellipsoids(on_a_location, L, ells, [1.0, 1.0], eps=1e-9)
    for bad in (float("inf"), float("nan")):
        with pytest.raises(ValueError, match="ellipsoid weight 1 is not finite"):
            geovex.ensemble_local_ellipsoids(between, L, ells, [1.0, bad])


def test_ensemble_model_takes_weights_by_their_ratios():
    # Weights of one sign give the same average whatever that sign, and a single
    # ellipsoid comes back whatever its weight (the merge loop never divides).
    r = np.array([[40.0, 20.0, 5.0], [80.0, 30.0, 10.0]])
    args = (*r.T, [45.0] * 2, [10.0] * 2, [0.0] * 2)
    pos = geovex.ensemble_model([1.0, 3.0], *args)
    neg = geovex.ensemble_model([-1.0, -3.0], *args)
    np.testing.assert_allclose(ranges(neg), ranges(pos), rtol=1e-12)
    np.testing.assert_allclose(ranges(pos), np.average(r, axis=0, weights=[1, 3]) + 1e-6, rtol=1e-12)
    single = geovex.ensemble_model([0.0], [50.0], [20.0], [5.0], [10.0], [0.0], [0.0])
    np.testing.assert_allclose(ranges(single), [50.0 + 1e-6, 20.0 + 1e-6, 5.0 + 1e-6], rtol=1e-12)
    e = geovex.Ellipsoid(50.0, 20.0, 5.0, 10.0, 0.0, 0.0)
    np.testing.assert_allclose(ranges(geovex.ensemble_ellipsoid([0.0], [e])), ranges(e) + 1e-6, rtol=1e-12)
    # Local weights of one sign normalise alike.
    L, ells = pts([[0.0, 0, 0], [10.0, 0, 0], [0, 10.0, 0]]), [e, geovex.Ellipsoid(30.0, 20.0, 5.0, 10.0, 0, 0)] * 2
    pos, neg = (geovex.ensemble_local_ellipsoids(pts([[3.0, 2.0, 0]]), L, ells[:3], [s * 1.0, s * 2.0, s * 0.5])[0]
                for s in (1, -1))
    np.testing.assert_allclose(ranges(neg), ranges(pos), rtol=1e-12)


def test_ensemble_local_ellipsoids(data):
    rng = np.random.default_rng(3)
    L = rng.random((30, 3)) * 100.0
    ells = [geovex.Ellipsoid(*(rng.random(3) * [50, 20, 5] + [20, 10, 2]), *(rng.random(3) * [180, 20, 20]))
            for _ in L]
    wts = rng.random(30) + 0.5
    T = np.vstack([rng.random((5, 3)) * 100.0, L[4]])
    out = geovex.ensemble_local_ellipsoids(pts(T), pts(L), ells, wts.tolist(), n_neis=4)
    for t, e in zip(T, out):
        d = np.linalg.norm(L - t, axis=1)
        idx = np.argsort(d)[:4]
        w = wts[idx] / (d[idx] ** 3 + 0.01)
        ref = geovex.ensemble_ellipsoid((w / w.sum()).tolist(), [ells[k] for k in idx])
        np.testing.assert_allclose(e.matrix(), ref.matrix(), rtol=1e-12, atol=1e-15)
    # Defaults: the 20 nearest, no caps.
    assert len(geovex.ensemble_local_ellipsoids(pts(T), pts(L), ells, wts.tolist())) == len(T)
    # A target without any local ellipsoid in reach keeps the unit ellipsoid.
    lonely = geovex.ensemble_local_ellipsoids(pts([[1e4, 0, 0]]), pts(L), ells, wts.tolist(), n_neis=0,
                                              max_radius=1.0)
    np.testing.assert_array_equal(lonely[0].matrix(), np.eye(3))
    with pytest.raises(ValueError):
        geovex.ensemble_local_ellipsoids(pts(T), pts(L), ells[:-1], wts.tolist())
    with pytest.raises(ValueError, match="sum to 0"):
        geovex.ensemble_local_ellipsoids(pts(T), pts(L), ells, [0.0] * len(L))
