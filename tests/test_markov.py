import gc
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import geovex
from conftest import HOOKS as T, as_points, needs_hooks
from drawref import Engine

trans = geovex.transiogram
mc = geovex.markov_chain

A = [0.0, 0.0, 0.0]
B = [1.0, 2.0, 2.0]
IDENTITY = geovex.Ellipsoid(np.eye(3))
PROPS = [0.5, 0.3, 0.2]


def jet_value(j):
    return float(str(j).strip("[").split(";")[0])


def xyz(u):
    """Coordinates of a RealVector, JetVector or plain sequence as floats."""
    return [x if isinstance(x, (float, int, np.floating)) else jet_value(x) for x in u]


def exp_entry(i, j, a=3.0, props=PROPS):
    """A first-order Markov transiogram: p_j + (delta_ij - p_j) exp(-h / a)."""

    def f(u, v):
        h = math.dist(xyz(u), xyz(v))
        return props[j] + ((1.0 if i == j else 0.0) - props[j]) * math.exp(-h / a)

    return f


def exp_matrix(k=3, **kw):
    return [[exp_entry(i, j, **kw) for j in range(k)] for i in range(k)]


# ---------------------------------------------------------------- reference


def ref_draw_class(eng, p):
    pairs = eng.shuffle([(p[i], i) for i in range(len(p))])
    s, cum = 0.0, []
    for v, i in pairs:
        s = s + v
        cum.append((s, i))
    u = eng.uniform01()
    for s, i in cum:
        if s > u:
            return i
    return -1


def ref_conditional(eng, entries, x, fns):
    rows = [[f(u, x) for f in fns[k]] for u, k in entries]
    n = len(rows[0])
    prob, wsum = [0.0] * n, 0.0
    for (u, _), row in zip(entries, rows):
        dx, dy, dz = (float(x[c] - u[c]) for c in range(3))
        d = math.sqrt((dx * dx + dy * dy) + dz * dz)
        w = 1.0 / (d * d + 1e-6)
        for j in range(n):
            prob[j] = w * row[j] + prob[j]
        wsum += w
    prob = [p / wsum for p in prob]
    total = 0.0
    for p in prob:
        total += p
    return ref_draw_class(eng, [p / total for p in prob])


@np.errstate(invalid="ignore", over="ignore")  # inf - inf, and finite targets mapped beyond the doubles
def ref_simulation(targets, data, values, fns, fwd, r, knn, n_previous, seed):
    """Brute-force searches in the space mapped by `fwd`; locations stay in world coordinates.
    A location that is not finite, in the world or mapped, is never a neighbour and finds
    none; such a target still takes its draw and gets -1."""
    eng = Engine(seed)
    targets, data = np.asarray(targets, float), np.asarray(data, float).reshape(-1, 3)
    mt, md = targets @ fwd.T, data @ fwd.T
    n = len(targets)
    path = eng.shuffle(range(n))
    result = [-1] * n
    cap = n_previous if n_previous >= 0 else math.inf
    for i, t in enumerate(path):
        x = targets[t]
        entries = []
        if i >= 1:
            prev = np.array(path[:i])
            d2 = ((mt[prev] - mt[t]) ** 2).sum(1)
            order = [j for j in np.argsort(d2, kind="stable") if np.isfinite(d2[j])]
            order = [j for j in order if d2[j] < r * r] if r > 0 else order[:knn]
            for j in order:
                k = result[prev[j]]
                if k >= 0:
                    entries.append((targets[prev[j]], k))
                if len(entries) >= cap:
                    break
        if len(data):
            d2 = ((md - mt[t]) ** 2).sum(1)
            order = [g for g in np.argsort(d2, kind="stable") if np.isfinite(d2[g])]
            order = [g for g in order if d2[g] < r * r] if r > 0 else order[:knn]
            entries += [(data[g], values[g]) for g in order if values[g] >= 0]
        result[t] = ref_conditional(eng, entries, x, fns) if entries else eng() % len(fns)
        if not (np.isfinite(x).all() and np.isfinite(mt[t]).all()):
            result[t] = -1
    return result


# ---------------------------------------------------------------- transiograms


@pytest.mark.parametrize("module", [trans, trans.jet])
def test_evaluation_equals_the_callables(module):
    fns = exp_matrix()
    tr = module.Transiogram(fns)
    # a Jet's text carries six digits
    val = (lambda x: x) if module is trans else (lambda x: pytest.approx(jet_value(x), rel=1e-5))
    want = [[f(A, B) for f in row] for row in fns]
    assert want[2][1] == val(tr(2, 1, A, B))
    assert want[1] == [val(x) for x in tr(1, A, B)]
    assert want == [[val(x) for x in row] for row in tr(A, B)]
    assert isinstance(tr(0, 0, A, B), float if module is trans else geovex.algebra.Jet)


