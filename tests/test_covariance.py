import math

import numpy as np
import pytest

import geovex as g
from conftest import HOOKS as T, needs_hooks
from drawref import Engine, rotation_rows

SPH, GAU, EXP, NUG, IDW = 1, 2, 3, 4, 5


def col(*xs):
    return np.array(xs, dtype=float).reshape(3, 1)


def np_kernel(name, h):
    return {
        "spherical": 0.0 if h > 1 else 1 - 1.5 * h + 0.5 * h ** 3,
        "gaussian": math.exp(-3 * h * h),
        "exponential": math.exp(-3 * h),
    }[name]


# ---------------------------------------------------------------- kernels

KERNEL_VALUES = [
    ("spherical", 0.0, 1.0), ("spherical", 0.5, 0.3125), ("spherical", 1.0, 0.0),
    ("spherical", 1.0 + 1e-12, 0.0), ("spherical", 7.0, 0.0), ("spherical", -1.0, 2.0),
    ("gaussian", 0.5, math.exp(-0.75)), ("gaussian", 1.0, math.exp(-3)), ("gaussian", -1.0, math.exp(-3)),
    ("exponential", 0.5, math.exp(-1.5)), ("exponential", 1.0, math.exp(-3)),
    ("exponential", -1.0, math.exp(3)),
    ("nugget", 0.0, 1.0), ("nugget", 9e-9, 1.0), ("nugget", 1e-8, 0.0), ("nugget", 1.0, 0.0),
    ("nugget", -1.0, 1.0),
    ("idw", 0.0, 1e6), ("idw", 9.99e-7, 1e6), ("idw", 1e-6, 1e12), ("idw", 2.0, 0.25), ("idw", -1.0, 1e6),
]


# Kernels the module does not publish are reached through the hooks.
@pytest.mark.parametrize("kernel, h, expected", [
    case if hasattr(g.Kernel, case[0]) else pytest.param(*case, marks=needs_hooks) for case in KERNEL_VALUES])
def test_kernel_values(kernel, h, expected):
    k = getattr(g.Kernel, kernel) if hasattr(g.Kernel, kernel) else getattr(T, kernel + "_kernel")()
    assert k(h) == pytest.approx(expected, rel=1e-12, abs=0)


def test_kernel_and_covariance_have_no_constructor():
    assert isinstance(g.Kernel.spherical, g.Kernel)
    assert g.Kernel.spherical is not g.Kernel.spherical
    with pytest.raises(TypeError):
        g.Kernel()
    with pytest.raises(TypeError):
        g.Covariance()


@needs_hooks
@pytest.mark.parametrize("name, code", [
    ("spherical", 1), ("gaussian", 2), ("exponential", 3), ("idw", 5),
    ("nugget", 4), ("Spherical", 4), ("", 4), ("spherical ", 4),
])
def test_parse_cov_type(name, code):
    assert T.parse_cov_type(name) == code


@needs_hooks
@pytest.mark.parametrize("code, name", [(0, "nugget"), (1, "spherical"), (2, "gaussian"), (3, "exponential"),
                                        (4, "nugget"), (5, "idw"), (6, "nugget"), (-3, "nugget")])
def test_type_names_and_kernels_from_type(code, name):
    assert T.cov_type_name(code) == name
    cov = T.make_covariance(code, 1.0, g.Ellipsoid(1, 1, 1, 0, 0, 0), T.kernel_from_type(code))
    assert cov.type() == name
    # kernel_from_type falls back to the 1e-8 nugget for unknown codes
    assert T.kernel_from_type(code)(0.5) == {
        "spherical": 0.3125, "gaussian": math.exp(-0.75), "exponential": math.exp(-1.5),
        "idw": 4.0, "nugget": 0.0}[name]


# ---------------------------------------------------------------- structures

