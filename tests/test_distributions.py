import math

import numpy as np
import pytest
from scipy import stats

import geovex as g
from drawref import Engine

# (factory, arguments, scipy reference)
FAMILIES = [
    ("student_t", g.student_t_distribution, (3.5,), stats.t(3.5)),
    ("fisher_f", g.fisher_f_distribution, (4.0, 7.0), stats.f(4.0, 7.0)),
    ("cauchy", g.cauchy_distribution, (1.0, 2.0), stats.cauchy(loc=1.0, scale=2.0)),
    ("chi_squared", g.chi_squared_distribution, (5.0,), stats.chi2(5.0)),
    ("extreme_value", g.extreme_value_distribution, (1.0, 2.0), stats.gumbel_r(loc=1.0, scale=2.0)),
    ("weibull", g.weibull_distribution, (1.5, 2.0), stats.weibull_min(1.5, scale=2.0)),
    ("exponential", g.exponential_distribution, (0.5,), stats.expon(scale=2.0)),
    ("uniform", g.uniform_distribution, (-1.0, 3.0), stats.uniform(loc=-1.0, scale=4.0)),
    ("gaussian", g.gaussian_distribution, (2.0, 3.0), stats.norm(2.0, 3.0)),
    ("gamma", g.gamma_distribution, (2.0, 3.0), stats.gamma(2.0, scale=3.0)),
    ("lognormal", g.lognormal_distribution, (0.5, 0.8), stats.lognorm(0.8, scale=math.exp(0.5))),
]
PROBS = [1e-6, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 1 - 1e-6]
ids = [f[0] for f in FAMILIES]


def test_names_keywords_and_registration_order():
    names = ["RNG", "Distribution", "student_t_distribution", "fisher_f_distribution", "cauchy_distribution",
             "chi_squared_distribution", "extreme_value_distribution", "weibull_distribution",
             "exponential_distribution", "uniform_distribution", "gaussian_distribution", "gamma_distribution",
             "lognormal_distribution", "data_distribution", "NScore", "PDF", "CDF"]
    assert [k for k in vars(g) if k in names] == names
    # Every factory and method by its keywords; the defaults where the interface has them.
    made = [g.student_t_distribution(n=3), g.fisher_f_distribution(m=4, n=7), g.cauchy_distribution(a=1, b=2),
            g.chi_squared_distribution(k=5), g.extreme_value_distribution(a=1, b=2), g.weibull_distribution(a=1, b=2),
            g.exponential_distribution(**{"lambda": 2}), g.uniform_distribution(a=0, b=1),
            g.gaussian_distribution(mean=0.0, std_dev=1.0), g.gamma_distribution(alpha=2, beta=3),
            g.lognormal_distribution(m=0, s=1), g.data_distribution(data=[1, 2], weight=[1, 1])]
    assert all(isinstance(d, g.Distribution) for d in made)
    d = g.gaussian_distribution()
    assert d(rng=g.RNG(seed=12515)) == d.simulate(n=1)[0] == d.simulate(1, seed=12515)[0]
    assert d.histogram(n=3) == d.histogram(3, 12515) and d.cdf(n=3) == d.cdf(3, 12515)
    assert d.simulate(N=5) == d.simulate(5, 0, 12515) == d.simulate(N=5, n_threads=0, seed=12515)
    ns = g.NScore(source=d, target=d)
    assert ns.forward(z=0.5) == ns.backward(z=0.5) == pytest.approx(0.5, rel=1e-12)
    assert ns.forward(z=[0.5], n_threads=1) == ns.backward(z=[0.5], n_threads=1) == [ns.forward(0.5)]
    pdf, cdf = g.PDF(dist=d), g.CDF(dist=d)
    assert pdf.prob(value=0.3) == pdf.prob(0.3, dv=0.05) and pdf.value(prob=0.3) == pdf.value(0.3, dp=0.001)
    assert pdf.probs(values=[0.3]) == pdf.probs([0.3], dv=0.05, n_threads=0) == [pdf.prob(0.3)]
    assert pdf.values(probs=[0.3]) == pdf.values([0.3], dp=0.001, n_threads=0) == [pdf.value(0.3)]
    assert cdf.prob(value=0.3) == cdf.probs(values=[0.3], n_threads=1)[0]
    assert cdf.value(prob=0.3) == cdf.values(probs=[0.3], n_threads=1)[0]
    assert [pdf.min(), pdf.max(), pdf.median(), pdf.q90(), pdf.q75()] == \
        [cdf.value(1e-10), cdf.value(0.9999999999), cdf.value(0.5), cdf.value(0.9), cdf.value(0.75)]
    with pytest.raises(TypeError):
        g.RNG(2**31)