def test_shapes_order_copies_and_conversions():
    calls = []

    def rec(name, value=1):
        def f(u, v):
            calls.append(name)
            u[0] = 99.0  # the caller's vectors must not change
            return value

        return f

    tr = trans.Transiogram([[rec("00"), rec("01")], [rec("10", 7)]])
    u = geovex.algebra.RealVector([1.0, 2.0, 3.0])
    m = tr(u, B)
    assert [len(row) for row in m] == [2, 1] and calls == ["00", "01", "10"]
    assert u.tolist() == [1.0, 2.0, 3.0]
    assert tr(1, 0, u, B) == 7.0 and isinstance(tr(1, 0, u, B), float)
    assert len(trans.Transiogram([])(A, B)) == 0


@pytest.mark.parametrize("args", [(2, 0), (-1, 0), (1, 1), (0, 2), (1, -1)])
def test_class_indices_outside_their_row_raise_index_error(args):
    tr = trans.Transiogram([[exp_entry(0, 0), exp_entry(0, 1)], [exp_entry(1, 0)]])
    with pytest.raises(IndexError):
        tr(*args, A, B)
    if args[0] not in (0, 1):
        with pytest.raises(IndexError):
            tr(args[0], A, B)


def test_callable_errors_surface_unchanged():
    tr = trans.Transiogram([[1, lambda u, v: 1 / 0], [lambda u, v: "x", lambda u, v: 0.0]])
    with pytest.raises(TypeError):
        tr(0, 0, A, B)
    with pytest.raises(ZeroDivisionError):
        tr(0, 1, A, B)
    with pytest.raises(RuntimeError):
        tr(1, 0, A, B)


@pytest.mark.parametrize("m", ["ast", "jet"])
def test_transiogram_from_expressions_writes_its_variables(m):
    ast = geovex.ast if m == "ast" else geovex.jet.ast
    module = trans if m == "ast" else trans.jet
    u, v = ast.Variable("u", [0.0, 0.0, 0.0]), ast.Variable("v", [0.0, 0.0, 0.0])
    tr = module.Transiogram(u, v, [[u * v, u * v * 2.0], []])
    got = tr(0, 1, A[:2] + [1.0], B)
    assert (got if m == "ast" else jet_value(got)) == 4.0
    assert xyz(u.vec()) == [0.0, 0.0, 1.0] and u.type() == 0 and xyz(v.vec()) == B
    assert [len(r) for r in tr(A, B)] == [2, 0]


# ---------------------------------------------------------------- samplers


@needs_hooks
@pytest.mark.parametrize("jet", [False, True])
@pytest.mark.parametrize(
    "probs", [[], [1.0], [0.0, 1.0], [0.2, 0.5, 0.3], [0.1] * 7, [0.0, 0.0], [float("nan"), 1.0]]
)
def test_draw_class_follows_the_documented_rule(probs, jet):
    dummy = geovex.algebra.Jet(0.0) if jet else 0.0
    for seed in (0, 7, 141412, 2**31 - 1):
        eng = Engine(seed)
        want = ref_draw_class(eng, probs)
        assert T.markov_draw_class(probs, seed, dummy) == (want, eng())


@needs_hooks
@pytest.mark.parametrize("module", [trans, trans.jet])
def test_default_samplers_follow_the_documented_rules(module):
    fns = exp_matrix()
    sampler_mod = mc if module is trans else mc.jet
    tr = module.Transiogram(fns)
    unc = sampler_mod.UnconditionalSampler.Default(tr)
    cond = sampler_mod.ConditionalSampler.Default(tr)
    del tr
    gc.collect()  # the samplers keep their transiogram alive
    rng = np.random.default_rng(3)
    for seed in (1, 22, 333):
        eng = Engine(seed)
        assert T.markov_unconditional(unc, seed) == (eng() % 3, eng())
        locs = rng.uniform(0, 5, (4, 3))
        classes = [int(c) for c in rng.integers(0, 3, 4)]
        target = np.array([2.0, 2.5, 1.0])
        locs[1] = target  # an entry at the target itself weighs 1e6
        eng = Engine(seed)
        want = ref_conditional(eng, list(zip(locs, classes)), target, fns)
        assert T.markov_conditional(cond, seed, as_points(locs), classes, target) == (want, eng())