@pytest.mark.parametrize("name", ["spherical", "gaussian", "exponential"])
def test_covariance_call_matches_numpy(name):
    rng = np.random.default_rng(3)
    e = g.Ellipsoid(40, 15, 4, 30, 20, 10)
    cov = getattr(g.Covariance, name)(2.5, e)
    assert cov.type() == name and cov.sill() == 2.5
    np.testing.assert_array_equal(cov.ellipsoid().matrix(), e.matrix())
    F = e.matrix()
    for h in rng.normal(scale=20, size=(30, 3)):
        expected = 2.5 * np_kernel(name, np.linalg.norm(F @ h))
        assert cov(h.reshape(3, 1)) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_nugget_structure_is_isotropic():
    cov = g.Covariance.nugget(0.7)
    assert cov.type() == "nugget"
    for d in (col(1, 0, 0), col(0, 1, 0), col(0.6, 0, -0.8)):
        assert cov(0 * d) == 0.7
        assert cov(9e-9 * d) == 0.7
        assert cov(1e-8 * d) == 0.0


def test_negative_sill_is_kept():
    cov = g.Covariance.spherical(-1.0, g.Ellipsoid(10, 10, 10, 0, 0, 0))
    assert cov.sill() == -1.0 and cov(col(0, 0, 0)) == -1.0


@needs_hooks
def test_text_forms():
    e = g.Ellipsoid(10, 5, 1, 30, 20, 10)
    etext = "{r1: 10.000000, r2: 5.000000, r3: 1.000000, azimuth: 30.000000, dip: 20.000000, rake: 10.000000} "
    assert str(e) == etext
    sph = g.Covariance.spherical(0.5, e)
    assert T.covariance_text(sph) == "{sill:0.5,anisotropy:" + etext + ",type:spherical}"
    assert T.covariances_text([]) == "[]"
    assert T.covariances_text([sph]) == "[{sill:0.5,anisotropy:" + etext + ",type:spherical},]"
    nug = g.Covariance.nugget(1e-7)
    text = T.covariances_text([sph, nug])
    assert text.startswith("[{sill:0.5,") and text.endswith("{sill:1e-07,anisotropy:" + str(nug.ellipsoid())
                                                           + ",type:nugget},]")
    idw = T.make_covariance(5, 1.0 / 3.0, e, g.Kernel.spherical)
    assert T.covariance_text(idw) == "{sill:0.333333,anisotropy:" + etext + ",type:idw}"


# ---------------------------------------------------------------- covariance computer

def test_covariance_computer():
    assert g.covariance_computer([])(col(0, 0, 0)) == 0.0
    assert g.covariance_computer([])(col(1, 2, 3)) == 0.0
    e = g.Ellipsoid(20, 10, 5, 45, 10, 0)
    sph = g.Covariance.spherical(2.0, e)
    f = g.covariance_computer([sph, g.Covariance.nugget(1.0)])
    assert isinstance(f, g.SpatialFunction)
    assert f(col(0, 0, 0)) == 3.0
    assert f(1e-8 * col(1, 0, 0)) == sph(1e-8 * col(1, 0, 0))
    assert f(col(0, 0, 6)) == 0.0                     # beyond the shortest range
    rng = np.random.default_rng(5)
    covs = [sph, g.Covariance.gaussian(0.5, g.Ellipsoid(7, 7, 3, 0, 0, 0)),
            g.Covariance.exponential(0.25, g.Ellipsoid(30, 5, 5, 120, -30, 15)), g.Covariance.nugget(0.1)]
    f = g.covariance_computer(covs)
    for h in rng.normal(scale=8, size=(20, 3)):
        h = h.reshape(3, 1)
        assert f(h) == pytest.approx(sum(c(h) for c in covs), rel=1e-14, abs=1e-300)


@needs_hooks
def test_computer_and_structures_use_the_kernel_they_hold():
    # A structure labelled spherical that holds an exponential kernel evaluates that kernel.
    e = g.Ellipsoid(10, 10, 10, 0, 0, 0)
    cov = T.make_covariance(SPH, 1.0, e, g.Kernel.exponential)
    assert cov.type() == "spherical"
    assert cov(col(20, 0, 0)) == pytest.approx(math.exp(-6))
    assert g.covariance_computer([cov])(col(20, 0, 0)) == pytest.approx(math.exp(-6))


# ---------------------------------------------------------------- kernel tables

