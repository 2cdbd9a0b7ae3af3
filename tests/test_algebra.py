import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import geovex as g
from conftest import HOOKS as T, needs_hooks

a = g.algebra


def parts(j):
    value, lanes = T.jet_parts(j)
    return value, np.array(lanes)


def jet(value, lanes=()):
    return T.make_jet(value, list(lanes))


def values(v):
    return np.asarray(v, dtype=float)


# ---- module layout and registration order ------------------------------------------

def test_submodules_and_class_order():
    assert [n for n in ("jet", "algebra", "ast") if n in vars(g)] == ["jet", "algebra", "ast"]
    assert list(vars(g)).index("jet") < list(vars(g)).index("algebra") < list(vars(g)).index("ast")
    assert g.jet.ast.__name__ == "geovex.jet.ast"
    names = [k for k in vars(a) if not k.startswith("_")]
    assert names[:3] == ["Real", "RealVector", "RealMatrix"]
    # The Real family's functions come before the Jet classes; the Jet family adds
    # overloads to the same names.
    assert names[26:] == ["Jet", "JetVector", "JetMatrix"]
    funcs = names[3:26]
    assert funcs == sorted(funcs[:-1]) + ["pow"] and "map" not in funcs


@pytest.mark.parametrize("name", ["sin", "exp", "spherical", "abs"])
def test_function_overload_order(name):
    # Four per family, Real first: matrix, row, vector, value.
    doc = getattr(a, name).__doc__
    sigs = [line for line in doc.splitlines() if line[:1].isdigit()]
    assert len(sigs) == 8
    expected = ["RealMatrix", "int, matrix: geovex.algebra.RealMatrix", "RealVector", "value: float",
                "JetMatrix", "int, matrix: geovex.algebra.JetMatrix", "JetVector", "value: geovex.algebra.Jet"]
    for sig, part in zip(sigs, expected):
        assert part in sig


# ---- scalars ------------------------------------------------------------------------

def test_scalar_classes():
    assert str(a.Jet(2.0)) == "[2 ; 0, 0, 0, 0, 0, 0, 0]"
    assert str(a.Jet(2)) == "[2 ; 0, 0, 0, 0, 0, 0, 0]"
    with pytest.raises(TypeError):
        a.Jet(a.Jet(1.0))
    for r in (a.Jet(1.0) + 2.0, 2.0 + a.Jet(1.0), 5.0 - a.Jet(2.0), a.Jet(6.0) / 2.0):
        assert str(r) == "[3 ; 0, 0, 0, 0, 0, 0, 0]"
    assert str(1.0 / a.Jet(4.0)) == "[0.25 ; 0, 0, 0, 0, 0, 0, 0]"
    with pytest.raises(TypeError):
        a.Jet(1.0) + 2
    assert a.Real.__add__(1.0, 2.0) == 3.0 and a.Real.__str__(0.5) == "0.5"
    with pytest.raises(TypeError):
        a.Real(1.0) + 1.0
    with pytest.raises(TypeError):
        str(a.Real(1.0))


@needs_hooks
def test_jet_scalar_lanes():
    x, k = jet(2.0, [1.0]), jet(3.0, [0.0, 1.0])
    cases = [(x * k, 6.0, [3, 2]), (x / k, 2 / 3, [1 / 3, -2 / 9]), (k - x, 1.0, [-1, 1]), (x.__rtruediv__(k), 1.5, [-0.75, 0.5])]
    for r, value, lanes in cases:
        v, l = parts(r)
        assert v == pytest.approx(value) and l[:2] == pytest.approx(lanes) and not l[2:].any()


# ---- printing, conversion, iteration ------------------------------------------------

def test_texts():
    assert str(a.RealVector([1.0, 2.5])) == "[1, 2.5, ]"
    assert str(a.RealVector([])) == "[]"
    assert str(a.RealVector([1234567.0, 1e-7])) == "[1.23457e+06, 1e-07, ]"
    assert str(a.JetVector([1.0])) == "[[1 ; 0, 0, 0, 0, 0, 0, 0], ]"
    m = a.RealMatrix([[1.0, 2.0], [3.0]])
    assert str(m) == "[[1,2,],[3,],]" and [len(r) for r in m.tolist()] == [2, 1]
    assert str(a.RealMatrix([[]])) == "[[],]" and str(a.RealMatrix([])) == "[]"
    assert str(a.JetMatrix([[1.0]])) == "[[[1 ; 0, 0, 0, 0, 0, 0, 0],],]"


