"""The module beside other work: every hardware thread busy with a loop of another
process, as in a notebook next to other jobs or on a shared node.

Two cases, each on a quiet machine and with one busy loop per hardware thread
(started and stopped by this script):
- a 64 x 64 RealMatrix product (median of many), in a fresh process and after a call
  with n_threads = 1, 2 and all threads: small products must not depend on what the
  last call left behind;
- a PPMT fit of 5 steps on 2e4 x 5 data at 1 thread and at all threads (best of 5):
  on a busy machine more threads must not make the fit much slower than one thread.
Each figure comes from a fresh process. `before` columns are the same measurements
made with the module as it was before these cases were addressed (BEFORE, on the
8-core machine of the change; pass --before DIR to measure a saved build live).

With --interrupt it measures instead how soon long calls answer Ctrl-C: SIGINT sent
early and late in each call, seconds until KeyboardInterrupt reaches Python (BEFORE_INTERRUPT
from the earlier build on the same, shared 8-core machine).

With --exit it measures how soon a program ends while a projection fit of a million
partitions still has work in the module: seconds from the program's last line to the end
of its process, with the fit on one or three daemon threads, after a Ctrl-C of the fit on
the main thread, and right after the fit has returned (its problem still being freed).
Median and largest of several runs; BEFORE_EXIT from the earlier build on the same machine,
whose daemon-thread cases were still running when killed after 60 s.

    python bench/bench_threads.py [--quick] [--before DIR] [--interrupt | --exit]
"""
import contextlib
import os
import statistics
import subprocess
import sys
import time

from common import table

HW = os.cpu_count() or 1

# Milliseconds (quiet, busy), measured with the earlier build on an 8-core machine: the
# median of three runs of this script.
BEFORE = {
    ("product", "fresh"): (0.080, 0.10),
    ("product", "after n_threads=1"): (0.084, 0.091),
    ("product", "after n_threads=2"): (0.082, 0.086),
    ("product", "after n_threads=all"): (0.076, 12.0),
    ("PPMT fit", "n_threads=1"): (62.1, 62.5),
    ("PPMT fit", "n_threads=all"): (24.0, 239.8),
}

# Seconds from SIGINT to KeyboardInterrupt, by call and moment of the signal.
BEFORE_INTERRUPT = {
    ("IDW error", 0.5): 2.2, ("IDW error", 4.0): 5.4,
    ("projection fit, 1e6 partitions", 0.5): 0.25, ("projection fit, 1e6 partitions", 5.0): 3.4,
    ("projection fit, 1e6 partitions", 8.0): 1.2,
    ("isomorphism fit, 1e6 partitions", 8.0): 1.1,
    ("ellipsoid search", 1.0): 1.3, ("ellipsoid search", 5.0): 16.5,
    ("covariance search", 1.0): 1.6, ("covariance search", 5.0): 19.4,
}

INTERRUPT_SETUP = r"""
import time
import numpy as np
import geovex as g
rng = np.random.default_rng(5)
L = list(rng.uniform([0, 0, 0], [300, 300, 60], (3000, 3)))
v = list(rng.normal(size=3000))
COV = [g.Covariance.spherical(1.0, g.Ellipsoid(30, 15, 5, 0, 0, 0))]
u = list(rng.normal(size=30)); w = list(np.exp(u))
"""

INTERRUPT_CALLS = {
    "IDW error": "g.compute_covariance_error_idw(COV, [(L, v)], 1e3, -1, 3, 20, 40, 10**5, 0.0, 2)",
    "projection fit, 1e6 partitions": "g.optimize_projection(u, w, 'gaussian', 3, -5, 5, 0.1, 4, -3, 3, 10**6, 5, "
                                      "10, 0.0, 50, 2, 3, False)",
    "isomorphism fit, 1e6 partitions": "g.optimize_isomorphism(u, w, 'gaussian', 3, 0.1, 4, 'gaussian', 3, 0.1, 4, "
                                       "-5, 5, -3, 3, 10**6, 5, 10, 0.0, 50, 2, 3, False)",
    "ellipsoid search": "g.optimize_ellipsoid_using_idw(L, v, g.Kernel.spherical, 10.0, 200.0, 3.0, 300.0, 300, 15, "
                        "25, 2000, 0.0, 8, 100, 5, 150, 50, 1e-3, n_threads=4, debug=False)",
    "covariance search": "g.optimize_covariance_using_idw(L, v, g.Ellipsoid(100, 50, 20, 0, 0, 0), g.Kernel.spherical, "
                         "2, 200, 20.0, 10.0, 200.0, 0.1, 1.0, 0, 0, 3.0, 300.0, 300, 15, 25, 2000, 0.0, 8, 0, 0, "
                         "150, 50, 0.0, n_threads=4, debug=False)",
}