@pytest.mark.parametrize("name,factory,args,ref", FAMILIES, ids=ids)
def test_quantile_and_cdf_match_scipy(name, factory, args, ref):
    c = g.CDF(factory(*args))
    q = [c.value(p) for p in PROBS]
    np.testing.assert_allclose(q, ref.ppf(PROBS), rtol=1e-12, atol=1e-300)
    xs = list(ref.ppf(PROBS))
    np.testing.assert_allclose([c.prob(x) for x in xs], ref.cdf(xs), rtol=1e-12)
    # Quantiles are clamped to [1e-10, 1 - 1e-10], except for chi-squared.
    if name == "chi_squared":
        assert c.value(0.0) == 0.0
        with pytest.raises(OverflowError):
            c.value(1.0)
        with pytest.raises(ValueError, match="Error in function"):
            c.value(1.5)
    else:
        assert c.value(0.0) == c.value(1e-10) == c.min()
        assert c.value(1.0) == c.value(0.9999999999) == c.max()
        np.testing.assert_allclose([c.min(), c.max()], ref.ppf([1e-10, 0.9999999999]), rtol=1e-9)


@pytest.mark.parametrize("name,factory,args,ref", FAMILIES, ids=ids)
def test_sampling_is_quantile_of_documented_draws(name, factory, args, ref):
    d = factory(*args)
    c = g.CDF(d)
    eng = Engine(7)
    expected = [c.value(eng.uniform01()) for _ in range(20)]
    assert d.simulate(20, 7) == expected
    rng = g.RNG(7)
    assert [d(rng) for _ in range(5)] == expected[:5]
    assert [d(rng) for _ in range(5)] == expected[5:10]  # the RNG advances
    assert d.histogram(20, 7) == sorted(expected)
    xs, ps = d.cdf(20, 7)
    assert xs == sorted(expected)
    acc = [0.0]
    for _ in range(19):
        acc.append(acc[-1] + 1.0 / 20)
    assert ps == acc


def threaded_reference(dist, N, T, seed):
    master = Engine(seed)
    engines = [Engine(master()) for _ in range(T)]
    c = g.CDF(dist)
    base, extra = divmod(N, T)
    out = []
    for t in range(T):
        out += [c.value(engines[t].uniform01()) for _ in range(base + (t < extra))]
    return out


@pytest.mark.parametrize("n_threads", [1, 2, 3, 0])
def test_threaded_simulate_uses_one_engine_per_thread(n_threads):
    d = g.gamma_distribution(2.0, 3.0)
    T = g.check_n_threads(n_threads)
    got = d.simulate(N=23, n_threads=n_threads, seed=11)
    assert got == threaded_reference(d, 23, T, 11)
    assert d.simulate(23, n_threads, 11) == got
    assert d.simulate(N=0, n_threads=n_threads) == []


def test_simulate_overloads_and_small_sizes():
    d = g.gaussian_distribution()
    assert d.simulate(1000, 4) == d.simulate(n=1000, seed=4)
    assert d.simulate(10, 1, 7) != d.simulate(10, 7)
    assert d.simulate(0) == [] and d.histogram(0) == [] and d.cdf(0) == ([], [])
    xs, ps = d.cdf(1, 3)
    assert xs == d.simulate(1, 3) and ps == [0.0]
    with pytest.raises(ValueError):
        d.simulate(-1)
    with pytest.raises(ValueError):
        d.simulate(N=-1, n_threads=2)
    with pytest.raises(TypeError):
        g.Distribution()