def test_lists_and_arrays():
    jv = a.JetVector([1.0, 2.0])
    items = jv.tolist()
    assert all(isinstance(x, a.Jet) for x in items) and [str(x)[:2] for x in items] == ["[1", "[2"]
    for arr in (np.asarray(jv), jv.__list__(), np.array(a.RealVector([1.0, 2.0]))):
        assert arr.dtype == np.float64 and arr.shape == (2,) and arr.tolist() == [1.0, 2.0]
    assert np.asarray(a.RealVector([])).shape == (0,)
    assert np.asarray(a.RealVector([1.0]), dtype=np.float32).dtype == np.float32
    with pytest.raises(ValueError):
        np.asarray(a.RealVector([1.0]), copy=False)
    assert a.RealVector([1.0, 2.0]).tolist() == [1.0, 2.0]


def test_constructors():
    assert list(a.RealVector([1, 2])) == [1.0, 2.0]
    v = a.RealVector([1.0, 2.0])
    w = a.RealVector(v)
    w[0] = 9.0
    assert list(v) == [1.0, 2.0]
    assert list(a.RealVector(np.array([[1.0], [2.0]]))) == [1.0, 2.0]
    jets = a.JetVector([jet(1.0, [1.0]), a.Jet(2.0)]) if T else a.JetVector([a.Jet(1.0), a.Jet(2.0)])
    assert np.asarray(jets).tolist() == [1.0, 2.0]
    if T:
        assert parts(jets[0])[1][0] == 1.0
    assert a.RealMatrix(np.arange(6.0).reshape(2, 3)).tolist()[1].tolist() == [3.0, 4.0, 5.0]
    assert [r.tolist() for r in a.RealMatrix([[1, 2], [3]]).tolist()] == [[1.0, 2.0], [3.0]]
    jm = a.JetMatrix([[a.Jet(1.0)], []])
    assert str(jm) == "[[[1 ; 0, 0, 0, 0, 0, 0, 0],],[],]"
    with pytest.raises(TypeError):
        a.RealVector(["x"])


def test_iterators_refer_or_copy():
    m = a.RealMatrix([[1.0], [2.0, 3.0]])
    copies = m.tolist()
    copies[0][0] = 50.0
    assert m.tolist()[0].tolist() == [1.0]
    rows = iter(m)
    del m
    first = next(rows)
    first[0] = 5.0  # a row from iteration is the matrix's own row
    second = next(rows)
    assert first.tolist() == [5.0] and second.tolist() == [2.0, 3.0]
    jv = a.JetVector([1.0, 2.0])
    held = next(iter(jv))
    jv[0] = 7.0
    assert str(held) == "[1 ; 0, 0, 0, 0, 0, 0, 0]"
    it = iter(a.RealVector([1.0, 2.0]))
    assert list(it) == [1.0, 2.0]


def test_row_object_survives_writes_to_the_matrix():
    m = a.JetMatrix([[1.0, 2.0], [3.0]])
    row = next(iter(m))
    it = iter(row)
    m2 = a.JetMatrix([[4.0]])
    del m
    assert [str(x)[:2] for x in it] == ["[1", "[2"]
    assert len(m2.tolist()) == 1


def test_implicit_conversions():
    v = a.RealVector([1.0, 2.0])
    assert list(v + np.array([1.0, 1.0])) == [2.0, 3.0]
    assert list(v + np.array([[1.0], [1.0]])) == [2.0, 3.0]
    assert list([5.0, 5.0] - v) == [4.0, 3.0] and list([5.0, 5.0] + v) == [6.0, 7.0]
    with pytest.raises(TypeError):
        [5, 5] - v  # a list of ints does not convert implicitly
    with pytest.raises(TypeError):
        1.0 - a.RealVector([1.0])
    with pytest.raises(TypeError):
        a.RealVector([1.0]) + a.JetVector([1.0])
    r = a.JetVector([1.0]) + a.RealVector([1.0])
    assert isinstance(r, a.JetVector) and str(r) == "[[2 ; 0, 0, 0, 0, 0, 0, 0], ]"
    assert str(a.JetVector([1.0]) * 2.0) == "[[2 ; 0, 0, 0, 0, 0, 0, 0], ]"
    with pytest.raises(TypeError):
        a.JetVector([1.0]) * 2
    with pytest.raises(TypeError):
        2 * a.JetVector([1.0])
    assert isinstance(a.sin(np.eye(2)), a.RealMatrix) and isinstance(a.sin([[0.0]]), a.RealMatrix)
    assert isinstance(a.sin(np.zeros(3)), a.RealVector)
    with pytest.raises(TypeError):
        a.sin(np.zeros(3, dtype=np.float32))


