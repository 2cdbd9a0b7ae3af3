"""Expression nodes and their Python classes: constructors, kinds and slots, printing,
the classes without constructors, the submodules kept apart, None refused, and deep
trees."""
import os
import subprocess
import sys
import textwrap

import pytest

import geovex
from conftest import HOOKS as T, needs_hooks
from treeref import CHAINS

ast = geovex.ast
jast = geovex.jet.ast
RealVector = geovex.algebra.RealVector


def test_constructors_and_slots():
    s = ast.Value(2)
    assert (s.type(), s.scalar(), s.vec().tolist(), s.object_type_name()) == (1, 2.0, [0.0], "value")
    v = RealVector([1.0, 2.0])
    vv, var = ast.Value(v), ast.Variable("a", v)
    v[0] = 9.0
    assert vv.vec().tolist() == [1.0, 2.0] and var.vec().tolist() == [1.0, 2.0]
    assert (vv.type(), vv.scalar(), var.type(), var.type_name()) == (0, 0.0, 0, "vector")
    assert ast.Variable("b", 1).scalar() == 1.0
    t = ast.Variable("x", 1.0) * 2.0
    assert (t.scalar(), t.vec().tolist(), t.object_type_name()) == (0.0, [0.0], "transformation")
    j = jast.Value(2.0)
    assert str(j.scalar()) == "[2 ; 0, 0, 0, 0, 0, 0, 0]"
    assert str(jast.Value([1.0]).scalar()) == "[0 ; 0, 0, 0, 0, 0, 0, 0]"
    with pytest.raises(TypeError):
        jast.Value(2)
    with pytest.raises(TypeError):
        jast.Variable("x", 2)


def test_kinds_switch_on_evaluation():
    v = ast.Variable("v", [1.0, 2.0])
    assert v.eval() == 0.0 and v.type() == 1 and v.variable_type_name() == "scalar"
    assert v.vec().tolist() == [1.0, 2.0]  # the other slot is kept
    s = ast.Variable("s", 3.0)
    assert s.eval_vector().tolist() == [0.0] and s.type() == 1
    sv = ast.Value(1.0)
    with pytest.raises(RuntimeError, match="^invalid eval call!!!$"):
        sv.eval_vector()
    with pytest.raises(RuntimeError, match="^invalid eval call!!!$"):
        ast.Value([1.0]).eval()
    t = s * 2.0
    with pytest.raises(RuntimeError):
        t.eval_vector()
    assert t.type() == 1


def test_functions_take_their_kind_from_the_body():
    x, v = ast.Variable("x", 1.0), ast.Variable("v", [1.0, 2.0])
    f, g = ast.Function.Vector([x], x * 2.0), ast.Function.Scalar([x], x * 2.0)
    assert f.type() == g.type() == 1 and f.object_type_name() == "function"
    assert ast.Function.Scalar([v], v * 2.0).type() == 0
    assert isinstance(x, ast.Expression) and isinstance(f([x]), ast.Transformation)
    assert f.eval() == 2.0 and f.eval_vector is not None


@pytest.mark.parametrize(
    "node, text",
    [
        (lambda m: m.Value(2.5), "type = value variable_type = scalar value = 2.5\n"),
        (lambda m: m.Variable("a", RealVector([1.0, 2.0])), "type = variable variable_type = vector value = [1, 2, ]"),
        (lambda m: m.Value(RealVector([])), "type = value variable_type = vector value = []"),
        (lambda m: m.Variable("a", 1.0) * RealVector([1.0]), "type = transformation variable_type = vector value = [0, ]"),
    ],
)
def test_print_writes_kinds_and_cached_value(capfd, node, text):
    node(ast).print()
    assert capfd.readouterr().out == text


def test_print_of_jets(capfd):
    jast.Value(2.5).print()
    assert capfd.readouterr().out == "type = value variable_type = scalar value = [2.5 ; 0, 0, 0, 0, 0, 0, 0]\n"


@pytest.mark.parametrize("m", [ast, jast], ids=["ast", "jet"])
@pytest.mark.parametrize(
    "name", ["ExpressionPtr", "Expression", "Transformation", "Kernel", "Function", "ScalarFunction", "VariablePtr"]
)
def test_classes_without_constructors(m, name):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(m, name)()


def test_submodules_do_not_mix():
    x, X = ast.Variable("x", 1.0), jast.Variable("x", 1.0)
    with pytest.raises(TypeError):
        jast.Function.Vector([x], X)
    with pytest.raises(TypeError):
        jast.ScalarCost(ast.Function.Vector([x], x))
    assert geovex.ast.Variable is not geovex.jet.ast.Variable