def test_parameter_errors():
    with pytest.raises(ValueError, match="lower parameter is 1, but must be less than upper"):
        g.uniform_distribution(1, 1)
    with pytest.raises(ValueError, match="Error in function"):
        g.exponential_distribution(0)
    with pytest.raises(ValueError):
        g.gamma_distribution(-1, 1)
    # cdf below the support of a non-negative family is a domain error.
    with pytest.raises(ValueError):
        g.PDF(g.gamma_distribution(2, 3)).prob(0.01)
    assert g.CDF(g.gamma_distribution(2, 3)).median() == pytest.approx(stats.gamma(2, scale=3).median(), rel=1e-12)
    assert np.mean(g.gamma_distribution(2, 3).simulate(20000)) == pytest.approx(6.0, rel=0.03)


def test_standard_normal_cdf_and_pdf():
    c = g.CDF(g.gaussian_distribution())
    assert c.min() == pytest.approx(-6.3613409, abs=1e-6) and c.max() == pytest.approx(6.3613409, abs=1e-6)
    assert c.median() == 0.0
    assert c.q75() == pytest.approx(0.6744897501960817, rel=1e-12)
    assert c.q90() == pytest.approx(1.2815515655446004, rel=1e-12)
    assert callable(c.min)
    p = g.PDF(g.gaussian_distribution())
    assert p.prob(0.0) == pytest.approx((stats.norm.cdf(0.05) - stats.norm.cdf(-0.05)) / 0.1, rel=1e-12)
    assert p.value(0.5) == pytest.approx(0.0, abs=1e-12)
    assert p.value(0.0) == pytest.approx(0.5 * (stats.norm.ppf(1e-10) + stats.norm.ppf(0.001)), rel=1e-9)
    assert math.isnan(p.prob(1.0, 0.0))


# Empirical distribution of [3, 1, 4, 2]: v = [1, 2, 3, 4], cum = [0, 0.25, 0.5, 0.75]. The last
# interval interpolates like the others (cdf(3.5), quantile(0.6)). The interpolation is exact;
# the worked figures written with a 1e-12 guard in every denominator stay within 1e-12.
@pytest.mark.parametrize("x,expected,written", [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (2.5, 0.375, 0.374999999999875),
                                                (3.5, 0.625, 0.624999999999875), (4.0, 0.75, 0.74999999999975),
                                                (9.0, 0.75, 0.75)])
def test_data_distribution_cdf(x, expected, written):
    got = g.CDF(g.data_distribution([3, 1, 4, 2])).prob(x)
    assert got == pytest.approx(expected, rel=1e-15, abs=0)
    assert got == pytest.approx(written, rel=1e-12, abs=0)


@pytest.mark.parametrize("p,expected,written", [(0.0, 1.0, 1.0), (5e-11, 1.0, 1.0), (0.1, 1.4, 1.3999999999984),
                                                (0.3, 2.2, 2.1999999999992), (0.6, 3.4, 3.3999999999984),
                                                (0.75, 4.0, 3.999999999996), (0.8, 4.0, 4.0), (1.0, 4.0, 4.0)])
def test_data_distribution_quantile(p, expected, written):
    got = g.CDF(g.data_distribution([3, 1, 4, 2])).value(p)
    assert got == pytest.approx(expected, rel=1e-15, abs=0)
    assert got == pytest.approx(written, rel=1.5e-12, abs=0)


def _tiny_gaps(rng):
    return 1.0 + np.cumsum(10.0 ** rng.uniform(-13, -9, 300)), None


def _heavy_tailed_with_ties(rng):
    v = np.exp(3.0 * rng.normal(size=2000))
    v[::7] = v[3]  # a run of repeated values
    return v, rng.uniform(0.1, 3.0, v.size)


def interpolate_from_below(x, xp, fp):
    """Linear interpolation in the interval (xp[k - 1], xp[k]] that holds x (the first of
    repeated knots), fp[0] below and fp[-1] above the knots."""
    k = np.clip(np.searchsorted(xp, x, side="left"), 1, len(xp) - 1)
    out = fp[k - 1] + (fp[k] - fp[k - 1]) / (xp[k] - xp[k - 1]) * (x - xp[k - 1])
    return np.where(x <= xp[0], fp[0], np.where(x > xp[-1], fp[-1], out))


