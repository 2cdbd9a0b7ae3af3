"""Kernel projections between point sets and the optimised N-D projection."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import geovex
from drawref import Engine

KERNELS = {"gaussian": lambda h: np.exp(-3.0 * h * h), "exponential": lambda h: np.exp(-3.0 * h),
           "spherical": lambda h: 0.0 if h > 1 else 1 - 1.5 * h + 0.5 * h ** 3}


def cols(a):
    return [np.asarray(p, dtype=float).reshape(-1, 1) for p in np.atleast_2d(a)]


def flat(points):
    return np.array([np.asarray(p).ravel() for p in points])


@pytest.fixture(scope="module")
def pairs():
    rng = np.random.default_rng(5)
    S = rng.random((25, 2)) * 3.0
    T = np.column_stack([np.sin(S[:, 0]), S[:, 0] * S[:, 1], S[:, 1] ** 2])
    X = rng.random((12, 2)) * 3.0
    return S, T, X


def ref_neighbourhood(S, T, x, K, wp, power_a, kind, kernel=None):
    """The anchor/route/blend projections written out with NumPy."""
    d_src = np.linalg.norm(S - x, axis=1)
    a = int(np.argmin(d_src))  # first minimum: lowest index on ties
    g = d_src[a]
    route = np.linalg.norm(T - T[a], axis=1)
    idx = np.lexsort((np.arange(len(S)), route))[:K]
    blend = (route[idx] + g) * wp + (1 - wp) * d_src[idx]
    if kind == "idw":
        w = 1.0 / ((route[idx] + g) * wp + ((1 - wp) * d_src[idx] + 1e-10)) ** power_a
        return w @ T[idx] / w.sum()
    if kind == "gm":
        w = np.array([kernel(h) for h in blend * power_a])
        return w @ T[idx] / w.sum()
    A = np.ones((K + 1, K + 1))
    A[K, K] = 0.0
    for p in range(K):
        for q in range(K):
            h = ((np.linalg.norm(T[idx[q]] - T[idx[p]]) + g) * wp
                 + (1 - wp) * np.linalg.norm(S[idx[q]] - S[idx[p]])) * power_a
            A[p, q] = kernel(h)
    b = np.append([kernel(h) for h in blend * power_a], 1.0)
    lam = np.linalg.lstsq(A, b, rcond=None)[0]
    return lam[:K] @ T[idx]


def make(kind, S, T, power_a, wp, K, kernel="gaussian"):
    k = getattr(geovex.Kernel, kernel)
    if kind == "idw":
        return geovex.IDWProjection(cols(S), cols(T), power_a, wp, K)
    if kind == "gm":
        return geovex.GaussianMixtureProjection(cols(S), cols(T), power_a, wp, K, k)
    return geovex.OKProjection(cols(S), cols(T), power_a, wp, K, k)


@pytest.mark.parametrize("kind,power_a,wp,K,kernel", [
    ("idw", 2.0, 0.3, 5, "gaussian"), ("idw", 1.5, 0.0, 25, "gaussian"), ("idw", 3, 1.0, 3, "gaussian"),
    ("gm", 0.7, 0.4, 6, "gaussian"), ("gm", 0.5, 0.0, 10, "exponential"),
    ("ok", 0.6, 0.5, 5, "gaussian"), ("ok", 0.4, 0.0, 8, "exponential"), ("ok", 0.3, 0.2, 4, "spherical"),
])
def test_neighbourhood_projections_against_reference(pairs, kind, power_a, wp, K, kernel):
    S, T, X = pairs
    proj = make(kind, S, T, power_a, wp, K, kernel)
    for x in X:
        got = proj.project(x.reshape(2, 1))
        assert got.shape == (3, 1)
        ref = ref_neighbourhood(S, T, x, K, wp, power_a, kind, KERNELS[kernel])
        np.testing.assert_allclose(got.ravel(), ref, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("kind", ["idw", "gm", "ok"])
def test_single_neighbour_returns_the_anchor_target(pairs, kind):
    S, T, X = pairs
    proj = make(kind, S, T, 0.5, 0.3, 1)
    for x in X:
        a = np.argmin(np.linalg.norm(S - x, axis=1))
        np.testing.assert_allclose(proj.project(x).ravel(), T[a], rtol=1e-12, atol=1e-12)


def test_pass_through_at_source_points(pairs):
    S, T, _ = pairs
    idw = geovex.IDWProjection(cols(S), cols(T), 2, 0.5, 6)
    ok = geovex.OKProjection(cols(S), cols(T), 0.8, 0.0, 6, geovex.Kernel.gaussian)
    mds = geovex.MDSProjection(cols(S), cols(T), cols(S), 1.0, geovex.Kernel.exponential)
    for i in range(len(S)):
        for proj in (idw, ok, mds):
            np.testing.assert_allclose(proj.project(S[i]).ravel(), T[i], rtol=1e-7, atol=1e-9)


def test_ties_take_the_lower_index():
    S = np.array([[0.0], [2.0], [5.0]])
    T = np.array([[10.0], [20.0], [30.0]])
    # x = 1 is as near source 0 as source 1: the anchor is 0.
    assert geovex.IDWProjection(cols(S), cols(T), 1, 0, 1).project([1.0]).ravel() == [10.0]
    # Targets 0 and 2 at equal route distance from the anchor 1: 0 comes first.
    T = np.array([[0.0], [1.0], [2.0]])
    w1, w0 = 1.0 / (0.4 + 1e-10), 1.0 / (2.4 + 1e-10)
    got = geovex.IDWProjection(cols(S), cols(T), 1, 0, 2).project([2.4]).ravel()
    assert got == pytest.approx([w1 / (w1 + w0)], rel=1e-12)


def test_mds_projection_against_least_squares(pairs):
    S, T, X = pairs
    C = S[::3] + 0.1
    proj = geovex.MDSProjection(cols(S), cols(T), cols(C), 0.8, geovex.Kernel.gaussian)
    phi = lambda P: np.exp(-3.0 * (0.8 * np.linalg.norm(P[:, None] - C[None], axis=2)) ** 2)
    B = np.linalg.lstsq(phi(S), T, rcond=None)[0]
    np.testing.assert_allclose(flat(proj.project(cols(X), 2)), phi(X) @ B, rtol=1e-8, atol=1e-10)


def test_mds_projection_rank_deficient_takes_minimum_norm():
    S = np.array([[0.0], [1.0], [2.0]])
    T = np.array([[1.0], [2.0], [3.0]])
    C = np.array([[0.5], [0.5]])  # two equal control points: Phi has rank 1
    proj = geovex.MDSProjection(cols(S), cols(T), cols(C), 1.0, geovex.Kernel.gaussian)
    phi = lambda P: np.exp(-3.0 * np.abs(P - C.T) ** 2)
    B = np.linalg.pinv(phi(S)) @ T
    np.testing.assert_allclose(proj.project([0.3]).ravel(), (phi(np.array([[0.3]])) @ B).ravel(), rtol=1e-9)


def all_projections(S, T):
    k = geovex.Kernel.gaussian
    return [geovex.IDWProjection(cols(S), cols(T), 2, 0.3, 4), geovex.GaussianMixtureProjection(cols(S), cols(T), 1, 0.3, 4, k),
            geovex.OKProjection(cols(S), cols(T), 0.5, 0.3, 4, k), geovex.MDSProjection(cols(S), cols(T), cols(S[::2]), 1.0, k),
            geovex.OptimizedNDProjection(cols(S[:5]), [1.0] * 5, cols(T[:5]))]


def test_list_form_equals_single_point_form(pairs):
    S, T, X = pairs
    for proj in all_projections(S, T):
        single = flat([proj.project(x) for x in X])
        for n_threads in (1, 3, 0):
            assert np.array_equal(flat(proj.project(cols(X), n_threads)), single)
        assert proj.project([]) == []


def test_gaussian_mixture_without_weight_is_not_finite():
    S = np.array([[0.0], [1.0]])
    proj = geovex.GaussianMixtureProjection(cols(S), cols(S), 10.0, 0.0, 2, geovex.Kernel.spherical)
    assert not np.isfinite(proj.project([5.0])).any()


@pytest.mark.parametrize("build,x", [
    ("OKProjection(S, T, 0.6, 0.5, 4, k)", "[NAN, 0.5]"),
    ("OKProjection(S, T, NAN, 0.5, 4, k)", "[0.3, 0.5]"),
    ("OKProjection(S, T, INF, 0.5, 4, k)", "S[3]"),  # the anchor's own entry is inf * 0
    ("OKProjection(S, T, 0.6, INF, 4, k)", "[0.3, 0.5]"),
    ("OKProjection(S, T[:-1] + [np.array([[NAN], [0.0], [1.0]])], 0.6, 0.5, 8, k)", "[0.3, 0.5]"),
    ("MDSProjection(S[:-1] + [np.array([[NAN], [0.0]])], T, S[::2], 0.8, k)", "[0.3, 0.5]"),
    ("MDSProjection(S, T, S[::2], NAN, k)", "[0.3, 0.5]"),
    ("MDSProjection(S, T, S[::2], INF, k)", "[0.3, 0.5]"),
], ids=["ok-nan-point", "ok-nan-power", "ok-inf-power", "ok-inf-wp", "ok-nan-target", "mds-nan-source",
        "mds-nan-power", "mds-inf-power"])
def test_non_finite_system_gives_the_same_nan_point_every_call(build, x):
    # A kernel system holding NaN or infinity is not decomposed: its solution is NaN
    # throughout, never read from factors that were left unset. Run apart: before the
    # mend this crashed the interpreter.
    code = f"""
        import json, numpy as np, geovex
        NAN, INF = float("nan"), float("inf")
        rng = np.random.default_rng(7)
        S = [p.reshape(2, 1) for p in rng.random((8, 2))]
        T = [p.reshape(3, 1) for p in rng.random((8, 3))]
        k = geovex.Kernel.gaussian
        x = np.array({x}, dtype=float).reshape(2, 1)
        out = []
        for _ in range(3):
            proj = geovex.{build}
            out += [proj.project(x).ravel().tolist() for _ in range(3)]
            out += [p.ravel().tolist() for p in proj.project([x] * 6, 3)]
        print(json.dumps(out))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    got = np.array(json.loads(proc.stdout), dtype=float)
    assert got.shape == (27, 3) and np.isnan(got).all()


