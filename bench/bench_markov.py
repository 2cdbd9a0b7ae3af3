"""Markov-chain simulation of categories: 10^5 nodes (10^4 with --quick) with 32
neighbours and a 3-class transiogram whose entries are Python callables, conditioned
on 500 data, one thread (the run is sequential).

Reference: the same rule written in Python/NumPy (cKDTree for the data, a brute-force
NumPy search over the nodes simulated so far, the mixture and the draws in Python) on
10^4 nodes (2*10^3 with --quick), scaled per node. The callables are the same objects
in both and each adds its own running time to a counter, so the table splits the time
into the callables (called one at a time under the interpreter lock in both) and
everything else (searches, argument conversion, mixtures, draws).
"""
import argparse
import math
import os
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geovex  # noqa: E402
from common import as_points, table  # noqa: E402

PROPS = [0.5, 0.3, 0.2]
clock = {"t": 0.0, "n": 0}


def entry(i, j, a=8.0):
    p = PROPS[j]
    d = (1.0 if i == j else 0.0) - p
    perf = time.perf_counter

    def f(u, v):
        t0 = perf()
        dx, dy, dz = u[0] - v[0], u[1] - v[1], u[2] - v[2]
        out = p + d * math.exp(-math.sqrt(dx * dx + dy * dy + dz * dz) / a)
        clock["t"] += perf() - t0
        clock["n"] += 1
        return out

    return f


class Engine:
    """std::mt19937 outputs through NumPy's MT19937 with legacy seeding."""

    def __init__(self, seed):
        self.bg = np.random.MT19937(0)
        self.bg._legacy_seeding(seed)
        self.buf = []

    def __call__(self):
        if not self.buf:
            self.buf = self.bg.random_raw(4096).tolist()[::-1]
        return self.buf.pop()

    def index(self, bound):
        mx = 4294967295
        x = self()
        if mx % bound != bound - 1:
            limit = mx // bound
            while x // bound >= limit:
                x = self()
        return x % bound

    def shuffle(self, items):
        for i in range(1, len(items)):
            j = self.index(i + 1)
            if j != i:
                items[i], items[j] = items[j], items[i]
        return items

    def uniform01(self):
        return (float(self()) + float(self()) * 4294967296.0) / 18446744073709551616.0


def draw_class(eng, prob):
    pairs = eng.shuffle([(p, i) for i, p in enumerate(prob)])
    s, cum = 0.0, []
    for p, i in pairs:
        s += p
        cum.append((s, i))
    u = eng.uniform01()
    for s, i in cum:
        if s > u:
            return i
    return -1


def reference(targets, data, values, fns, knn, n_previous, seed):
    eng = Engine(seed)
    n, K = len(targets), len(fns)
    path = eng.shuffle(list(range(n)))
    result = [-1] * n
    tree = cKDTree(data)
    visited = np.empty((n, 3))
    for i, t in enumerate(path):
        x = targets[t]
        entries = []
        if i >= 1:
            d2 = ((visited[:i] - x) ** 2).sum(1)
            near = np.argpartition(d2, knn)[:knn] if i > knn else np.arange(i)
            for j in near[np.argsort(d2[near], kind="stable")]:
                k = result[path[j]]
                if k >= 0:
                    entries.append((visited[j], k))
                if len(entries) >= n_previous:
                    break
        _, idx = tree.query(x, knn)
        entries += [(data[g], values[g]) for g in idx if values[g] >= 0]
        if entries:
            prob, wsum = [0.0] * K, 0.0
            for u, k in entries:
                w = 1.0 / (float(((x - u) ** 2).sum()) + 1e-6)
                for j, f in enumerate(fns[k]):
                    prob[j] += w * f(u, x)
                wsum += w
            prob = [p / wsum for p in prob]
            total = sum(prob)
            result[t] = draw_class(eng, [p / total for p in prob])
        else:
            result[t] = eng() % K
        visited[i] = x
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^4 nodes (2*10^3 in the reference)")
    args = ap.parse_args()
    n, n_ref = (10**4, 2 * 10**3) if args.quick else (10**5, 10**4)
    rng = np.random.default_rng(0)
    side = n ** (1 / 3) * 2.0
    targets = rng.uniform(0, side, (n, 3))
    data = rng.uniform(0, side, (500, 3))
    values = [int(v) for v in rng.integers(0, 3, 500)]
    fns = [[entry(i, j) for j in range(3)] for i in range(3)]
    ani = geovex.Ellipsoid(np.eye(3))
    tr = geovex.transiogram.Transiogram(fns)
    pts, dpts = as_points(targets), as_points(data)

    clock.update(t=0.0, n=0)
    t0 = time.perf_counter()
    res = geovex.markov_chain.simulation(pts, dpts, values, tr, ani, knn=32, n_previous=32, seed=1)
    total = time.perf_counter() - t0
    cb, calls = clock["t"], clock["n"]
    assert min(res) >= 0

    # The same run with entries as expression trees (a rational decay in place of the
    # exponential one, as the trees have no exp): no Python at all during the run, so
    # this is the cost of the searches, mixtures and draws alone.
    ast = geovex.ast
    u, v = ast.Variable("u", [0.0, 0.0, 0.0]), ast.Variable("v", [0.0, 0.0, 0.0])
    h2 = (u - v) * (u - v)
    kernels = [[ast.Value(PROPS[j]) + ast.Value((1.0 if i == j else 0.0) - PROPS[j]) / (h2 * (1.0 / 64.0) + 1.0)
                for j in range(3)] for i in range(3)]
    t0 = time.perf_counter()
    geovex.markov_chain.simulation(pts, dpts, values, geovex.transiogram.Transiogram(u, v, kernels), ani,
                                   knn=32, n_previous=32, seed=1)
    native = time.perf_counter() - t0

    clock.update(t=0.0, n=0)
    t0 = time.perf_counter()
    reference(targets[:n_ref], data, values, fns, 32, 32, 1)
    ref_total = time.perf_counter() - t0
    ref_cb, ref_calls = clock["t"], clock["n"]

    per = lambda x, m: f"{x / m * 1e6:.1f}"  # noqa: E731
    rows = [
        ("geovex simulation", n, f"{total:.2f}", per(total, n), per(cb, n), per(total - cb, n),
         f"{n / total:,.0f}", f"{calls / n:.0f}"),
        ("geovex, expression entries", n, f"{native:.2f}", per(native, n), "-", per(native, n),
         f"{n / native:,.0f}", "-"),
        ("Python/NumPy reference", n_ref, f"{ref_total:.2f}", per(ref_total, n_ref), per(ref_cb, n_ref),
         per(ref_total - ref_cb, n_ref), f"{n_ref / ref_total:,.0f}", f"{ref_calls / n_ref:.0f}"),
    ]
    table(["run", "nodes", "s", "us/node", "in callables", "outside", "nodes/s", "calls/node"], rows)
    out_ratio = ((ref_total - ref_cb) / n_ref) / ((total - cb) / n)
    print(f"\nper node, outside the callables: geovex {out_ratio:.1f}x faster than the reference "
          f"(target >= 20x); overall {(ref_total / n_ref) / (total / n):.1f}x")
    print(f"geovex outside the callables: {(total - cb - native) / calls * 1e9:.0f} ns per callable call "
          f"(two fresh vector arguments, the call, the result) and {native / n * 1e6:.1f} us per node "
          f"for searches, mixtures and draws ({((ref_total - ref_cb) / n_ref) / (native / n):.0f}x below "
          f"the reference's time outside its callables)")


if __name__ == "__main__":
    main()
