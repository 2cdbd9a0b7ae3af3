"""Arithmetic on expression nodes: the kind rules against a plain-Python model, the
errors and when they come, Python's overload order, the eval methods, and Jet lanes
against finite differences."""
import math
import re

import numpy as np
import pytest

import geovex
from astref import Ref
from conftest import HOOKS as T, needs_hooks

ast = geovex.ast
jast = geovex.jet.ast
RealVector = geovex.algebra.RealVector

VALUES = {"x": 3.0, "y": 4.0, "z": -1.5, "v": [1.0, 2.0], "w": [3.0, 5.0], "u": [0.5, -2.0, 4.0]}


def node_env(m):
    env = {k: m.Variable(k, val) for k, val in VALUES.items()}
    env["C"] = RealVector if m is ast else geovex.algebra.JetVector
    return env


def ref_env():
    env = {k: Ref(val) for k, val in VALUES.items()}
    env["C"] = lambda c: list(c)
    return env


def jet_value(j):
    return float(str(j)[1:].split(";")[0])


def value_of(node):
    """The node's value in double arithmetic, a float or a list."""
    return node.eval() if node.type() == 1 else node.eval_vector().tolist()


EXPRESSIONS = [
    "x + y", "x - y", "y - x", "x * y", "x / y", "x / (y - y)",
    "v + w", "v - w", "v * w", "v / w", "w / v", "v * v", "x * x", "x - x",
    "v + C([10.0, 20.0])", "v - C([10.0, 20.0])", "v * C([10.0, 20.0])",
    "x * C([1.0, 2.0, 3.0])", "x * C([])", "v * C([])", "v / a0",
    "x + 2.0", "x - 2.0", "x * 2.0", "x / 2.0", "v * 2.0", "v / 2.0", "v / 0.0",
    "2.0 + x", "2.0 * x", "2.0 * v", "2 + x", "x * 2",
    "v + u", "u * v", "w - u",
    "(x * y + z) / (v * w) - x * x",
    "((v * 2.0 + w) * v + x) * (u * v)",
    "(x * C([1.0, 2.0]) + w) * (v - C([1.0, 1.0, 9.0]))",
]


@pytest.mark.parametrize("text", EXPRESSIONS)
def test_double_values_follow_the_rules(text):
    env = node_env(ast)
    env["a0"] = ast.Variable("a0", RealVector([]))
    ref = ref_env()
    ref["a0"] = Ref([])
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = eval(text, {}, ref)
    got = value_of(eval(text, {}, env))
    if expected.kind == 1:
        assert got == pytest.approx(expected.value, rel=1e-15, nan_ok=True) or (
            math.isinf(got) and got == expected.value)
    else:
        assert got == pytest.approx(expected.value, rel=1e-15)


@pytest.mark.parametrize("text", EXPRESSIONS[:-3])
def test_jet_values_equal_double_values(text):
    env, jenv = node_env(ast), node_env(jast)
    env["a0"] = ast.Variable("a0", RealVector([]))
    jenv["a0"] = jast.Variable("a0", geovex.algebra.JetVector([]))
    if re.search(r"\b2 \+|\* 2\b", text):
        pytest.skip("an int is no Jet")
    d, j = eval(text, {}, env), eval(text, {}, jenv)
    assert j.type() == d.type()
    if d.type() == 1:
        assert jet_value(j.eval()) == pytest.approx(d.eval(), rel=1e-5, nan_ok=True)
    else:
        assert [jet_value(t) for t in j.eval_vector().tolist()] == pytest.approx(d.eval_vector().tolist(), rel=1e-5)


@pytest.mark.parametrize(
    "text, message, at_build",
    [
        ("x + v", "Invalid variable types", True),
        ("v - x", "Invalid variable types", True),
        ("x * v", "Invalid variable types", True),
        ("v / x", "Invalid variable types", True),
        ("v + 2.0", "Invalid rhs!!!", True),
        ("v - 2.0", "Invalid rhs!!!", False),
        ("x + C([1.0, 2.0])", "Invalid lhs!!!", False),
        ("x - C([1.0, 2.0])", "Invalid rhs!!!", False),
        ("(x + C([1.0, 2.0])) * 2.0", "Invalid lhs!!!", False),
    ],
)
@pytest.mark.parametrize("m", [ast, jast], ids=["ast", "jet"])
def test_kind_errors_and_when_they_come(m, text, message, at_build):
    env = node_env(m)
    if at_build:
        with pytest.raises(RuntimeError) as err:
            eval(text, {}, env)
    else:
        node = eval(text, {}, env)
        assert node.type() == 0
        with pytest.raises(RuntimeError) as err:
            node.eval_vector()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "text",
    ["u + v", "u - w", "v * u", "w / u", "v + C([1.0])", "v - C([1.0])", "v * C([1.0, 2.0, 3.0])"],
)
def test_short_operands_raise_value_error(text):
    with pytest.raises(ValueError):
        value_of(eval(text, {}, node_env(ast)))


