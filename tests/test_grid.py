import numpy as np
import pytest

import geovex
from drawref import Engine


def flat(p):
    return np.asarray(p).ravel()


def test_worked_example():
    g = geovex.CartesianGrid(np.array([10.0, 20.0, 30.0]), (2, 4, 5))
    np.testing.assert_allclose(flat(g.cell_size()), [5, 5, 6])
    np.testing.assert_allclose(flat(g(1, 0, 0)), [5, 0, 0])
    assert g.index(1, 2, 3) == 33
    assert g.ijk(33) == (1, 2, 3)
    np.testing.assert_allclose(flat(g(33)), [5, 10, 18])
    assert len(g) == 40
    assert g.number_of_cells() == (2, 4, 5)
    np.testing.assert_allclose(flat(g.locations()[1]), [0, 0, 6])
    assert g(0).shape == (3, 1)


@pytest.mark.parametrize("rotation", [(90.0, 0.0, 0.0), (30.0, 20.0, 10.0)])
def test_locations_match_meshgrid(rotation):
    length, n, origin = np.array([10.0, 20.0, 30.0]), (3, 4, 5), np.array([1.0, -2.0, 3.0])
    g = geovex.CartesianGrid(length, n, origin, np.array(rotation))
    I, J, K = np.meshgrid(*(np.arange(c) / c for c in n), indexing="ij")
    unit = np.stack([I.ravel(), J.ravel(), K.ravel()], axis=1)
    B = g.transformation().inv_matrix()
    expected = origin + unit @ B.T
    got = np.array([flat(p) for p in g.locations()])
    np.testing.assert_allclose(got, expected, atol=1e-12)
    np.testing.assert_allclose(np.array([flat(g(i)) for i in range(len(g))]), expected, atol=1e-12)
    corners = np.array([flat(p) for p in g.corners()])
    idx = [g.index(i, j, k) for i in (0, 2) for j in (0, 3) for k in (0, 4)]
    np.testing.assert_allclose(corners, expected[idx], atol=1e-12)
    box = g.bounding_box()
    np.testing.assert_allclose(flat(box.lower()), corners.min(axis=0))
    np.testing.assert_allclose(flat(box.upper()), corners.max(axis=0))


def test_cell_size_overloads():
    g = geovex.CartesianGrid(np.array([10.0, 10.0, 10.0]), np.array([3.0, 3.0, 3.0]))
    assert g.number_of_cells() == (3, 3, 3)
    np.testing.assert_allclose(flat(g.cell_size()), [10 / 3] * 3)
    np.testing.assert_allclose(flat(g.bounding_box().upper()), [20 / 3] * 3)
    g = geovex.CartesianGrid((4, 5, 6), np.array([2.0, 1.0, 0.5]))
    assert g.number_of_cells() == (4, 5, 6)
    np.testing.assert_allclose(flat(g.cell_size()), [2, 1, 0.5])


@pytest.mark.parametrize("args", [
    (np.array([10.0, 10.0, 10.0]), (0, 2, 2)),
    (np.array([10.0, 10.0, 10.0]), (2, -1, 2)),
    (np.array([10.0, 10.0, 10.0]), np.array([0.0, 1.0, 1.0])),
    (np.array([10.0, 10.0, 10.0]), np.array([1.0, -1.0, 1.0])),
    (np.array([1.0, 10.0, 10.0]), np.array([2.0, 1.0, 1.0])),  # no whole cell along x
    ((2, 2, 0), np.array([1.0, 1.0, 1.0])),
    ((2, 2, 2), np.array([1.0, 0.0, 1.0])),
])
def test_invalid_grids(args):
    with pytest.raises(ValueError):
        geovex.CartesianGrid(*args)


def test_block_model():
    g = geovex.CartesianGrid(np.array([10.0, 20.0, 30.0]), (2, 4, 5))
    mask = [False] * 40
    for i in (1, 7, 33):
        mask[i] = True
    bm = geovex.BlockModel(g, mask)
    assert len(bm) == 3 and bm.full_size() == 40
    np.testing.assert_allclose(flat(bm.locations()[0]), flat(g(1)))
    np.testing.assert_allclose(flat(bm(2)), flat(g(33)))
    assert bm.ijk(2) == (1, 2, 3)
    np.testing.assert_allclose(flat(bm(1, 2, 3)), flat(g(1, 2, 3)))
    with pytest.raises(RuntimeError, match="invalid index"):
        bm(0, 0, 0)
    with pytest.raises(RuntimeError, match="invalid index"):
        bm(5, 0, 0)
    for bad in (3, -1):
        with pytest.raises(IndexError):
            bm(bad)
        with pytest.raises(IndexError):
            bm.ijk(bad)
    np.testing.assert_allclose(flat(bm.bounding_box().upper()), flat(g.bounding_box().upper()))
    assert bm.base_grid().number_of_cells() == (2, 4, 5)
    with pytest.raises(ValueError):
        geovex.BlockModel(g, [True] * 39)


