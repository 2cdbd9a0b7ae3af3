import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from conftest import as_points
from krigref import Model, getter as ref_getter

ELL = geovex.Ellipsoid(40.0, 25.0, 10.0, 30.0, 10.0, 0.0)
COVS = [geovex.Covariance.spherical(0.7, ELL), geovex.Covariance.exponential(0.2, geovex.Ellipsoid(80.0, 80.0, 20.0, 0, 0, 0)),
        geovex.Covariance.nugget(0.1)]


def run(est, targets, X, z, n_threads=0):
    pts = as_points(X)
    return np.array(est(as_points(targets), geovex.Neighborhood(pts), pts, list(z), n_threads))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.random((400, 3)) * [100.0, 100.0, 30.0]
    z = np.sin(X[:, 0] / 15.0) + 0.1 * X[:, 2]
    T = rng.random((60, 3)) * [100.0, 100.0, 30.0]
    return X, z, T


def ref_idw(X, z, T, k, weight):
    tree = cKDTree(X)
    out = []
    for t in T:
        idx = ref_getter(tree, X, t, k)
        w = np.array([weight(X[i] - t) for i in idx])
        out.append(w @ z[idx] / w.sum())
    return np.array(out)


def test_power_form_against_reference(data):
    X, z, T = data
    got = run(geovex.IDW(2.5, max_neighbors=12), T, X, z)
    ref = ref_idw(X, z, T, 12, lambda h: 1.0 / np.linalg.norm(h) ** 2.5)
    np.testing.assert_allclose(got, ref, rtol=1e-12)


@pytest.mark.parametrize("power_a", [2.0, 3.0, 1.7])
def test_covariance_form_against_reference(data, power_a):
    X, z, T = data
    model = Model(COVS)
    got = run(geovex.IDW(COVS, power_a, max_neighbors=16), T, X, z)
    ref = ref_idw(X, z, T, 16, lambda h: 1.0 / (1.0 - model(h)) ** power_a)
    np.testing.assert_allclose(got, ref, rtol=1e-12)


def test_power_function_window(data):
    # Within 1e-6 of 2 the covariance form squares; the power form always calls pow.
    X, z, T = data
    near = run(geovex.IDW(COVS, 2.0000001, max_neighbors=16), T, X, z)
    assert np.array_equal(near, run(geovex.IDW(COVS, 2.0, max_neighbors=16), T, X, z))
    model = Model(COVS)
    ref = ref_idw(X, z, T, 16, lambda h: 1.0 / (1.0 - model(h)) ** 2.000002)
    np.testing.assert_allclose(run(geovex.IDW(COVS, 2.000002, max_neighbors=16), T, X, z), ref, rtol=1e-12)
    ref = ref_idw(X, z, T, 12, lambda h: 1.0 / np.linalg.norm(h) ** 2.0000001)
    np.testing.assert_allclose(run(geovex.IDW(2.0000001, max_neighbors=12), T, X, z), ref, rtol=1e-12)


def test_results_do_not_depend_on_thread_count(data, hw):
    X, z, T = data
    est = geovex.IDW(COVS, 2.0, max_neighbors=20, max_neighbors_octant=3)
    assert np.array_equal(run(est, T, X, z, 1), run(est, T, X, z, hw))


@pytest.mark.parametrize(
    "locs, values, max_weight, expected",
    [
        ([[1, 0, 0], [0, 2, 0]], [10.0, 20.0], 0.9, 12.0),  # weights 1 and 1/4
        ([[0, 0, 0], [1, 0, 0], [0, 2, 0]], [5.0, 10.0, 20.0], 0.9, 0.1 * 12.0 + 0.9 * 5.0),
        ([[0, 0, 0], [0, 0, 0], [1, 0, 0], [0, 2, 0]], [4.0, 6.0, 10.0, 20.0], 0.9, 0.1 * 12.0 + 0.9 * 5.0),
        ([[0, 0, 0], [0, 0, 0]], [4.0, 6.0], 0.3, 5.0),  # all coincident: their mean
        ([[0, 0, 0], [0, 0, 0]], [4.0, 6.0], 0.0, math.nan),
        ([[0, 0, 0], [1, 0, 0], [0, 2, 0]], [5.0, 10.0, 20.0], 0.0, 12.0),  # coincident data ignored
        ([[500, 0, 0]], [7.0], 0.9, 7.0),  # one neighbour, however far
    ],
)
def test_power_form_cases(locs, values, max_weight, expected):
    got = run(geovex.IDW(2.0, max_weight, max_neighbors=10), [[0, 0, 0]], np.array(locs, float), values)
    np.testing.assert_allclose(got, [expected], rtol=1e-14)


