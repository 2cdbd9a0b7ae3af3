import math

import numpy as np
import pytest

import geovex
from conftest import stack
from drawref import Engine, Normal, random_sphere, sphere_point


@pytest.mark.parametrize("n, t, z", [(1, 0.5, 1 / 3), (2, 0.25, 2 / 3), (3, 0.75, 1 / 9)])
def test_sphere_point_reference_values(n, t, z):
    rho = math.sqrt(1 - z * z)
    np.testing.assert_allclose(sphere_point(n), [math.cos(2 * math.pi * t) * rho, math.sin(2 * math.pi * t) * rho, z],
                               atol=1e-15)


@pytest.mark.parametrize("size, seed", [(3, 0), (50, 17), (10, -4), (1, 2**33 + 1), (4, 2**63 - 6), (3, -2**63)])
def test_random_sphere_matches_reference(size, seed):
    got = stack(geovex.generate_random_sphere(size, seed))
    want = np.array(random_sphere(size, seed))
    np.testing.assert_allclose(got, want, atol=1e-14)
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, atol=1e-14)
    semi = stack(geovex.generate_random_semisphere(size, seed))
    np.testing.assert_array_equal(semi, got[:size])


def test_empty_and_negative_seed():
    assert geovex.generate_random_sphere(0, 5) == [] and geovex.generate_random_semisphere(0, 5) == []
    assert geovex.generate_random_sphere(-3) == []
    pts = stack(geovex.generate_random_semisphere(4, -2))
    # indices -2, -1, 0 all give (1, 0, 0) before the rotation
    np.testing.assert_allclose(pts[0], pts[1], atol=0)
    np.testing.assert_allclose(pts[0], pts[2], atol=0)


def reference_rotations(n_rays, seed, tol):
    eng = Engine(seed)
    D = random_sphere(n_rays, eng())
    frames = []
    for i in range(len(D)):
        e = D[i] / np.linalg.norm(D[i])
        for j in range(i + 1, len(D)):
            m = e @ D[j]
            if abs(m) < tol:
                o = D[j] / np.linalg.norm(D[j]) - m * e
                frames.append(np.array([e, o, np.cross(e, o)]))
    return eng.shuffle(frames), eng


def test_rotations_match_reference():
    got = geovex.generate_rotations(12, 7, 0.3)
    want, _ = reference_rotations(12, 7, 0.3)
    assert len(got) == len(want) > 0
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=1e-14)
        assert np.linalg.norm(g[0]) == pytest.approx(1.0)
        assert abs(g[0] @ g[1]) < 1e-12 and abs(g[0] @ g[2]) < 1e-12 and abs(g[1] @ g[2]) < 1e-12


@pytest.mark.parametrize("tol, count", [(0.0, 0), (-1.0, 0), (2.0, 20 * 19 // 2)])
def test_rotation_counts(tol, count):
    assert len(geovex.generate_rotations(10, 3, tol)) == count


def test_ellipsoids_match_reference():
    min_r, max_r, n_rays, n_scales, seed, tol = 5.0, 50.0, 6, 2, 11, 0.2
    got = geovex.generate_ellipsoids(min_r, max_r, n_rays, n_scales, seed, tol)
    frames, _ = reference_rotations(n_rays, seed, tol)
    eng = Engine(seed)
    want = []
    for F in frames:
        for s in random_sphere(n_scales, eng()):
            length = eng.uniform(min_r, max_r)
            M = F / (length * s)[:, None]
            want.append(geovex.Ellipsoid(geovex.sort_matrix3d(M, True)).matrix())
    want = eng.shuffle(want)
    assert len(got) == len(frames) * 2 * n_scales
    for g, w in zip(got, want):
        np.testing.assert_allclose(g.matrix(), w, rtol=1e-12, atol=1e-15)
    assert geovex.generate_ellipsoids(1, 2, 5, 0, 1, 0.5) == []


def test_sampling_methods():
    e = geovex.Ellipsoid(2, 2, 2, 0, 0, 0)
    surf = stack(e.surface(10, 1))
    assert surf.shape == (20, 3)
    np.testing.assert_allclose(np.linalg.norm(surf, axis=1), 2.0)
    vol = e.volume(10, 3, 1)
    assert len(vol) == 60
    eng, normal = Engine(1), Normal()
    want = []
    for lag in range(3):
        z = abs(normal(eng))
        want += [z * p.ravel() for p in e.surface(10, 1 + 20 * lag)]
    np.testing.assert_allclose(stack(vol), np.array(want), rtol=1e-12)
    pts, ids = e.directions(10, 3, 1)
    assert len(pts) == 60 and ids == [i for i in range(20) for _ in range(3)]
    d = stack(pts) / np.linalg.norm(stack(pts), axis=1)[:, None]
    np.testing.assert_allclose(d, np.repeat(surf / 2, 3, axis=0), atol=1e-12)
