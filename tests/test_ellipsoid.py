import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation as SciRotation

import geovex
from conftest import as_points, stack

ANGLES = [(0, 0, 0), (30, 20, 10), (200, -30, -40), (90, 0, 0), (123.4, 67.8, -12.3), (10, 90, 5)]


def reference_forward(r, angles):
    az, dip, rake = angles
    R = SciRotation.from_euler("ZYX", [math.radians(90 - az), -math.radians(dip), math.radians(rake)]).as_matrix().T
    return np.diag(1.0 / np.asarray(r, float)) @ R


@pytest.mark.parametrize("angles", ANGLES)
def test_matrices_against_scipy_rotation(angles):
    r = (100.0, 50.0, 10.0)
    e = geovex.Ellipsoid(*r, *angles)
    F = reference_forward(r, angles)
    np.testing.assert_allclose(e.matrix(), F, atol=1e-15)
    np.testing.assert_allclose(e.inv_matrix(), np.linalg.inv(F), rtol=1e-12, atol=1e-12)
    x = np.array([3.0, -2.0, 7.5])
    np.testing.assert_allclose(e.forward(x), (F @ x).reshape(3, 1), atol=1e-14)
    np.testing.assert_allclose(e.backward(e.forward(x)), x.reshape(3, 1), atol=1e-12)
    np.testing.assert_allclose(geovex.Rotation(*angles).matrix(), reference_forward((1, 1, 1), angles), atol=1e-15)


def test_first_axis_points_along_azimuth_and_dip():
    az, dip = 30.0, 20.0
    a, d = math.radians(az), math.radians(dip)
    row = geovex.Ellipsoid(1, 1, 1, az, dip, 0).matrix()[0]
    np.testing.assert_allclose(row, [math.sin(a) * math.cos(d), math.cos(a) * math.cos(d), math.sin(d)], atol=1e-15)
    np.testing.assert_allclose(geovex.Direction(az, dip).ravel(), row, atol=0)


@pytest.mark.parametrize("az, dip, expected", [(0, 0, (0, 1, 0)), (90, 0, (1, 0, 0)), (0, 90, (0, 0, 1))])
def test_direction(az, dip, expected):
    d = geovex.Direction(az, dip)
    assert d.shape == (3, 1)
    np.testing.assert_allclose(d.ravel(), expected, atol=1e-15)


def test_identity_cases():
    np.testing.assert_allclose(geovex.Ellipsoid(1, 1, 1, 90, 0, 0).matrix(), np.eye(3), atol=1e-15)
    np.testing.assert_allclose(geovex.Ellipsoid(1, 1, 1, 90, 0, 0).inv_matrix(), np.eye(3), atol=1e-15)
    np.testing.assert_allclose(geovex.Ellipsoid(1, 1, 1, 0, 0, 0).forward([0, 1, 0]).ravel(), [1, 0, 0], atol=1e-15)
    default = geovex.Ellipsoid(np.eye(3))
    np.testing.assert_array_equal(default.inv_matrix(), np.eye(3))


@pytest.mark.parametrize("radius, effective", [(0.0, 1.0), (-5.0, 1.0), (1e-30, 1.0), (2e-30, 2e-30)])
def test_small_radii_become_one(radius, effective):
    m = geovex.Ellipsoid(radius, 1, 1, 90, 0, 0).matrix()
    assert m[0, 0] == pytest.approx(1.0 / effective, rel=1e-15)


@pytest.mark.parametrize("angles, expected", [
    ((100, 50, 10, 30, 20, 10), (100, 50, 10, 30, 20, 10)),
    ((100, 50, 10, 200, -30, -40), (100, 50, 10, 20, 30, -40)),
    ((10, 50, 100, 0, 0, 0), (100, 50, 10, 180, 90, 0)),
])
def test_info_round_trip(angles, expected):
    info = geovex.Ellipsoid(*angles).info()
    got = [info.r1(), info.r2(), info.r3(), info.azimuth(), info.dip(), info.rake()]
    np.testing.assert_allclose(got, expected, atol=1e-9)
    assert callable(info.r1)
    again = geovex.Ellipsoid(info)
    np.testing.assert_allclose(again.info().azimuth(), expected[3], atol=1e-9)


def test_extract_info_from_matrix():
    m = geovex.Ellipsoid(40, 20, 5, 75, 15, 25).matrix()
    info = geovex.extract_ellipsoid_info(m)
    np.testing.assert_allclose([info.r1(), info.r2(), info.r3(), info.azimuth(), info.dip(), info.rake()],
                               [40, 20, 5, 75, 15, 25], atol=1e-9)