# ---- vector arithmetic and statistics ------------------------------------------------

@pytest.fixture
def xy(rng):
    return rng.normal(size=7), rng.normal(size=7)


def test_vector_operations_against_numpy(xy):
    x, y = xy
    v, w = a.RealVector(x), a.RealVector(y)
    assert values(v + w) == pytest.approx(x + y) and values(v - w) == pytest.approx(x - y)
    assert values(w.__rsub__(v)) == pytest.approx(x - y)
    assert values(v * 2.5) == pytest.approx(x * 2.5) and values(v / 4.0) == pytest.approx(x / 4.0)
    assert v * w == pytest.approx(x @ y) and v.dot(w) == pytest.approx(x @ y) and w.__rmul__(v) == pytest.approx(x @ y)
    assert v.norm() == pytest.approx(np.linalg.norm(x))
    assert values(v.normalize()) == pytest.approx(x / np.linalg.norm(x))
    assert v.sum() == pytest.approx(x.sum()) and v.mean() == pytest.approx(x.mean())
    assert v.var() == pytest.approx(x.var()) and v.stddev() == pytest.approx(x.std())
    assert v.size() == len(v) == 7
    assert values(v).tolist() == x.tolist()  # operands unchanged


@pytest.mark.parametrize("expr, expected", [
    (lambda: a.RealVector([1, 2, 3]) + a.RealVector([10, 20, 30, 40]), [11, 22, 33]),
    (lambda: a.RealVector([1, 2]) - a.RealVector([1, 1, 1]), [0, 1]),
    (lambda: a.RealVector([]) + a.RealVector([5]), []),
    (lambda: a.RealVector([1, 2, 3]) * a.RealVector([4, 5]), 14.0),
    (lambda: a.RealVector([1, 2]).dot(a.RealVector([])), 0.0),
    (lambda: a.RealVector([2, 4]) / 0.0, [math.inf, math.inf]),
    (lambda: a.RealVector([1, 2]) / 2, [0.5, 1.0]),
    (lambda: a.RealVector([3, 4]).normalize(), [0.6, 0.8]),
    (lambda: a.RealVector([]).normalize(), []),
    (lambda: a.RealVector([]).norm(), 0.0),
    (lambda: a.RealVector([]).sum(), 0.0),
])
def test_vector_length_rules(expr, expected):
    r = expr()
    if isinstance(expected, list):
        assert values(r).tolist() == pytest.approx(expected)
    else:
        assert r == expected


def test_vector_ieee_results():
    assert np.isnan(values(a.RealVector([0, 0]) / 0.0)).all()
    assert np.isnan(values(a.RealVector([0, 0]).normalize())).all()
    e = a.RealVector([])
    assert all(math.isnan(f()) for f in (e.mean, e.var, e.stddev))


@pytest.mark.parametrize("expr", [
    lambda: a.RealVector([1, 2, 3]) + a.RealVector([1, 2]),
    lambda: a.RealVector([1, 2, 3]) - a.RealVector([1]),
    lambda: a.RealVector([1, 2]).__rsub__(a.RealVector([1, 2, 3])),
    lambda: a.RealVector([1]) * a.RealVector([1, 2]),
    lambda: a.JetVector([1.0]).dot(a.JetVector([1.0, 2.0])),
])
def test_short_operands_refused(expr):
    with pytest.raises(ValueError):
        expr()


@needs_hooks
def test_jet_vector_lanes(rng):
    # Lanes seeded so that lane k is d/dx_k: the gradients of dot, norm, normalize,
    # mean, var and stddev, against the analytic ones.
    x = rng.normal(size=3)
    c = rng.normal(size=3)
    jx = a.JetVector([jet(x[k], np.eye(7)[k]) for k in range(3)])
    jc = a.JetVector(list(c))
    val, lanes = parts(jx.dot(jc))
    assert val == pytest.approx(x @ c) and lanes[:3] == pytest.approx(c) and not lanes[3:].any()
    n = np.linalg.norm(x)
    val, lanes = parts(jx.norm())
    assert val == pytest.approx(n) and lanes[:3] == pytest.approx(x / n)
    jac = np.eye(3) / n - np.outer(x, x) / n**3  # d(x_i / |x|) / dx_k
    for i, el in enumerate(jx.normalize()):
        val, lanes = parts(el)
        assert val == pytest.approx(x[i] / n) and lanes[:3] == pytest.approx(jac[i])
    assert parts(jx.mean())[1][:3] == pytest.approx(np.full(3, 1 / 3))
    assert parts(jx.var())[1][:3] == pytest.approx(2 * (x - x.mean()) / 3)
    s = x.std()
    assert parts(jx.stddev())[1][:3] == pytest.approx((x - x.mean()) / (3 * s))
    k = jet(3.0, [0, 0, 0, 1.0])
    val, lanes = parts((jx * k)[0])
    assert val == pytest.approx(3 * x[0]) and lanes[0] == 3.0 and lanes[3] == pytest.approx(x[0])
    zero = a.JetVector([jet(0.0, [1.0])])
    val, lanes = parts(zero.norm())
    assert val == 0.0 and np.isnan(lanes[0])