@needs_hooks
def test_samplers_refuse_inputs_outside_their_model():
    ragged = trans.Transiogram([[exp_entry(0, 0), exp_entry(0, 1)], [exp_entry(1, 0)]])
    for tr in (trans.Transiogram([]), ragged):  # built without complaint, refused when drawing
        with pytest.raises(ValueError):
            T.markov_unconditional(mc.UnconditionalSampler.Default(tr), 1)
    cond = mc.ConditionalSampler.Default(trans.Transiogram(exp_matrix(2)))
    with pytest.raises(ValueError):
        T.markov_conditional(cond, 1, [], [], A)
    for bad in (2, -1):
        with pytest.raises(ValueError):
            T.markov_conditional(cond, 1, as_points([B]), [bad], A)
    with pytest.raises(TypeError):
        mc.UnconditionalSampler.Default(trans.jet.Transiogram(exp_matrix(2)))


# ---------------------------------------------------------------- simulation


@pytest.fixture
def layout():
    rng = np.random.default_rng(11)
    targets = rng.uniform(0, 10, (40, 3))
    data = rng.uniform(0, 10, (8, 3))
    values = [int(v) for v in rng.integers(-1, 3, 8)]
    return targets, data, values


@pytest.mark.parametrize(
    "r, knn, n_previous, seed",
    [(-1.0, 4, 3, 5), (-1.0, 6, 1, 9), (-1.0, 5, 0, 13), (-1.0, 3, -1, 141412), (3.5, 32, -1, 77)],
)
def test_simulation_equals_a_python_model_of_the_run(layout, r, knn, n_previous, seed):
    targets, data, values = layout
    fns = exp_matrix()
    got = mc.simulation(as_points(targets), as_points(data), values, trans.Transiogram(fns), IDENTITY,
                        r=r, knn=knn, n_previous=n_previous, seed=seed)
    assert got == ref_simulation(targets, data, values, fns, np.eye(3), r, knn, n_previous, seed)


def test_simulation_defaults_seed_and_scalar_families(layout):
    targets, data, values = layout
    fns = exp_matrix()
    args = (as_points(targets), as_points(data), values)
    got = mc.simulation(*args, trans.Transiogram(fns), IDENTITY)
    assert got == ref_simulation(targets, data, values, fns, np.eye(3), -1, 32, 32, 141412)
    assert got == mc.simulation(*args, trans.Transiogram(fns), IDENTITY)
    assert got != mc.simulation(*args, trans.Transiogram(fns), IDENTITY, seed=1)
    assert got == mc.jet.simulation(*args, trans.jet.Transiogram(fns), IDENTITY)
    # data without a class never condition
    assert mc.simulation(*args[:2], [-1] * 8, trans.Transiogram(fns), IDENTITY) == mc.simulation(
        args[0], [], [], trans.Transiogram(fns), IDENTITY)
    assert mc.simulation([], *args[1:], trans.Transiogram(fns), IDENTITY) == []


@pytest.mark.parametrize("r, knn, seed, scale", [(-1.0, 4, 5, 1.0), (3.5, 32, 77, 1.0), (-1.0, 32, 0, 1.0),
                                                 (-1.0, 4, 5, 10.0), (3.5, 32, 77, 10.0)])
@pytest.mark.parametrize("family", [mc, mc.jet])
def test_non_finite_targets_take_no_class_and_leave_the_others_unchanged(layout, family, r, knn, seed, scale):
    targets, data, values = layout
    fns = exp_matrix()
    Tr = trans.Transiogram if family is mc else trans.jet.Transiogram
    bad = targets.copy()
    # Target 21 is finite; scaled by 10 into the search space it overflows to infinity.
    bad[[0, 3, 17, 21, 39]] = [[np.nan, 1.0, 1.0], [np.inf, 0, 0], [2.0, -np.inf, np.nan], [1e308, 0, 0],
                               [0, 0, np.nan]]
    ani = geovex.Ellipsoid(np.eye(3) * scale)
    got = family.simulation(as_points(bad), as_points(data), values, Tr(fns), ani, r=r, knn=knn, seed=seed)
    without_class = (0, 3, 17, 21, 39) if scale > 1.0 else (0, 3, 17, 39)
    assert [i for i in range(len(got)) if got[i] == -1] == list(without_class)
    # The finite targets draw as they do when every target has a class (the model
    # takes the same draw at the bad ones).
    assert got == ref_simulation(bad, data, values, fns, np.asarray(ani.matrix()), r, knn, 32, seed)
    for s in (0, 1, 2):  # no data: a lone target would otherwise draw a class
        assert family.simulation(as_points([[np.nan, 0, 0]]), [], [], Tr(fns), IDENTITY, seed=s) == [-1]


