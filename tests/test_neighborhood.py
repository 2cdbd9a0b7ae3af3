import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex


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


def test_copy_outlives_original():
    hooks = pytest.importorskip("geovex._testing") if not hasattr(geovex, "_testing") else geovex._testing
    pts = as_points(np.random.default_rng(1).random((500, 3)))
    ref = geovex.Neighborhood(pts).find_neighbors(np.full(3, 0.5), 10)
    assert hooks.neighborhood_copy_search(pts, np.full(3, 0.5), 10) == ref
