"""Dense sets, geodesic distances and flood fill."""
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra
from scipy.spatial import cKDTree

import geovex
from conftest import as_points, stack
from drawref import Engine


@pytest.fixture(scope="module")
def vein():
    """Locations along a folded band and a dense set drawn around them."""
    rng = np.random.default_rng(3)
    t = np.sort(rng.random(40)) * 3 * np.pi
    locs = np.column_stack([t, np.sin(t) * 2.0, 0.1 * rng.random(40)])
    pts = as_points(locs)
    eps = 0.5
    dense = geovex.create_random_dense_set(pts, geovex.Neighborhood(pts), eps, 6000, 77)
    return locs, pts, eps, dense, geovex.Neighborhood(dense)


def eps_graph(dense, eps):
    D = stack(dense)
    pairs = cKDTree(D).query_pairs(eps, output_type="ndarray")
    w = np.linalg.norm(D[pairs[:, 0]] - D[pairs[:, 1]], axis=1)
    n = len(D)
    return coo_matrix((np.r_[w, w], (np.r_[pairs[:, 0], pairs[:, 1]], np.r_[pairs[:, 1], pairs[:, 0]])),
                      shape=(n, n)).tocsr(), cKDTree(D)


def test_dense_set_follows_the_draws(vein):
    locs, pts, eps, dense, _ = vein
    eng = Engine(77)
    lo, hi = locs.min(0), locs.max(0)
    tree = cKDTree(locs)
    expect = []
    for _ in range(6000):
        wz, wy, wx = eng.uniform01(), eng.uniform01(), eng.uniform01()
        c = lo + np.array([wx, wy, wz]) * (hi - lo)
        if tree.query(c)[0] < eps:
            expect.append(c)
    assert np.array_equal(stack(dense), np.array(expect))
    assert geovex.create_random_dense_set(pts, geovex.Neighborhood(pts), eps, 0) == []
    assert geovex.create_random_dense_set(pts, geovex.Neighborhood(pts), eps, -5) == []


def test_distance_matrix_against_dijkstra(vein, hw):
    locs, pts, eps, dense, dense_nei = vein
    graph, tree = eps_graph(dense, eps)
    snap = tree.query(locs)[1]
    ref = dijkstra(graph, directed=False, indices=snap)[:, snap]
    got = np.array(geovex.compute_geodesic_based_distance_matrix(pts, dense_nei, eps, dense, 1))
    reachable = np.isfinite(ref)
    np.testing.assert_allclose(got[reachable], ref[reachable], rtol=1e-12)
    assert (got[~reachable] == 1e30).all()
    assert (np.diag(got) == 0).all()
    for n_threads in (2, hw, 0):
        assert np.array_equal(np.array(geovex.compute_geodesic_based_distance_matrix(pts, dense_nei, eps, dense,
                                                                                    n_threads)), got)
    # Along the fold the geodesic is longer than the straight distance.
    straight = np.linalg.norm(locs[0] - locs[-1])
    assert got[0, -1] > straight


def test_single_geodesic_against_dijkstra(vein):
    locs, pts, eps, dense, dense_nei = vein
    graph, tree = eps_graph(dense, eps)
    s, e = tree.query(locs[[2, 35]])[1]
    ref = dijkstra(graph, directed=False, indices=s)
    path, total, dist = geovex.compute_geodesics(pts, 2, 35, dense_nei, eps, dense)
    assert total == pytest.approx(ref[e], rel=1e-12)
    P = stack(path)
    assert np.array_equal(P[0], stack(dense)[s]) and np.array_equal(P[-1], stack(dense)[e])
    hops = np.linalg.norm(np.diff(P, axis=0), axis=1)
    assert (hops < eps).all() and hops.sum() == pytest.approx(total, rel=1e-12)
    assert len(dist) == len(dense) and dist[s] == 0.0
    path, total, full = geovex.compute_geodesics(pts, 2, -1, dense_nei, eps, dense)
    assert path == [] and total == 1e30
    done = np.isfinite(ref)
    np.testing.assert_allclose(np.array(full)[done], ref[done], rtol=1e-12)
    assert (np.array(full)[~done] == 1e30).all()


def test_geodesic_small_cases():
    line = as_points([[float(i), 0, 0] for i in range(6)])
    nei = geovex.Neighborhood(line)
    path, total, dist = geovex.compute_geodesics(line, 0, 5, nei, 1.5, line)
    assert total == 5.0 and np.array_equal(stack(path), stack(line))
    # Start and end snap to one dense point: the search stops before following any link.
    locs = as_points([[0.1, 0, 0], [-0.1, 0, 0]])
    path, total, dist = geovex.compute_geodesics(locs, 0, 1, nei, 1.5, line)
    assert len(path) == 1 and total == 0.0 and dist == [0.0] + [1e30] * 5
    # A gap wider than eps: nothing reaches the far side.
    gap = as_points([[0, 0, 0], [3, 0, 0]])
    path, total, dist = geovex.compute_geodesics(gap, 0, 1, geovex.Neighborhood(gap), 1.5, gap)
    assert path == [] and total == 1e30 and dist == [0.0, 1e30]
    M = geovex.compute_geodesic_based_distance_matrix(gap, geovex.Neighborhood(gap), 1.5, gap)
    assert M == [[0.0, 1e30], [1e30, 0.0]]
    assert geovex.compute_geodesic_based_distance_matrix([], geovex.Neighborhood(gap), 1.5, gap) == []