def test_huge_indices_do_not_wrap():
    # Counts whose product overflows 64 bits would alias a small grid.
    for counts in [(2**62 + 1, 4, 1), (2**31, 2**31, 2)]:
        with pytest.raises(OverflowError):
            geovex.CartesianGrid(np.array([1.0, 1.0, 1.0]), counts)
    # (2**62, 0, 0) wraps to linear index 0 of a 2x2x2 grid: still not a cell.
    bm = geovex.BlockModel(geovex.CartesianGrid(np.array([1.0, 1.0, 1.0]), (2, 2, 2)), [True] * 8)
    for ijk in [(2**62, 0, 0), (0, 2**62, 2**62), (2**63 - 1, 1, 0)]:
        with pytest.raises(RuntimeError, match="invalid index"):
            bm(*ijk)


def test_bounding_box():
    empty = geovex.BoundingBox([])
    np.testing.assert_array_equal(flat(empty.lower()), [1e30] * 3)
    np.testing.assert_array_equal(flat(empty.upper()), [-1e30] * 3)
    np.testing.assert_array_equal(flat(empty.length()), [0, 0, 0])
    pts = np.random.default_rng(3).normal(size=(20, 3))
    box = geovex.BoundingBox([p.reshape(3, 1) for p in pts])
    np.testing.assert_array_equal(flat(box.lower()), pts.min(axis=0))
    np.testing.assert_array_equal(flat(box.length()), pts.max(axis=0) - pts.min(axis=0))
    assert len(box.corners()) == 20


def drillholes_reference(l1, l2, n, az0, az1, dip0, dip1, len0, len1, z0, z1, ns0, ns1, deformation, seed):
    eng = Engine(seed)
    B = deformation.inv_matrix()
    pts, ids = [], []
    for h in range(n):
        x = eng.uniform01() * l1
        y = eng.uniform01() * l2
        z = eng.uniform(z0, z1)
        az = eng.uniform(az0, az1)
        dip = eng.uniform(dip0, dip1)
        length = eng.uniform(len0, len1)
        ns = int(eng.uniform(ns0, ns1))
        if ns <= 0:
            continue
        d = flat(geovex.Direction(az, dip))
        for s in range(ns):
            pts.append(B @ (np.array([x, y, z]) + (s * (length / ns)) * d))
            ids.append(h)
    return np.array(pts).reshape(-1, 3), ids


@pytest.mark.parametrize("deformation", [None, geovex.Ellipsoid(2.0, 1.0, 0.5, 30.0, 10.0, 0.0)])
def test_drillholes_match_reference(deformation):
    args = (100.0, 200.0, 25, 0.0, 360.0, -90.0, -30.0, 50.0, 150.0, 10.0, 40.0, 0, 12)
    if deformation is None:
        got, ids = geovex.create_random_drillholes(*args, seed=7)
        deformation = geovex.Ellipsoid(1, 1, 1, 0, 0, 0)
    else:
        got, ids = geovex.create_random_drillholes(*args, deformation, 7)
    ref, ref_ids = drillholes_reference(*args, deformation, 7)
    assert ids == ref_ids
    assert 0 < len(set(ids)) < 25  # some holes drew no sample and still used their draws
    np.testing.assert_allclose(np.array([flat(p) for p in got]).reshape(-1, 3), ref, rtol=1e-12, atol=1e-9)


def test_drillhole_depths_and_counts():
    args = (100.0, 100.0, 200, 0.0, 360.0, -90.0, 0.0, 10.0, 20.0, 10.0, 40.0, 3, 3)
    pts, ids = geovex.create_random_drillholes(*args, geovex.Ellipsoid(1, 1, 1, 90, 0, 0), 5)
    collars = np.array([flat(p) for p in pts])[::3]
    assert ids == [h for h in range(200) for _ in range(3)]
    assert collars[:, 2].min() >= 10.0 and collars[:, 2].max() < 40.0
    assert collars[:, 2].max() > 35.0
    none = geovex.create_random_drillholes(100.0, 100.0, 4, 0.0, 360.0, -90.0, 0.0, 10.0, 20.0, 10.0, 40.0, 0, 0)
    assert none == ([], [])