@pytest.mark.parametrize("build", [
    lambda S, T: geovex.IDWProjection(cols(S), cols(T[:-1]), 2, 0.5, 2),
    lambda S, T: geovex.IDWProjection(cols(S), cols(T), 2, 0.5, -1),
    lambda S, T: geovex.IDWProjection(cols(S), cols(T), 2, 0.5, 0),
    lambda S, T: geovex.OKProjection(cols(S), cols(T), 2, 0.5, len(S) + 1, geovex.Kernel.gaussian),
    lambda S, T: geovex.GaussianMixtureProjection([], [], 2, 0.5, 1, geovex.Kernel.gaussian),
    lambda S, T: geovex.IDWProjection(cols(S)[:-1] + [np.zeros(3)], cols(T), 2, 0.5, 2),
    lambda S, T: geovex.MDSProjection(cols(S), cols(T), [], 1.0, geovex.Kernel.gaussian),
    lambda S, T: geovex.MDSProjection(cols(S), cols(T), [np.zeros(3)], 1.0, geovex.Kernel.gaussian),
    lambda S, T: geovex.MDSProjection(cols(S), cols(T)[:3], cols(S), 1.0, geovex.Kernel.gaussian),
    lambda S, T: geovex.OptimizedNDProjection(cols(S[:3]), [], cols(T[:2])),
    lambda S, T: geovex.OptimizedNDProjection([], [], []),
])
def test_inconsistent_construction_raises(pairs, build):
    S, T, _ = pairs
    with pytest.raises(ValueError):
        build(S, T)


