import itertools
import math

import numpy as np
import pytest
from scipy.spatial import ConvexHull

import geovex
from drawref import Engine


def flat_all(pts):
    return np.array([np.asarray(p).ravel() for p in pts]).reshape(-1, 3)


def as_points(a):
    return [np.asarray(p, dtype=float).reshape(3, 1) for p in a]


@pytest.fixture(scope="module")
def cloud():
    return np.random.default_rng(11).normal(size=(400, 3)) * [10.0, 3.0, 1.0]


def extreme_reference(X, n_rays, seed):
    D = flat_all(geovex.generate_random_sphere(n_rays, seed))
    proj = (D[:, 0:1] * X[:, 0] + D[:, 1:2] * X[:, 1]) + D[:, 2:3] * X[:, 2]
    order = []
    for j in range(len(D)):
        for k in (int(np.argmin(proj[j])), int(np.argmax(proj[j]))):  # first index wins ties
            if k not in order:
                order.append(k)
    return X[order]


def test_extreme_points_are_hull_vertices(cloud):
    got = flat_all(geovex.extreme_points(as_points(cloud), 200, 5, 1))
    hull = set(ConvexHull(cloud).vertices.tolist())
    index = {tuple(p): i for i, p in enumerate(cloud)}
    got_idx = [index[tuple(p)] for p in got]
    assert len(set(got_idx)) == len(got_idx)
    assert set(got_idx) <= hull
    assert len(got_idx) > 0.5 * len(hull)
    np.testing.assert_array_equal(got, extreme_reference(cloud, 200, 5))
    for nt in (3, 8):
        np.testing.assert_array_equal(flat_all(geovex.extreme_points(as_points(cloud), 200, 5, nt)), got)


def test_extreme_points_small_cases():
    cube = [c for c in itertools.product((0.0, 1.0), repeat=3)] + [(0.5, 0.5, 0.5)]
    got = flat_all(geovex.extreme_points(as_points(cube), 50))
    assert 0 < len(got) <= 8 and not any(np.allclose(p, 0.5) for p in got)
    assert len({tuple(p) for p in got}) == len(got)
    same = as_points([[1, 2, 3]] * 4)
    assert flat_all(geovex.extreme_points(same, 10)).tolist() == [[1, 2, 3]]
    assert geovex.extreme_points([], 10) == []


def static_blocks(n, T):
    q, r = divmod(n, T)
    start = 0
    for t in range(T):
        size = q + (1 if t < r else 0)
        yield t, range(start, start + size)
        start += size


def box_length(pts):
    if not pts:
        return (0.0, 0.0, 0.0)
    return tuple(max(p[d] for p in pts) - min(p[d] for p in pts) for d in range(3))


def rotation_reference(E, sample_size, n_iterations, T, seed, fixed):
    M = len(E)
    m = M if sample_size < 0 or sample_size > M else sample_size
    master = Engine(seed)
    engines = [Engine(master()) for _ in range(T)]
    if m == M:
        idx, fixed = list(range(M)), True
    else:
        idx = [master() % M for _ in range(m)]
    best = [(1e30, (90.0, 0.0, 0.0))] * T
    for t, block in static_blocks(n_iterations, T):
        eng = engines[t]
        for i in block:
            ang = (90.0, 0.0, 0.0) if i == 0 else (eng.uniform(0, 360), eng.uniform(-90, 0), eng.uniform(0, 180))
            F = geovex.Ellipsoid(1, 1, 1, *ang).matrix().tolist()
            src = [E[j] for j in idx] if fixed else [E[eng() % M] for _ in range(m)]
            rot = [[(F[r][0] * p[0] + F[r][1] * p[1]) + F[r][2] * p[2] for r in range(3)] for p in src]
            L = box_length(rot)
            cost = (math.log(1 + L[1]) + math.log(1 + L[0])) + math.log(1 + L[2])
            if cost < best[t][0]:
                best[t] = (cost, ang)
    cost, ang = 1e30, (90.0, 0.0, 0.0)
    for c, a in best:
        if c < cost:
            cost, ang = c, a
    return ang


@pytest.mark.parametrize("sample_size, fixed, n_threads", [
    (30000, True, 1), (30000, False, 3), (20, True, 1), (20, True, 4), (20, False, 2), (-1, False, 2),
])
def test_optimize_rotation_matches_reference(cloud, sample_size, fixed, n_threads):
    pts = as_points(cloud)
    E = flat_all(geovex.extreme_points(pts, 60, 99, n_threads)).tolist()
    rot, box = geovex.optimize_rotation(pts, sample_size, 37, n_threads, 99, fixed, 60)
    # the engines and the split of the iterations follow the resolved thread count
    ang = rotation_reference(E, sample_size, 37, geovex.check_n_threads(n_threads), 99, fixed)
    np.testing.assert_array_equal(rot.matrix(), geovex.Ellipsoid(1, 1, 1, *ang).matrix())
    R = np.array(E) @ rot.matrix().T
    np.testing.assert_allclose(np.asarray(box.lower()).ravel(), R.min(axis=0), atol=1e-9)
    np.testing.assert_allclose(np.asarray(box.upper()).ravel(), R.max(axis=0), atol=1e-9)
    again = geovex.optimize_rotation(pts, sample_size, 37, n_threads, 99, fixed, 60)[0]
    np.testing.assert_array_equal(again.matrix(), rot.matrix())


@pytest.mark.parametrize("kwargs", [dict(n_iterations=1), dict(sample_size=0), dict(n_iterations=0)])
def test_optimize_rotation_identity_cases(cloud, kwargs):
    rot, box = geovex.optimize_rotation(as_points(cloud), n_rays=30, **kwargs)
    np.testing.assert_allclose(rot.matrix(), np.eye(3), atol=1e-15)
    E = flat_all(geovex.extreme_points(as_points(cloud), 30, 12356))
    np.testing.assert_allclose(np.asarray(box.lower()).ravel(), E.min(axis=0), atol=1e-12)


def test_optimize_rotation_empty():
    rot, box = geovex.optimize_rotation([], n_iterations=5)
    np.testing.assert_allclose(rot.matrix(), np.eye(3), atol=1e-15)
    np.testing.assert_array_equal(np.asarray(box.lower()).ravel(), [1e30] * 3)
    np.testing.assert_array_equal(np.asarray(box.length()).ravel(), [0, 0, 0])