@pytest.mark.parametrize(
    "call, where",
    [
        (lambda x, f: ast.Function.Vector([x, None], x), r"args\[1\]"),
        (lambda x, f: ast.Function.Scalar([x], None), "l is None"),
        (lambda x, f: f([None]), r"args\[0\]"),
        (lambda x, f: ast.ScalarCost(None), "cost is None"),
        (lambda x, f: x + None, "__add__"),
        (lambda x, f: x.eval(None), "eval"),
    ],
)
def test_none_where_a_node_is_expected(call, where):
    x = ast.Variable("x", 1.0)
    f = ast.Function.Vector([x], x * 2.0)
    with pytest.raises(TypeError, match=where):
        call(x, f)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_deep_chain_is_refused_and_released_without_crashing():
    r = run_python(
        """
        import geovex
        for m in (geovex.ast, geovex.jet.ast):
            x = m.Variable("x", 1.0)
            e = x
            for _ in range(100000):
                e = e * 1.0 + x
            f = m.Function.Vector([x], e)
            for call in (e.eval, lambda: f.ScalarFunction()([1.0]), lambda: f([x]).eval(), f.eval):
                try:
                    call()
                    raise SystemExit("no error")
                except RecursionError as err:
                    assert isinstance(err, RuntimeError) and "10000" in str(err)
            del e, f, x
        print("done")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


@needs_hooks
def test_evaluation_at_the_limit_works_on_a_small_stack():
    r = run_python(
        """
        import geovex
        T = geovex._testing
        limit = T.ast_max_eval_depth()
        for m, call in ((geovex.ast, T.ast_call_on_stack), (geovex.jet.ast, T.ast_jet_call_on_stack)):
            x = m.Variable("x", 1.0)
            e = x
            for _ in range(limit - 1):
                e = e + 1.0
            f = m.Function.Vector([x], e)  # the body has exactly `limit` levels
            assert call(f, [2.0], 256 * 1024) == limit + 1
            assert str(e.eval()) in (str(limit + 1.0), "[%d ; 0, 0, 0, 0, 0, 0, 0]" % (limit + 1))
            try:
                call(m.Function.Vector([x], e + 1.0), [2.0], 256 * 1024)
                raise SystemExit("no error")
            except RecursionError:
                pass
        print("done")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


SMALL_STACK_RUN = """
import os, sys, threading
sys.path.insert(0, {tests!r})
import geovex
from treeref import CHAINS
m = {module}
trees = []
for name, build in sorted(CHAINS.items()):
    for h in (1, 30, 181, 250, 2000, 9999):
        e, x, ref, height = build(m, h)
        trees.append((name, height, ref, e, m.Function.Vector([x], e)))
too_deep = CHAINS["scalar"](m, 10001)[0]
out = []

def run():
    for name, height, ref, e, f in trees:
        got = [e.eval(), f.ScalarFunction()([1.0]), f.Transformation()([[1.0]])[0], f.Kernel()([[1.0]]), f.eval()]
        out.append((name, height, ref, got))
    try:
        too_deep.eval()
        out.append("evaluated")
    except RecursionError:
        out.append("RecursionError")

threading.stack_size({stack})
t = threading.Thread(target=run)
t.start()
t.join()
for name, height, ref, got in out[:-1]:
    print(name, height, ref, *[str(g).strip("[").split()[0] for g in got])
print(out[-1])
"""


@pytest.mark.parametrize("stack", [32 * 1024, 64 * 1024])
@pytest.mark.parametrize("module", ["geovex.ast", "geovex.jet.ast"])
def test_trees_of_every_height_evaluate_on_small_thread_stacks(module, stack):
    # 32 KiB is the smallest stack a Python thread may be given; a few dozen levels of
    # evaluation fill it, so trees of every height must find room elsewhere.
    here = os.path.dirname(os.path.abspath(__file__))
    r = run_python(SMALL_STACK_RUN.format(tests=here, module=module, stack=stack))
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.strip().splitlines()
    assert lines[-1] == "RecursionError"
    assert len(lines) == 1 + 6 * len(CHAINS)
    for line in lines[:-1]:
        name, height, ref, *got = line.split()
        assert [float(g) for g in got] == pytest.approx([float(ref)] * 5, rel=1e-5), (name, height)


@needs_hooks
@pytest.mark.parametrize("module", [ast, jast], ids=["ast", "jet.ast"])
@pytest.mark.parametrize("chain", sorted(CHAINS))
def test_stack_a_level_takes_stays_well_within_the_evaluators_budget(module, chain):
    # The evaluator moves a tree to a larger stack when its height times this budget
    # does not fit; measured by painting a thread's stack, each level of every node
    # kind, evaluated directly or through a compiled form, must take far less.
    (a, xa, _, ha), (b, xb, _, hb) = CHAINS[chain](module, 101), CHAINS[chain](module, 1101)
    fa, fb = module.Function.Vector([xa], a), module.Function.Vector([xb], b)
    for how, (ta, tb) in enumerate([(a, b), (fa, fb), (fa, fb), (fa, fb)]):
        used = [T.ast_stack_use(t, how, [1.0], 4 << 20) for t in (ta, tb)]
        assert 0 < (used[1] - used[0]) / (hb - ha) <= T.ast_stack_per_level() / 2, (how, used)
