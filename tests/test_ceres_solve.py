"""The expression solver: fits with known answers (NumPy, SciPy), bounds, the validation
callback, thread counts, the documented signals, and every refused input in a
subprocess (an abort inside the solver library would end the process)."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.optimize import least_squares

import geovex

jast = geovex.jet.ast


def line_costs(xs, ys):
    a, b = jast.Variable("a", 0.0), jast.Variable("b", 0.0)
    return [jast.Function.Vector([a, b], a * float(x) + b - float(y)) for x, y in zip(xs, ys)], [a, b]


def test_linear_regression_matches_lstsq():
    rng = np.random.default_rng(3)
    xs = rng.uniform(0, 10, 40)
    ys = 1.5 * xs - 2.0 + rng.normal(0, 0.3, 40)
    costs, variables = line_costs(xs, ys)
    values, cost = geovex.ceres.solve(costs, variables)
    ref, res, *_ = np.linalg.lstsq(np.c_[xs, np.ones_like(xs)], ys, rcond=None)
    assert [values["a"], values["b"]] == pytest.approx(ref, rel=1e-6)
    assert cost == pytest.approx(0.5 * res[0], rel=1e-9)
    vvalues, vcost = geovex.ceres.vec.solve(*line_costs(xs, ys))
    assert vvalues["a"] == pytest.approx([ref[0]], rel=1e-6) and vcost == pytest.approx(cost, rel=1e-9)


def decay_data():
    rng = np.random.default_rng(5)
    t = np.linspace(0.0, 4.0, 30)
    y = 3.0 / (1.0 + 0.8 * t) + 0.5 + rng.normal(0, 0.02, t.size)
    y[[4, 17]] += [1.5, -1.0]  # outliers for the robust loss
    return t, y


def decay_costs(t, y, start):
    a, k, c = (jast.Variable(n, v) for n, v in zip("akc", start))
    return [jast.Function.Vector([a, k, c], a / (k * float(ti) + 1.0) + c - float(yi)) for ti, yi in zip(t, y)], [a, k, c]


@pytest.mark.parametrize("cauchy", [0.0, 0.1])
def test_nonlinear_fit_matches_scipy(cauchy):
    t, y = decay_data()
    start = [1.0, 0.3, 0.0]
    values, cost = geovex.ceres.solve(*decay_costs(t, y, start), cauchy_loss=cauchy)
    kw = dict(loss="cauchy", f_scale=cauchy) if cauchy else {}
    ref = least_squares(lambda p: p[0] / (p[1] * t + 1.0) + p[2] - y, start, xtol=1e-14, ftol=1e-14, gtol=1e-14,
                        **kw)
    # the solver stops once a step changes the cost by less than 1e-6 of it
    assert [values[n] for n in "akc"] == pytest.approx(ref.x, rel=1e-2)
    assert cost == pytest.approx(ref.cost, rel=1e-6)


def test_active_bound_and_positional_arguments():
    rng = np.random.default_rng(4)
    xs = rng.uniform(-5, 5, 30)
    xs -= xs.mean()  # slope and intercept decouple, so the bounded solve converges fully
    ys = 1.5 * xs - 2.0 + rng.normal(0, 0.3, 30)
    costs, (a, b) = line_costs(xs, ys)
    # Arguments take the block's values by position, not by name: with the variables listed
    # as (b, a), the block's first value (named b) is the slope.
    values, cost = geovex.ceres.solve(costs, [b, a], boundary={"b": (0.0, 1.0), "zz": (5.0, 6.0)})
    assert list(values) == ["a", "b"]
    ref = least_squares(lambda p: p[0] * xs + p[1] - ys, [0.5, 0.0], bounds=([0.0, -np.inf], [1.0, np.inf]),
                        xtol=1e-14, ftol=1e-14)
    assert values["b"] == pytest.approx(1.0, abs=1e-12)
    assert values["a"] == pytest.approx(ref.x[1], rel=1e-3)
    assert cost == pytest.approx(ref.cost, rel=1e-6)


def test_validation_callback_stops_and_receives_copies():
    t, y = decay_data()
    seen = []

    def cb(values):
        seen.append(list(values))
        values[0] = 1e9  # a copy: the solver's values are not changed
        return len(seen) < 3

    costs, variables = decay_costs(t, y, [1.0, 0.3, 0.0])
    values, _ = geovex.ceres.solve(costs, variables, validation_cb=cb)
    assert len(seen) == 3 and [values[n] for n in "akc"] == pytest.approx(seen[-1], rel=1e-12)
    for answer in (False, None):
        costs, variables = decay_costs(t, y, [1.0, 0.3, 0.0])
        values, _ = geovex.ceres.solve(costs, variables, validation_cb=lambda v: answer)
        assert [values[n] for n in "akc"] == [1.0, 0.3, 0.0]
    costs, variables = decay_costs(t, y, [1.0, 0.3, 0.0])
    assert geovex.ceres.solve(costs, variables, n_iterations=5, validation_cb=lambda v: 1)[1] > 0


def test_thread_counts_agree():
    t, y = decay_data()
    out = [geovex.ceres.solve(*decay_costs(t, y, [1.0, 0.3, 0.0]), n_threads=n) for n in (1, 8)]
    assert [out[0][0][n] for n in "akc"] == pytest.approx([out[1][0][n] for n in "akc"], rel=1e-10)
    assert out[0][1] == pytest.approx(out[1][1], rel=1e-10)


def test_vector_variables_and_signals():
    v = jast.Variable("v", [0.0, 0.0])
    s = jast.Variable("s", 0.0)
    J = geovex.algebra.JetVector
    target = J([1.0, -2.0])
    costs = [jast.Function.Vector([v, s], v - target), jast.Function.Vector([v, s], s * J([1.0]) - J([3.0]))]
    values, cost = geovex.ceres.vec.solve(costs, [v, s], boundary={"v": ([-5.0, -1.0], [5.0, 5.0])})
    assert values["v"] == pytest.approx([1.0, -1.0], abs=1e-3) and values["s"] == pytest.approx([3.0], abs=1e-3)
    assert cost == pytest.approx(0.5, rel=1e-5)
    x = jast.Variable("x", [1.0, 2.0])
    x.eval(4.0)
    x.eval([1.0, 2.0])  # vector again; its scalar slot keeps 4
    values, cost = geovex.ceres.solve([], [x])
    assert values == {"x": 4.0} and cost == 0.0 and x.type() == 1
    a = jast.Variable("a", 1.0)
    values, cost = geovex.ceres.solve([jast.Function.Vector([a], a * a)], [a], n_iterations=-1)
    assert values == {"a": 1.0} and cost == -1.0
    values, cost = geovex.ceres.solve([jast.Function.Vector([a], a * a)], [a], boundary={"a": (3.0, 2.0)})
    assert values == {"a": 1.0}  # a lower bound above its upper: refused, the start comes back


@pytest.mark.parametrize("solve,start,bounds,refused", [
    ("solve", 0.5, (1.0, 2.0), True),
    ("solve", 2.5, (1.0, 2.0), True),
    ("solve", 1.0, (1.0, 2.0), False),
    ("solve", 2.0, (1.0, 2.0), False),
    ("vec", 0.5, ([1.0], [2.0]), True),
    ("vec", 1.0, ([1.0], [2.0]), False),
    ("vec", [1.2, 0.5], ([1.0, 1.0], [2.0, 2.0]), True),
    ("vec", [2.5, 1.2], ([1.0, 1.0], [2.0, 2.0]), True),
    ("vec", [1.0, 2.0], ([1.0, 1.0], [2.0, 2.0]), False),
], ids=["below", "above", "on lower", "on upper", "vec scalar below", "vec scalar on lower",
        "vec element below", "vec element above", "vec on both bounds"])
def test_start_outside_its_bounds_is_refused(solve, start, bounds, refused, capfd):
    # Each residual x - 1.5 has its optimum inside the box [1, 2].
    x = jast.Variable("x", start)
    target = 1.5 if np.isscalar(start) else geovex.algebra.JetVector([1.5] * len(start))
    fn = geovex.ceres.solve if solve == "solve" else geovex.ceres.vec.solve
    values, cost = fn([jast.Function.Vector([x], x - target)], [x], boundary={"x": bounds}, debug=refused)
    if refused:
        back = start if solve == "solve" else list(np.atleast_1d(start))
        assert values == {"x": back} and cost == -1.0
        assert "outside its bounds" in capfd.readouterr().err
    else:
        assert np.atleast_1d(values["x"]) == pytest.approx(1.5, abs=1e-6) and cost == pytest.approx(0.0, abs=1e-12)


def test_errors_surface_after_the_solve():
    a = jast.Variable("a", 1.0)
    bad = jast.Function.Vector([a], a + geovex.algebra.JetVector([1.0]))
    good = [jast.Function.Vector([a], a * float(i)) for i in range(20)]
    with pytest.raises(RuntimeError, match="^Invalid lhs!!!$"):
        geovex.ceres.solve(good + [bad], [a], n_threads=8)

    def boom(values):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        geovex.ceres.solve(good, [a], validation_cb=boom)
    with pytest.raises(RuntimeError):
        geovex.ceres.solve(good, [a], validation_cb=lambda v: "yes")
    with pytest.raises(TypeError):
        geovex.ceres.solve(good, [a], validation_cb=5)
    x = geovex.ast.Variable("x", 1.0)
    with pytest.raises(TypeError):
        geovex.ceres.solve([geovex.ast.Function.Vector([x], x)], [x])


REFUSED = {
    "no variables": ("ceres.solve(costs, [])", "ValueError"),
    "empty vector variable": ("ceres.vec.solve(costs, [jast.Variable('e', J([])), b])", "ValueError"),
    "more arguments than variables": ("ceres.solve(costs, [a])", "ValueError"),
    "argument larger than its variable": ("ceres.vec.solve([F([w], w * J([1.0, 1.0]))], [jast.Variable('q', J([1.0]))])",
                                          "ValueError"),
    "short boundary": ("ceres.vec.solve(vcosts, [w], boundary={'w': ([0.0], [1.0])})", "ValueError"),
    "empty scalar boundary": ("ceres.vec.solve(costs, [a, b], boundary={'a': ([], [])})", "ValueError"),
    "bounds without costs": ("ceres.solve([], [a], boundary={'a': (0.0, 1.0)})", "ValueError"),
    "None cost": ("ceres.solve([None], [a])", "TypeError"),
    "None variable": ("ceres.solve(costs, [a, None])", "TypeError"),
    "empty residual list": ("ceres.vec.solve([F([w], w - w - J([]) + J([]))], [w])", "ValueError"),
    "lower above upper": ("ceres.solve(costs, [a, b], boundary={'a': (1.0, 0.0)})", "ok"),
    "non-finite start": ("ceres.solve(costs, [jast.Variable('a', float('nan')), b])", "ok"),
}


def test_refused_inputs_never_abort():
    code = textwrap.dedent(
        """
        import json, sys
        import geovex
        from geovex import ceres
        jast = geovex.jet.ast
        J = geovex.algebra.JetVector
        F = jast.Function.Vector
        a, b = jast.Variable('a', 0.5), jast.Variable('b', 0.5)
        w = jast.Variable('w', J([1.0, 2.0]))
        costs = [F([a, b], a * 2.0 + b - 1.0), F([a, b], a - b)]
        vcosts = [F([w], w - J([3.0, 4.0]))]
        out = {}
        for name, (expr, _) in json.loads(sys.argv[1]).items():
            try:
                eval(expr)
                out[name] = "ok"
            except Exception as e:
                out[name] = type(e).__name__
        print(json.dumps(out))
        """
    )
    r = subprocess.run([sys.executable, "-c", code, json.dumps(REFUSED)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    assert got == {k: v[1] for k, v in REFUSED.items()}


def test_debug_prints_progress_and_report(capfd):
    a = jast.Variable("a", 1.0)
    geovex.ceres.solve([jast.Function.Vector([a], a - 2.0)], [a], debug=True)
    out, err = capfd.readouterr()
    assert "iter" in out and "Solver Summary" in err and err.endswith("\n")


def test_readme_variogram_example_runs():
    import os
    import re

    readme = open(os.path.join(os.path.dirname(__file__), "..", "README.md")).read()
    section = readme[readme.index("## Expression solver"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    env = {}
    exec(code, env)
    values, cost = env["values"], env["cost"]
    assert values["nugget"] == 0.0 and values["range"] == pytest.approx(17.86, rel=1e-3)
    assert cost == pytest.approx(1e-3, rel=0.05)


@pytest.mark.parametrize("scale", [-1.0, 0.0, 9.9e-11, 1e-10, 0.5, 2.0])
@pytest.mark.parametrize("solve", [geovex.ceres.solve, geovex.ceres.vec.solve])
def test_start_cost_follows_the_loss_threshold(solve, scale):
    # With no iterations the cost is the loss at the start: half the summed squares
    # below 1e-10, else half the Cauchy loss b*log1p(s/b) with b = scale**2 per cost.
    a = jast.Variable("a", 5.0)
    residuals = [21.0, -3.0]
    costs = [jast.Function.Vector([a], a * a - (25.0 - r)) for r in residuals]
    s = np.square(residuals)
    want = 0.5 * (s.sum() if scale < 1e-10 else (scale**2 * np.log1p(s / scale**2)).sum())
    assert solve(costs, [a], n_iterations=0, cauchy_loss=scale)[1] == pytest.approx(want, rel=1e-12)


def test_vector_validation_sees_blocks_in_variable_order():
    w, s = jast.Variable("w", [1.0, 2.0]), jast.Variable("s", 3.0)
    J = geovex.algebra.JetVector
    costs = [jast.Function.Vector([w, s], w - J([4.0, 1.0])), jast.Function.Vector([w, s], s * s - 1.0)]
    seen = []

    def cb(values):
        seen.append([list(v) for v in values])
        values[0][0] = 1e9  # a copy: the solver's values are not changed
        return len(seen) < 3

    values, cost = geovex.ceres.vec.solve(costs, [w, s], validation_cb=cb)
    assert seen[0] == [[1.0, 2.0], [3.0]] and len(seen) == 3
    assert [values["w"], values["s"]] == seen[-1]
    assert cost == pytest.approx(0.5 * (seen[-1][1][0] ** 2 - 1.0) ** 2 + 0.5 * np.sum(
        np.square(np.subtract(seen[-1][0], [4.0, 1.0]))), rel=1e-9)
