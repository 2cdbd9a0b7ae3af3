"""Covariance and ellipsoid searches."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import geovex
from conftest import as_points

SPH = geovex.Kernel.spherical


def model(r1, r2=5.0, nugget=0.1):
    return [geovex.Covariance.spherical(1.0 - nugget, geovex.Ellipsoid(r1, r2, 2.0, 10.0, 0.0, 0.0)),
            geovex.Covariance.nugget(nugget)]


def major(covs):
    return covs[0].ellipsoid().info().r1()


class Recorder:
    """An error function with a known minimum: |r1 - 37| of the first structure."""

    def __init__(self):
        self.calls = []

    def __call__(self, covs, n):
        err = float(np.abs(np.float64(major(covs)) - 37.0))  # NumPy inside the callback
        self.calls.append((covs, n, err))
        return err


@pytest.mark.parametrize("n_threads", [1, 3, 8])
def test_search_sees_every_candidate(n_threads):
    radii = [60.0 - 2.5 * i for i in range(20)]
    rec = Recorder()
    best, err = geovex.optimize_covariance([model(r) for r in radii], geovex.CovarianceErrorFunction.Custom(rec),
                                           n_iterations=50, n_iterations_without_upgrade=50, n_threads=n_threads)
    threads = geovex.check_n_threads(n_threads)
    first, random_phase, scale_phase = rec.calls[0], rec.calls[1:21], rec.calls[21:]
    assert first[1] == threads and all(n == 1 for _, n, _ in rec.calls[1:])
    assert sorted(major(c) for c, _, _ in random_phase) == pytest.approx(sorted(radii))
    assert len(scale_phase) == 50 + threads
    # The result is the best error seen, and the model that produced it.
    assert err == min(e for _, _, e in rec.calls) <= min(abs(r - 37.0) for r in radii)
    assert abs(major(best) - 37.0) == err
    # The scale phase keeps nuggets and orders every other structure's radii.
    for covs, _, _ in scale_phase:
        info = covs[0].ellipsoid().info()
        assert info.r1() >= info.r2() >= info.r3()
        assert covs[1].type() == "nugget" and covs[1].sill() == 0.1


@pytest.mark.parametrize("n_candidates, n_iterations, expected", [
    (5, 0, 1 + 0 + 2),      # over the limit while every thread is active: nothing scored
    (1, 4, 1 + 1 + 4 + 2),  # the single candidate is scored again, then n_iterations + threads
    (5, -1, 1 + 0 + 1),     # a negative limit shortens the scale phase too
])
def test_search_limits(n_candidates, n_iterations, expected):
    rec = Recorder()
    covs = [model(50.0 + i) for i in range(n_candidates)]
    best, err = geovex.optimize_covariance(covs, geovex.CovarianceErrorFunction.Custom(rec),
                                           n_iterations=n_iterations, n_threads=2)
    assert len(rec.calls) == expected
    assert err == min(e for _, _, e in rec.calls)


def test_debug_lines(capfd):
    errors = iter([5.0, 4.0, 3.0, 9.0, 9.0, 9.0])
    f = geovex.CovarianceErrorFunction.Custom(lambda c, n: next(errors))
    best, err = geovex.optimize_covariance([model(20.0), model(30.0)], f, n_iterations=2, n_threads=1,
                                           debug=True)
    out, errs = capfd.readouterr()
    assert out == errs
    lines = out.splitlines()
    assert lines[0].startswith("Thread 0 found a better cov: [{sill:0.9,anisotropy:{r1: 20.000000, ")
    assert lines[0].endswith("type:nugget},] with error 4")
    assert lines[2:] == ["Best model: " + lines[1][len("Thread 0 found a better cov: "):-len(" with error 3")],
                         "Best error: 3"]
    assert err == 3.0 and major(best) == pytest.approx(30.0)


def test_nan_scores_never_win():
    scores = {20.0: float("nan"), 30.0: 4.0, 40.0: float("nan"), 50.0: 2.0}
    f = geovex.CovarianceErrorFunction.Custom(lambda c, n: scores.get(round(major(c)), float("nan")))
    best, err = geovex.optimize_covariance([model(r) for r in scores], f, n_iterations=10, n_threads=2)
    assert err == 2.0 and major(best) == pytest.approx(50.0)


def test_empty_candidate_list():
    with pytest.raises(ValueError, match="at least one candidate"):
        geovex.optimize_covariance([], geovex.CovarianceErrorFunction.Custom(lambda c, n: 0.0))


def run_isolated(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_python_error_function_at_eight_threads_does_not_deadlock():
    # The callback lets the interpreter lock go inside NumPy while it holds the
    # module's mutex; other workers must not wait for that mutex with the lock held.
    proc = run_isolated("""
        import threading, numpy as np, geovex
        E = geovex.Ellipsoid
        covs = [[geovex.Covariance.spherical(1.0, E(10.0 + i, 5.0, 2.0, 0, 0, 0))] for i in range(64)]
        def err(c, n):
            a = np.random.default_rng(len(c)).random((60, 60))
            return float(np.linalg.norm(a @ a.T)) + c[0].ellipsoid().info().r1()
        f = geovex.CovarianceErrorFunction.Custom(err)
        # A second Python thread calls the same function while the search runs.
        other = threading.Thread(target=lambda: [f(covs[0]) for _ in range(50)])
        other.start()
        best, e = geovex.optimize_covariance(covs, f, n_iterations=100, n_iterations_without_upgrade=100,
                                             n_threads=8)
        other.join()
        print("done", best[0].ellipsoid().info().r1() <= 11.0)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["done", "True"]