# ---- element-wise functions, pow, map ------------------------------------------------

# name -> (NumPy reference, derivative, sample points inside the domain)
FUNCS = {
    "sin": (np.sin, np.cos, None), "cos": (np.cos, lambda x: -np.sin(x), None),
    "tan": (np.tan, lambda x: 1 + np.tan(x) ** 2, None), "log": (np.log, lambda x: 1 / x, "pos"),
    "ln": (np.log, lambda x: 1 / x, "pos"), "log10": (np.log10, lambda x: 1 / (x * np.log(10)), "pos"),
    "log2": (np.log2, lambda x: 1 / (x * np.log(2)), "pos"), "exp": (np.exp, np.exp, None),
    "asin": (np.arcsin, lambda x: 1 / np.sqrt(1 - x * x), "unit"),
    "acos": (np.arccos, lambda x: -1 / np.sqrt(1 - x * x), "unit"),
    "atan": (np.arctan, lambda x: 1 / (1 + x * x), None),
    "tanh": (np.tanh, lambda x: 1 - np.tanh(x) ** 2, None), "sinh": (np.sinh, np.cosh, None),
    "cosh": (np.cosh, np.sinh, None),
    "spherical": (lambda x: np.where(x > 1, 0.0, (1 - 1.5 * x) + 0.5 * x**3),
                  lambda x: np.where(x > 1, 0.0, -1.5 + 1.5 * x * x), None),
    "gaussian": (lambda x: np.exp(-3 * x * x), lambda x: -6 * x * np.exp(-3 * x * x), None),
    "exponential": (lambda x: np.exp(-3 * x), lambda x: -3 * np.exp(-3 * x), None),
    "sqrt": (np.sqrt, lambda x: 0.5 / np.sqrt(x), "pos"), "pow2": (np.square, lambda x: 2 * x, None),
    "pow3": (lambda x: x**3, lambda x: 3 * x * x, None), "abs": (np.abs, np.sign, None),
    "sigmoid": (lambda x: 1 / (1 + np.exp(-x)), lambda x: np.exp(-x) / (np.exp(-x) + 1) ** 2, None),
}
SAMPLES = {None: np.array([-1.7, -0.4, 0.3, 0.9, 1.4]), "pos": np.array([0.2, 0.9, 1.0, 2.5, 40.0]),
           "unit": np.array([-0.9, -0.3, 0.0, 0.4, 0.95])}


def test_function_names():
    assert sorted(FUNCS) == [k for k in vars(a) if k in FUNCS]


@pytest.mark.parametrize("name", sorted(FUNCS))
def test_functions_against_numpy(name):
    ref, _, domain = FUNCS[name]
    x = SAMPLES[domain]
    f = getattr(a, name)
    want = ref(x)
    assert values(f(a.RealVector(x))) == pytest.approx(want, rel=1e-14)
    assert [f(float(t)) for t in x] == pytest.approx(want, rel=1e-14)
    m = f(a.RealMatrix([list(x[:2]), list(x[2:])]))
    assert [r.tolist() for r in m.tolist()] == [pytest.approx(want[:2]), pytest.approx(want[2:])]
    assert values(f(1, a.RealMatrix([list(x[:2]), list(x[2:])]))) == pytest.approx(want[2:])
    assert values(f(a.JetVector(list(x)))) == pytest.approx(want, rel=1e-14)


@needs_hooks
@pytest.mark.parametrize("name", sorted(FUNCS))
def test_function_lanes(name):
    _, deriv, domain = FUNCS[name]
    f = getattr(a, name)
    lanes_in = np.array([1.0, -2.0, 0.5])
    for t in SAMPLES[domain]:
        r = f(jet(t, lanes_in))
        assert isinstance(r, a.Jet)
        assert parts(r)[1][:3] == pytest.approx(deriv(t) * lanes_in, rel=1e-12, abs=1e-14)
    rows = f(a.JetMatrix([[jet(0.3, [1.0])]])).tolist()[0]
    assert parts(rows[0])[1][0] == pytest.approx(deriv(0.3))