@pytest.mark.parametrize("cls", [geovex.GaussianMixtureProjection, geovex.OKProjection, geovex.MDSProjection])
def test_none_for_the_kernel_raises_an_empty_runtime_error(pairs, cls):
    S, T, _ = pairs
    args = (cols(S), cols(T), cols(S[:4]), 1.0) if cls is geovex.MDSProjection else (cols(S), cols(T), 1.0, 0.5, 3)
    with pytest.raises(RuntimeError, match="^$"):
        cls(*args, None)
    with pytest.raises(TypeError):
        cls(*args, "gaussian")


def test_point_of_the_wrong_dimension_raises(pairs):
    S, T, X = pairs
    for proj in all_projections(S, T):
        with pytest.raises(ValueError):
            proj.project(np.zeros(3))
        with pytest.raises(ValueError):
            proj.project([X[0], np.zeros(1)], 2)


# ---- OptimizedNDProjection ---------------------------------------------------------

def ref_nd_project(C, W, x):
    n = len(C)
    A = np.ones((n + 1, n + 1))
    A[n, n] = 0.0
    A[:n, :n] = np.exp(-3.0 * np.linalg.norm(C[:, None] - C[None], axis=2) ** 2)
    b = np.append(np.exp(-3.0 * np.linalg.norm(C - x, axis=1) ** 2), 1.0)
    return np.linalg.solve(A, b)[:n] @ W