def unit_cov(name):
    return getattr(g.Covariance, name)(1.0, g.Ellipsoid(1, 1, 1, 0, 0, 0))


@needs_hooks
def test_table_samples_at_or_below():
    k = T.get_kernel(unit_cov("spherical"), 4)
    for h in (0.25, 0.3, 0.4999):
        assert k(h) == g.Kernel.spherical(0.25)
    assert k(0.0) == 1.0 and k(-0.3) == g.Kernel.spherical(0.25)   # folded
    assert k(1.0) == 0.0 and k(5.0) == 0.0


@needs_hooks
def test_empty_table_is_all_tail():
    assert T.get_kernel(unit_cov("spherical"), 0)(0.0) == 0.0
    for name in ("gaussian", "exponential"):
        k = T.get_kernel(unit_cov(name), 0)
        for h in (0.0, 0.3, 2.0):
            assert k(h) == np_kernel(name, h)


@needs_hooks
@pytest.mark.parametrize("name", ["spherical", "gaussian", "exponential"])
def test_tables_past_end_and_non_numbers(name):
    k = T.get_kernel(unit_cov(name), 1000)
    assert k(0.5) == getattr(g.Kernel, name)(0.5)
    assert k(3.0) == pytest.approx(np_kernel(name, 3.0), rel=1e-15)
    assert k(1e12) == pytest.approx(np_kernel(name, 1e12))      # index beyond 32 bits
    v = k(float("nan"))
    assert v == 0.0 if name == "spherical" else math.isnan(v)


@needs_hooks
def test_tables_keyed_by_actual_kernel_and_size():
    e = g.Ellipsoid(1, 1, 1, 0, 0, 0)
    big = T.get_kernel(unit_cov("exponential"), 2_000_000)
    assert big(0.3) == pytest.approx(math.exp(-0.9), abs=2e-6)
    # a spherical label carrying an exponential kernel reads the exponential table and tail
    mixed = T.get_kernel(T.make_covariance(SPH, 1.0, e, g.Kernel.exponential), 8)
    assert mixed(0.5) == math.exp(-1.5)
    assert mixed(2.0) == math.exp(-6.0)
    # an exponential label carrying a spherical kernel tabulates the spherical one
    mixed = T.get_kernel(T.make_covariance(EXP, 1.0, e, g.Kernel.spherical), 8)
    assert mixed(0.5) == 0.3125 and mixed(2.0) == 0.0
    # a smaller size gets samples at its own spacing; the big table is untouched
    small = T.get_kernel(unit_cov("exponential"), 10)
    assert small(0.35) == g.Kernel.exponential(0.3)
    assert big(0.3) == pytest.approx(math.exp(-0.9), abs=2e-6)
    # nugget and idw kernels are not tabulated
    nug = T.get_kernel(g.Covariance.nugget(1.0), 10)
    assert nug(0.0) == 1.0 and nug(1e-8) == 0.0
    idw = T.get_kernel(T.make_covariance(IDW, 1.0, e, T.idw_kernel()), 10)
    assert idw(0.5) == 4.0
    with pytest.raises(ValueError):
        T.get_kernel(unit_cov("spherical"), -1)


@needs_hooks
def test_tabulated_computer():
    covs = [g.Covariance.spherical(2.0, g.Ellipsoid(10, 10, 10, 0, 0, 0)), g.Covariance.nugget(1.0)]
    f = T.cov_computer(covs, 4)
    assert f(col(0, 0, 0)) == 3.0
    assert f(col(3, 0, 0)) == 2.0 * g.Kernel.spherical(0.25)
    assert T.cov_computer(covs, -1)(col(3, 0, 0)) == pytest.approx(2.0 * g.Kernel.spherical(0.3), rel=1e-14)


# ---------------------------------------------------------------- covariance generation

