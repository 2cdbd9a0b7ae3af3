import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from conftest import HOOKS, needs_hooks


def as_points(a):
    return [np.asarray(p, dtype=float).reshape(3, 1) for p in a]


ANISO = geovex.Ellipsoid(50.0, 20.0, 5.0, 30.0, 20.0, 10.0)


@pytest.fixture(scope="module")
def cloud():
    rng = np.random.default_rng(42)
    X = rng.random((10_000, 3)) * [100.0, 100.0, 20.0]
    Q = rng.random((150, 3)) * [110.0, 110.0, 25.0] - 5.0
    return X, Q


def search_space(X, ellipsoid):
    return X if ellipsoid is None else X @ ellipsoid.matrix().T


@pytest.mark.parametrize("ellipsoid", [None, ANISO], ids=["isotropic", "anisotropic"])
def test_static_matches_ckdtree(cloud, ellipsoid):
    X, Q = cloud
    pts = as_points(X)
    nb = geovex.Neighborhood(pts) if ellipsoid is None else geovex.Neighborhood(pts, ellipsoid)
    Y = search_space(X, ellipsoid)
    tree = cKDTree(Y)
    radius = 4.0 if ellipsoid is None else 0.12
    for q in Q:
        qs = search_space(q[None, :], ellipsoid)[0]
        for k in (1, 7, 32):
            got = nb.find_neighbors(q, k)
            d, ref = tree.query(qs, k)
            ref = np.atleast_1d(ref)
            assert len(got) == k
            assert sorted(got) == sorted(ref.tolist())
            dist = np.linalg.norm(Y[got] - qs, axis=1)
            assert np.all(np.diff(dist) >= 0)
        got = nb.find_neighbors(q, radius)
        ref = tree.query_ball_point(qs, radius)
        assert sorted(got) == sorted(ref)
        dist = np.linalg.norm(Y[got] - qs, axis=1)
        assert np.all(np.diff(dist) >= 0)  # nearest first
        assert nb.nearest_neighbor(q) == tree.query(qs, 1)[1]


@pytest.mark.parametrize("ellipsoid", [None, ANISO], ids=["isotropic", "anisotropic"])
def test_dynamic_matches_ckdtree_after_adds_and_removals(cloud, ellipsoid):
    X, Q = cloud
    pts = as_points(X)
    half = len(pts) // 2
    if ellipsoid is None:
        nb = geovex.DynamicNeighborhood(pts[:half])
    else:
        nb = geovex.DynamicNeighborhood(pts[:half], ellipsoid)
    nb.add_points(pts[half:-1])
    nb.add_point(pts[-1])
    removed = set(range(0, len(pts), 3))
    for i in removed:
        nb.remove_point(i)
    keep = np.array(sorted(set(range(len(pts))) - removed))
    Y = search_space(X, ellipsoid)
    tree = cKDTree(Y[keep])
    radius = 4.0 if ellipsoid is None else 0.12
    for q in Q[:60]:
        qs = search_space(q[None, :], ellipsoid)[0]
        got = nb.find_neighbors(q, 16)
        ref = keep[tree.query(qs, 16)[1]]
        assert sorted(got) == sorted(ref.tolist())
        assert np.all(np.diff(np.linalg.norm(Y[got] - qs, axis=1)) >= 0)
        got = nb.find_neighbors(q, radius)
        ref = keep[tree.query_ball_point(qs, radius)]
        assert sorted(got) == sorted(ref.tolist())
        assert nb.nearest_neighbor(q) == keep[tree.query(qs, 1)[1]]


def test_small_cases():
    pts = as_points([[0, 0, 0], [1, 0, 0], [2, 0, 0]])
    nb = geovex.Neighborhood(pts)
    origin = np.zeros(3)
    assert nb.find_neighbors(origin, 5) == [0, 1, 2]
    assert nb.find_neighbors(origin, 0) == []
    with pytest.raises(ValueError):
        nb.find_neighbors(origin, -1)
    # An int asks for the k nearest, a float for every point strictly within the radius.
    assert nb.find_neighbors(origin, 2) == [0, 1]
    assert nb.find_neighbors(origin, 2.0) == [0, 1]
    assert nb.find_neighbors(origin, 2.0000001) == [0, 1, 2]
    assert nb.find_neighbors([[-1.0], [0.0], [0.0]], 3.0) == [0, 1]
    assert nb.find_neighbors(origin, 1e-9) == [0]
    assert nb.nearest_neighbor(pts[2]) == 2


def test_anisotropic_distance():
    e = geovex.Ellipsoid(np.diag([0.1, 1.0, 1.0]))
    nb = geovex.Neighborhood(as_points([[5, 0, 0], [0, 1, 0]]), e)
    assert nb.find_neighbors(np.zeros(3), 1) == [0]
    assert nb.find_neighbors(np.zeros(3), 0.6) == [0]


def test_dynamic_removals_and_growth():
    nb = geovex.DynamicNeighborhood(as_points([[0, 0, 0], [1, 0, 0], [2, 0, 0]]))
    nb.remove_point(1)
    nb.remove_point(-1)
    nb.remove_point(3)
    assert nb.find_neighbors(np.zeros(3), 5) == [0, 2]  # only the points left, no padding
    assert 1 not in nb.find_neighbors(np.zeros(3), 10.0)
    nb.add_points([])
    nb.add_point(np.array([0.1, 0.0, 0.0]))
    assert nb.find_neighbors(np.zeros(3), 2) == [0, 3]
    assert nb.nearest_neighbor(np.array([0.2, 0.0, 0.0])) == 3
    nb.remove_point(3)  # registered now, so it is removed
    assert nb.find_neighbors(np.zeros(3), 5) == [0, 2]


