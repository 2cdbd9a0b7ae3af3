"""Function nodes made callable: compiled callables, compositions, ScalarCost, and the
cost functors as the solver drives them (through the test hooks)."""
import math

import numpy as np
import pytest

import geovex
from conftest import HOOKS as T, needs_hooks

ast = geovex.ast
jast = geovex.jet.ast
RealVector = geovex.algebra.RealVector
RealMatrix = geovex.algebra.RealMatrix


def jet_value(j):
    return float(str(j)[1:].split(";")[0])


@pytest.fixture
def xy():
    x, y = ast.Variable("x", 0.0), ast.Variable("y", 0.0)
    return x, y, ast.Function.Vector([x, y], x - y)


def test_scalar_function_writes_shared_arguments(xy):
    x, y, f = xy
    other = x * 10.0 + y
    sf = f.ScalarFunction()
    assert sf([5.0, 2.0]) == 3.0
    assert (x.eval(), y.eval(), other.eval()) == (5.0, 2.0, 52.0)
    assert sf([]) == 3.0  # current values
    assert sf([1.0]) == -1.0  # trailing arguments keep theirs
    del f
    assert sf([4.0, 1.0]) == 3.0  # the compiled function keeps its nodes


def test_scalar_function_into_a_vector_argument():
    v = ast.Variable("v", [1.0, 2.0, 3.0])
    f = ast.Function.Vector([v], v * RealVector([1.0, 1.0, 1.0]))
    assert f.ScalarFunction()([7.0]) == 12.0
    assert v.vec().tolist() == [7.0, 2.0, 3.0]


def test_vector_and_scalar_bodies_through_each_form():
    v = ast.Variable("v", [0.0, 0.0])
    f = ast.Function.Vector([v], v * 1.0)
    rows = RealMatrix([[3.0, 4.0]])
    assert f.ScalarFunction()([3.0]) == 3.0  # norm of [3, 0]
    assert f.Kernel()(rows) == 5.0
    assert f.Transformation()(rows).tolist() == [3.0, 4.0]
    assert f.Transformation()([[6.0, 8.0]]).tolist() == [6.0, 8.0]
    x = ast.Variable("x", 0.0)
    g = ast.Function.Vector([x], x * 2.0)
    assert g.Transformation()([[1.5, 99.0]]).tolist() == [3.0]
    assert g.Kernel()([[1.5]]) == 3.0
    assert f.ScalarFunction()([]) == 10.0 and ast.Function.Vector([], ast.Value(RealVector([]))).ScalarFunction()([]) == 0


def test_transformation_keeps_the_kind_it_was_compiled_with():
    v = ast.Variable("v", [1.0, 2.0])
    f = ast.Function.Vector([v], v)
    tf = f.Transformation()
    v.eval(4.0)  # the body turns scalar
    assert tf([[9.0]]).tolist() == [1.0, 2.0]  # row 0 went into the scalar slot; the list is read
    assert v.scalar() == 9.0
    assert f.ScalarFunction()([5.0]) == 5.0  # decided at the call: a scalar body


def test_compositions(xy):
    x, y, f = xy
    x.eval(1.0)
    y.eval(2.0)
    swapped = f([y, x])
    assert swapped.type() == 1 and swapped.eval() == 0.0  # y goes into x before x is read
    a, b = ast.Variable("a", 8.0), ast.Variable("b", 3.0)
    assert f([a * 2.0, b]).eval() == 13.0
    assert f(RealVector([5.0, 1.0])).eval() == 4.0
    assert f([2.0, 0.5]).eval() == 1.5  # a list of floats goes to the constants form
    v = ast.Variable("v", [1.0, 2.0])
    g = ast.Function.Vector([v], v * 2.0)
    composed = g([[1.0, 3.0]])
    assert composed.type() == 0 and composed.eval_vector().tolist() == [2.0, 6.0]
    h = ast.Function.Vector([v], v)
    node = h([x])  # h is vector-kind: a vector node; its body turns scalar through x
    assert node.type() == 0 and node.eval_vector().tolist() == [x.eval()]


@pytest.mark.parametrize(
    "call",
    [
        lambda f, x: f.ScalarFunction()([1.0, 2.0, 3.0]),
        lambda f, x: f.Kernel()([[1.0], [2.0], [3.0]]),
        lambda f, x: f.Transformation()([[1.0], [2.0], [3.0]]),
        lambda f, x: f([x, x, x]),
        lambda f, x: f(RealVector([1.0, 2.0, 3.0])),
        lambda f, x: f.Kernel()([[1.0], []]),
        lambda f, x: f.Transformation()([[], [1.0]]),
        lambda f, x: ast.ScalarCost(f)([1.0, 2.0, 3.0]),
    ],
)
def test_more_inputs_than_arguments_or_empty_rows_raise(xy, call):
    x, y, f = xy
    with pytest.raises(ValueError):
        call(f, x)
    v = ast.Variable("v", RealVector([]))
    with pytest.raises(ValueError):
        ast.Function.Vector([v], v).ScalarFunction()([1.0])