def ref_generate(E, n_kernels, n_covs, seed, delta, min_r, max_r, min_s, max_s):
    eng = Engine(seed)
    info = g.extract_ellipsoid_info(g.sort_matrix3d(E.matrix(), True))
    max_range = max(info.r1(), info.r2(), info.r3())
    models = []
    for m in range(n_covs):
        X = Y = Z = S = 0.0
        v = []
        for _ in range(n_kernels):
            d1 = eng.uniform01() + min_r
            d2 = eng.uniform01() + d1
            d3 = eng.uniform01() + d2
            Z += d3
            Y += d2
            X += d1
            length = math.sqrt(Z * Z + Y * Y + X * X)
            vk = np.array([Z / length, Y / length, X / length]) * eng.uniform01()
            v.append(vk)
            S += math.sqrt(float(vk @ vk))
        t = eng.uniform(min_r, max_r)
        v = [(vk / S) * t for vk in v]
        mats, sills = [], []
        for k in range(n_kernels):
            if m >= 1:
                az = info.azimuth() + eng.uniform(-delta, delta)
                dip = info.dip() + eng.uniform(-delta, delta)
                rake = info.rake() + eng.uniform(-delta, delta)
                radii = max_range * v[k]
                mats.append(rotation_rows(az, dip, rake) / radii[:, None])
            else:
                mats.append(E.matrix())
            sills.append(eng.uniform(min_s, max_s))
        nugget = eng.uniform(min_s, max_s) if m >= 1 else 0.0
        total = sum(sills) + nugget
        models.append((m, mats, [s / total for s in sills], nugget / total))
    return eng.shuffle(models)


@pytest.mark.parametrize("n_kernels, n_covs, seed, delta", [(2, 6, 12515, 15.0), (3, 9, 4, 0.0), (1, 1, 7, 30.0)])
def test_generate_covariances_follows_draw_order(n_kernels, n_covs, seed, delta):
    E = g.Ellipsoid(120, 60, 15, 35, 25, -10)
    args = (E, n_kernels, g.Kernel.exponential, n_covs, seed, delta, 0.2, 1.5, 0.1, 1.0)
    got = g.generate_covariances(*args)
    ref = ref_generate(E, n_kernels, n_covs, seed, delta, 0.2, 1.5, 0.1, 1.0)
    assert len(got) == n_covs
    for model, (m, mats, sills, nugget) in zip(got, ref):
        assert len(model) == n_kernels + 1
        assert [c.type() for c in model] == ["spherical"] * n_kernels + ["nugget"]
        assert sum(c.sill() for c in model) == pytest.approx(1.0, rel=1e-14)
        for c, M, s in zip(model, mats, sills):
            assert c.sill() == pytest.approx(s, rel=1e-13)
            if m == 0:
                np.testing.assert_array_equal(c.ellipsoid().matrix(), E.matrix())
            else:
                np.testing.assert_allclose(c.ellipsoid().matrix(), M, rtol=1e-11, atol=1e-15)
            # the structure evaluates the kernel it was given, whatever its label
            h = col(3, -2, 1)
            assert c(h) == pytest.approx(c.sill() * math.exp(-3 * np.linalg.norm(c.ellipsoid().matrix() @ h)))
        assert model[-1].sill() == pytest.approx(nugget, rel=1e-13, abs=0)
        if m == 0:
            assert model[-1].sill() == 0.0
    # same seed, same result
    again = g.generate_covariances(*args)
    assert [[c.sill() for c in mdl] for mdl in again] == [[c.sill() for c in mdl] for mdl in got]


def test_generate_covariances_edge_cases():
    E = g.Ellipsoid(50, 20, 5, 10, 0, 0)
    assert g.generate_covariances(E, 2, g.Kernel.spherical, 0, 1, 5.0, 0.1, 1.0, 0.1, 1.0) == []
    models = g.generate_covariances(E, 2, g.Kernel.spherical, 5, 1, 5.0, 0.1, 1.0, 0.4, 0.4)
    sills = sorted((tuple(c.sill() for c in m) for m in models), key=lambda s: s[-1])
    assert sills[0] == (0.5, 0.5, 0.0)
    for s in sills[1:]:
        assert s == pytest.approx((1 / 3, 1 / 3, 1 / 3), rel=1e-15)
    lone = g.generate_covariances(E, 0, g.Kernel.spherical, 4, 2, 5.0, 0.1, 1.0, 0.1, 1.0)
    nuggets = [m[0].sill() for m in lone]
    assert all(len(m) == 1 and m[0].type() == "nugget" for m in lone)
    assert sum(math.isnan(s) for s in nuggets) == 1 and [s for s in nuggets if not math.isnan(s)] == [1.0] * 3