def test_results_track_variables_and_keep_operands_alive():
    x, y = ast.Variable("x", 3.0), ast.Variable("y", 4.0)
    prod = x * y
    x.eval(5.0)
    assert prod.eval() == 20.0
    assert prod.eval(100.0) == 20.0  # a built node ignores its input
    del x, y
    assert prod.eval() == 20.0
    assert (prod + prod) is not (prod + prod)


def test_reflected_methods_keep_self_on_the_left():
    v = ast.Variable("v", [1.0, 2.0])
    w = ast.Variable("w", [3.0, 5.0, 7.0])
    assert v.__radd__(w).eval_vector().tolist() == [4.0, 7.0]  # v + w: v's length
    with pytest.raises(ValueError):
        w.__radd__(v).eval_vector()  # w + v reads past v
    x = ast.Variable("x", 3.0)
    assert x.__rmul__(RealVector([1.0, 2.0, 3.0])).eval_vector().tolist() == [3.0, 6.0, 9.0]
    assert [1.0, 2.0] + v is not None and ([1.0, 2.0] + v).eval_vector().tolist() == [2.0, 4.0]


@pytest.mark.parametrize(
    "m, operand, ok",
    [
        (ast, 2.0, True), (ast, 2, True), (ast, True, True), (ast, np.float64(2.0), True),
        (ast, 10 ** 400, False), (ast, "2", False), (ast, None, False), (ast, [1, 2], False),
        (jast, 2.0, True), (jast, 2, False), (jast, np.float64(2.0), True), (jast, None, False),
        (ast, geovex.algebra.Real if hasattr(geovex.algebra, "Real") else None, False),
    ],
)
def test_scalar_operand_conversions(m, operand, ok):
    x = m.Variable("x", 3.0)
    if ok:
        assert (x + operand).type() == 1
        assert (x * operand).type() == 1
    else:
        with pytest.raises(TypeError):
            x + operand


def test_operands_of_the_other_scalar_type_or_no_reflection_raise():
    x, X = ast.Variable("x", 3.0), jast.Variable("x", 3.0)
    for f in (lambda: x + X, lambda: X + x, lambda: 2.0 - x, lambda: 2.0 / x, lambda: 2 + X,
              lambda: x / RealVector([1.0]), lambda: RealVector([1.0]) + x, lambda: None + x):
        with pytest.raises(TypeError):
            f()
    assert sum([x, x, x]).eval() == 9.0
    with pytest.raises(TypeError):
        sum([X, X])
    assert jet_value(sum([X, X], 0.0).eval()) == 6.0


def test_vector_conversions_are_taken_in_the_second_pass():
    x = ast.Variable("x", 2.0)
    v = ast.Variable("v", [1.0, 2.0])
    assert (x * [1.0, 2.0]).eval_vector().tolist() == [2.0, 4.0]
    assert (x * np.array([1.0, 2.0])).eval_vector().tolist() == [2.0, 4.0]
    assert (v - [1.0, 1.0]).eval_vector().tolist() == [0.0, 1.0]
    with pytest.raises(TypeError):
        x * [1, 2]


# Right operand kinds of the ten runs on each class, as the docstrings list them.
ORDER = {
    "Expression": "E E V T K F V T K F",
    "Variable": "E E V V T K F T K F",
    "Transformation": "E V E V T T K F K F",
    "Kernel": "E V T E V T K K F F",
    "Function": "E V T K E V T K F F",
}
NAMES = {"E": "Expression", "V": "Variable", "T": "Transformation", "K": "Kernel", "F": "Function"}


def signatures(method):
    return re.findall(r"^\d+\. \S+\(self: [\w.]+, (.*)\) ->", method.__doc__, re.M)