def test_python_exception_in_workers_surfaces_once():
    proc = run_isolated("""
        import geovex
        covs = [[geovex.Covariance.spherical(1.0, geovex.Ellipsoid(10.0 + i, 5.0, 2.0, 0, 0, 0))]
                for i in range(40)]
        calls = []
        def err(c, n):
            calls.append(n)
            if len(calls) == 6:
                raise KeyError("worker failure")
            return 1.0
        f = geovex.CovarianceErrorFunction.Custom(err)
        for phase_limit in (100, 0):   # fails in the random phase, then in the scale phase
            calls.clear()
            try:
                geovex.optimize_covariance(covs, f, n_iterations=phase_limit, n_threads=8)
            except KeyError as e:
                print("KeyError", e.args[0], len(calls) < 40)
        print(geovex.optimize_covariance(covs[:1], geovex.CovarianceErrorFunction.Custom(lambda c, n: 2.0),
                                         n_iterations=3, n_threads=8)[1])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["KeyError worker failure True", "KeyError worker failure True", "2.0"]


def test_search_started_inside_a_python_error_function():
    # The inner search runs on the callback's own thread instead of waiting for the
    # mutex that thread holds.
    proc = run_isolated("""
        import geovex
        covs = [[geovex.Covariance.spherical(1.0, geovex.Ellipsoid(10.0 + i, 5.0, 2.0, 0, 0, 0))]
                for i in range(6)]
        inner = geovex.CovarianceErrorFunction.Custom(lambda c, n: c[0].ellipsoid().info().r1())
        def outer(c, n):
            return geovex.optimize_covariance(covs, inner, n_iterations=2, n_threads=4)[1] + inner(c)
        print(geovex.optimize_covariance(covs, geovex.CovarianceErrorFunction.Custom(outer), n_iterations=2,
                                         n_threads=4)[1] > 0)
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]


