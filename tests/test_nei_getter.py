import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from conftest import HOOKS as hooks, as_points, needs_hooks
from krigref import getter as ref_getter

pytestmark = needs_hooks


@pytest.fixture(scope="module")
def holes():
    """Ten vertical drill holes of 30 samples each, ids 100..109."""
    rng = np.random.default_rng(5)
    heads = rng.random((10, 2)) * 100.0
    X = np.array([[hx, hy, -2.0 * j - rng.random()] for hx, hy in heads for j in range(30)])
    X[:, :2] += rng.normal(0.0, 0.3, (len(X), 2))
    dhids = [100 + i // 30 for i in range(len(X))]
    return X, dhids


@pytest.mark.parametrize(
    "k, radius, octant_cap, dhid_cap",
    [(5, 10.0, -1, -1), (1000, -1.0, -1, -1), (-1, 25.0, -1, -1), (40, -1.0, 1, -1), (40, -1.0, 3, 4),
     (0, 30.0, 2, 3), (60, -1.0, -1, 5)],
)
def test_getter_matches_reference(holes, k, radius, octant_cap, dhid_cap):
    X, dhids = holes
    pts = as_points(X)
    nb = geovex.Neighborhood(pts)
    tree = cKDTree(X)
    targets = np.random.default_rng(1).random((25, 3)) * [100.0, 100.0, -60.0]
    got = hooks.nei_getter(pts, nb, k, radius, octant_cap, dhids, dhid_cap, as_points(targets))
    for t, g in zip(targets, got):
        assert g == ref_getter(tree, X, t, k, radius, octant_cap, dhids, dhid_cap)
        if octant_cap == 1:
            assert len(g) <= 8


def test_radius_default_searches_within_one():
    X = np.array([[0.5, 0, 0], [0.99, 0, 0], [1.0, 0, 0], [2.0, 0, 0]])
    pts = as_points(X)
    got = hooks.nei_getter(pts, geovex.Neighborhood(pts), -1, -1.0, -1, [], -1, as_points([[0, 0, 0]]))
    assert got == [[0, 1]]


def test_caps_in_order():
    # The drill-hole cap of the documented example, and an empty id list meaning no cap.
    locs = as_points(np.eye(4, 3))
    t = np.zeros(3)
    assert hooks.filter_neis_by_dhid([0, 1, 2, 3], locs, t, [7, 7, 7, 8], 2) == [0, 1, 3]
    assert hooks.filter_neis_by_dhid([0, 1, 2, 3], locs, t, [], 2) == [0, 1, 2, 3]
    assert hooks.filter_neis_by_dhid([], locs, t, [7, 7, 7, 8], 2) == []
    # A point on the plane x = t.x (larger y and z) lies in octant 6, so it does not
    # compete with the point in octant 7.
    locs = as_points([[1.0, 1.0, 1.0], [0.0, 1.0, 1.0], [2.0, 2.0, 2.0], [0.0, 3.0, 3.0]])
    assert hooks.filter_neis_by_octant([0, 1, 2, 3], locs, t, 1) == [0, 1]
    assert hooks.filter_neis_by_octant([0, 1, 2, 3], locs, t, 0) == [0, 1, 2, 3]


def test_octant_cap_runs_before_drill_hole_cap():
    # Index 1 shares drill hole 5 with index 2 but is dropped by the octant cap first,
    # so it must not use up the hole's single slot.
    X = np.array([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0], [-3.0, -3.0, -3.0]])
    pts = as_points(X)
    nb = geovex.Neighborhood(pts)
    got = hooks.nei_getter(pts, nb, 3, -1.0, 1, [4, 5, 5], 1, as_points([[0, 0, 0]]))
    assert got == [[0, 2]]


def test_empty_and_mismatched_inputs():
    pts = as_points(np.random.default_rng(2).random((6, 3)))
    nb = geovex.Neighborhood(pts)
    far = as_points([[100.0, 100.0, 100.0]])
    assert hooks.nei_getter(pts, nb, -1, 1.0, 1, [1] * 6, 1, far) == [[]]
    with pytest.raises(ValueError, match="dhids"):
        hooks.nei_getter(pts, nb, 3, -1.0, -1, [1, 2], 1, far)
    with pytest.raises(ValueError, match="neighborhood"):
        hooks.nei_getter(pts, geovex.Neighborhood(pts[:4]), 3, -1.0, -1, [], -1, far)