@pytest.mark.parametrize("make", [_tiny_gaps, _heavy_tailed_with_ties])
def test_data_distribution_quantile_and_cdf_are_inverse(make, rng):
    # Both interpolate one table linearly, and the quantile takes every value's cumulative
    # probability back to the value, to rounding, however narrow the gap to its neighbour.
    values, weights = make(rng)
    c = g.CDF(g.data_distribution(list(values), [] if weights is None else list(weights)))
    order = np.argsort(values, kind="stable")
    v = values[order]
    w = np.ones(v.size) if weights is None else weights[order]
    cum = np.concatenate([[0.0], np.cumsum(w / np.cumsum(w)[-1])[:-1]])  # running sums, as the table is built
    x = np.concatenate([v, rng.uniform(v[0], v[-1], 500)])
    np.testing.assert_allclose(c.probs(list(x)), interpolate_from_below(x, v, cum), rtol=0, atol=1e-15)
    p = rng.uniform(1e-9, cum[-1], 500)
    np.testing.assert_allclose(c.values(list(p)), interpolate_from_below(p, cum, v), rtol=1e-14, atol=0)
    back = np.array(c.values(c.probs(list(v))))
    steepest = np.max(np.diff(v) / np.diff(cum))
    assert np.all(np.abs(back - v) <= 4 * np.finfo(float).eps * (np.abs(v) + steepest))


def test_data_distribution_weights_and_sorting():
    c = g.CDF(g.data_distribution([5, 7], [1, 3]))
    assert [c.prob(x) for x in (4, 5, 6, 7, 8)] == pytest.approx([0, 0, 0.125, 0.25, 0.25], abs=1e-11)
    assert c.value(5e-11) == 5 and c.value(0.25) == pytest.approx(7, abs=1e-10) and c.value(0.5) == 7
    a = g.CDF(g.data_distribution([3, 1, 4, 2]))
    b = g.CDF(g.data_distribution([3, 1, 4, 2], [1, 1, 1, 1]))
    grid = list(np.linspace(0, 5, 41))
    assert a.probs(grid) == b.probs(grid)
    # Stable sort: [2, 1, 2] with [0.5, 0.2, 0.3] -> values [1, 2, 2], weights [0.2, 0.5, 0.3].
    s = g.CDF(g.data_distribution([2, 1, 2], [0.5, 0.2, 0.3]))
    assert s.prob(1.5) == pytest.approx(0.2 / 2, rel=1e-9)
    assert s.prob(2.0) == pytest.approx(0.2, rel=1e-9)
    assert s.prob(3.0) == pytest.approx(0.7, rel=1e-12)


@pytest.mark.parametrize("data,weight,match", [
    ([1.0], [], "Data must have at least 2 elements"),
    ([], [], "Data must have at least 2 elements"),
    ([1.0, 2.0, 3.0], [1.0, 2.0], "weight"),
    ([1.0, 2.0], [1.0, -1.0], "sum of the weights"),
    ([1.0, 2.0], [1.0, math.inf], "sum of the weights"),
    ([1.0, 2.0], [1.0, math.nan], "sum of the weights"),
    ([3.0, math.nan, 1.0], [], "NaN"),
    ([1.0, math.nan, 3.0], [], "NaN"),
])
def test_data_distribution_rejects_bad_input(data, weight, match):
    with pytest.raises(ValueError, match=match):
        g.data_distribution(data, weight)


def empirical_sample_reference(values, weights, n, seed):
    order = sorted(range(len(values)), key=lambda i: (values[i], i))
    v = [values[i] for i in order]
    w = [weights[i] for i in order]
    s = sum(w)
    w = [x / s for x in w]
    cum, d = [0.0], w[0]
    for j in range(1, len(v)):
        cum.append(d)
        d += w[j]
    eng = Engine(seed)
    out = []
    for _ in range(n):
        u1 = eng.uniform01()
        k = int(np.searchsorted(cum, u1, side="left"))
        if k == len(v):
            out.append(v[-1])
            continue
        u2, u3 = eng.uniform01(), eng.uniform01()
        a, b = u2 / (u3 + u2), u3 / (u3 + u2)
        if k == 0:
            out.append(b * v[1] + a * v[0])
        elif k == len(v) - 1:
            out.append(a * v[-2] + b * v[-1])
        else:
            out.append((b * (v[k] + v[k + 1]) + a * (v[k] + v[k - 1])) * 0.5)
    return out