# ---------------------------------------------------------------- covariance functions from parameters

@needs_hooks
def test_anisotropy_matrix_cases():
    np.testing.assert_allclose(T.anisotropy_matrix(2, 4, 8, 0, 0, 0), np.diag([0.5, 0.25, 0.125]))
    M = T.anisotropy_matrix(1, 1, 1, math.pi / 2, 0, 0)
    np.testing.assert_allclose(M @ [1, 0, 0], [0, -1, 0], atol=1e-15)
    np.testing.assert_allclose(M @ [0, 1, 0], [1, 0, 0], atol=1e-15)
    M = T.anisotropy_matrix(1, 1, 1, 0, math.pi / 2, 0)
    np.testing.assert_allclose(M @ [1, 0, 0], [0, 0, 1], atol=1e-15)
    np.testing.assert_array_equal(T.anisotropy_matrix(0, -3, 1e-30, 0, 0, 0), np.eye(3))
    # rows are the rotated axes over their ranges: M = diag(1/r) Rx Ry Rz
    a, b, c = 0.4, -0.3, 1.1
    Rz = np.array([[math.cos(a), math.sin(a), 0], [-math.sin(a), math.cos(a), 0], [0, 0, 1]])
    Ry = np.array([[math.cos(b), 0, -math.sin(b)], [0, 1, 0], [math.sin(b), 0, math.cos(b)]])
    Rx = np.array([[1, 0, 0], [0, math.cos(c), math.sin(c)], [0, -math.sin(c), math.cos(c)]])
    np.testing.assert_allclose(T.anisotropy_matrix(10, 5, 2, a, b, c), np.diag([0.1, 0.2, 0.5]) @ Rx @ Ry @ Rz,
                               rtol=1e-14, atol=1e-16)


@needs_hooks
@pytest.mark.parametrize("typ, h, expected", [
    (SPH, 0.5, 0.3125), (SPH, 1.5, 0.0), (GAU, 1.0, math.exp(-3)), (EXP, 1.0, math.exp(-3)),
    (NUG, 0.0, 1.0), (NUG, 1e-31, 1.0), (NUG, 1e-30, 0.0), (7, 0.0, 1.0), (7, 1e-30, 0.0),
    (IDW, 0.0, 1e6), (IDW, 2.0, 0.25),
])
def test_parameter_kernels(typ, h, expected):
    assert T.cov_kernel(typ, h) == pytest.approx(expected, rel=1e-15)
    assert T.jet_cov_kernel(typ, h)[0] == T.cov_kernel(typ, h)


@needs_hooks
def test_parameter_covariances():
    p = [2.0, 10.0, 5.0, 2.0, 0.0, 0.0, 0.0]
    zero = col(0, 0, 0)
    for typ in (SPH, GAU, EXP, NUG, 7):
        assert T.cov(typ, p, zero) == 2.0
    assert T.cov(IDW, p, zero) == 2e6
    assert T.cov(SPH, p, col(5, 0, 0)) == 2.0 * 0.3125          # lag (r1/2, 0, 0)
    assert T.cov(7, p, col(1e-29, 0, 0)) == 0.0
    # nested: structures then the 1e-10 nugget of the raw lag
    assert T.nested_cov([], [], 0.3, col(0, 0, 9e-11)) == 0.3
    assert T.nested_cov([], [], 0.3, col(0, 0, 1e-10)) == 0.0
    q = [1.0, 20.0, 20.0, 20.0, 0.0, 0.0, 0.0]
    h = col(4, 3, 0)
    assert T.nested_cov([SPH, EXP], [p, q], 0.5, h) == pytest.approx(T.cov(SPH, p, h) + T.cov(EXP, q, h))
    # flat layout: weights normalised by their sum, nugget weight included
    flat = [1.0, 10.0, 5.0, 2.0, 0.1, 0.2, 0.3, 1.0, 20.0, 20.0, 20.0, 0.0, 0.0, 0.0, 2.0]
    assert T.nested_cov_from_params(GAU, 2, flat, zero) == pytest.approx(1.0)
    sub = lambda w, k: [w] + flat[7 * k + 1:7 * k + 7]
    assert T.nested_cov_from_params(GAU, 2, flat, h) == pytest.approx(T.cov(GAU, sub(0.25, 0), h)
                                                                       + T.cov(GAU, sub(0.25, 1), h))
    assert T.nested_cov_from_params(SPH, 0, [3.0], zero) == 1.0
    assert math.isnan(T.nested_cov_from_params(SPH, 0, [0.0], zero))


