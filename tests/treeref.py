"""Chains of expression nodes of every kind, each with its value worked out in plain
Python: the deep trees of the stack tests. Each builder takes a submodule (`ast` or
`jet.ast`) and a height h and returns (tree, its leaf variable x, value, height), the
height being h or a little less where a step adds several levels."""


def scalar_chain(m, h):
    """Scalar nodes: + a constant, then * a variable, alternately."""
    x, y = m.Variable("x", 1.0), m.Variable("y", 0.75)
    e, ref = x, 1.0
    for i in range(h - 1):
        e, ref = (e * y, ref * 0.75) if i % 2 else (e + 1.0, ref + 1.0)
    return e, x, ref, h


def mixed_chain(m, h):
    """scalar * constant vector, + a vector variable, one over a dot: a scalar again."""
    x, w, u = m.Variable("x", 1.0), m.Variable("w", [0.5, 0.25]), m.Variable("u", [1.0, 1.0])
    e, ref = x, 1.0
    steps = (h - 1) // 3
    for _ in range(steps):
        e, ref = (e * [1.0, 0.5] + w) / u, 1.0 / (1.5 * ref + 0.75)
    return e, x, ref, 1 + 3 * steps


def composition_chain(m, h):
    """A function applied to the tree below, again and again."""
    y = m.Variable("y", 0.0)
    f = m.Function.Vector([y], y * 0.5 + 1.0)  # three levels
    x = m.Variable("x", 1.0)
    e, ref = x, 1.0
    steps = max(h - 3, 0)
    for _ in range(steps):
        e, ref = f([e]), ref * 0.5 + 1.0
    return e, x, ref, steps + 3 if steps else 1


def function_chain(m, h):
    """Function nodes inside the tree, their bodies evaluated in place."""
    x = m.Variable("x", 1.0)
    e, ref = x, 1.0
    steps = (h - 1) // 2
    for _ in range(steps):
        e, ref = m.Function.Vector([x], e) + 1.0, ref + 1.0
    return e, x, ref, 1 + 2 * steps


CHAINS = {"scalar": scalar_chain, "mixed": mixed_chain, "composition": composition_chain,
          "function": function_chain}