def interrupt_latency(call, moment, module_dir):
    import select
    import signal
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    code = INTERRUPT_SETUP + "\nprint('start', flush=True)\ntry:\n    " + call + \
        "\nexcept KeyboardInterrupt:\n    print('interrupted', flush=True)\n"
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
    try:
        p.stdout.readline()
        time.sleep(moment)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        select.select([p.stdout], [], [], 120)
        line = p.stdout.readline().strip()
        return time.monotonic() - sent if line == "interrupted" else None
    finally:
        p.wait(timeout=120)


def interrupt_main(argv):
    module_dir = argv[argv.index("--before") + 1] if "--before" in argv else None
    rows = []
    for (name, moment), before in BEFORE_INTERRUPT.items():
        if module_dir:
            before = interrupt_latency(INTERRUPT_CALLS[name], moment, module_dir)
        now = interrupt_latency(INTERRUPT_CALLS[name], moment, None)
        rows.append([name, f"{moment:.1f}", fmt(before), fmt(now)])
    table(["call", "signal at (s)", "answered after, before (s)", "answered after (s)"], rows)


# Seconds from the last line to the end of the process (median, largest of the runs);
# None: still running when killed.
BEFORE_EXIT = {
    "fit on one daemon thread": (None, None),
    "fits on three daemon threads": (None, None),
    "Ctrl-C at 6 s, then the end": (1.77, 1.92),
    "Ctrl-C at 10 s, then the end": (6.50, 7.00),
    "fit returned, then the end": (1.84, 1.88),
}

EXIT_FIT = ("g.optimize_projection(u, w, 'gaussian', 3, -5, 5, 0.1, 4, -3, 3, 10**6, 5, 10, 0.0, {n_iterations}, 2, 3, "
            "False)")
EXIT_DAEMONS = """
import threading
for _ in range({n}):
    threading.Thread(target=lambda: {fit}, daemon=True).start()
time.sleep(8)
print("last line", flush=True)
"""
EXIT_AFTER_CTRL_C = """
import threading, _thread
threading.Timer({moment}, _thread.interrupt_main).start()
try:
    {fit}
except KeyboardInterrupt:
    print("last line", flush=True)
"""
EXIT_AFTER_RETURN = """
{fit}
print("last line", flush=True)
"""
EXIT_CASES = {
    "fit on one daemon thread": EXIT_DAEMONS.format(n=1, fit=EXIT_FIT.format(n_iterations=50)),
    "fits on three daemon threads": EXIT_DAEMONS.format(n=3, fit=EXIT_FIT.format(n_iterations=50)),
    "Ctrl-C at 6 s, then the end": EXIT_AFTER_CTRL_C.format(moment=6.0, fit=EXIT_FIT.format(n_iterations=50)),
    "Ctrl-C at 10 s, then the end": EXIT_AFTER_CTRL_C.format(moment=10.0, fit=EXIT_FIT.format(n_iterations=50)),
    "fit returned, then the end": EXIT_AFTER_RETURN.format(fit=EXIT_FIT.format(n_iterations=1)),
}


def seconds_to_exit(code, module_dir, limit=60):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    p = subprocess.Popen([sys.executable, "-c", INTERRUPT_SETUP + code], stdout=subprocess.PIPE, text=True, env=env)
    try:
        p.stdout.readline()
        t0 = time.monotonic()
        p.wait(timeout=limit)
        return time.monotonic() - t0
    except subprocess.TimeoutExpired:
        return None
    finally:
        p.kill()
        p.wait()