def test_geodesic_argument_errors(vein):
    locs, pts, eps, dense, dense_nei = vein
    other = geovex.Neighborhood(dense[:-1])
    with pytest.raises(ValueError):
        geovex.compute_geodesics(pts, 0, 1, other, eps, dense)
    with pytest.raises(ValueError):
        geovex.compute_geodesic_based_distance_matrix(pts, geovex.Neighborhood(dense[::-1]), eps, dense)
    with pytest.raises(ValueError):
        geovex.compute_geodesic_based_distance_matrix(pts, geovex.Neighborhood([]), eps, [])
    for start, end in ((len(pts), 0), (-1, 0), (0, len(pts))):
        with pytest.raises(IndexError):
            geovex.compute_geodesics(pts, start, end, dense_nei, eps, dense)


@pytest.mark.parametrize("call", [
    lambda pts, dense: geovex.flood_fill_using_ball(pts, 2, None, 0.1),
    lambda pts, dense: geovex.create_random_dense_set(pts, None, 0.1, 5),
    lambda pts, dense: geovex.compute_geodesics(pts, 0, 1, None, 0.5, dense),
    lambda pts, dense: geovex.compute_geodesic_based_distance_matrix(pts, None, 0.5, dense),
])
def test_none_for_a_neighbourhood_raises_an_empty_runtime_error(vein, call):
    _, pts, _, dense, _ = vein
    with pytest.raises(RuntimeError, match="^$"):
        call(pts, dense)


# ---- Flood fill ------------------------------------------------------------------

def far_surface():
    return geovex.Neighborhood(as_points([[1e3, 1e3, 1e3]]))


def two_clusters(rng):
    a = rng.random((15, 3))
    b = rng.random((15, 3)) + [4.0, 0, 0]
    return np.vstack([a, b])


def test_flood_fill_small_cases():
    locs = as_points([[0, 0, 0], [1, 0, 0], [2, 0, 0]])
    assert geovex.flood_fill_using_ball(locs, 3, far_surface(), 0.5) == [0, 0, 0]
    surface = geovex.Neighborhood(as_points([[1, 0.1, 0]]))
    assert geovex.flood_fill_using_ball(locs, 1, surface, 0.5) == [0, -1, 2]
    assert geovex.flood_fill_using_ball([], 3, surface, 0.5) == []
    with pytest.raises(ValueError):
        geovex.flood_fill_using_ball(locs, -1, surface, 0.5)


def test_flood_fill_separates_clusters(rng):
    X = two_clusters(rng)
    labels = np.array(geovex.flood_fill_using_ball(as_points(X), 10, far_surface(), 0.1))
    assert len(set(labels[:15])) == 1 and len(set(labels[15:])) == 1 and labels[0] != labels[15]
    # Enough links join them.
    assert set(geovex.flood_fill_using_ball(as_points(X), 30, far_surface(), 0.1)) == {0}


def test_flood_fill_wall_of_surface_points(rng):
    # A row of points along x with a wall at x = 5: the links cross it only through
    # locations within eps of the wall, which are never labelled.
    x = np.linspace(0.0, 10.0, 41)
    X = np.column_stack([x, np.zeros_like(x), np.zeros_like(x)])
    wall = geovex.Neighborhood(as_points(np.column_stack([np.full(9, 5.0), np.linspace(-2, 2, 9), np.zeros(9)])))
    labels = np.array(geovex.flood_fill_using_ball(as_points(X), 6, wall, 0.6))
    near = np.abs(x - 5.0) < 0.6
    assert (labels[near] == -1).all()
    left, right = labels[x < 4.4], labels[x > 5.6]
    assert len(set(left)) == 1 and len(set(right)) == 1 and left[0] != right[0]
    assert (labels[~near] >= 0).all()


def test_ctrl_c_stops_a_long_call():
    call = "g.create_random_dense_set(pts, g.Neighborhood(pts), 0.01, 2_000_000_000)"  # many minutes uninterrupted
    code = ("import time, numpy as np, geovex as g\n"
            "pts = [p.reshape(3, 1) for p in np.random.default_rng(1).random((50, 3))]\n"
            "print('start', flush=True)\n"
            f"try:\n    {call}\n    print('finished')\nexcept KeyboardInterrupt:\n    print('interrupted')\n")
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "start"
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
    assert out.strip() == "interrupted", err