def test_data_distribution_sampling_rule():
    values, weights = [3.0, 1.0, 4.0, 2.0, 2.5], [1.0, 2.0, 1.0, 0.5, 1.5]
    d = g.data_distribution(values, weights)
    assert d.simulate(200, 9) == empirical_sample_reference(values, weights, 200, 9)
    x = np.array(g.data_distribution([1, 2, 3, 4]).simulate(4000, 3))
    assert np.mean(x == 4.0) == pytest.approx(0.25, abs=0.03)
    assert x.min() >= 1.5 and x.max() <= 4.0


def test_nscore_of_data_to_standard_normal():
    ns = g.NScore(g.data_distribution([1, 2, 3, 4]), g.gaussian_distribution())
    assert ns.forward(1) == pytest.approx(stats.norm.ppf(1e-10), rel=1e-9)
    assert ns.forward(0.5) == ns.forward(1)
    assert ns.forward(3.5) == pytest.approx(stats.norm.ppf(0.625), rel=1e-9)
    assert ns.forward(7.0) == pytest.approx(stats.norm.ppf(0.75), rel=1e-14)
    assert ns.forward(4.0) == pytest.approx(stats.norm.ppf(0.75), rel=1e-9)
    assert ns.backward(ns.forward(2.5)) == pytest.approx(2.5, rel=1e-9)
    # Positive scores no longer all collapse onto the maximum.
    assert ns.backward(0.3) == pytest.approx(3.0 + 4.0 * (stats.norm.cdf(0.3) - 0.5), rel=1e-9)


def test_nscore_keeps_nan_unless_a_member_raises():
    data, normal = g.data_distribution([1, 2, 3, 4]), g.gaussian_distribution()
    to_normal, from_normal = g.NScore(data, normal), g.NScore(normal, data)
    # the empirical cdf maps NaN to a probability; the score must not pass for one
    assert math.isnan(to_normal.forward(math.nan)) and math.isnan(from_normal.backward(math.nan))
    assert [math.isnan(v) for v in to_normal.forward([math.nan, 2.0, math.nan], 2)] == [True, False, True]
    # the normal cdf raises on NaN, and so does the transform
    with pytest.raises(ValueError, match="nan"):
        to_normal.backward(math.nan)
    with pytest.raises(ValueError, match="nan"):
        from_normal.forward(math.nan)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 0])
def test_list_forms_equal_scalar_forms(n_threads):
    src = g.data_distribution([0.3, 1.7, 2.2, 5.0, 3.1, 0.9], [1, 2, 1, 3, 1, 1])
    ns = g.NScore(src, g.gaussian_distribution())
    pdf = g.PDF(g.gamma_distribution(2.0, 3.0))
    cdf = g.CDF(g.student_t_distribution(4.0))
    z = list(np.linspace(-1.0, 6.0, 37))
    x = list(np.linspace(0.1, 20.0, 37))
    p = list(np.linspace(0.0, 1.0, 37))
    assert ns.forward(z, n_threads) == [ns.forward(v) for v in z]
    assert ns.backward(z, n_threads=n_threads) == [ns.backward(v) for v in z]
    assert pdf.probs(x, 0.01, n_threads) == [pdf.prob(v, 0.01) for v in x]
    assert pdf.values(p[1:-1], n_threads=n_threads) == [pdf.value(v) for v in p[1:-1]]
    assert cdf.probs(z, n_threads) == [cdf.prob(v) for v in z]
    assert cdf.values(p, n_threads) == [cdf.value(v) for v in p]
    assert ns.forward([], n_threads) == [] and cdf.values([], n_threads) == []


def test_list_forms_raise_distribution_errors_after_the_loop():
    with pytest.raises(ValueError, match="Error in function"):
        g.CDF(g.gamma_distribution(2.0, 3.0)).probs([1.0] * 50 + [-1.0] + [2.0] * 50, n_threads=4)
    with pytest.raises(OverflowError):
        g.CDF(g.chi_squared_distribution(3.0)).values([0.2] * 30 + [1.0], n_threads=4)
    with pytest.raises(ValueError):
        g.PDF(g.gamma_distribution(2.0, 3.0)).probs([1.0, 0.01], n_threads=2)


def test_copies_are_independent_of_later_use():
    d = g.gaussian_distribution(1.0, 2.0)
    c = g.CDF(d)
    d.simulate(100)
    rng = g.RNG(-1)
    assert d(rng) == g.CDF(d).value(Engine(2**32 - 1).uniform01())
    assert c.median() == 1.0