def test_no_neighbour_gives_nan():
    X = np.array([[5.0, 0, 0], [0, 5.0, 0]])
    assert np.isnan(run(geovex.IDW(), [[0, 0, 0]], X, [1.0, 2.0])).all()  # defaults: within distance 1
    assert run(geovex.IDW(), [[4.5, 0, 0]], X, [1.0, 2.0]).tolist() == [1.0]
    assert run(geovex.IDW(), [], X, [1.0, 2.0]).tolist() == []


def test_covariance_of_one_counts_as_coincident():
    # Under a pure nugget cov(h) = 1 for |h| < 1e-8: such a datum takes the coincident share.
    X = np.array([[1e-12, 0, 0], [1.0, 0, 0], [0, 2.0, 0]])
    nug = [geovex.Covariance.nugget(1.0)]
    got = run(geovex.IDW(nug, 2.0, 0.9, max_neighbors=3), [[0, 0, 0]], X, [5.0, 10.0, 20.0])
    np.testing.assert_allclose(got, [0.1 * 15.0 + 0.9 * 5.0])


def test_total_sill_above_one_gives_a_weighted_mean(data):
    # Where cov(h) > 1 the naive weight 1 / (1 - cov)^a is negative or NaN.
    X, z, T = data
    covs = [geovex.Covariance.spherical(2.0, ELL), geovex.Covariance.nugget(0.5)]
    for power_a in (1.0, 2.0, 2.5, 3.0):
        got = run(geovex.IDW(covs, power_a, max_neighbors=16), T, X, z)
        assert np.isfinite(got).all()
        assert (got >= z.min()).all() and (got <= z.max()).all()


def test_overload_selection(data):
    X, z, T = data
    power2 = run(geovex.IDW(2.0, max_neighbors=8), T, X, z)
    assert np.array_equal(run(geovex.IDW(max_neighbors=8), T, X, z), power2)
    assert np.array_equal(run(geovex.IDW(2, 0.9, 8), T, X, z), power2)
    np.testing.assert_allclose(run(geovex.IDW(3.0, max_neighbors=8), T, X, z),
                               ref_idw(X, z, T, 8, lambda h: np.linalg.norm(h) ** -3.0), rtol=1e-12)
    by_position = run(geovex.IDW(COVS, 2.0, 0.9, 8), T, X, z)
    assert np.array_equal(run(geovex.IDW(covs=COVS, max_neighbors=8), T, X, z), by_position)
    assert not np.array_equal(by_position, power2)


def test_mismatched_sizes_raise(data):
    X, z, T = data
    pts = as_points(X)
    nb = geovex.Neighborhood(pts)
    est = geovex.IDW(max_neighbors=4, dhids=[1, 2, 3], max_neis_by_dhid=1)
    with pytest.raises(ValueError, match="dhids"):
        est(as_points(T), nb, pts, list(z))
    with pytest.raises(ValueError, match="data"):
        geovex.IDW(max_neighbors=4)(as_points(T), nb, pts, list(z[:-1]))
    with pytest.raises(ValueError, match="neighborhood"):
        geovex.IDW(max_neighbors=4)(as_points(T), geovex.Neighborhood(pts[:-1]), pts, list(z))
    with pytest.raises(TypeError):
        geovex.Estimator()