def test_nd_projection_evaluation(pairs):
    S, T, X = pairs
    C, W = S[:6], T[:6]
    proj = geovex.OptimizedNDProjection(cols(C), [0.5] * 6, cols(W))
    for x in X:
        np.testing.assert_allclose(proj.project(x).ravel(), ref_nd_project(C, W, x), rtol=1e-8, atol=1e-10)
    for c, w in zip(C, W):
        np.testing.assert_allclose(proj.project(c).ravel(), w, rtol=1e-9, atol=1e-10)
    other = geovex.OptimizedNDProjection(cols(C), [7.0, -1.0], cols(W))
    assert np.array_equal(flat(other.project(cols(X), 1)), flat(proj.project(cols(X), 1)))
    one = geovex.OptimizedNDProjection(cols(C[:1]), [], cols(W[:1]))
    np.testing.assert_allclose(flat(one.project(cols(X))), np.tile(W[0], (len(X), 1)), rtol=1e-12)


def test_nd_projection_properties_are_copies(pairs):
    S, T, _ = pairs
    proj = geovex.OptimizedNDProjection(cols(S[:3]), [1.0, 2.0], cols(T[:3]))
    centers = proj.centers
    centers[0][:] = 99.0
    assert proj.centers[0].shape == (2, 1) and proj.centers[0][0, 0] == S[0, 0]
    assert proj.scales == [1.0, 2.0]
    assert flat(proj.weights).tolist() == T[:3].tolist()


def test_optimize_starts_from_the_documented_draws(pairs):
    S, T, _ = pairs
    n_centers, seed = 4, 777
    eng = Engine(seed)
    lo_s, hi_s, lo_t, hi_t = S.min(0), S.max(0), T.min(0), T.max(0)
    C, W = [], []
    for _ in range(n_centers):
        C.append([eng.uniform01() * (hi_s[k] - lo_s[k]) + lo_s[k] for k in range(2)])
        scale = eng.uniform01() + 1.0
        W.append([eng.uniform01() * (hi_t[k] - lo_t[k]) + lo_t[k] for k in range(3)])
    start = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), n_centers, 2, 3, 1, 0, seed=seed)
    assert flat(start.centers).tolist() == C
    assert flat(start.weights).tolist() == W
    assert start.scales == [scale, 0.0, 0.0, 0.0]


def test_optimize_reduces_the_misfit_reproducibly(pairs):
    S, T, _ = pairs

    def misfit(p):
        return np.sum((flat(p.project(cols(S), 1)) - T) ** 2)

    start = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), 5, 2, 3, 2, 0)
    fit = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), 5, 2, 3, 2, 15)
    again = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), 5, 2, 3, 2, 15)
    assert misfit(fit) < 0.5 * misfit(start)
    assert flat(fit.centers).tolist() == flat(again.centers).tolist()
    assert fit.scales[0] == start.scales[0]  # the scale takes no part in the residuals
    other = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), 5, 2, 3, 2, 0, seed=1)
    assert flat(other.centers).tolist() != flat(start.centers).tolist()


@pytest.mark.parametrize("args", [
    (5, 3, 3),  # din does not match the source points
    (5, 2, 2),  # dout does not match the target points
    (0, 2, 3),  # no centres: an empty parameter block
    (-2, 2, 3),
])
def test_optimize_refuses_inconsistent_sizes(pairs, args):
    S, T, _ = pairs
    n_centers, din, dout = args
    with pytest.raises(ValueError):
        geovex.OptimizedNDProjection.optimize(cols(S), cols(T), n_centers, din, dout, 1, 5)


def test_optimize_refuses_empty_or_unpaired_lists(pairs):
    S, T, _ = pairs
    with pytest.raises(ValueError):
        geovex.OptimizedNDProjection.optimize([], [], 2, 2, 3, 1, 5)
    with pytest.raises(ValueError):
        geovex.OptimizedNDProjection.optimize(cols(S), cols(T[:-1]), 2, 2, 3, 1, 5)


def test_optimize_debug_prints_progress_only(pairs, capfd):
    S, T, _ = pairs
    quiet = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), 3, 2, 3, 1, 3)
    assert capfd.readouterr().out == ""
    loud = geovex.OptimizedNDProjection.optimize(cols(S), cols(T), 3, 2, 3, 1, 3, debug=True)
    assert "iter" in capfd.readouterr().out
    assert flat(loud.centers).tolist() == flat(quiet.centers).tolist()