def central_diff(f, x, i, step):
    xp, xm = list(x), list(x)
    xp[i] += step
    xm[i] -= step
    return (f(xp) - f(xm)) / (2 * step)


@needs_hooks
@pytest.mark.parametrize("typ", [SPH, GAU, EXP, IDW])
@pytest.mark.parametrize("h", [(3.0, -2.0, 1.0), (0.5, 0.7, -0.2)])
def test_jet_single_structure_derivatives(typ, h):
    p = [1.7, 12.0, 6.0, 3.0, 0.4, -0.25, 0.9]
    lag = col(*h)
    value, d = T.jet_cov(typ, p, lag, list(range(7)))
    assert value == pytest.approx(T.cov(typ, p, lag), rel=1e-14)
    for i in range(7):
        fd = central_diff(lambda q: T.cov(typ, q, lag), p, i, 1e-6)
        # rounding in the differences scales with the value itself
        assert d[i] == pytest.approx(fd, rel=1e-6, abs=1e-8 * max(1.0, abs(value))), i


@needs_hooks
def test_jet_anisotropy_matrix_derivatives():
    p = [12.0, 6.0, 3.0, 0.4, -0.25, 0.9]
    entries = T.jet_anisotropy_matrix(p, list(range(6)))
    for i in range(6):
        fd = central_diff(lambda q: T.anisotropy_matrix(*q), p, i, 1e-6).ravel()
        for k, (_, d) in enumerate(entries):
            assert d[i] == pytest.approx(fd[k], rel=1e-6, abs=1e-10)
    # a replaced range is a constant
    entries = T.jet_anisotropy_matrix([0.0, 6.0, 3.0, 0.0, 0.0, 0.0], [0])
    assert all(d[0] == 0.0 for _, d in entries)


@needs_hooks
@pytest.mark.parametrize("typ", [SPH, GAU, EXP])
def test_jet_nested_from_params_derivatives(typ):
    flat = [1.0, 10.0, 5.0, 2.0, 0.1, 0.2, 0.3, 0.6, 20.0, 8.0, 4.0, -0.5, 0.3, 0.1, 0.4]
    lag = col(2.0, 1.5, -0.5)
    f = lambda q: T.nested_cov_from_params(typ, 2, q, lag)
    for active in ([0, 1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12, 14]):
        value, d = T.jet_nested_cov_from_params(typ, 2, flat, lag, active)
        assert value == pytest.approx(f(flat), rel=1e-14)
        for j, i in enumerate(active):
            assert d[j] == pytest.approx(central_diff(f, flat, i, 1e-6), rel=1e-6, abs=1e-9), i


@needs_hooks
def test_jet_nested_nugget_term():
    p = [1.0, 10.0, 5.0, 2.0, 0.1, 0.2, 0.3]
    # below 1e-10 the nugget passes its own derivative parts; above, a zero Jet
    value, d = T.jet_nested_cov([EXP], [p], 0.4, col(5e-11, 0, 0), [7])
    assert value == pytest.approx(T.nested_cov([EXP], [p], 0.4, col(5e-11, 0, 0))) and d[0] == 1.0
    value, d = T.jet_nested_cov([EXP], [p], 0.4, col(1.0, 0, 0), [7])
    assert d[0] == 0.0
    # at the zero lag the value is 1.4 whatever the ranges, so its derivatives are 0
    value, d = T.jet_nested_cov([EXP], [p], 0.4, col(0, 0, 0), [1])
    assert value == pytest.approx(1.4) and d[0] == 0.0
