"""Evaluation rules that only show over time: operand kinds are fixed when a node is
built, nodes that fail at every evaluation do so before touching their operand, and a
Function forwards its input to its body."""
import pytest

import geovex

ast = geovex.ast
jast = geovex.jet.ast
RealVector = geovex.algebra.RealVector


def value(s):
    """A float, or the value part of a Jet (which prints as "[value ; lanes]")."""
    return s if isinstance(s, float) else float(str(s)[1:].split(";")[0])


@pytest.mark.parametrize("m", [ast, jast], ids=["ast", "jet"])
def test_operand_kind_is_the_one_read_at_build(m):
    x = m.Variable("x", 3.0)
    t = x * 2.0  # x scalar now
    x.eval(vector=[1.0, 2.0])
    assert x.type() == 0
    # the closure still reads x as a scalar, which makes x scalar again
    assert value(t.eval()) == 6.0
    assert x.type() == 1

    v = m.Variable("v", [1.0, 2.0])
    d = v * v  # a dot product, built while v is a vector
    v.eval()
    assert v.type() == 1
    assert value(d.eval()) == 5.0
    assert v.type() == 1  # eval_vector() keeps the variable's kind


@pytest.mark.parametrize(
    "build, message",
    [
        # scalar operand whose own evaluation would raise ValueError (short list)
        (lambda: (ast.Value([1.0, 2.0]) * RealVector([1.0, 2.0, 3.0])) + RealVector([1.0]), "^Invalid lhs!!!$"),
        (lambda: (ast.Value([1.0, 2.0]) * RealVector([1.0, 2.0, 3.0])) - RealVector([1.0]), "^Invalid rhs!!!$"),
        # vector operand whose own evaluation would raise ValueError
        (lambda: (ast.Value([1.0, 2.0]) + RealVector([1.0])) - 2.0, "^Invalid rhs!!!$"),
    ],
)
def test_failing_rows_throw_before_evaluating_their_operand(build, message):
    node = build()
    with pytest.raises(RuntimeError, match=message):
        node.eval_vector()


def test_function_evaluation_forwards_its_input_to_the_body():
    x = ast.Variable("x", 1.0)
    f = ast.Function.Scalar([x], x)
    assert f.eval(5.0) == 5.0 and x.eval() == 5.0
    v = ast.Variable("v", [0.0])
    g = ast.Function.Vector([v], v)
    assert g.eval([9.0, 8.0]).tolist() == [9.0, 8.0]
    assert v.vec().tolist() == [9.0, 8.0] and (g.type(), v.type()) == (0, 0)
    # a Function turns scalar or vector with the form it is evaluated through
    assert g.eval() == 0.0 and g.type() == 1
    h = ast.Function.Scalar([x], x * 3.0)
    with pytest.raises(RuntimeError):
        h.eval_vector()  # the scalar body has no vector function
    assert h.type() == 1