def test_kernels_match_covariance_kernels():
    h = np.linspace(0.0, 1.6, 17)
    for name in ("spherical", "gaussian", "exponential"):
        k = getattr(g.Kernel, name)
        assert values(getattr(a, name)(a.RealVector(h))) == pytest.approx([k(t) for t in h], rel=1e-14, abs=1e-15)


@needs_hooks
def test_function_edge_values():
    assert a.spherical(-1.0) == 2.0 and a.spherical(1.0) == 0.0 and a.spherical(0.5) == 0.3125
    val, lanes = parts(a.spherical(jet(1.5, [1.0, 2.0])))
    assert val == 0.0 and not lanes.any()
    assert parts(a.spherical(jet(0.5, [2.0])))[1][0] == pytest.approx(-2.25)
    assert parts(a.gaussian(jet(0.5, [1.0])))[1][0] == pytest.approx(-1.4170997, rel=1e-7)
    assert parts(a.exponential(jet(0.5, [1.0])))[1][0] == pytest.approx(-0.6693905, rel=1e-7)
    assert a.sigmoid(0.0) == 0.5 and math.copysign(1, a.abs(-0.0)) == 1.0
    assert parts(a.abs(jet(-0.0, [1.0])))[1][0] == -1.0
    val, lanes = parts(a.sqrt(a.Jet(0.0)))
    assert val == 0.0 and np.isnan(lanes).all()
    assert math.isnan(a.log(-1.0)) and a.log(0.0) == -math.inf


def test_function_routing():
    assert a.sin(2) == math.sin(2) and isinstance(a.sin(a.Jet(2.0)), a.Jet)
    assert isinstance(a.sin([0.0, 1.0]), a.RealVector) and isinstance(a.sin(a.JetVector([0.0])), a.JetVector)
    assert isinstance(a.sin(a.JetMatrix([[0.0]])), a.JetMatrix)
    assert isinstance(a.sin(0, a.JetMatrix([[0.0]])), a.JetVector)
    for bad in ([0, 1], ["x"], [None], [[0, 1]]):
        with pytest.raises(TypeError):
            a.sin(bad)
    m = a.sqrt(a.RealMatrix([[1.0, 4.0], [9.0]]))
    assert [r.tolist() for r in m.tolist()] == [[1.0, 2.0], [3.0]]
    assert a.sqrt(1, a.RealMatrix([[1.0, 4.0], [9.0]])).tolist() == [3.0]


def test_pow():
    assert values(a.pow(a.RealVector([2.0, 3.0]), 2)).tolist() == [4.0, 9.0]
    assert math.isnan(values(a.pow(a.RealVector([-8.0]), 1 / 3))[0])
    assert [r.tolist() for r in a.pow(a.RealMatrix([[2.0], [3.0, 4.0]]), 0.5).tolist()] == \
        [[math.sqrt(2)], [math.sqrt(3), 2.0]]
    assert values(a.pow(1, a.RealMatrix([[2.0], [3.0]]), 3.0)).tolist() == [27.0]
    assert values(a.pow(a.JetVector([2.0]), 2.0)).tolist() == [4.0]
    with pytest.raises(TypeError):
        a.pow(a.JetVector([2.0]), 2)


@needs_hooks
def test_pow_lanes_of_base_and_exponent():
    x, p = 1.7, 2.3
    r = a.pow(a.JetVector([jet(x, [1.0])]), jet(p, [0.0, 1.0])).tolist()[0]
    val, lanes = parts(r)
    assert val == pytest.approx(x**p)
    assert lanes[:2] == pytest.approx([p * x ** (p - 1), x**p * math.log(x)])


@pytest.mark.parametrize("call", [
    lambda f: a.sin(2, a.RealMatrix([[1.0]])), lambda f: a.sin(-1, a.RealMatrix([[1.0]])),
    lambda f: a.pow(1, a.JetMatrix([[1.0]]), 2.0), lambda f: a.RealMatrix([[1.0]]).map(1, f),
    lambda f: a.RealMatrix([]).map(0, f),
])
def test_row_forms_check_the_row(call):
    with pytest.raises(IndexError):
        call(lambda x: x)


