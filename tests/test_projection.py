import math

import numpy as np
import pytest

import geovex
from conftest import HOOKS, needs_hooks

KERNELS = {
    "spherical": lambda h: np.where(h > 1, 0.0, 1 - 1.5 * h + 0.5 * h**3),
    "gaussian": lambda h: np.exp(-3 * h**2),
    "exponential": lambda h: np.exp(-3 * h),
    "idw": lambda h: np.where(h < 1e-6, 1e6, 1 / np.maximum(h, 1e-300) ** 2),
    "no such kernel": lambda h: np.where(h < 1e-8, 1.0, 0.0),
}


def reference_forward(params, kernel, u):
    p = np.asarray(params[: len(params) // 3 * 3], dtype=float).reshape(-1, 3)
    c, b, w = p[:, 0], p[:, 1], p[:, 2]
    k = KERNELS[kernel](np.abs(np.asarray(u, dtype=float)[:, None] - c[None, :]) * b[None, :])
    with np.errstate(invalid="ignore"):
        return (k * w).sum(axis=1) / k.sum(axis=1)


@pytest.mark.parametrize("kernel", list(KERNELS))
def test_projection_is_the_kernel_weighted_average(kernel, rng):
    params = np.column_stack([rng.uniform(-2, 2, 6), rng.uniform(0.2, 1.5, 6), rng.normal(size=6)]).ravel()
    u = rng.uniform(-3, 3, 50)
    if kernel == "no such kernel":
        u[:3] = params[0::3][:3]  # only exact centres see the nugget
    p = geovex.Projection(list(params), kernel)
    expected = reference_forward(params, kernel, u)
    got_list = np.array(p.forward(list(u), 3))
    got_one = np.array([p.forward(float(x)) for x in u])
    np.testing.assert_allclose(got_list, expected, rtol=1e-12, equal_nan=True)
    np.testing.assert_array_equal(got_one, got_list)


def test_projection_edges():
    one = geovex.Projection([0.0, 1.0, 5.0])  # exponential by default
    assert one.forward(0.0) == 5.0 and one.forward(10.0) == 5.0
    assert math.isnan(one.forward(300.0))  # the kernel underflows to 0: 0/0
    assert math.isnan(geovex.Projection([]).forward(1.0))
    assert math.isnan(geovex.Projection([0.0, 1.0, 2.0], "spherical").forward(1.5))
    seven = geovex.Projection([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    assert seven.serialize() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert one.forward([], 0) == []
    with pytest.raises(TypeError):
        one.forward([1.0, 2.0])  # the list form has no default thread count


def numpy_residual(source, target, scale, params, kernel):
    def soft(r):
        return np.where(np.abs(r) > 1, np.sign(r) * (2 * np.sqrt(np.abs(r)) - 1), r)

    n = len(source)
    r = soft((reference_forward(params, kernel, source) - np.asarray(target)) * scale * 2)
    return np.append(r / n, soft(2 * np.sqrt(np.sum(r * r / n))))


@needs_hooks
@pytest.mark.parametrize("kernel,ktype", [("spherical", 1), ("gaussian", 2), ("exponential", 3)])
def test_projection_residual_values_and_jacobian(kernel, ktype, rng):
    # 4 centres = 12 parameters, so the Jet lanes take two passes of 7.
    params = np.column_stack([np.linspace(-1, 1, 4), rng.uniform(0.3, 0.8, 4), rng.normal(size=4)]).ravel()
    source = rng.uniform(-1.2, 1.2, 9)
    target = 3 * np.tanh(source) + rng.normal(scale=0.5, size=9)  # mixes damped and undamped residuals
    res, jac = HOOKS.projection_residual(list(source), list(target), 1.7, 4, ktype, list(params), True)
    np.testing.assert_allclose(res, numpy_residual(source, target, 1.7, params, kernel), rtol=1e-12, atol=1e-14)
    J = np.array(jac).reshape(len(res), len(params))
    fd = np.empty_like(J)
    for k in range(len(params)):
        h = 1e-6 * max(1.0, abs(params[k]))
        hi, lo = params.copy(), params.copy()
        hi[k] += h
        lo[k] -= h
        fd[:, k] = (np.array(HOOKS.projection_residual(list(source), list(target), 1.7, 4, ktype, list(hi), False)[0])
                    - np.array(HOOKS.projection_residual(list(source), list(target), 1.7, 4, ktype, list(lo), False)[0])) / (2 * h)
    np.testing.assert_allclose(J, fd, rtol=1e-5, atol=1e-7)


@needs_hooks
def test_projection_residual_divides_by_the_sample_size_exactly():
    # One spherical centre with the samples on it: forward is the weight exactly, so
    # every residual can be checked bit for bit (r / 7 and r * (1/7) round apart).
    t = np.array([0.1, 0.2, 0.0, -0.05, 0.25, 0.11, 0.7])
    n = len(t)
    res, _ = HOOKS.projection_residual([0.5] * n, list(t), 1.0, 1, 1, [0.5, 1.0, 0.3], False)
    r = (0.3 - t) * 1.0 * 2.0
    assert np.all(np.abs(r) <= 1)
    assert res[:n] == list(r / n)
    acc = 0.0
    for x in r:
        acc += x * x / n
    assert res[n] == 2 * math.sqrt(2.0 * math.sqrt(acc)) - 1


FIT = dict(kernel="gaussian", n_centers=6, min_weight=-1.0, max_weight=2.0, min_beta=0.5, max_beta=8.0,
           min_center=-0.5, max_center=1.5, n_partitions=8, min_partition_size=15, max_partition_size=25,
           cauchy_loss=0.0, n_iterations=30, n_threads=1)


@pytest.fixture
def curve(rng):
    x = rng.uniform(0, 1, 120)
    return x, x**2


def test_optimize_projection_fits_within_bounds_and_repeats(curve):
    x, y = curve
    p = geovex.optimize_projection(list(x), list(y), **FIT)
    params = np.array(p.serialize()).reshape(-1, 3)
    assert params.shape == (6, 3)
    assert np.all((params[:, 0] >= -0.5) & (params[:, 0] <= 1.5))
    assert np.all((params[:, 1] >= 0.5) & (params[:, 1] <= 8.0))
    assert np.all((params[:, 2] >= -1.0) & (params[:, 2] <= 2.0))
    err = np.abs(np.array(p.forward(list(x), 1)) - y)
    assert err.max() < 0.05
    again = geovex.optimize_projection(list(x), list(y), **FIT)
    assert again.serialize() == p.serialize()
    other = geovex.optimize_projection(list(x), list(y), **{**FIT, "seed": 7})
    assert other.serialize() != p.serialize()
    # A longer target is allowed: only its first len(source) values are paired.
    longer = geovex.optimize_projection(list(x), list(y) + [100.0] * 5, **FIT)
    assert longer.serialize() == p.serialize()
    # A Cauchy loss changes the problem.
    cauchy = geovex.optimize_projection(list(x), list(y), **{**FIT, "cauchy_loss": 0.1})
    assert cauchy.serialize() != p.serialize()


@pytest.mark.parametrize("change,match", [
    (dict(n_partitions=0), "n_partitions"),
    (dict(n_centers=0), "n_centers"),
    (dict(source=[]), "empty"),
    (dict(target=[1.0, 2.0]), "shorter"),
    (dict(source=[1.0]), "at least 2"),
    (dict(source=[2.0, 2.0, 2.0]), "all equal"),
    (dict(source=[0.0, float("nan"), 1.0]), "finite"),
    (dict(target=[0.0, float("inf"), 1.0]), "finite"),
    (dict(min_partition_size=26, max_partition_size=25), "max_partition_size"),
    (dict(min_partition_size=-3), "negative"),
    (dict(min_weight=3.0), "min_weight"),
    (dict(min_beta=9.0), "min_beta"),
    (dict(max_center=-1.0), "min_center"),
    (dict(max_beta=float("nan")), "min_beta"),
])
def test_optimize_projection_refuses(change, match):
    args = dict(source=[0.0, 0.5, 1.0], target=[0.0, 0.25, 1.0], **FIT)
    args.update(change)
    with pytest.raises(ValueError, match=match):
        geovex.optimize_projection(**args)


def test_equal_partition_bounds_and_short_source_are_valid():
    # Sizes are capped at n - 1: two values give one-sample partitions.
    p = geovex.optimize_projection([0.0, 1.0], [1.0, 3.0], **{**FIT, "min_partition_size": 4, "max_partition_size": 4})
    assert len(p.serialize()) == 18


def test_isomorphism_construction_and_evaluation():
    f = geovex.Projection([0.0, 1.0, 1.0, 2.0, 0.5, 3.0])
    b = geovex.Projection([1.0, 1.0, 0.0, 3.0, 0.5, 2.0, 5.0, 1.0, 4.0], "gaussian")
    iso = geovex.Isomorphism(f, b)
    assert iso.serialize() == (f.serialize(), b.serialize())
    for u in (-1.0, 0.7, 2.5):
        assert iso.forward(u) == f.forward(u)
        assert iso.backward(u) == b.forward(u)
    assert iso.forward([0.7, 2.5], 2) == f.forward([0.7, 2.5], 1)
    assert iso.backward([0.7, 2.5], 2) == b.forward([0.7, 2.5], 1)
    rebuilt = geovex.Isomorphism(iso.serialize(), "gaussian")
    assert len(rebuilt.serialize()[0]) == 6 and len(rebuilt.serialize()[1]) == 9
    assert rebuilt.backward(2.5) == b.forward(2.5)
    assert rebuilt.forward(0.7) == geovex.Projection(f.serialize(), "gaussian").forward(0.7)


@pytest.mark.parametrize("call", [
    lambda p: geovex.Isomorphism(p, None),
    lambda p: geovex.Isomorphism(forward_proj=None, backward_proj=p),
    lambda p: geovex.optimize_isomorphism([0.0, 1.0, 2.0], [0.0, 1.0, 4.0], None),
    lambda p: geovex.optimize_isomorphism([0.0, 1.0, 2.0], [0.0, 1.0, 4.0], iso_params=None),
])
def test_none_for_a_projection_or_record_raises_an_empty_runtime_error(call):
    with pytest.raises(RuntimeError, match="^$"):
        call(geovex.Projection([0.0, 1.0, 2.0]))


@pytest.fixture
def monotone(rng):
    x = np.sort(rng.uniform(0, 2, 150))
    return x, np.exp(x) + 0.5 * x


def test_fitted_isomorphism_round_trips(monotone):
    x, y = monotone
    iso = geovex.optimize_isomorphism(list(x), list(y), geovex.IsomorphismParameters(n_threads=1))
    fx = np.array(iso.forward(list(x), 1))
    assert np.abs(fx - y).max() < 0.05 * np.ptp(y)
    back = np.array(iso.backward(list(fx), 1))
    assert np.abs(back - x).max() < 0.02 * np.ptp(x)


def test_isomorphism_default_record_has_a_spherical_backward_kernel(monotone):
    x, y = monotone
    default = geovex.optimize_isomorphism(list(x), list(y))
    fresh = geovex.optimize_isomorphism(list(x), list(y), geovex.IsomorphismParameters())
    u = list(np.linspace(y.min(), y.max(), 25))
    np.testing.assert_array_equal(default.backward(u, 1),
                                  geovex.Projection(default.serialize()[1], "spherical").forward(u, 1))
    np.testing.assert_array_equal(fresh.backward(u, 1),
                                  geovex.Projection(fresh.serialize()[1], "exponential").forward(u, 1))


def test_record_form_is_the_explicit_form_with_relative_settings(rng):
    x = np.concatenate([[0.0, 2.0], rng.uniform(0, 2, 998)])  # source range [0, 2], 1000 values
    y = 3 * x + 1  # target range [1, 7]
    rec = geovex.IsomorphismParameters("gaussian", 4, "exponential", 5, n_iterations=3, n_threads=1, seed=99)
    got = geovex.optimize_isomorphism(list(x), list(y), rec)
    want = geovex.optimize_isomorphism(
        list(x), list(y), "gaussian", 4, 1e-6 / 2, 4.0 / 2, "exponential", 5, 1e-6 / 6, 4.0 / 6,
        1 - 60.0, 7 + 60.0, -20.0, 22.0, 20, 26, 101, 0.0, 3, 1, 99, False)
    assert got.serialize() == want.serialize()


@pytest.mark.parametrize("source,target,params,match", [
    ([], [1.0, 2.0], {}, "source_data is empty"),
    ([1.0, 2.0], [], {}, "target_data is empty"),
    ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], {}, "source_data values are all equal"),
    ([1.0, 2.0, 3.0], [4.0, 4.0, 4.0], {}, "target_data values are all equal"),
    ([1.0, float("nan"), 3.0], [1.0, 2.0, 3.0], {}, "finite"),
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], dict(n_partitions=0), "n_partitions"),
    # Refused by the projection fit inside, in the name of the call made.
    ([1.0, 2.0, 3.0], [1.0, 2.0], {}, "^optimize_isomorphism: target is shorter than source$"),
])
def test_isomorphism_record_form_refuses(source, target, params, match):
    with pytest.raises(ValueError, match=match):
        geovex.optimize_isomorphism(source, target, geovex.IsomorphismParameters(**params))