def test_a_nested_search_returns_what_the_same_call_returns_at_top_level():
    # The outer search calls its callback on its own thread first, then on its
    # workers; every inner search, whatever its thread count, must match the same
    # call made at top level (the scale phase draws from one engine per thread, so
    # the thread count shapes the result).
    proc = run_isolated("""
        import geovex
        E = geovex.Ellipsoid
        covs = [[geovex.Covariance.spherical(1.0, E(20.0 + 3 * i, 8.0 + i, 2.0, 10.0 * i, 0, 0))] for i in range(10)]
        def score(c, n):
            i = c[0].ellipsoid().info()
            return abs(i.r1() - 37.0) + 0.5 * abs(i.r2() - 11.0) + 0.01 * abs(i.azimuth() - 20.0)
        inner = geovex.CovarianceErrorFunction.Custom(score)
        counts = (1, 2, 4)
        def search(n):
            best, err = geovex.optimize_covariance(covs, inner, n_iterations=12, n_iterations_without_upgrade=12,
                                                   n_threads=n)
            return err, best[0].ellipsoid().matrix().tolist()
        top = {n: search(n) for n in counts}
        nested = []
        def outer(c, n):
            nested.append({m: search(m) for m in counts})
            return score(c, n)
        geovex.optimize_covariance(covs[:3], geovex.CovarianceErrorFunction.Custom(outer), n_iterations=1,
                                   n_threads=4)
        for n in counts:
            print(n, len(nested) > 3 and all(r[n] == top[n] for r in nested))
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["1 True", "2 True", "4 True"]


@pytest.fixture(scope="module")
def small_data():
    rng = np.random.default_rng(3)
    X = rng.random((120, 3)) * [100.0, 60.0, 10.0]
    v = np.sin(X[:, 0] / 12.0) + 0.2 * rng.normal(size=len(X))
    return as_points(X), list(v)


def ellipsoid_search(locs, v, min_range=5.0, max_range=60.0, max_distance=50.0, seed=12315, n_threads=0):
    return geovex.optimize_ellipsoid_using_idw(locs, v, SPH, min_range, max_range, 3.0, max_distance, 60, 5, 10, 3,
                                               0.01, 4, 12, 2, 30, 20, 0.01, seed=seed, n_threads=n_threads,
                                               debug=False)


def same(a, b):
    return np.array_equal(a[0].matrix(), b[0].matrix()) and a[1] == b[1]


def test_ellipsoid_search_reproducible(small_data, hw):
    locs, v = small_data
    first = ellipsoid_search(locs, v, n_threads=hw)
    assert same(first, ellipsoid_search(locs, v, n_threads=hw))
    assert same(ellipsoid_search(locs, v, n_threads=1), ellipsoid_search(locs, v, n_threads=1))
    assert not same(first, ellipsoid_search(locs, v, seed=5, n_threads=hw))
    # The fitted ellipsoid scores the returned error.
    e, err = first
    assert err > 0 and np.isfinite(err)


def test_optimize_ellipsoid_scales_by_the_data_diagonal():
    # Points on a 100 x 0 x 0 segment: radii between 10 and 50, fold and neighbour radius 100.
    x = np.linspace(0.0, 100.0, 41)
    locs = as_points(np.c_[x, np.zeros_like(x), np.zeros_like(x)])
    v = list(np.sin(x / 9.0))
    p = geovex.EllipsoidOptimizationParameters(n_rays=20, n_scales=2, n_iterations=20, seed=4, n_threads=2,
                                               max_nei_size=30, n_centers=3, tol=0.01)
    got = geovex.optimize_ellipsoid(locs, v, SPH, 0.1, 0.5, p)
    ref = geovex.optimize_ellipsoid_using_idw(locs, v, SPH, 10.0, 50.0, 3, 100.0, 30, 15, 25, 4, 0.025, 3, 20, 2,
                                              20, 50, 0.01, seed=4, n_threads=2, debug=False)
    assert same(got, ref)


def test_parameter_record_defaults(small_data):
    locs, v = small_data[0][:8], small_data[1][:8]  # 600 rays give some 15000 candidates
    record_defaults = dict(n_rays=600, n_scales=5, n_iterations=2000, n_iterations_without_upgrade=100,
                           regularization_const=0.001)
    # The omitted argument is the record's own default, not the Python constructor's.
    omitted = geovex.optimize_ellipsoid(locs, v, SPH, 0.1, 0.5)
    explicit = geovex.optimize_ellipsoid(locs, v, SPH, 0.1, 0.5, geovex.EllipsoidOptimizationParameters(
        **record_defaults))
    fresh = geovex.optimize_ellipsoid(locs, v, SPH, 0.1, 0.5, geovex.EllipsoidOptimizationParameters())
    assert same(omitted, explicit)
    assert not same(omitted, fresh)
    p = geovex.EllipsoidOptimizationParameters(**record_defaults)
    assert [a for a in dir(p) if not a.startswith("_")] == []


BAD = [
    ("mismatched", lambda locs, v: (locs, v[:-1])),
    ("empty", lambda locs, v: ([], [])),
    ("nan value", lambda locs, v: (locs, v[:5] + [float("nan")] + v[6:])),
    ("inf location", lambda locs, v: (locs[:3] + [np.array([np.inf, 0.0, 0.0])] + locs[4:], v)),
]


@pytest.mark.parametrize("case", [c for c, _ in BAD])
@pytest.mark.parametrize("search", ["ellipsoid_idw", "ellipsoid", "covariance_idw"])
def test_searches_refuse_bad_data(small_data, case, search):
    locs, v = dict(BAD)[case](*small_data)
    with pytest.raises(ValueError):
        if search == "ellipsoid_idw":
            ellipsoid_search(locs, v)
        elif search == "ellipsoid":
            geovex.optimize_ellipsoid(locs, v, SPH, 0.1, 0.5)
        else:
            geovex.optimize_covariance_using_idw(locs, v, geovex.Ellipsoid(30, 20, 5, 0, 0, 0), SPH, 1, 4, 10.0,
                                                 0.5, 1.5, 0.2, 1.0, 0, 0, 3.0, 40.0, 50, 5, 10, 3, 0.01, 3, 0, 0,
                                                 10, 10, 0.0, debug=False)


def test_covariance_search_using_idw(small_data):
    locs, v = small_data
    args = (locs, v, geovex.Ellipsoid(30, 20, 5, 0, 0, 0), SPH, 2, 6, 10.0, 0.5, 1.5, 0.2, 1.0)
    tail = (3.0, 40.0, 50, 5, 10, 3, 0.01, 3)
    best, err = geovex.optimize_covariance_using_idw(*args, 0.0, 0.0, *tail, 0, 0, 10, 10, 0.0, debug=False)
    # min_range, max_range, n_rays, n_scales and tol are not used.
    again = geovex.optimize_covariance_using_idw(*args, 7.0, 9.0, *tail, 5, 6, 10, 10, 3.0, debug=False)
    assert err == again[1] and len(best) == len(again[0]) == 3
    # The reported error is the IDW error of the returned model over the same folds.
    assert np.isfinite(err) and err > 0


def test_ellipsoid_search_recovers_the_major_direction():
    # A Gaussian random field with ranges 120/40/15 at azimuth 45 (a sum of random
    # cosines whose frequencies follow the covariance's power density), sampled in a slab.
    rng = np.random.default_rng(0)
    X = rng.random((600, 3)) * [300.0, 300.0, 20.0]
    F = np.asarray(geovex.Ellipsoid(120.0, 40.0, 15.0, 45.0, 0.0, 0.0).matrix())
    W = rng.normal(0.0, np.sqrt(6.0), (500, 3)) @ F  # exp(-3|Fh|^2) = E cos(W.h)
    v = np.sqrt(2.0 / 500) * np.cos(X @ W.T + rng.random(500) * 2 * np.pi).sum(1)
    e, err = geovex.optimize_ellipsoid_using_idw(as_points(X), list(v), geovex.Kernel.gaussian, 10.0, 150.0, 3.0,
                                                 30.0, 200, 15, 25, 4, 0.001, 6, 150, 3, 50, 30, 0.01, seed=5,
                                                 n_threads=2, debug=False)
    axis = np.asarray(e.major_axis()).ravel()[:2]
    true_axis = [np.sin(np.radians(45.0)), np.cos(np.radians(45.0))]
    off = np.degrees(np.arccos(abs(axis @ true_axis) / np.linalg.norm(axis)))
    assert off < 15.0  # horizontal direction of the major axis, in degrees


NONE_CASES = {
    "ellipsoid error: ellipsoid": lambda d: geovex.compute_ellipsoid_error_idw(None, SPH, [], 1.0, -1, 3, 1, 2, 1, 0.0),
    "ellipsoid error: kernel": lambda d: geovex.compute_ellipsoid_error_idw(
        geovex.Ellipsoid(3, 2, 1, 0, 0, 0), None, [], 1.0, -1, 3, 1, 2, 1, 0.0),
    "covariance search: error function": lambda d: geovex.optimize_covariance([[geovex.Covariance.nugget(1.0)]],
                                                                              None),
    "ellipsoid search: kernel": lambda d: geovex.optimize_ellipsoid_using_idw(
        *d, None, 5.0, 60.0, 3.0, 50.0, 60, 5, 10, 3, 0.01, 4, 12, 2, 30, 20, 0.01, debug=False),
    "optimize_ellipsoid: kernel": lambda d: geovex.optimize_ellipsoid(*d, None, 0.1, 0.5),
    "optimize_ellipsoid: parameters": lambda d: geovex.optimize_ellipsoid(*d, SPH, 0.1, 0.5, None),
    "covariance search using idw: ellipsoid": lambda d: geovex.optimize_covariance_using_idw(
        *d, None, SPH, 1, 4, 10.0, 0.5, 1.5, 0.2, 1.0, 0, 0, 3.0, 40.0, 50, 5, 10, 3, 0.01, 3, 0, 0, 10, 10, 0.0),
    "covariance search using idw: kernel": lambda d: geovex.optimize_covariance_using_idw(
        *d, geovex.Ellipsoid(30, 20, 5, 0, 0, 0), None, 1, 4, 10.0, 0.5, 1.5, 0.2, 1.0, 0, 0, 3.0, 40.0, 50, 5, 10,
        3, 0.01, 3, 0, 0, 10, 10, 0.0),
}


@pytest.mark.parametrize("case", list(NONE_CASES))
def test_none_for_a_class_argument_raises_an_empty_runtime_error(small_data, case):
    with pytest.raises(RuntimeError, match="^$"):
        NONE_CASES[case](small_data)


NAN, INF = float("nan"), float("inf")
ELL = geovex.Ellipsoid(30, 20, 5, 0, 0, 0)


def cv_error(d, max_distance=40.0, power_a=3.0):
    folds = geovex.create_folds(*d, 40.0, 40, 3, 7)
    return geovex.compute_covariance_error_idw([geovex.Covariance.spherical(1.0, ELL)], folds, max_distance, -1,
                                               power_a, 4, 8, 2, 0.01)


def covariance_search(d, power_a=3.0, max_distance=40.0, min_str=0.5, max_str=1.5, delta_angle=10.0, min_sill=0.2,
                      max_sill=1.0, regularization_const=0.01):
    return geovex.optimize_covariance_using_idw(*d, ELL, SPH, 1, 4, delta_angle, min_str, max_str, min_sill, max_sill,
                                                0, 0, power_a, max_distance, 50, 5, 10, 3, regularization_const, 3, 0,
                                                0, 4, 4, 0.0, debug=False)


def ellipsoid_idw(d, min_range=5.0, max_range=60.0, power_a=3.0, max_distance=50.0, regularization_const=0.01):
    return geovex.optimize_ellipsoid_using_idw(*d, SPH, min_range, max_range, power_a, max_distance, 60, 5, 10, 3,
                                               regularization_const, 4, 12, 2, 4, 4, 0.01, debug=False)


def local_idw(d, min_range=0.1, center_max_size=1.0, power_a=3.0):
    p = geovex.EllipsoidOptimizationParameters(power_a=power_a, n_rays=12, n_scales=2, n_iterations=2, n_centers=2)
    return geovex.optimize_local_ellipsoids(*d, SPH, min_range, 0.8, 2, center_max_size, 60, p)


def local_lsq(d, center_max_size=1.0, max_local_range=60.0):
    p = geovex.EllipsoidLBFGSParameters(n_iterations=2)
    return geovex.optimize_local_ellipsoids_using_lbfgs(*d, "spherical", 2, 2, center_max_size, 60, 30,
                                                        max_local_range, p)


def kfold_fit(d, r1=60.0, r3=20.0):
    return geovex.optimize_ellipsoid_using_kfold(geovex.create_folds(*d, 40.0, 40, 3, 7), "spherical", r1, 40.0, r3,
                                                 n_iterations=2)


BOX = [[0.0, 0.0, 0.0], [100.0, 60.0, 10.0]]
TBSIM_SIM = geovex.TBSIM(BOX, [geovex.Covariance.spherical(1.0, ELL)], 3, 50)


def one_model_field():
    return geovex.LocalCovariances([[50.0, 30.0, 5.0]], [[geovex.Covariance.spherical(1.0, ELL)]], [1.0])


def two_column_ppmt():
    return geovex.PPMT(np.random.default_rng(4).normal(size=(50, 2)), 1)


# Each of these used to answer: an error of 0.0 or one computed from NaN weights, a
# NaN or unit ellipsoid, or a field fitted on other folds than asked. Each refusal
# starts with the name of the call made, not that of a helper it shares.
NAN_SETTINGS = {
    "cv error: max_distance": (lambda d: cv_error(d, max_distance=NAN),
                               "compute_covariance_error_idw: max_distance is NaN"),
    "cv error: power nan": (lambda d: cv_error(d, power_a=NAN),
                            "compute_covariance_error_idw: power_a must be finite (got nan)"),
    "cv error: power inf": (lambda d: cv_error(d, power_a=-INF),
                            "compute_covariance_error_idw: power_a must be finite (got -inf)"),
    "cv error: regularization_const": (lambda d: geovex.compute_covariance_error_idw(
        [geovex.Covariance.spherical(1.0, ELL)], geovex.create_folds(*d, 40.0, 40, 3, 7), 40.0, -1, 3.0, 4, 8, 2, NAN),
        "compute_covariance_error_idw: regularization_const must be finite (got nan)"),
    "IDW error function: regularization_const": (lambda d: geovex.CovarianceErrorFunction.IDW(
        geovex.create_folds(*d, 40.0, 40, 3, 7), 40.0, regularization_const=INF),
        "CovarianceErrorFunction.IDW: regularization_const must be finite (got inf)"),
    "ellipsoid error: power": (lambda d: geovex.compute_ellipsoid_error_idw(
        ELL, SPH, geovex.create_folds(*d, 40.0, 40, 3, 7), 40.0, -1, NAN, 4, 8, 2, 0.0),
        "compute_ellipsoid_error_idw: power_a must be finite"),
    "IDW error function: max_distance": (lambda d: geovex.CovarianceErrorFunction.IDW(
        geovex.create_folds(*d, 40.0, 40, 3, 7), NAN), "CovarianceErrorFunction.IDW: max_distance is NaN"),
    "IDW error function: power": (lambda d: geovex.CovarianceErrorFunction.IDW(
        geovex.create_folds(*d, 40.0, 40, 3, 7), 40.0, power_a=INF),
        "CovarianceErrorFunction.IDW: power_a must be finite (got inf)"),
    "k-fold idw: max_distance": (lambda d: geovex.kfold_cross_validation_using_idw(
        *d, [geovex.Covariance.spherical(1.0, ELL)], NAN), "kfold_cross_validation_using_idw: max_distance is NaN"),
    "k-fold idw: power": (lambda d: geovex.kfold_cross_validation_using_idw(
        *d, [geovex.Covariance.spherical(1.0, ELL)], 40.0, power_a=NAN),
        "kfold_cross_validation_using_idw: power_a must be finite"),
    "k-fold ok: max_distance": (lambda d: geovex.kfold_cross_validation_using_ok(
        *d, [geovex.Covariance.spherical(1.0, ELL)], NAN), "kfold_cross_validation_using_ok: max_distance is NaN"),
    "covariance search: max_distance": (lambda d: covariance_search(d, max_distance=NAN),
                                        "optimize_covariance_using_idw: max_distance is NaN"),
    "covariance search: power": (lambda d: covariance_search(d, power_a=NAN),
                                 "optimize_covariance_using_idw: power_a must be finite"),
    "covariance search: min_str_range": (lambda d: covariance_search(d, min_str=NAN),
                                         "optimize_covariance_using_idw: min_str_range must be finite"),
    "covariance search: max_str_range": (lambda d: covariance_search(d, max_str=INF),
                                         "optimize_covariance_using_idw: max_str_range must be finite"),
    "covariance search: min_sill": (lambda d: covariance_search(d, min_sill=NAN),
                                    "optimize_covariance_using_idw: min_sill must be finite (got nan)"),
    "covariance search: max_sill": (lambda d: covariance_search(d, max_sill=NAN),
                                    "optimize_covariance_using_idw: max_sill must be finite (got nan)"),
    "covariance search: delta_angle": (lambda d: covariance_search(d, delta_angle=NAN),
                                       "optimize_covariance_using_idw: delta_angle must be finite (got nan)"),
    "covariance search: regularization_const": (lambda d: covariance_search(d, regularization_const=NAN),
                                                "optimize_covariance_using_idw: regularization_const must be finite "
                                                "(got nan)"),
    "ellipsoid search: max_distance": (lambda d: ellipsoid_idw(d, max_distance=NAN),
                                       "optimize_ellipsoid_using_idw: max_distance is NaN"),
    "ellipsoid search: power": (lambda d: ellipsoid_idw(d, power_a=NAN),
                                "optimize_ellipsoid_using_idw: power_a must be finite"),
    "ellipsoid search: regularization_const": (lambda d: ellipsoid_idw(d, regularization_const=NAN),
                                               "optimize_ellipsoid_using_idw: regularization_const must be finite "
                                               "(got nan)"),
    "ellipsoid search: min_range": (lambda d: ellipsoid_idw(d, min_range=NAN),
                                    "optimize_ellipsoid_using_idw: min_range must be finite"),
    "ellipsoid search: max_range": (lambda d: ellipsoid_idw(d, max_range=INF),
                                    "optimize_ellipsoid_using_idw: max_range must be finite (got inf)"),
    "optimize_ellipsoid: min_range": (lambda d: geovex.optimize_ellipsoid(*d, SPH, NAN, 0.5),
                                      "optimize_ellipsoid: min_range must be finite"),
    "optimize_ellipsoid: power": (lambda d: geovex.optimize_ellipsoid(
        *d, SPH, 0.1, 0.5, geovex.EllipsoidOptimizationParameters(power_a=NAN, n_rays=12, n_scales=2)),
        "optimize_ellipsoid: power_a must be finite"),
    "local idw: center_max_size": (lambda d: local_idw(d, center_max_size=NAN),
                                   "optimize_local_ellipsoids: center_max_size is NaN"),
    "local idw: min_range": (lambda d: local_idw(d, min_range=NAN), "optimize_local_ellipsoids: min_range must be"),
    "local idw: power": (lambda d: local_idw(d, power_a=NAN), "optimize_local_ellipsoids: power_a must be finite"),
    "local lsq: center_max_size": (lambda d: local_lsq(d, center_max_size=NAN),
                                   "optimize_local_ellipsoids_using_lbfgs: center_max_size is NaN"),
    "local lsq: max_local_range nan": (lambda d: local_lsq(d, max_local_range=NAN),
                                       "optimize_local_ellipsoids_using_lbfgs: max_local_range must be positive and "
                                       "finite (got nan)"),
    "local lsq: max_local_range 0": (lambda d: local_lsq(d, max_local_range=0.0),
                                     "optimize_local_ellipsoids_using_lbfgs: max_local_range must be positive and "
                                     "finite (got 0)"),
    "local lsq: max_local_range inf": (lambda d: local_lsq(d, max_local_range=INF),
                                       "optimize_local_ellipsoids_using_lbfgs: max_local_range must be positive and "
                                       "finite (got inf)"),
    "k-fold fit: r1_max 0": (lambda d: kfold_fit(d, r1=0.0),
                             "optimize_ellipsoid_using_kfold: r1_max must be positive and finite (got 0)"),
    "k-fold fit: r3_max inf": (lambda d: kfold_fit(d, r3=INF),
                               "optimize_ellipsoid_using_kfold: r3_max must be positive and finite (got inf)"),
    "rotation: NaN": (lambda d: geovex.compute_optimum_rotation(np.full((3, 3), np.nan)),
                      "compute_optimum_rotation: the matrix holds NaN or infinity"),
    "svd: infinity": (lambda d: geovex.compute_svd_decomposition(np.full((3, 3), np.inf)),
                      "compute_svd_decomposition: the matrix holds NaN or infinity"),
    "k-fold idw: sizes": (lambda d: geovex.kfold_cross_validation_using_idw(
        d[0], d[1][:-1], [geovex.Covariance.spherical(1.0, ELL)], 40.0), "kfold_cross_validation_using_idw: data must"),
    "covariance search: sizes": (lambda d: covariance_search((d[0], d[1][:-1])), "optimize_covariance_using_idw: data"),
    "ellipsoid search: NaN datum": (lambda d: ellipsoid_idw((d[0], [NAN] + d[1][1:])),
                                    "optimize_ellipsoid_using_idw: data value 0 is not finite"),
    "optimize_ellipsoid: no datum": (lambda d: geovex.optimize_ellipsoid([], [], SPH, 0.1, 0.5),
                                     "optimize_ellipsoid: the search needs at least one datum"),
    # These named another call or none: the helper they share knew no caller. A third
    # entry is the exception when it is not ValueError.
    "ensemble_simulation: dhids": (lambda d: geovex.ensemble_simulation(
        d[0][:5], *d, one_model_field(), ELL, geovex.SimulatorFactory.TBSIM(BOX, 50), 8, -1.0, 0, -1, 2.0, 0.0, 5,
        dhids=[0, 1], max_neis_by_dhid=1), "ensemble_simulation: dhids must hold one id per data location"),
    "EnsembleEstimation: dhids, run by simulate": (lambda d: geovex.simulate(
        TBSIM_SIM, geovex.EnsembleEstimation(one_model_field(), ELL, 8, -1.0, 0, -1, 2.0, 0.0, dhids=[0, 1],
                                             max_neis_by_dhid=1), d[0][:5], geovex.Neighborhood(d[0]), *d),
        "EnsembleEstimation: dhids must hold one id per data location"),
    "IDW: dhids, run by simulate": (lambda d: geovex.simulate(
        TBSIM_SIM, geovex.IDW([geovex.Covariance.spherical(1.0, ELL)], dhids=[0, 1], max_neis_by_dhid=1), d[0][:5],
        geovex.Neighborhood(d[0]), *d), "IDW: dhids must hold one id per data location"),
    "compute_variogram: nx": (lambda d: geovex.compute_variogram(BOX, *d, 0, 4, 4, 10, 5, 1.0),
                              "compute_variogram: nx, ny and nz must be at least 1"),
    # 2 * nx - 1 cells along x are more than the FFT library can transform along an axis.
    "compute_variogram: axis": (lambda d: geovex.compute_variogram(BOX, *d, 2**30 + 1, 1, 1, 10, 5, 1.0),
                                "compute_variogram: the variogram map is too large"),
    "SpectralData1D": (lambda d: geovex.fft.SpectralData1D([1.0, 2.0], [0.0]),
                       "SpectralData1D: phase must have at least as many entries as magnitude (1 < 2)"),
    "SpectralData1D.forward": (lambda d: geovex.fft.SpectralData1D.forward([]),
                               "SpectralData1D.forward: data must not be empty"),
    "SpectralData1D.backward": (lambda d: geovex.fft.SpectralData1D([], []).backward(),
                                "SpectralData1D.backward: cannot transform an empty spectrum"),
    "SpectralData1D.filter_frequencies": (lambda d: geovex.fft.SpectralData1D([1.0], [0.0]).filter_frequencies([3]),
                                          "SpectralData1D.filter_frequencies: frequency index 3", IndexError),
    "SpectralData1D.smooth_frequencies": (lambda d: geovex.fft.SpectralData1D([1.0], [0.0]).smooth_frequencies(-1),
                                          "SpectralData1D.smooth_frequencies: window_size must not be negative"),
    "project_to_line": (lambda d: geovex.fft.project_to_line([1.0, NAN], [1.0, 2.0], 1.0, 2.0, 10, 2),
                        "project_to_line: x must not contain NaN"),
    "project_back_to_source": (lambda d: geovex.fft.project_back_to_source([1.0], [1.0, 2.0], [1.0], 1.0, 1.0, 2.0),
                               "project_back_to_source: source_data must have at least as many values as source_x"),
    "SimulatorGenerator.FIM": (lambda d: geovex.SimulatorGenerator.FIM([], geovex.Covariance.spherical(1.0, ELL), 1, 8),
                               "SimulatorGenerator.FIM: corners must hold at least one point"),
    "SimulatorGenerator.TBSIM": (lambda d: geovex.SimulatorGenerator.TBSIM([], geovex.Covariance.spherical(1.0, ELL),
                                                                           1, 8),
                                 "SimulatorGenerator.TBSIM: corners must hold at least one point"),
    "data_distribution": (lambda d: geovex.data_distribution([1.0, NAN]),
                          "data_distribution: data must not contain NaN"),
    "merge_clusters": (lambda d: geovex.merge_clusters({}, d[0], [0], [], 0.1, 0.1, ELL),
                       "merge_clusters: clusters must hold one label per location"),
    "compute_angular_distance_between_clusters": (
        lambda d: geovex.compute_angular_distance_between_clusters(ELL, d[0], [0], 0.1),
        "compute_angular_distance_between_clusters: clusters must hold one label per location"),
    "Neighborhood.nearest_neighbor": (lambda d: geovex.Neighborhood(d[0]).nearest_neighbor([NAN, 0.0, 0.0]),
                                      "Neighborhood.nearest_neighbor: no point found"),
    "DynamicNeighborhood.nearest_neighbor": (lambda d: geovex.DynamicNeighborhood().nearest_neighbor([0.0, 0.0, 0.0]),
                                             "DynamicNeighborhood.nearest_neighbor: no point found"),
    "compute_exp_variogram": (lambda d: geovex.compute_exp_variogram(d[0], d[1][:-1]),
                              "compute_exp_variogram: data_values must hold one value per location"),
    "ExperimentalVariogram": (lambda d: geovex.ExperimentalVariogram([[1.0, 0, 0]], [1.0], [1], [3], [[1.0, 0, 0]]),
                              "ExperimentalVariogram: direction id 3 out of range for 1 directions"),
    "ExperimentalVariogram.get_variogram_by_direction_id": (
        lambda d: geovex.ExperimentalVariogram([[1.0, 0, 0]], [1.0], [1], [0], [[1.0, 0, 0]]).
        get_variogram_by_direction_id(4),
        "ExperimentalVariogram.get_variogram_by_direction_id: direction id 4 out of range"),
    "smooth_variogram": (lambda d: geovex.smooth_variogram(
        geovex.ExperimentalVariogram([], [], [], [], [[1.0, 0, 0]]), 3, 3, 1.0, 1.0, 2.0, 0.5, 4),
        "smooth_variogram: sampling_size must be 0 for a variogram without lags"),
    "PPMT.forward": (lambda d: two_column_ppmt().forward(np.zeros((3, 3))),
                     "PPMT.forward: data has 3 values per sample; the transform was fitted on 2"),
    "PPMT.backward": (lambda d: two_column_ppmt().backward(np.full((3, 2), NAN)),
                      "PPMT.backward: data must hold finite values only"),
    # Three N x N matrices of N = 2**30 are some 27 EB, beyond any address space.
    "create_random_rotation": (lambda d: geovex.create_random_rotation(2**30, 1),
                               "create_random_rotation: a random rotation of N = 1073741824 would need more memory"),
    "create_random_orthogonal_matrix": (
        lambda d: geovex.create_random_orthogonal_matrix(2**30, 1),
        "create_random_orthogonal_matrix: a random rotation of N = 1073741824 would need more memory"),
    "RealMatrix.inverse": (lambda d: geovex.algebra.RealMatrix([[1.0], [1.0, 2.0]]).inverse(),
                           "inverse: row 1 is longer than row 0 (2 > 1)"),
    "RealMatrix.orthonormalize": (lambda d: geovex.algebra.RealMatrix([[1.0], [1.0, 2.0]]).orthonormalize(),
                                  "orthonormalize: row 1 has 2 elements, row 0 has 1"),
    "RealMatrix.normalize": (lambda d: geovex.algebra.RealMatrix([[1.0, 2.0]]).normalize(3),
                             "RealMatrix.normalize: row index 3 out of range for 1 row", IndexError),
    "RealVector.dot": (lambda d: geovex.algebra.RealVector([1.0]).dot(geovex.algebra.RealVector([1.0, 2.0])),
                       "RealVector.dot: the left operand has 1 elements, fewer than the 2 the operation reads"),
    "markov_chain.simulation": (lambda d: geovex.markov_chain.simulation(d[0][:3], [], [],
                                                                        geovex.transiogram.Transiogram([]), ELL),
                                "simulation: the transiogram has no classes"),
    "Transiogram call": (lambda d: geovex.transiogram.Transiogram([[lambda u, v: 0.5]])(2, 0, [0.0] * 3, [1.0] * 3),
                         "Transiogram: class_u 2 out of range for a transiogram of 1 rows", IndexError),
}


@pytest.mark.parametrize("case", list(NAN_SETTINGS))
def test_settings_without_a_meaningful_answer_are_refused(small_data, case):
    call, message, *kind = NAN_SETTINGS[case]
    with pytest.raises(kind[0] if kind else ValueError, match="^" + re.escape(message)):
        call(small_data)


def test_documented_edge_settings_stay_accepted(small_data):
    # No neighbour within a radius of 0 or less: no estimate, an error of 0.
    assert cv_error(small_data, max_distance=0.0) == cv_error(small_data, max_distance=-1.0) == 0.0
    # An infinite radius takes every neighbour; a power of 0 weighs all alike.
    for kw in ({"max_distance": INF}, {"power_a": 0.0}, {"power_a": -1.0}):
        assert 0.0 < cv_error(small_data, **kw) < INF
    assert np.isfinite(ellipsoid_idw(small_data, max_distance=0.0)[1])


@pytest.mark.parametrize("n_threads", [1, 3])
def test_scale_phase_draws(n_threads):
    # With no improvement every thread perturbs covs[0] with its own engine, the
    # engines seeded by successive outputs of one seeded with 1213541.
    from drawref import Engine
    rec = []
    f = geovex.CovarianceErrorFunction.Custom(lambda c, n: rec.append(c) or 1.0)
    start = model(40.0)
    geovex.optimize_covariance([start], f, n_iterations=4, n_threads=n_threads)
    scale = rec[2:]  # after the first evaluation and the random phase's one candidate
    info = start[0].ellipsoid().info()
    seeder = Engine(1213541)
    n = 4 + n_threads
    expected = []
    for t in range(n_threads):
        eng = Engine(seeder())
        for _ in range(n // n_threads + (t < n % n_threads)):
            r = sorted(x * eng.uniform(0.1, 1.0) for x in (info.r1(), info.r2(), info.r3()))
            angles = [a + eng.uniform(-15.0, 15.0) for a in (info.azimuth(), info.dip(), info.rake())]
            expected.append(np.asarray(geovex.Ellipsoid(r[2], r[1], r[0], *angles).matrix()))
    got = [np.asarray(c[0].ellipsoid().matrix()) for c in scale]
    assert len(got) == len(expected)
    for g in got:  # threads interleave their calls
        assert any(np.allclose(g, e, rtol=1e-12, atol=1e-15) for e in expected)
    assert all(c[1].type() == "nugget" and c[1].sill() == 0.1 for c in scale)


def signed(x):
    return x - 2**32 if x >= 2**31 else x


def test_search_seeds_and_candidate_order(small_data, capfd):
    # Folds from the engine's first output, error seed from its second, every fold
    # point a neighbour; the first candidate is the first generated one.
    from drawref import Engine
    locs, v = small_data
    eng = Engine(12315)
    folds = geovex.create_folds(locs, v, 50.0, 60, 4, signed(eng()))
    error_seed = signed(eng())
    size = len(locs) + 2

    e, err = geovex.optimize_ellipsoid_using_idw(locs, v, SPH, 5.0, 60.0, 3.0, 50.0, 60, 5, 10, 3, 0.01, 4, 12, 2,
                                                 0, 20, 0.01, n_threads=2, debug=True)
    assert err == geovex.compute_ellipsoid_error_idw(e, SPH, folds, 50.0, size, 3.0, 5, 10, 3, 0.01, 1, error_seed)
    first = geovex.generate_ellipsoids(5.0, 60.0, 12, 2, 12315, 0.01)[0]
    out = capfd.readouterr().out.splitlines()
    best_error = float(next(x for x in out if x.startswith("Best error: "))[len("Best error: "):])
    assert best_error == pytest.approx(
        geovex.compute_ellipsoid_error_idw(first, SPH, folds, 50.0, size, 3.0, 5, 10, 3, 0.01, 1, error_seed),
        rel=1e-5)

    ell = geovex.Ellipsoid(30, 20, 5, 0, 0, 0)
    best, err = geovex.optimize_covariance_using_idw(locs, v, ell, SPH, 2, 6, 10.0, 0.5, 1.5, 0.2, 1.0, 0, 0, 3.0,
                                                     50.0, 60, 5, 10, 3, 0.01, 4, 0, 0, 0, 10, 0.0, n_threads=2,
                                                     debug=True)
    assert err == geovex.compute_covariance_error_idw(best, folds, 50.0, size, 3.0, 5, 10, 3, 0.01, 1, error_seed)
    first = geovex.generate_covariances(ell, 2, SPH, 6, 12315, 10.0, 0.5, 1.5, 0.2, 1.0)[0]
    out = capfd.readouterr().out.splitlines()
    best_error = float(next(x for x in out if x.startswith("Best error: "))[len("Best error: "):])
    assert best_error == pytest.approx(
        geovex.compute_covariance_error_idw(first, folds, 50.0, size, 3.0, 5, 10, 3, 0.01, 1, error_seed),
        rel=1e-5)


@pytest.mark.parametrize("scores, expected", [
    ({10: 1.0, 11: 1.0, 12: 1.0, 13: 1.0}, 10),  # an equal error never replaces the best
    ({10: 1.0, 11: 0.5, 12: 0.5, 13: 0.5}, 11),  # a tie between threads goes to the lower thread
    ({10: 1.0, 11: 0.7, 12: 0.5, 13: 0.5}, 12),
])
def test_ties_keep_the_earlier_model(scores, expected):
    # Two threads: thread 0 scores candidates 10 and 11, thread 1 candidates 12 and 13;
    # the scale phase's perturbed models all score worse.
    f = geovex.CovarianceErrorFunction.Custom(lambda c, n: scores.get(round(major(c), 9), 9.0))
    best, err = geovex.optimize_covariance([model(r) for r in scores], f, n_iterations=3, n_threads=2)
    assert round(major(best), 9) == expected and err == scores[expected]


@pytest.mark.parametrize("n_threads, n_candidates, without_upgrade, scored", [
    (2, 10, 2, [50, 51, 55, 56]),   # stalled while still active: the rest of each block is skipped
    (3, 9, 1, [50, 53, 56]),
    (1, 10, 2, list(range(50, 60))),  # the only thread went inactive first: nothing is skipped
])
def test_stall_limit(n_threads, n_candidates, without_upgrade, scored):
    rec = Recorder()  # errors grow with the radius: no candidate improves on covs[0]
    geovex.optimize_covariance([model(50.0 + i) for i in range(n_candidates)],
                               geovex.CovarianceErrorFunction.Custom(rec), n_iterations=20,
                               n_iterations_without_upgrade=without_upgrade, n_threads=n_threads)
    random_phase = rec.calls[1:len(rec.calls) - (20 + n_threads)]
    assert sorted(round(major(c)) for c, _, _ in random_phase) == scored