def test_map():
    seen = []
    m = a.RealMatrix([[1.0, 2.0], [3.0]])
    r = m.map(lambda x: seen.append(x) or x * 10)
    assert seen == [1.0, 2.0, 3.0] and [row.tolist() for row in r.tolist()] == [[10.0, 20.0], [30.0]]
    assert m.map(1, lambda x: x + 1).tolist() == [4.0]
    assert a.RealVector([1.0, 2.0]).map(f=lambda x: 2).tolist() == [2.0, 2.0]  # an int result converts
    calls = []
    assert a.RealVector([]).map(calls.append).tolist() == [] and calls == []
    jm = a.JetVector([1.0]).map(lambda j: j * 3.0)
    assert isinstance(jm, a.JetVector) and values(jm).tolist() == [3.0]
    assert values(a.JetVector([1.0]).map(lambda j: 0.5)).tolist() == [0.5]


class Boom(Exception):
    pass


@pytest.mark.parametrize("obj", [a.RealVector([1.0]), a.JetVector([1.0]), a.RealMatrix([[1.0]])])
def test_map_errors(obj):
    def boom(x):
        raise Boom("inside")
    with pytest.raises(Boom, match="inside"):
        obj.map(boom)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        obj.map(lambda x: "text")
    assert np.asarray(obj.tolist()[0] if isinstance(obj, a.RealMatrix) else obj).tolist() == [1.0]


JET_MAPS = [lambda f: a.JetVector([1.0]).map(f), lambda f: a.JetMatrix([[1.0]]).map(f),
            lambda f: a.JetMatrix([[1.0]]).map(0, f)]


@pytest.mark.parametrize("call, result, name", [
    *[(c, 1, "int") for c in JET_MAPS],  # the Jet family takes a Jet or a float only
    *[(c, None, "NoneType") for c in JET_MAPS],
    (lambda f: a.RealVector([1.0]).map(f), None, "NoneType"),
])
def test_map_cast_error_names_the_result_type(call, result, name):
    with pytest.raises(RuntimeError, match=f"^Unable to cast Python instance of type <class '{name}'>"):
        call(lambda x: result)


def test_map_callable_writing_to_its_container():
    m = a.RealMatrix([[1.0, 2.0, 3.0], [4.0]])

    def grow(x):
        m.__iter__().__next__()[0] = 100.0  # writes into row 0 while it is mapped
        return x
    r = m.map(grow)
    assert r.tolist()[0].tolist() == [1.0, 2.0, 3.0]
    v = a.RealVector([1.0, 2.0])
    out = v.map(lambda x: v.__setitem__(1, 9.0) or x)
    assert out.tolist() == [1.0, 2.0] and v.tolist() == [1.0, 9.0]


# ---- indexing and slicing -------------------------------------------------------------

@pytest.fixture
def v6():
    return a.RealVector([0.0, 1.0, 2.0, 3.0, 4.0, 5.0])


@pytest.mark.parametrize("key, expected", [
    (slice(1, 4), [1, 2, 3]), (slice(None, None, 2), [0, 2, 4]), (slice(4, 2), []),
    (slice(None), [0, 1, 2, 3, 4, 5]), (slice(3, 1, -1), []), (slice(5, 6), [5]), (slice(1, 6, 4), [1, 5]),
])
def test_slice_read(v6, key, expected):
    r = v6[key]
    assert values(r).tolist() == expected
    if len(expected):
        r[0] = -1.0
        assert values(v6).tolist() == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("key, source, expected", [
    (slice(1, 3), [7.0, 8.0], [0, 7, 8, 3, 4, 5]),
    (slice(1, 3), [7, 8], [0, 7, 8, 3, 4, 5]),
    (slice(0, 6, 2), a.RealVector([10, 11, 12, 13, 14]), [10, 1, 12, 3, 14, 5]),
    (slice(1, 4, 2), [7.0, 8.0, 9.0, 10.0], [0, 7, 2, 9, 4, 5]),
    (slice(2, 2), [], [0, 1, 2, 3, 4, 5]),
    (slice(3, 1), [9.0], [0, 1, 2, 3, 4, 5]),
    (slice(3, 1, 0), [9.0], [0, 1, 2, 3, 4, 5]),
    (slice(None), np.arange(10.0, 16.0), [10, 11, 12, 13, 14, 15]),
])
def test_slice_assign(v6, key, source, expected):
    v6[key] = source
    assert values(v6).tolist() == expected