def exit_main(argv):
    module_dir = argv[argv.index("--before") + 1] if "--before" in argv else None
    runs = 2 if "--quick" in argv else 5
    rows = []
    for name, code in EXIT_CASES.items():
        before = BEFORE_EXIT[name]
        if module_dir:
            b = [seconds_to_exit(code, module_dir) for _ in range(runs)]
            before = (None, None) if None in b else (statistics.median(b), max(b))
        now = [seconds_to_exit(code, None) for _ in range(runs)]
        now = (None, None) if None in now else (statistics.median(now), max(now))
        rows.append([name, fmt_exit(before[0]), fmt_exit(before[1]), fmt_exit(now[0]), fmt_exit(now[1])])
    table(["program", "before, median (s)", "before, largest (s)", "median (s)", "largest (s)"], rows)


def fmt_exit(v):
    return "killed" if v is None else f"{v:.2f}"


PRODUCT = r"""
import sys, time
import numpy as np
import geovex
rng = np.random.default_rng(0)
A = geovex.algebra.RealMatrix(rng.random((64, 64)).tolist())
B = geovex.algebra.RealMatrix(rng.random((64, 64)).tolist())
before = sys.argv[1]
if before != "fresh":  # a short call of the module with that thread count
    X = rng.random((2000, 3))
    geovex.compute_ordinary_kriging(X[:500], X, list(X[:, 0]), [], geovex.Neighborhood(X), 8,
                                    n_threads=int(before))
times = []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    A * B
    times.append(time.perf_counter() - t0)
print(1e3 * float(np.median(times)))
"""

PPMT = r"""
import sys, time
import numpy as np
import geovex
rng = np.random.default_rng(3)
mix = rng.normal(size=(5, 5))
x = np.exp(0.5 * rng.normal(size=(20000, 5)) @ mix)
n_threads, repeat = int(sys.argv[1]), int(sys.argv[2])
geovex.PPMT(x, 1, n_threads=n_threads)
best = float("inf")
for _ in range(repeat):
    t0 = time.perf_counter()
    geovex.PPMT(x, 5, n_threads=n_threads)
    best = min(best, time.perf_counter() - t0)
print(1e3 * best)
"""


@contextlib.contextmanager
def busy_machine(n):
    """n processes spinning at normal priority, started before and stopped after."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]
    try:
        time.sleep(1.0)
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


def run(code, args, module_dir):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], env=env, check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


def measure(module_dir, quick):
    n_products = 100 if quick else 400
    repeat = 3 if quick else 5
    cases = [
        (("product", "fresh"), PRODUCT, ["fresh", n_products]),
        (("product", "after n_threads=1"), PRODUCT, [1, n_products]),
        (("product", "after n_threads=2"), PRODUCT, [2, n_products]),
        (("product", "after n_threads=all"), PRODUCT, [0, n_products]),
        (("PPMT fit", "n_threads=1"), PPMT, [1, repeat]),
        (("PPMT fit", "n_threads=all"), PPMT, [0, repeat]),
    ]
    quiet = {key: run(code, args, module_dir) for key, code, args in cases}
    with busy_machine(HW):
        busy = {key: run(code, args, module_dir) for key, code, args in cases}
    return {key: (quiet[key], busy[key]) for key, _, _ in cases}


def fmt(v):
    return "-" if v is None else (f"{v:.3f}" if v < 1 else f"{v:.1f}")


def main(argv):
    if "--interrupt" in argv:
        return interrupt_main(argv)
    if "--exit" in argv:
        return exit_main(argv)
    quick = "--quick" in argv
    before = BEFORE
    if "--before" in argv:
        before = measure(argv[argv.index("--before") + 1], quick)
    now = measure(None, quick)
    print(f"{HW} hardware threads; busy = one spinning process per hardware thread; times in ms")
    rows = []
    for key, (q, b) in now.items():
        bq, bb = before[key]
        rows.append([key[0], key[1], fmt(bq), fmt(q), fmt(bb), fmt(b)])
    table(["case", "state", "quiet before", "quiet", "busy before", "busy"], rows)
    prod = [now[k] for k in now if k[0] == "product"]
    worst_busy = max(b for _, b in prod)
    best_quiet = min(q for q, _ in prod)
    p1, pall = now[("PPMT fit", "n_threads=1")], now[("PPMT fit", "n_threads=all")]
    print(f"busy product, worst state / best quiet: {worst_busy / best_quiet:.1f}x")
    print(f"busy PPMT fit, all threads / one thread: {pall[1] / p1[1]:.2f}x (quiet: {pall[0] / p1[0]:.2f}x)")


if __name__ == "__main__":
    main(sys.argv[1:])