@pytest.mark.parametrize("m, scalar, vector", [(ast, "float", "RealVector"), (jast, "Jet", "JetVector")])
@pytest.mark.parametrize("cls", list(ORDER))
def test_operator_overload_order(m, scalar, vector, cls):
    kinds = [NAMES[k] for k in ORDER[cls].split()]
    c = getattr(m, cls)
    for name in ("__add__", "__radd__", "__mul__", "__rmul__", "__sub__"):
        sig = signatures(getattr(c, name))
        assert len(sig) == 30
        for run, kind in enumerate(kinds):
            node, s, v = sig[3 * run: 3 * run + 3]
            assert node.endswith("." + kind) and s.endswith(scalar) and v.endswith(vector)
    sig = signatures(c.__truediv__)
    assert len(sig) == 20
    assert [sig[2 * r].rsplit(".", 1)[1] for r in range(10)] == kinds
    assert all(s.endswith(scalar) for s in sig[1::2])


@pytest.mark.parametrize("cls", list(ORDER))
def test_eval_overload_order(cls):
    c = getattr(ast, cls)
    doc = c.eval.__doc__
    args = re.findall(r"^\d+\. eval\(self: [\w.]+(.*)\) ->", doc, re.M)
    assert args == ["", ", scalar: float", ", vector: geovex.algebra.RealVector"] * 2
    assert len(re.findall(r"^\d+\. eval_vector\(self: [\w.]+\) ->", c.eval_vector.__doc__, re.M)) == 2
    assert "Value" not in vars(ast.Value)


def test_eval_methods():
    x = ast.Variable("x", 1.0)
    assert x.eval(3.0) == 3.0 and x.eval() == 3.0 and x.eval(3) == 3.0
    assert (x * 2.0).eval(5.0) == 6.0
    v = RealVector([1.0, 2.0])
    out = x.eval(vector=v)
    assert x.type() == 0 and out.tolist() == [1.0, 2.0]
    v[0] = 9.0
    out[1] = 7.0
    assert x.vec().tolist() == [1.0, 2.0]
    assert x.eval([4.0, 5.0]).tolist() == [4.0, 5.0]
    kept = x.eval_vector()
    x.eval([0.0, 0.0])
    assert kept.tolist() == [4.0, 5.0]
    for bad in (lambda: x.eval_vector(v), lambda: x.eval(None), lambda: x.eval(vector=None), lambda: x.eval([1, 2]),
                lambda: x.eval("a"), lambda: x.eval(ast.Variable("y", 1.0))):
        with pytest.raises(TypeError):
            bad()
    X = jast.Variable("x", 1.0)
    assert str(X.eval(3.0)) == "[3 ; 0, 0, 0, 0, 0, 0, 0]"
    with pytest.raises(TypeError):
        X.eval(3)
    s = ast.Value(2.0)
    assert s.eval() == 2.0 and s.eval(5.0) == 2.0
    with pytest.raises(RuntimeError, match="^invalid eval call!!!$"):
        s.eval_vector()
    y = ast.Variable("y", 2.5)
    assert ast.Expression.eval(y) == y.eval() == 2.5


# Scalar expressions of x, y, z whose Jet lanes are checked against finite differences.
LANE_EXPRESSIONS = [
    "x * y", "x / y", "x - y * z", "x * x * x", "(x + 2.0) / (y * z - 1.0)",
    "x * C([1.0, y0, 3.0]) * C([2.0, 1.0, -1.0])", "((x * C([1.0, 2.0])) / 2.0) * ((y * C([1.0, 2.0])) - C([z0, 0.0]))",
    "(x * C([1.0, 2.0])) / (y * C([3.0, z0]))",
]


@needs_hooks
@pytest.mark.parametrize("text", LANE_EXPRESSIONS)
def test_jet_lanes_match_finite_differences(text):
    p = np.array([1.3, -0.7, 2.1])
    text = text.replace("y0", "2.5").replace("z0", "-0.5")

    def build(m, vals):
        env = node_env(m)
        env.update({k: m.Variable(k, float(v)) for k, v in zip("xyz", vals)})
        return m.Function.Vector([env["x"], env["y"], env["z"]], eval(text, {}, env))

    value, lanes = T.ast_jet_lanes(build(jast, p), list(p))
    f = build(ast, p).ScalarFunction()
    assert value == pytest.approx(f(list(p)), rel=1e-14)
    h = 1e-6
    for i in range(3):
        e = np.zeros(3)
        e[i] = h
        fd = (f(list(p + e)) - f(list(p - e))) / (2 * h)
        assert lanes[i] == pytest.approx(fd, rel=1e-6, abs=1e-8)
    assert lanes[3:] == [0.0] * 4