def test_dynamic_growth_from_empty_with_ellipsoid():
    nb = geovex.DynamicNeighborhood(geovex.Ellipsoid(np.diag([0.1, 1.0, 1.0])))
    assert nb.find_neighbors(np.zeros(3), 3) == []
    assert nb.find_neighbors(np.zeros(3), 1.0) == []
    for p in [[5, 0, 0], [0, 1, 0]]:
        nb.add_point(np.array(p, dtype=float))
    assert nb.find_neighbors(np.zeros(3), 1) == [0]


@pytest.mark.parametrize("make", [
    lambda: geovex.Neighborhood([]),
    lambda: geovex.DynamicNeighborhood(),
])
def test_empty_neighborhoods(make):
    nb = make()
    assert nb.find_neighbors(np.zeros(3), 4) == []
    assert nb.find_neighbors(np.zeros(3), 4.0) == []
    with pytest.raises(ValueError):
        nb.nearest_neighbor(np.zeros(3))


def test_dynamic_nearest_after_removing_everything():
    nb = geovex.DynamicNeighborhood(as_points([[0, 0, 0]]))
    nb.remove_point(0)
    with pytest.raises(ValueError):
        nb.nearest_neighbor(np.zeros(3))


@needs_hooks
def test_copy_outlives_original():
    pts = as_points(np.random.default_rng(1).random((500, 3)))
    ref = geovex.Neighborhood(pts).find_neighbors(np.full(3, 0.5), 10)
    assert HOOKS.neighborhood_copy_search(pts, np.full(3, 0.5), 10) == ref


def grown(pts, ellipsoid=None):
    nb = geovex.DynamicNeighborhood() if ellipsoid is None else geovex.DynamicNeighborhood(ellipsoid)
    third = len(pts) // 3
    nb.add_points(pts[:third])
    for p in pts[third:third + 5]:
        nb.add_point(p)
    nb.add_points(pts[third + 5:])
    return nb


@pytest.mark.parametrize("make, ellipsoid", [
    (geovex.Neighborhood, None),
    (geovex.Neighborhood, ANISO),
    (geovex.DynamicNeighborhood, None),
    (grown, ANISO),
], ids=["static", "static-anisotropic", "dynamic", "dynamic-grown"])
def test_non_finite_points_keep_their_index_and_are_never_found(make, ellipsoid):
    rng = np.random.default_rng(8)
    X = rng.random((2000, 3)) * [100.0, 100.0, 20.0]
    bad = [0, 3, 700, 701, 1999] + list(range(1000, 1005))
    for i, v in zip(bad, [np.nan, np.inf, -np.inf, np.nan, np.nan, np.inf] * 2):
        X[i, i % 3] = v
    pts = as_points(X)
    nb = make(pts) if ellipsoid is None else make(pts, ellipsoid)
    good = np.array(sorted(set(range(len(X))) - set(bad)))
    Y = np.full_like(X, np.nan)
    Y[good] = search_space(X[good], ellipsoid)
    tree = cKDTree(Y[good])
    radius = 6.0 if ellipsoid is None else 0.15
    for q in rng.random((200, 3)) * [110.0, 110.0, 25.0] - 5.0:
        qs = search_space(q[None, :], ellipsoid)[0]
        d, ref = tree.query(qs, 12)
        got = nb.find_neighbors(q, 12)
        np.testing.assert_allclose(np.linalg.norm(Y[got] - qs, axis=1), d, rtol=1e-12)
        assert set(got) <= set(good)
        assert sorted(nb.find_neighbors(q, radius)) == sorted(good[tree.query_ball_point(qs, radius)].tolist())
        assert nb.nearest_neighbor(q) == good[tree.query(qs, 1)[1]]
    # asking for every point returns the finite ones only
    assert sorted(nb.find_neighbors(np.zeros(3), len(X))) == good.tolist()


@pytest.mark.parametrize("make", [geovex.Neighborhood, geovex.DynamicNeighborhood, grown])
def test_only_non_finite_points_is_like_no_point(make):
    nb = make(as_points([[np.nan, 0, 0], [0, np.inf, 0]]))
    assert nb.find_neighbors(np.zeros(3), 2) == []
    assert nb.find_neighbors(np.zeros(3), 1e300) == []
    with pytest.raises(ValueError):
        nb.nearest_neighbor(np.zeros(3))


def test_kriging_ignores_a_non_finite_datum():
    rng = np.random.default_rng(3)
    X = rng.random((600, 3)) * [200.0, 200.0, 30.0]
    z = list(rng.normal(size=600))
    T = rng.random((150, 3)) * [200.0, 200.0, 30.0]
    covs = [geovex.Covariance.spherical(1.0, geovex.Ellipsoid(80, 40, 10, 20, 0, 0))]
    Xn = X.copy()
    Xn[17] = np.nan
    keep = np.arange(600) != 17
    with_nan = geovex.compute_ordinary_kriging(T, Xn, z, covs, geovex.Neighborhood(Xn), 20)
    without = geovex.compute_ordinary_kriging(T, X[keep], list(np.array(z)[keep]), covs,
                                              geovex.Neighborhood(X[keep]), 20)
    np.testing.assert_allclose(with_nan, without, rtol=1e-12, atol=1e-12)