def test_optimize_projection_debug_output(capfd):
    args = dict(source=[0.0, 0.5, 1.0, 1.5], target=[0.0, 0.25, 1.0, 2.25], **{**FIT, "n_iterations": 2})
    geovex.optimize_projection(**args)
    assert capfd.readouterr().out == ""
    geovex.optimize_projection(**args, debug=True)
    out = capfd.readouterr().out
    assert "Solver Summary" in out and "iter" in out


@pytest.mark.parametrize("n,lo,hi", [(120, 15, 25), (10, 15, 25), (40, 3, 3)])
def test_optimize_projection_draws(n, lo, hi, capfd, rng):
    # With no iteration the parameters come back as drawn: centre and weight of the
    # pair at index draw % n, beta the middle of its bounds. Then each partition draws
    # its size (lo + 1 + draw % (hi - lo + 1), at most n - 1) and its indices; the
    # solver's report counts the residuals (size + 1 per partition).
    import re

    from drawref import Engine

    x = rng.uniform(0, 1, n)
    y = x**2
    args = {**FIT, "n_iterations": 0, "min_partition_size": lo, "max_partition_size": hi, "seed": 2024,
            "min_center": 0.0, "max_center": 1.0, "min_weight": 0.0, "max_weight": 1.0}
    p = geovex.optimize_projection(list(x), list(y), **args, debug=True)
    report = capfd.readouterr().out
    eng = Engine(2024)
    expected = []
    for _ in range(args["n_centers"]):
        j = eng() % n
        expected += [x[j], (args["min_beta"] + args["max_beta"]) / 2, y[j]]
    assert p.serialize() == expected
    total = 0
    for _ in range(args["n_partitions"]):
        size = min(lo + 1 + eng() % (hi - lo + 1), n - 1)
        for _ in range(size):
            eng()
        total += size + 1
    assert int(re.search(r"Residuals\s+(\d+)", report).group(1)) == total
