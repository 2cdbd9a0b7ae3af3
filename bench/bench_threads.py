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

    python bench/bench_threads.py [--quick] [--before DIR]
"""
import contextlib
import os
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