@pytest.mark.parametrize("key, source, error", [
    (slice(0, 6, 2), [10.0, 11.0, 12.0, 13.0], ValueError),  # needs 5 by the offset rule
    (slice(4, 8), [1.0, 2.0, 3.0, 4.0], IndexError),
    (slice(-1, 2), [1.0, 2.0, 3.0], IndexError),
    (slice(0, 3, 0), [1.0, 2.0, 3.0], ValueError),
    (slice(0, 3, -1), [1.0, 2.0, 3.0], ValueError),
    (slice(0, 3), [1.0], ValueError),
])
def test_slice_assign_refused_before_writing(v6, key, source, error):
    with pytest.raises(error):
        v6[key] = source
    assert values(v6).tolist() == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("key, error", [
    (6, IndexError), (-1, IndexError), (2**31, TypeError), (1.0, TypeError),
    (slice(0, 7), IndexError), (slice(-2, 3), IndexError), (slice(0, 3, 0), ValueError),
    (slice(0.5, 2), RuntimeError),
])
def test_index_errors(v6, key, error):
    with pytest.raises(error):
        v6[key]
    if not isinstance(key, slice):
        with pytest.raises(error):
            v6[key] = 1.0


def test_slice_bound_cast_error(v6):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        v6["a":2]


def test_element_access(v6):
    assert v6[2] == 2.0 and isinstance(v6[2], float)
    v6[0] = 3  # an int converts
    assert v6[0] == 3.0
    v6[1:4] = v6  # a vector into a slice of itself reads its old values
    assert values(v6).tolist() == [3, 3, 1, 2, 4, 5]


@needs_hooks
def test_jet_element_access():
    jv = a.JetVector([1.0, 2.0, 3.0])
    jv[0] = 2.5
    jv[1] = 2
    assert values(jv).tolist() == [2.5, 2.0, 3.0]
    jv[2] = jet(4.0, [1.0])
    got = jv[2]
    jv[2] = 0.0
    assert parts(got)[0] == 4.0 and parts(got)[1][0] == 1.0
    jv[0:2] = [1.0, 2.0]
    assert [parts(x)[1].any() for x in jv] == [False, False, False]
    src = a.JetVector([jet(5.0, [1.0]), jet(6.0, [0.0, 1.0])])
    jv[0:2] = src
    assert parts(jv[1])[1][1] == 1.0 and parts(jv[0])[0] == 5.0


def test_overload_order_int_vs_float():
    # An int scalar reaches the float overloads only in the converting pass: the vector
    # argument of __mul__ comes first and does not take it.
    v = a.RealVector([1.0, 2.0])
    assert values(v * 2).tolist() == [2.0, 4.0]
    assert v * v == 5.0
    assert v * [1.0, 1.0] == 3.0  # a list of floats converts to a vector: the dot product
    with pytest.raises(TypeError):
        v * [1, 1]
    assert values(v * np.float64(2.0)).tolist() == [2.0, 4.0]


