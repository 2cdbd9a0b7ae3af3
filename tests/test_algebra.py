import math
import subprocess
import sys

import numpy as np
import pytest

import geovex as g

a = g.algebra
T = getattr(g, "_testing", None)
needs_hooks = pytest.mark.skipif(T is None, reason="needs a development build")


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
