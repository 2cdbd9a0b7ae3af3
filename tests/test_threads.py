"""Long calls under fork() and Ctrl-C: each case runs in its own interpreter with a
timeout, since the faults these tests catch are hangs."""
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import HOOKS as T, needs_hooks

COMMON = textwrap.dedent("""
    import numpy as np
    import geovex as g
    rng = np.random.default_rng(5)
    X = rng.uniform(0, 1000, (3000, 3))
    z = list(rng.normal(size=3000))
    E = g.Ellipsoid(300, 200, 100, 0, 0, 0)
    covs = [g.Covariance.spherical(0.9, E), g.Covariance.nugget(0.1)]
""")


def run_python(code, timeout=60):
    return subprocess.run([sys.executable, "-c", COMMON + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


FORK = """
import multiprocessing as mp

def work(n_threads, q):
    try:
        nb = g.Neighborhood(list(X))
        est = g.compute_ordinary_kriging(X[:50], X, z, covs, nb, 16, n_threads=n_threads)[0]
        q.put(("ok", sum(est)))
    except RuntimeError as e:
        q.put(("RuntimeError", str(e)))

def in_child(n_threads):
    ctx = mp.get_context("fork")
    q = ctx.Queue()
    p = ctx.Process(target=work, args=(n_threads, q))
    p.start()
    p.join(20)
    if p.is_alive():
        p.kill()
        return ("hang", None)
    return q.get(timeout=5)

if __name__ == "__main__":
    print(in_child(0)[0])          # nothing parallel has run yet: a child may use threads
    q = mp.Queue()
    work(0, q)
    ref = q.get()[1]
    print(in_child(1) == ("ok", ref))
    kind, message = in_child(0)
    print(kind)
    print("spawn" in message and "n_threads=1" in message)
"""


def test_forked_child_refuses_teams_and_keeps_one_thread_calls():
    out = run_python(FORK)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "True", "RuntimeError", "True"]


# 200 noisy points of a curve that fits them badly; 400000 costs: each repeated.
CURVE_COSTS = ("J = g.jet.ast; a, k, c = J.Variable('a', 1.0), J.Variable('k', 0.3), J.Variable('c', 0.0); "
               "costs = [J.Function.Vector([a, k, c], a / (k * float(t) + 1.0) + c - float(y)) "
               "for t, y in zip(rng.uniform(0, 4, 200), rng.normal(size=200))]")
SOLVE_COSTS = CURVE_COSTS + " * 2000"

IDW_DATA = ("L = list(rng.uniform([0, 0, 0], [300, 300, 60], (3000, 3))); v = list(rng.normal(size=3000)); "
            "COV = [g.Covariance.spherical(1.0, g.Ellipsoid(30, 15, 5, 0, 0, 0))]")
MILLION_FIT = "u = list(rng.normal(size=30)); w = list(np.exp(u))"
MDS_DATA = "P = rng.uniform(0, 1, (300, 3)); D = np.linalg.norm(P[:, None] - P[None], axis=2)"

# Each call takes many seconds uninterrupted on any machine this suite runs on.
INDEFINITE = ("Y = rng.uniform(0, 1, ({n}, 3)) * [300, 300, 60]; zy = list(np.sin(Y[:, 0] / 50)); "
              "nb = g.Neighborhood(Y); TT = rng.uniform(0, 1, ({targets}, 3)) * [300, 300, 60]; "
              "NEG = [g.Covariance.nugget(0.05), g.Covariance.spherical(0.95, g.Ellipsoid(80, 60, 30, 0, 0, 0)), "
              "g.Covariance.spherical(-0.3, g.Ellipsoid(200, 200, 200, 0, 0, 0))]")
LONG_CALLS = {
    "kriging": "g.compute_ordinary_kriging(rng.uniform(0, 1000, (3_000_000, 3)), X, z, covs, g.Neighborhood(X), 40)",
    "kriging one thread": "g.compute_simple_kriging(rng.uniform(0, 1000, (3_000_000, 3)), X, z, covs, 0.0, "
                          "g.Neighborhood(X), 40, n_threads=1)",
    "cross-validation": "g.kfold_cross_validation_using_ok(X, z, covs, 1e9, 60, 30, 60, 4000)",
    "variogram": "g.compute_exp_variogram(X, z, n_centers=3000, n_directions=20000)",
    "turning bands": "g.TBSIM(X[:8], covs[0], 1, 5000).simulate(rng.uniform(0, 1000, (2_000_000, 3)))",
    "neighbourhood build": "[g.Neighborhood(rng.uniform(0, 1000, (4_000_000, 3)), E) for _ in range(3)]",
    "PPMT fit": "g.PPMT(rng.normal(size=(1_000_000, 5)), 1000)",
    "markov chain": "g.markov_chain.simulation(rng.uniform(0, 1000, (1_000_000, 3)), X, [0] * len(X), "
                    "(lambda u, v: g.transiogram.Transiogram(u, v, [[g.ast.Value(0.5)] * 2] * 2))("
                    "g.ast.Variable('u', [0.0, 0.0, 0.0]), g.ast.Variable('v', [0.0, 0.0, 0.0])), E)",
    # 7.2e9 pairs of directions compared, few of them kept
    "rotation frames": "g.generate_rotations(60000, 1, 1e-5)",
    "ellipsoid candidates": "g.generate_ellipsoids(5, 60, 60000, 5, 1, 1e-5)",
    "ellipsoid search candidates": "g.optimize_ellipsoid_using_idw(X, z, g.Kernel.spherical, 10.0, 500.0, 3.0, 300.0, "
                                   "50, 15, 25, 4, 0.0, 10, 60000, 5, 150, 50, 1e-5)",
    # millions of residual blocks built before the solver starts
    "k-fold fit cuts": "g.optimize_ellipsoid_using_kfold([(list(X[:3]), z[:3])], 'gaussian', 50, 50, 50, "
                       "min_partition_size=1, max_partition_size=2, n_partitions=2_000_000, n_threads=1)",
    "projection fit partitions": "g.optimize_projection([0.0, 1.0, 2.0], [0.0, 1.0, 4.0], 'gaussian', 1, -5, 5, 0.1, "
                                 "2, -5, 5, 2_000_000, 0, 5, 0.0, 1000, n_threads=1)",
    "isomorphism fit partitions": "g.optimize_isomorphism([0.0, 1.0, 2.0], [0.0, 1.0, 4.0], 'gaussian', 1, 0.1, 2, "
                                  "'gaussian', 1, 0.1, 2, -5, 5, -5, 5, 2_000_000, 0, 5, 0.0, 1000, n_threads=1)",
    # cheap directions first, then slow rows of pairs
    "rotation frames of many rays": "g.generate_rotations(240000, 1, 1e-5)",
    # Solves: (setup, call), the setup run before the clock starts so that the interrupt
    # lands in the solver, which must end there, quietly (debug=False).
    "projection fit solve": ("u = rng.normal(size=3000); v = np.exp(u)",
                             "g.optimize_projection(list(u), list(v), 'gaussian', 3, -5, 5, 0.1, 4, -3, 3, 3000, 500, "
                             "1000, 0.0, 1000, n_threads=2)"),
    "isomorphism fit solve": ("u = rng.normal(size=3000); v = np.exp(u)",
                              "g.optimize_isomorphism(list(u), list(v), 'gaussian', 3, 0.1, 4, 'gaussian', 3, 0.1, 4, "
                              "-5, 5, -3, 3, 3000, 500, 1000, 0.0, 1000, n_threads=2)"),
    "variogram map fit": ("L = rng.uniform(-500, 500, (300000, 3)); "
                          "gam = list(1 - np.exp(-np.linalg.norm(L, axis=1) / 200) + rng.normal(0, 0.2, len(L)))",
                          "g.extract_covariance_from_varmap(list(L), gam, [1.0] * len(L), 3, 'spherical', 1, 1, 1, "
                          "1000, 1000, 1000, 1.0, 1000, 0.0, 0.0, 0.0, 10.0, 1, n_threads=2, debug=False)"),
    "k-fold fit solve": ("folds = [(list(X[:1500]), z[:1500]), (list(X[1500:]), z[1500:])]",
                         "g.optimize_ellipsoid_using_kfold(folds, 'spherical', 500, 500, 500, 0.0, 0.0, 500, 1000, 10, "
                         "1000, n_threads=2)"),
    # one system of every datum, factorised by the call's threads together
    "unique-neighbourhood kriging": ("Y = rng.uniform(0, 1000, (20000, 3)); zy = rng.normal(size=len(Y)); "
                                     "nb = g.Neighborhood(Y)",
                                     "g.compute_ordinary_kriging(Y[:200], Y, zy, covs, nb, 10**5)"),
    # a system that is not positive semi-definite: factorised as indefinite by the call's
    # threads together (8000 data), then solved for very many targets (3000 data)
    "indefinite kriging factorisation": (INDEFINITE.format(n=8000, targets=5000),
                                         "g.compute_ordinary_kriging(TT, Y, zy, NEG, nb, 10**5)"),
    "indefinite kriging solves": (INDEFINITE.format(n=3000, targets=100000),
                                  "g.compute_simple_kriging(TT, Y, zy, NEG, 0.0, nb, 10**5)"),
    "MDS": ("P = rng.uniform(0, 1, (60, 5)); D = np.linalg.norm(P[:, None] - P[None], axis=2).tolist()",
            "g.dense_MDS(3, 60, D, [], 1000, False, 2, 1, 200, 0.0, False, False, 0.0)"),
    # a few hundred points: every solver step short, from the first to the last try
    "MDS of a few hundred points": (MDS_DATA, "g.dense_MDS(2, 300, D.tolist(), n_iterations=1000, ntries=200, eps=0.0)"),
    "sparse MDS of a few hundred points": (MDS_DATA + "; pairs = [g.DistPair(a, b, D[a, b]) for a in range(300) "
                                           "for b in range(a + 1, 300)]",
                                           "g.sparse_MDS(2, 300, pairs, n_iterations=1000, ntries=200, eps=0.0)"),
    "expression solve": (SOLVE_COSTS, "g.ceres.solve(costs, [a, k, c], n_threads=2)"),
    "vector expression solve": (SOLVE_COSTS, "g.ceres.vec.solve(costs, [a, k, c], n_threads=2)"),
    # a hundred thousand trials of every datum, each over all 3000 neighbours
    "IDW error": (IDW_DATA, "g.compute_covariance_error_idw(COV, [(L, v)], 1e3, -1, 3, 20, 40, 10**5, 0.0, 2)"),
    "IDW error function": (IDW_DATA, "g.CovarianceErrorFunction.IDW([(L, v)], 1e3, 3, 20, 40, 10**5, 0.0)(COV, 2)"),
    # after a first error evaluation of a few seconds on all threads, each worker of
    # the search inside one of its own, four times as long
    "covariance search": (IDW_DATA, "g.optimize_covariance_using_idw(L, v, g.Ellipsoid(100, 50, 20, 0, 0, 0), "
                                    "g.Kernel.spherical, 2, 200, 20.0, 10.0, 200.0, 0.1, 1.0, 0, 0, 3.0, 300.0, 300, "
                                    "15, 25, 1000, 0.0, 8, 0, 0, 150, 50, 0.0, n_threads=4, debug=False)"),
    "ellipsoid search": (IDW_DATA, "g.optimize_ellipsoid_using_idw(L, v, g.Kernel.spherical, 10.0, 200.0, 3.0, 300.0, "
                                   "300, 15, 25, 1000, 0.0, 8, 100, 5, 150, 50, 1e-3, n_threads=4, debug=False)"),
    # a dense factorisation of about 9.5 million rows at every step, then a million
    # residual blocks to free
    "projection fit of a million partitions": (MILLION_FIT, "g.optimize_projection(u, w, 'gaussian', 3, -5, 5, 0.1, 4, "
                                                            "-3, 3, 10**6, 5, 10, 0.0, 50, 2, 3, False)"),
    "isomorphism fit of a million partitions": (MILLION_FIT, "g.optimize_isomorphism(u, w, 'gaussian', 3, 0.1, 4, "
                                                             "'gaussian', 3, 0.1, 4, -5, 5, -3, 3, 10**6, 5, 10, 0.0, "
                                                             "50, 2, 3, False)"),
}

# The late signal of each call: by then most calls are in another stage than in the
# first second (the solve after the build, the steps after the first evaluation).
LATE = {"projection fit of a million partitions": 6.0, "indefinite kriging factorisation": 1.5, "isomorphism fit of a million partitions": 8.0,
        # calls of a few seconds only: late in their build of millions of blocks
        "projection fit partitions": 1.0, "isomorphism fit partitions": 1.0, "k-fold fit cuts": 1.0,
        "covariance search": 5.0, "ellipsoid search": 5.0, "IDW error": 4.0,
        "MDS of a few hundred points": 5.0, "sparse MDS of a few hundred points": 5.0}
DEFAULT_LATE = 2.5

INTERRUPT = """
import sys, time
{setup}
for moment in range(2):
    print("start", flush=True)
    t0 = time.time()
    try:
        {call}
        print("finished", time.time() - t0, flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
nb = g.Neighborhood(X)
a = g.compute_ordinary_kriging(X[:20], X, z, covs, nb, 16)[0]
b = g.compute_ordinary_kriging(X[:20], X, z, covs, nb, 16, n_threads=1)[0]
print("usable", a == b)
"""


@pytest.mark.parametrize("name", LONG_CALLS.keys())
def test_ctrl_c_stops_a_long_call_soon(name):
    # The same call twice in one interpreter: Ctrl-C early, in its first stage, then
    # late, where a later stage runs.
    setup, call = LONG_CALLS[name] if isinstance(LONG_CALLS[name], tuple) else ("", LONG_CALLS[name])
    code = COMMON + textwrap.dedent(INTERRUPT).format(setup=setup, call=call)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    answers = []
    try:
        for moment in (0.4, LATE.get(name, DEFAULT_LATE)):
            assert p.stdout.readline().strip() == "start"
            time.sleep(moment)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            ready = select.select([p.stdout], [], [], 15)[0]
            line = p.stdout.readline().strip() if ready else "no answer"
            answers.append((moment, line, time.monotonic() - sent))
            if line != "interrupted":
                break
        # Read through the same buffered pipe as readline: it may already hold the rest,
        # which communicate() would not see.
        p.wait(timeout=30)
        rest, err = p.stdout.read(), p.stderr.read()
    finally:
        p.kill()
    for moment, line, waited in answers:
        assert line == "interrupted", (moment, err)
        assert waited < 3.0, (moment, waited)   # about a second on a busy machine
    assert rest.split() == ["usable", "True"]
    assert err == ""  # nothing from the solver library either
    # Work left to end after an answer (a solver step, freeing) does not keep the
    # process from exiting cleanly.
    assert p.returncode == 0


# A program that ends while work of the module still runs: daemon threads inside long
# calls (of LONG_CALLS, or given as (setup, call)), how many, when the program's last
# line comes and how the program ends after it.
SHORT_FITS = ("", "while True: g.optimize_projection([0.0, 1.0, 2.0], [0.0, 1.0, 4.0], 'gaussian', 1, -5, 5, 0.1, 2, "
                  "-5, 5, 20, 0, 1, 0.0, 5, n_threads=1)")
# The workers of the search call Python, which lets the interpreter lock go inside.
CANDIDATES = "CANDS = [[g.Covariance.spherical(0.9, g.Ellipsoid(r, r, r, 0, 0, 0))] for r in np.linspace(20, 80, 2000)]"
SEARCH = "g.optimize_covariance(CANDS, F, 10**6, 10**6, n_threads=4)"
PYTHON_ERROR_SEARCH = (CANDIDATES + "; F = g.CovarianceErrorFunction.Custom(lambda c, n: "
                                    "(time.sleep(0.001), float(n))[1])", SEARCH)
EXIT_CASES = {
    "projection fit of a million partitions, building": ("projection fit of a million partitions", 1, 1.0, ""),
    "projection fit of a million partitions, solving": ("projection fit of a million partitions", 1, 6.0, ""),
    "isomorphism fit of a million partitions": ("isomorphism fit of a million partitions", 1, 8.0, ""),
    "projection fits on three threads": ("projection fit solve", 3, 2.0, ""),
    "isomorphism fit": ("isomorphism fit solve", 1, 2.0, ""),
    "MDS": ("MDS of a few hundred points", 1, 2.0, ""),
    "sparse MDS": ("sparse MDS of a few hundred points", 1, 2.0, ""),
    "k-fold fit cuts": ("k-fold fit cuts", 1, 1.0, ""),
    "k-fold fit": ("k-fold fit solve", 1, 2.0, ""),
    "variogram map fit": ("variogram map fit", 1, 2.0, ""),
    "sys.exit() while a fit runs": ("projection fit solve", 1, 2.0, "sys.exit(0)"),
    "short fits in a loop on eight threads": (SHORT_FITS, 8, 0.5, ""),
    "search with a Python error function": (PYTHON_ERROR_SEARCH, 1, 2.0, ""),
}
# Calls that run the program's Python code at every step, with callbacks that take a
# moment, about half a second, or longer than the exit waits for one (2 s); each holds
# the interpreter lock and lets it go by turns.
HOLD = ("def hold(s):\n    end = time.perf_counter() + s\n    while time.perf_counter() < end:\n"
        "        sum(range(2000)); time.sleep(0.002)\n")
PYTHON_CALLBACKS = {
    "solve with a validation callback": (CURVE_COSTS, "while True: g.ceres.solve(costs, [a, k, c], n_iterations=10**6, "
                                                      "n_threads=2, validation_cb=lambda v: hold({secs}) or True)"),
    "Markov chain of Python transiograms": ("f = lambda u, v: hold({secs}) or 0.5; "
                                            "T = g.transiogram.Transiogram([[f, f], [f, f]])",
                                            "g.markov_chain.simulation(rng.uniform(0, 1000, (100_000, 3)), X, "
                                            "[0] * len(X), T, E)"),
    "search with a Python error function": (CANDIDATES + "; F = g.CovarianceErrorFunction.Custom(lambda c, n: "
                                                         "hold({secs}) or float(n))", SEARCH),
}
EXIT_CASES.update({f"{name}, callbacks of {secs} s": ((HOLD + setup.format(secs=secs), call.format(secs=secs)), 1,
                                                      1.0, "")
                   for name, (setup, call) in PYTHON_CALLBACKS.items() for secs in (0.01, 0.5, 4.0)})

EXIT = """
import sys, threading, time
{setup}
def work():
    {call}
    print("finished", flush=True)
for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
time.sleep({moment})
print("last line", flush=True)
{end}
"""

# What a Ctrl-C of the main thread's call leaves to end, the step in progress.
CTRL_C_THEN_EXIT = """
import threading, _thread
{setup}
threading.Timer({moment}, _thread.interrupt_main).start()
try:
    {call}
except KeyboardInterrupt:
    print("last line", flush=True)
"""


def seconds_to_exit(code, last_line_within):
    """Runs code; returns (seconds from its first output line to its exit, that line and
    the rest of stdout, stderr, exit code)."""
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = select.select([p.stdout], [], [], last_line_within)[0]
        line = p.stdout.readline().strip() if ready else "no last line"
        printed = time.monotonic()
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        waited = time.monotonic() - printed
        if p.returncode is None:
            return waited, [line, "still running"], "", None
        return waited, [line] + p.stdout.read().split(), p.stderr.read(), p.returncode
    finally:
        p.kill()
        p.wait()


# The process is gone within 5 s of its last line (a few tenths of a second here, most of it
# the system taking back the fits' memory); doubled for a loaded machine.
EXIT_WITHIN = 10.0


@pytest.mark.parametrize("case", list(EXIT_CASES) + ["Ctrl-C, then the end"])
def test_a_program_exits_soon_whatever_runs_in_the_module(case):
    if case in EXIT_CASES:
        name, threads, moment, end = EXIT_CASES[case]
        work = LONG_CALLS.get(name, name)
        setup, call = work if isinstance(work, tuple) else ("", work)
        code = EXIT.format(setup=setup, call=call, threads=threads, moment=moment, end=end)
    else:
        setup, call = LONG_CALLS["projection fit of a million partitions"]
        moment = 6.0
        code = CTRL_C_THEN_EXIT.format(setup=setup, call=call, moment=moment)
    waited, out, err, returncode = seconds_to_exit(COMMON + textwrap.dedent(code), moment + 60)
    # Nothing finished or went back into Python: the calls were stopped where they stood.
    assert out == ["last line"], (out, err)
    assert waited < EXIT_WITHIN
    assert err == ""
    assert returncode == 0


DETACHED_AT_FORK = """
import os, threading, _thread
u = list(rng.normal(size=30)); w = list(np.exp(u))
threading.Timer(6.0, _thread.interrupt_main).start()
try:
    g.optimize_projection(u, w, 'gaussian', 3, -5, 5, 0.1, 4, -3, 3, 10**6, 5, 10, 0.0, 50, 2, 3, False)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", flush=True)
pid = os.fork()
if pid == 0:
    # A normal exit runs the module's exit hook, while the parent's detached work,
    # which this child does not have, may still run.
    print("child", g.check_n_threads(1), flush=True)
    raise SystemExit(0)
print("child exit", os.waitpid(pid, 0)[1], flush=True)
"""


def test_a_forked_child_does_not_wait_for_its_parents_detached_work():
    # Forked while an interrupted solve still ends its step on a thread of its own.
    out = run_python(DETACHED_AT_FORK, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["interrupted", "child 1", "child exit 0"], out.stdout


TEAM = """
import os, sys
kinds = ["idw", "sk", "ok"]
cv = [getattr(g, f"kfold_cross_validation_using_{k}")(X[:400], z[:400], covs, 300.0, 12, n_partition_size=5,
                                                       n_threads=4, seed=7) for k in kinds]
rot = g.optimize_rotation(list(X), 50, 200, 4, 3, False, 60)[0].matrix()
Y = np.exp(rng.normal(size=(40000, 4)))
ppmt = g.PPMT(Y, 6, n_threads=4).forward(Y[:50], n_threads=4)
print(repr((cv, rot.tolist(), ppmt.tolist())))
"""


@pytest.mark.skipif(__import__("geovex").check_n_threads(0) < 4, reason="needs 4 hardware threads")
@pytest.mark.parametrize("env", [{"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "3"}])
def test_results_do_not_depend_on_the_granted_team(env):
    import os
    full = subprocess.run([sys.executable, "-c", COMMON + TEAM], capture_output=True, text=True, timeout=60)
    limited = subprocess.run([sys.executable, "-c", COMMON + TEAM], capture_output=True, text=True, timeout=60,
                             env={**os.environ, **env})
    assert full.returncode == 0 and limited.returncode == 0, full.stderr + limited.stderr
    assert limited.stdout == full.stdout


@needs_hooks
@pytest.mark.parametrize("n_threads", [1, 2, 3, 0])
@pytest.mark.parametrize("sleep_us", [0, 300])
def test_a_team_runs_every_item_and_serial_stretch_once(n_threads, sleep_us):
    # With sleeping items, threads wait long enough at the barriers to sleep there.
    items, serials, size = T.team_chain(n_threads, 40, 7, sleep_us, -1, "")
    assert items == [1] * (40 * 7) and serials == [1] * 40
    assert 1 <= size <= __import__("geovex").check_n_threads(n_threads)


TEAM_FAILS = """
for fail in ["item", "serial", "chain"]:
    for n_threads in [1, 2, 4]:
        try:
            g._testing.team_chain(n_threads, 30, 6, 200, 5, fail)
            print("no error")
        except RuntimeError as e:
            print(e)
"""


@needs_hooks
def test_a_team_stops_at_its_first_error_without_waiting_forever():
    # A deadlock at a barrier would hang: the cases run in their own interpreter.
    out = run_python(TEAM_FAILS)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:-1] == ["item failed"] * 3 + ["serial failed"] * 3 + ["chain failed"] * 3


DROPPED = """
raised = []
try:
    g._testing.dropped_interrupts(3, raised)
    for _ in range(10**6):
        pass
    print("lost", raised)
except KeyboardInterrupt:
    print("raised", raised)
"""


@needs_hooks
def test_an_interrupt_dropped_inside_a_call_still_reaches_python():
    # The interpreter forgets Ctrl-C once a poll has run its handler: the polls that
    # follow raise it again, and the call hands it back when it returns normally.
    out = run_python(DROPPED)
    assert out.stdout.strip() == "raised [True, True, True]", out.stderr