def test_large_index_out_of_range_in_subprocess():
    code = ("import geovex as g; v = g.algebra.RealVector([1.0]);\n"
            "for k in (1, 2**31 - 1, -2**31):\n"
            "    try: v[k]\n"
            "    except IndexError: pass\n"
            "print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "ok"


# ---- overload order and keyword names of the classes ----------------------------------

def overloads(fn):
    """The parameter lists of an overloaded method, in the order pybind11 tries them."""
    out = []
    for ln in fn.__doc__.splitlines():
        if ln[:1].isdigit():
            params = ln.split("(", 1)[1].rsplit(") ->", 1)[0]
            if params.startswith("self"):
                params = params.split(", ", 1)[1] if ", " in params else ""
            out.append(params)
    return out


@pytest.mark.parametrize("fam, S", [("Real", "float"), ("Jet", "geovex.algebra.Jet")])
def test_class_overload_order(fam, S):
    V, M = f"geovex.algebra.{fam}Vector", f"geovex.algebra.{fam}Matrix"
    vec, mat = getattr(a, f"{fam}Vector"), getattr(a, f"{fam}Matrix")
    L = "list[float]"
    assert overloads(vec.__init__) == [f"vector: {L}", f"vector: {V}", f"vector: list[{S}]", f"vector: {L}"]
    assert overloads(vec.__mul__) == [f"arg0: {V}", f"arg0: {S}"] == overloads(vec.__rmul__)
    assert overloads(vec.__getitem__) == ["i: int", "slice: slice"]
    assert overloads(vec.__setitem__) == [f"i: int, value: {S}", "i: int, value: float", f"i: slice, value: {V}",
                                          f"i: slice, value: {L}"]
    assert overloads(mat.__init__) == [f"matrix: list[{L}]", f"matrix: list[{L}]", f"matrix: list[list[{S}]]"]
    assert overloads(mat.__mul__) == [f"arg0: {M}", f"arg0: {S}", f"arg0: {V}"] == overloads(mat.__rmul__)
    assert overloads(mat.__truediv__) == [f"arg0: {S}", f"arg0: {M}", f"arg0: {V}"]
    assert overloads(mat.normalize) == ["i: int", ""]
    assert overloads(mat.__setitem__) == [f"id: tuple[int, int], v: {S}", f"i: int, j: int, v: {S}",
                                          f"i: int, value: {V}", f"i: int, value: {L}",
                                          f"i: slice, value: {M}", f"i: slice, value: list[{L}]"]
    assert overloads(mat.__getitem__) == ["i: int", "slice: slice"]
    assert overloads(mat.map) == ["f: object", "i: int, f: object"]


@pytest.mark.parametrize("call", [
    lambda: a.Jet(value=2.0), lambda: a.RealVector(vector=[1.0]), lambda: a.JetMatrix(matrix=[[1.0]]),
    lambda: a.sin(value=1.0), lambda: a.sin(vector=[1.0]), lambda: a.sin(i=0, matrix=a.RealMatrix([[1.0]])),
    lambda: a.pow(vector=a.RealVector([2.0]), a=2.0), lambda: a.pow(i=0, matrix=a.RealMatrix([[2.0]]), a=2.0),
    lambda: a.RealVector([1.0]).map(f=float), lambda: a.RealMatrix([[1.0]]).map(i=0, f=float),
    lambda: a.RealVector([1.0]).__getitem__(i=0), lambda: a.RealVector([1.0]).__getitem__(slice=slice(0, 1)),
    lambda: a.RealVector([1.0]).__setitem__(i=0, value=2.0),
    lambda: a.RealMatrix([[1.0]]).__setitem__(id=(0, 0), v=2.0),
    lambda: a.RealMatrix([[1.0]]).__setitem__(i=0, j=0, v=2.0),
    lambda: a.RealMatrix([[1.0]]).normalize(i=0), lambda: a.RealMatrix([[1.0]]).ncols(i=0),
    lambda: a.RealMatrix([[1.0]]).solve(b=a.RealMatrix([[1.0]])),
])
def test_keyword_names(call):
    call()


@pytest.mark.parametrize("call", [
    lambda: a.RealVector([1.0]).dot(other=a.RealVector([1.0])), lambda: a.RealVector([1.0]).__add__(other=[1.0]),
    lambda: a.RealMatrix([[1.0]]).sum(i=0), lambda: a.RealMatrix([[1.0]]).mean(i=0),
    lambda: a.Jet(1.0).__add__(other=a.Jet(1.0)),
])
def test_positional_only_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_constructor_survives_an_element_that_empties_its_list():
    # Converting an element runs its __float__, which here clears the list being read; the
    # constructor reads the values the list held when the call began. In a child process,
    # since a read from the cleared list would crash it.
    code = textwrap.dedent("""
        import gc, geovex as g
        class Clears:
            def __float__(self):
                lst.clear()
                gc.collect()
                junk = [object() for _ in range(10000)]
                return 1.0
        for cls in (g.algebra.RealVector, g.algebra.JetVector):
            lst = [0.5, None] + [k + 0.25 for k in range(500)]
            lst[1] = Clears()
            v = cls(lst)
            assert len(v) == 502 and list(v.__array__())[:3] == [0.5, 1.0, 0.25], list(v.__array__())[:3]
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


def test_slice_bound_that_shrinks_the_row_being_sliced():
    # A slice bound's __index__ replaces the matrix row that the sliced row object refers
    # to; the slice is checked against the row as it is after the bounds are converted.
    code = textwrap.dedent("""
        import geovex as g
        m = g.algebra.RealMatrix([[float(k) for k in range(50000)]])
        row = next(iter(m))
        class Shrinks:
            def __index__(self):
                m[0] = [1.0]
                return 0
        for act in (lambda: row.__setitem__(slice(Shrinks(), 50000), [2.0] * 50000),
                    lambda: row[Shrinks():50000], lambda: row[Shrinks():]):
            m[0] = [float(k) for k in range(50000)]
            try:
                got = act()
            except IndexError:
                got = "IndexError"
            print(got if isinstance(got, str) else got.tolist())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["IndexError", "IndexError", "[1.0]"]