def test_constructors_agree():
    a = geovex.Ellipsoid(30, 20, 10, 45, 10, 5)
    b = geovex.Ellipsoid(np.array([30.0, 20, 10]), [45.0, 10, 5])
    c = geovex.Ellipsoid(a.matrix())
    np.testing.assert_array_equal(a.matrix(), b.matrix())
    np.testing.assert_array_equal(a.matrix(), c.matrix())


def test_singular_matrix_gives_non_finite_inverse():
    e = geovex.Ellipsoid(np.zeros((3, 3)))
    assert not np.isfinite(e.inv_matrix()).all()


def test_text_form():
    assert str(geovex.Ellipsoid(10, 5, 1, 30, 20, 10)) == (
        "{r1: 10.000000, r2: 5.000000, r3: 1.000000, azimuth: 30.000000, dip: 20.000000, rake: 10.000000} ")


def test_sort_and_orthogonalize():
    s = geovex.sort_matrix3d(np.diag([3.0, 1.0, 2.0]), orthogonalize=False)
    np.testing.assert_array_equal(s, [[0, 1, 0], [0, 0, 2], [3, 0, 0]])
    tie = geovex.sort_matrix3d(np.array([[0, 0, 1.0], [1.0, 0, 0], [0, 5.0, 0]]), False)
    np.testing.assert_array_equal(tie, [[0, 0, 1], [1, 0, 0], [0, 5, 0]])
    o = geovex.orthogonolize_axes(np.array([[0, 1.0, 0], [0, 0, 1.0], [-1.0, 0, 0]]), sort=True)
    np.testing.assert_array_equal(o, [[0, 1, 0], [0, 0, 1], [1, 0, 0]])
    raw = np.array([[1.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.3, 0.2, 1.0]])
    o = geovex.orthogonolize_axes(raw, sort=False)
    assert abs(o[0] @ o[1]) < 1e-14 and abs(o[0] @ o[2]) < 1e-14 and abs(o[1] @ o[2]) < 1e-14
    np.testing.assert_array_equal(o[0], raw[0])


@pytest.mark.parametrize("method, k, radius", [("major_axis", 0, 100), ("mid_axis", 1, 50), ("minor_axis", 2, 10)])
def test_axes(method, k, radius):
    e = geovex.Ellipsoid(50, 100, 10, 30, 20, 10)
    axis = getattr(e, method)().ravel()
    assert np.linalg.norm(axis) == pytest.approx(radius)
    np.testing.assert_allclose(np.linalg.norm(e.matrix() @ axis), 1.0)


def test_list_transforms_are_parallel_and_ordered(rng):
    e = geovex.Ellipsoid(100, 50, 10, 30, 20, 10)
    xyz = rng.normal(size=(2000, 3)) * 100
    locs = as_points(xyz)
    one = e.forward(locs, n_threads=1)
    eight = e.forward(locs, n_threads=8)
    assert all(np.array_equal(a, b) for a, b in zip(one, eight))
    np.testing.assert_allclose(stack(one), xyz @ e.matrix().T, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(stack(e.backward(one)), xyz, rtol=1e-10, atol=1e-10)
    assert e.forward([], n_threads=4) == [] and e.backward([]) == []


@pytest.mark.parametrize("good", [
    [1, 2, 3], (1.0, 2.0, 3.0), np.array([1, 2, 3]), np.array([1, 2, 3], dtype=np.float32).reshape(3, 1),
    np.array([[1.0, 9], [2, 9], [3, 9]])[:, 0],  # a strided view
    np.array([1.0, 2, 3]).astype(">f8"),
])
def test_point_conversion_accepts(good):
    np.testing.assert_array_equal(geovex.Ellipsoid(1, 1, 1, 90, 0, 0).forward(good), [[1.0], [2.0], [3.0]])


@pytest.mark.parametrize("bad", [[1.0, 2.0], np.zeros((3, 2)), "abc", np.zeros((1, 3))])
def test_point_conversion_refuses_bad_shapes(bad):
    # a function whose arguments are single points only (a (1, 3) array would pass
    # to the list overload of Ellipsoid.forward as a list of one point)
    with pytest.raises(TypeError):
        geovex.compute_angular_distance(bad, [0.0, 0.0, 1.0], [0.0, 0.0, 0.0])


def test_python_constructors():
    # no default constructor from Python, and EllipsoidInfo has none at all
    for make in (geovex.Ellipsoid, geovex.EllipsoidInfo):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(TypeError):
        geovex.Ellipsoid(1, 1, 1, 90, 0)