@pytest.mark.parametrize("m", [ast, jast], ids=["ast", "jet"])
def test_scalar_cost_equals_the_compiled_function(m):
    x, y = m.Variable("x", 0.0), m.Variable("y", 0.0)
    f = m.Function.Vector([x, y], (x - y * 2.0) * (x + 1.0))
    cost = m.ScalarCost(f)
    for p in ([1.0, 2.0], [0.5, -3.0]):
        expected = (p[0] - 2 * p[1]) * (p[0] + 1)
        got = cost(p)
        assert (got if m is ast else jet_value(got)) == pytest.approx(expected, rel=1e-6)
        assert str(got) == str(f.ScalarFunction()(p))
    v = m.Variable("v", [0.0, 0.0])
    assert str(m.ScalarCost(m.Function.Vector([], v * 1.0 + [3.0, 4.0]))([])).startswith(("5", "[5 "))


@needs_hooks
def test_jet_norm_of_a_zero_vector_has_nan_lanes():
    x = jast.Variable("x", 0.0)
    f = jast.Function.Vector([x], x * geovex.algebra.JetVector([1.0, 2.0]))
    value, lanes = T.ast_jet_lanes(f, [0.0])
    assert value == 0.0 and all(math.isnan(t) for t in lanes)
    value, lanes = T.ast_jet_lanes(f, [3.0])
    assert value == pytest.approx(3.0 * math.sqrt(5.0)) and lanes[0] == pytest.approx(math.sqrt(5.0))


@needs_hooks
@pytest.mark.parametrize("n_threads", [1, 8])
def test_scalar_costs_from_several_threads(n_threads):
    a, b, c = (jast.Variable(n, 0.0) for n in "abc")
    data = [(0.5, 1.2), (1.0, 2.1), (2.0, 3.9), (3.0, 6.2)]
    costs = [jast.Function.Vector([a, b, c], a * t * t + b * t + c - yv) for t, yv in data]
    p = [0.3, 1.1, -0.2]
    res, jac, ok = T.ast_scalar_costs(costs, p + [7.0], n_threads, 20)
    assert all(ok)
    for (t, yv), r, J in zip(data, res, jac):
        assert r == pytest.approx(p[0] * t * t + p[1] * t + p[2] - yv, rel=1e-14)
        assert J == pytest.approx([t * t, t, 1.0, 0.0], rel=1e-14)  # the extra value is ignored


@needs_hooks
def test_a_failing_cost_on_a_worker_thread_is_rethrown():
    a = jast.Variable("a", 0.0)
    good = jast.Function.Vector([a], a * 2.0)
    bad = jast.Function.Vector([a], a + geovex.algebra.JetVector([1.0]))  # fails at every evaluation
    with pytest.raises(RuntimeError, match="^Invalid lhs!!!$"):
        T.ast_scalar_costs([good, bad, good], [1.0], 8, 50)
    with pytest.raises(ValueError, match="2 arguments"):
        T.ast_scalar_costs([jast.Function.Vector([a, a], a * 1.0)], [1.0], 1, 1)


@needs_hooks
def test_vector_cost_blocks_residuals_and_checks():
    s, v = jast.Variable("s", 2.0), jast.Variable("v", [1.0, 2.0, 3.0])
    J = geovex.algebra.JetVector
    f = jast.Function.Vector([s, v], s * J([1.0, 2.0, 3.0]) + v - J([1.0, 1.0, 1.0]))
    (ok, res, jac), sizes = T.ast_vector_cost(f, [[0.5], [1.0, 2.0, 4.0, 9.0]], 3)
    assert ok and sizes == [1, 3]
    assert res == pytest.approx([0.5, 2.0, 4.5])
    assert jac[0] == pytest.approx([1.0, 2.0, 3.0])
    np.testing.assert_allclose(np.reshape(jac[1], (3, 4)), np.eye(3, 4))
    with pytest.raises(ValueError):
        T.ast_vector_cost(f, [[0.5], [1.0, 2.0]], 3)  # block shorter than its argument
    with pytest.raises(ValueError):
        T.ast_vector_cost(f, [[0.5]], 3)  # fewer blocks than arguments
    with pytest.raises(RuntimeError, match="declared"):
        T.ast_vector_cost(f, [[0.5], [1.0, 2.0, 4.0]], 2)
    x = jast.Variable("x", 1.0)
    (ok, res, jac), sizes = T.ast_vector_cost(jast.Function.Vector([x], x * 3.0), [[2.0]], 1)
    assert res == [6.0] and jac == [[3.0]]