def test_constant_rows_reproduce_their_proportions():
    n = 3000
    targets = np.random.default_rng(5).uniform(0, 100, (n, 3))
    fns = [[(lambda p: lambda u, v: p)(p) for p in PROPS] for _ in range(3)]
    got = np.array(mc.simulation(as_points(targets), [], [], trans.Transiogram(fns), IDENTITY, knn=8))
    assert (got >= 0).all()
    for k, p in enumerate(PROPS):  # the first node is uniform: one draw off at most
        assert abs((got == k).sum() - n * p) < 4.5 * math.sqrt(n * p * (1 - p)) + 1


def test_a_target_on_a_datum_takes_its_class():
    data = np.array([[0.0, 0, 0], [20, 0, 0], [0, 20, 0], [0, 0, 20], [20, 20, 20]])
    values = [0, 1, 2, 1, 0]
    fns = exp_matrix(a=0.5)
    for seed in range(5):
        got = mc.simulation(as_points(data), as_points(data), values, trans.Transiogram(fns), IDENTITY,
                            knn=1, seed=seed)
        assert got == values


@pytest.mark.parametrize(
    "kernels, kw",
    [
        ([], {}),  # no class
        ([[exp_entry(0, 0), exp_entry(0, 1)], [exp_entry(1, 0)]], {}),  # ragged
        ([[exp_entry(0, j) for j in range(3)]] * 2, {}),  # 2 rows of 3
        (exp_matrix(), {"knn": 0}),
        (exp_matrix(), {"knn": -3, "r": float("nan")}),
        (exp_matrix(), {"values": [0]}),  # fewer values than data locations
        (exp_matrix(), {"values": [0, 3]}),  # a class at or above K
    ],
)
def test_simulation_refuses_inputs_outside_the_model_before_drawing(kernels, kw):
    calls = []
    rows = [[(lambda f: lambda u, v: calls.append(1) or f(u, v))(f) for f in row] for row in kernels]
    values = kw.pop("values", [0, 1])
    with pytest.raises(ValueError):
        mc.simulation(as_points([A, B]), as_points([A, B]), values, trans.Transiogram(rows), IDENTITY, **kw)
    assert calls == []


def test_surplus_data_values_are_ignored_and_errors_propagate():
    fns = exp_matrix()
    pts = as_points([A, B])
    assert len(mc.simulation(pts, pts, [0, 1, 99], trans.Transiogram(fns), IDENTITY)) == 2
    bad = [[lambda u, v: 1 / 0] * 3] * 3
    with pytest.raises(ZeroDivisionError):
        mc.simulation(pts, pts, [0, 1], trans.Transiogram(bad), IDENTITY)


def test_the_sampler_sees_world_coordinates_under_anisotropy(layout):
    targets, data, values = layout
    seen = []

    def rec(i, j):
        f = exp_entry(i, j)

        def g(u, v):
            seen.append((tuple(u), tuple(v)))
            return f(u, v)

        return g

    ani = geovex.Ellipsoid(20.0, 5.0, 1.0, 30.0, 10.0, 0.0)
    fns = [[rec(i, j) for j in range(3)] for i in range(3)]
    got = mc.simulation(as_points(targets), as_points(data), values, trans.Transiogram(fns), ani, knn=5)
    known = {tuple(p) for p in np.vstack([targets, data])}
    assert seen and all(u in known and tuple(v) in {tuple(p) for p in targets} for u, v in seen)
    plain = [[exp_entry(i, j) for j in range(3)] for i in range(3)]
    assert got == ref_simulation(targets, data, values, plain, np.asarray(ani.matrix()), -1, 5, 32, 141412)


def test_two_threads_simulating_with_numpy_callables():
    code = textwrap.dedent(
        """
        import threading, numpy as np, geovex
        tr, mc = geovex.transiogram, geovex.markov_chain
        def entry(i, j):
            def f(u, v):
                h = float(np.linalg.norm(np.array(u.tolist()) - np.array(v.tolist())))
                return 0.5 + (0.5 if i == j else -0.5) * np.exp(-h / 3.0)
            return f
        t = tr.Transiogram([[entry(i, j) for j in range(2)] for i in range(2)])
        pts = [np.array([[x], [y], [0.0]]) for x in range(12) for y in range(12)]
        ani = geovex.Ellipsoid(np.eye(3))
        want = mc.simulation(pts, [], [], t, ani, knn=6)
        out = [None, None]
        def work(k):
            out[k] = mc.simulation(pts, [], [], t, ani, knn=6)
        th = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        for x in th: x.start()
        for x in th: x.join()
        assert out[0] == want and out[1] == want
        print("ok")
        """
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr
