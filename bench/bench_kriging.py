"""Ordinary kriging of a block model from drill-hole samples, against NumPy/SciPy.

Samples lie along inclined drill holes (200 samples of 1 m each); the targets are the
centres of a regular block model over the drilled volume, in grid order. The model has
two anisotropic spherical structures and a nugget; the search takes the 32 nearest
samples in the search ellipsoid's space. geovex runs `compute_ordinary_kriging` at 1,
2 and all threads; the reference does the same moving-neighbourhood kriging with
`cKDTree.query` and batched `numpy.linalg.solve` on one thread, in chunks of targets
(covariances from the points mapped by each structure's matrix, with `einsum`).

Reported: targets per second of the whole Python call (argument conversion included;
targets and data as (n, 3) arrays, best of several calls), the part of the call that is
converting the data (a call with no target), the ratio to the reference and to the
figures measured before the Cholesky solve and the shared systems (`BEFORE`, lists of
points), the largest difference between the two, the peak resident memory each side
added while it ran, and the same call with lists of points. With the development
build's test hooks, the same target loop with a fixed amount of work per target and no
shared data shows how far the machine itself lets the loop scale.

A second table times unique-neighbourhood (global) kriging, every datum in every
system (`max_neighbors` above the number of data): 200 targets, nugget 0.05 plus an
isotropic spherical structure of sill 0.95 and range 300, data uniform in a 1000 m cube.
geovex runs at one and all threads; the reference is what a user writes with SciPy
(the covariance matrix from `scipy.spatial.distance.cdist`, `cho_factor` once, then one
`cho_solve` for the data values, the ones and the targets' covariances), with its BLAS
on one and on all threads. Each figure comes from a fresh process, which reports the
call's time and the peak resident memory it added. Rows with copies move the second datum of
10 pairs onto the first (coincident copies, which kriging merges into one datum of their
mean: the reference is SciPy on the data so merged), 1e-10 m beside it (near copies, which
kriging merges as well) or 1 m beside it (for comparison).

A third table times a smooth model that the Cholesky refuses, so that the shared system is
factorised with pivoting: a gaussian structure (ranges 80/60/30, the major range north) with
no nugget or a nugget of 1e-6, data uniform in a 300 x 300 x 60 m box, 200 targets, the
values those of the smooth field sin(x/50) + cos(y/70) + 0.01z. The reference is a
factor-once SciPy solve of the same bordered system (the covariances from the ellipsoid's
matrix and `cdist`, `lu_factor` once, one `lu_solve` for all targets), its BLAS on one and on
all threads. Besides time and peak memory, each side's largest distance from the field at
the targets.

A fourth table (`--table indefinite`) times the same data and targets under a nested model
whose shared system is not positive semi-definite, so that it is factorised as symmetric
indefinite: a nugget of 0.05, a spherical structure of sill 0.95 (ranges 80/60/30) and an
isotropic spherical structure of sill -0.3 and range 200. The reference is the same
factor-once SciPy solve of the bordered system; besides time and memory, the largest
difference of geovex's estimates from the reference's relative to their largest magnitude.

    python bench/bench_kriging.py [--quick]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading

# The reference is timed on one thread: keep the BLAS/LAPACK behind NumPy on one too.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import geovex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_of, timed  # noqa: E402

K = 32
REPEAT = 5  # timed calls per thread count; the best is reported
# targets/s of the whole call before this version (1, 2 and 8 threads; same data, lists of
# points, best of 5 on a quiet 8-core machine).
BEFORE = {10**5: {1: 102472, 2: 201286, 8: 749520}, 10**6: {1: 97788, 2: 185649, 8: 598000}}
# Unique neighbourhoods before the shared factorisation (each thread factorised its own
# copy of the system): seconds and peak GB at one and all threads, same setup, quiet
# 8-core machine; None where not measured.
UNIQUE_BEFORE = {1000: {1: (0.063, 0.013), 8: (0.093, 0.074)}, 8000: {1: (14.9, 0.56), 8: (26.0, 2.71)},
                 20000: {1: (255.7, 3.33), 8: None}}  # 20,000 at 8 threads: more memory than the machine had
# With 10 coincident pairs the version before refused the shared factor and gave every
# target an LDLT of its own: 3,000 data at 8 threads ran more than 60 s (stopped).
UNIQUE_COPIES = 10
STRUCTURES = [  # (sill, ranges, angles)
    (0.55, (90.0, 45.0, 12.0), (30.0, 10.0, 0.0)),
    (0.35, (320.0, 200.0, 40.0), (30.0, 10.0, 0.0)),
]
NUGGET = 0.1
SEARCH = ((250.0, 150.0, 35.0), (30.0, 10.0, 0.0))


class PeakRSS:
    """Peak resident memory above the level at entry. The kernel's high-water mark is
    reset at entry (/proc/self/clear_refs) and read at exit, so the peak of a call that
    holds the interpreter lock throughout is seen too; where it cannot be reset, RSS is
    sampled every 2 ms by a thread (which sees only what happens while the lock is free)."""

    def __enter__(self):
        self.base = self.peak = self._rss()
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self._thread = None
        except OSError:
            self._stop = threading.Event()
            self._thread = threading.Thread(target=self._watch, daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc):
        if self._thread is None:
            self.peak = self._high_water()
        else:
            self._stop.set()
            self._thread.join()
        self.peak = max(self.peak, self._rss())

    def _watch(self):
        while not self._stop.wait(0.002):
            self.peak = max(self.peak, self._rss())

    @staticmethod
    def _rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    @staticmethod
    def _high_water():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    @property
    def mb(self):
        return (self.peak - self.base) / 1e6


def drill_holes(n_samples, rng):
    per_hole = 200
    n_holes = n_samples // per_hole
    side = 40.0 * np.sqrt(n_holes)  # about one hole per 40 m x 40 m
    heads = np.c_[rng.random((n_holes, 2)) * side, rng.normal(0.0, 2.0, n_holes)]
    dip = np.radians(rng.uniform(55.0, 85.0, n_holes))
    azimuth = rng.uniform(0.0, 2 * np.pi, n_holes)
    dirs = np.c_[np.cos(dip) * np.cos(azimuth), np.cos(dip) * np.sin(azimuth), -np.sin(dip)]
    X = (heads[:, None, :] + np.arange(per_hole)[None, :, None] * dirs[:, None, :]).reshape(-1, 3)
    z = (np.sin(X[:, 0] / 70.0) + np.cos(X[:, 1] / 110.0) + 0.004 * X[:, 2]
         + rng.normal(0.0, 0.3, len(X)))
    return X, z, side


def block_centres(n_targets, side):
    nz = 40
    nxy = int(round(np.sqrt(n_targets / nz)))
    nz = n_targets // (nxy * nxy)
    gx = (np.arange(nxy) + 0.5) * side / nxy
    gz = -(np.arange(nz) + 0.5) * 180.0 / nz
    return np.stack(np.meshgrid(gx, gx, gz, indexing="ij"), -1).reshape(-1, 3)


def rotation(angles):
    # The forward matrix of an ellipsoid with unit ranges is its rotation.
    return np.asarray(geovex.Ellipsoid(1.0, 1.0, 1.0, *angles).matrix())


def spherical(d):
    return np.where(d > 1.0, 0.0, 1.0 - 1.5 * d + 0.5 * d * d * d)


def numpy_kriging(X, z, T, tree, search_matrix, forwards, chunk=1000):
    """Ordinary kriging with 32 nearest samples, `chunk` targets at a time: each
    structure's lags are taken between points already mapped by its forward matrix.
    Samples are distinct points, so the nugget sits on the diagonal only."""
    c0 = sum(s for s, _, _ in STRUCTURES) + NUGGET
    est = np.empty(len(T))
    var = np.empty(len(T))
    for s in range(0, len(T), chunk):
        t = T[s:s + chunk]
        _, idx = tree.query(t @ search_matrix.T, K, workers=1)
        P = X[idx]
        b = len(t)
        A = np.ones((b, K + 1, K + 1))
        C = np.broadcast_to(np.eye(K) * NUGGET, (b, K, K)).copy()
        f = np.ones((b, K + 1))
        lag = P - t[:, None, :]
        f[:, :K] = np.where(np.einsum("bik,bik->bi", lag, lag) < 1e-16, NUGGET, 0.0)
        for (sill, _, _), F in zip(STRUCTURES, forwards):
            Y = P @ F.T
            D = Y[:, :, None, :] - Y[:, None, :, :]
            C += spherical(np.sqrt(np.einsum("bijk,bijk->bij", D, D))) * sill
            L = lag @ F.T
            f[:, :K] += spherical(np.sqrt(np.einsum("bik,bik->bi", L, L))) * sill
        A[:, :K, :K] = C
        A[:, K, K] = 0.0
        w = np.linalg.solve(A, f[..., None])[..., 0]
        est[s:s + chunk] = (w[:, :K] * z[idx]).sum(1)
        var[s:s + chunk] = np.maximum(c0 - (w * f).sum(1), 1e-10)
    return est, var




UNIQUE_TARGETS = 200


COPY_OFFSET = {"same": 0.0, "1e-10": 1e-10, "1 m": 1.0}


def unique_problem(n, copies="-"):
    """Data, values and targets; `copies` "same", "1e-10" or "1 m" moves the second datum
    of UNIQUE_COPIES pairs onto the first or that far beside it."""
    rng = np.random.default_rng(7)
    X, z, T = rng.uniform(0, 1000, (n, 3)), rng.normal(size=n), rng.uniform(0, 1000, (UNIQUE_TARGETS, 3))
    if copies != "-":
        first, second = np.arange(UNIQUE_COPIES), n - 1 - np.arange(UNIQUE_COPIES)
        X[second] = X[first] + [COPY_OFFSET[copies], 0.0, 0.0]
    return X, z, T


def unique_child(kind, n, copies, nt, out):
    """One unique-neighbourhood call in this (fresh) process: prints its seconds and the
    peak resident memory it added, and saves its estimates and variances to `out`."""
    X, z, T = unique_problem(n, copies)
    if kind == "geovex":
        covs = [geovex.Covariance.nugget(0.05),
                geovex.Covariance.spherical(0.95, geovex.Ellipsoid(300, 300, 300, 0, 0, 0))]
        nb = geovex.Neighborhood(X)

        def call():
            return geovex.compute_ordinary_kriging(T, X, z, covs, nb, n + 1, n_threads=nt)
    else:
        from scipy.linalg import cho_factor, cho_solve
        from scipy.spatial.distance import cdist

        def model(A, B):
            # In place where it can be: two matrices of the system's size at most.
            D = cdist(A, B)
            nugget = D < 1e-8
            h = np.minimum(np.divide(D, 300.0, out=D), 1.0, out=D)  # beyond the range: 0 below
            C = np.power(h, 3)
            C *= 0.5
            h *= 1.5
            C -= h
            C += 1.0
            C *= 0.95
            C[nugget] += 0.05
            return C

        def reference():
            cf = cho_factor(model(X, X), lower=True, overwrite_a=True, check_finite=False)
            c = model(X, T)
            sol = cho_solve(cf, np.c_[z, np.ones(n), c], check_finite=False)
            a, b, v = sol[:, 0], sol[:, 1], sol[:, 2:]
            mu = (b @ c - 1.0) / b.sum()
            return a @ c - mu * (b @ z), np.maximum(1.0 - ((c * v).sum(0) - mu * (b @ c)) - mu, 1e-10)

        if copies in ("same", "1e-10"):  # what kriging does with them: one datum of their mean
            second = n - 1 - np.arange(UNIQUE_COPIES)
            z[:UNIQUE_COPIES] = (z[:UNIQUE_COPIES] + z[second]) / 2.0
            X, z, n = np.delete(X, second, 0), np.delete(z, second), n - UNIQUE_COPIES
        call = reference
    with PeakRSS() as mem:
        t, (est, var) = timed(call)
    np.save(out, np.array([est, var]))
    print(t, mem.mb / 1e3)


SMOOTH_RANGES = (80.0, 60.0, 30.0)
SMOOTH_BOX = (300.0, 300.0, 60.0)


def smooth_field(P):
    return np.sin(P[:, 0] / 50.0) + np.cos(P[:, 1] / 70.0) + 0.01 * P[:, 2]


def smooth_child(kind, n, variant, nt, out):
    """One unique-neighbourhood call under the gaussian model (`variant`: its nugget) or
    the indefinite nested model (`variant` "indefinite") in this (fresh) process: prints
    its seconds, the peak resident memory it added and the largest distance of its
    estimates from the field, and saves its estimates and variances to `out`."""
    rng = np.random.default_rng(3)
    X, T = rng.uniform(0, 1, (n, 3)) * SMOOTH_BOX, rng.uniform(0, 1, (UNIQUE_TARGETS, 3)) * SMOOTH_BOX
    z = smooth_field(X)
    ellipsoid = geovex.Ellipsoid(*SMOOTH_RANGES, 0.0, 0.0, 0.0)
    indefinite = variant == "indefinite"
    nugget = 0.05 if indefinite else float(variant)
    sill = 0.7 if indefinite else 1.0
    if kind == "geovex":
        if indefinite:
            covs = [geovex.Covariance.nugget(0.05), geovex.Covariance.spherical(0.95, ellipsoid),
                    geovex.Covariance.spherical(-0.3, geovex.Ellipsoid(200.0, 200.0, 200.0, 0.0, 0.0, 0.0))]
        else:
            covs = [geovex.Covariance.gaussian(1.0 - nugget, ellipsoid)]
            if nugget > 0:
                covs.append(geovex.Covariance.nugget(nugget))
        nb = geovex.Neighborhood(X)

        def call():
            return geovex.compute_ordinary_kriging(T, X, z, covs, nb, n + 1, n_threads=nt)
    else:
        from scipy.linalg import lu_factor, lu_solve
        from scipy.spatial.distance import cdist
        F = np.asarray(ellipsoid.matrix())  # the model's lags are F·h

        def spherical(D):
            np.minimum(D, 1.0, out=D)
            return 1.0 - D * (1.5 - 0.5 * D * D)

        def model(A, B):
            near = cdist(A, B) < 1e-8 if nugget > 0 else None
            if indefinite:
                C = spherical(cdist(A @ F.T, B @ F.T)) * 0.95 - spherical(cdist(A, B) / 200.0) * 0.3
            else:
                D = cdist(A @ F.T, B @ F.T, "sqeuclidean")
                np.multiply(D, -3.0, out=D)
                C = np.exp(D, out=D)
                C *= 1.0 - nugget
            if near is not None:
                C[near] += nugget
            return C

        def call():
            A = np.ones((n + 1, n + 1))
            A[:n, :n] = model(X, X)
            A[n, n] = 0.0
            rhs = np.ones((n + 1, len(T)))
            rhs[:n] = model(X, T)
            W = lu_solve(lu_factor(A, overwrite_a=True, check_finite=False), rhs, check_finite=False)
            return z @ W[:n], np.maximum(sill - (W * rhs).sum(0), 1e-10)
    with PeakRSS() as mem:
        t, (est, var) = timed(call)
    np.save(out, np.array([est, var]))
    print(t, mem.mb / 1e3, float(np.max(np.abs(np.asarray(est) - smooth_field(T)))))


def child_runs(option, cases, threads, tmp):
    """Runs this script with `option` (a child function) for each case (n, variant) at
    each thread count, reference and geovex each in a fresh process: yields (n, variant,
    nt, reference figures, geovex figures, max relative difference, same bits as the first
    thread count, error). Figures are the child's printed numbers."""
    def run(kind, n, variant, nt):
        out = os.path.join(tmp, f"{option}-{kind}-{n}-{variant.replace(' ', '')}-{nt}.npy")
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(nt), OMP_NUM_THREADS=str(nt), MKL_NUM_THREADS=str(nt))
        res = subprocess.run([sys.executable, __file__, option, kind, str(n), variant, str(nt), out],
                             env=env, capture_output=True, text=True)
        if res.returncode != 0:
            return None, None, (res.stderr.strip().splitlines() or ["failed"])[-1][:60]
        return tuple(map(float, res.stdout.split())), np.load(out), None

    for n, variant in cases:
        first = None
        for nt in threads:
            ref, ref_out, ref_err = run("reference", n, variant, nt)
            ours, our_out, our_err = run("geovex", n, variant, nt)
            diff = same = None
            if our_out is not None and ref_out is not None:
                diff = float(np.max(np.abs(our_out - ref_out) / np.maximum(np.abs(ref_out), 1e-300)))
            if our_out is not None:
                first = our_out if first is None else first
                same = bool(np.array_equal(our_out, first))
            yield n, variant, nt, ref, ours, diff, same, our_err or ref_err


def unique_rows(cases, threads):
    """(n, copies, nt, (ref s, ref GB), (geovex s, geovex GB), max relative difference, same
    bits as one thread, error) for the cases (n, copies), each call in a fresh process."""
    with tempfile.TemporaryDirectory() as tmp:
        return list(child_runs("--unique-child", cases, threads, tmp))


def smooth_table(sizes, threads, indefinite=False):
    if indefinite:
        print(f"\nnested model with a negative sill (nugget 0.05, spherical 0.95 "
              f"{'/'.join(f'{r:g}' for r in SMOOTH_RANGES)}, spherical -0.3 200; unique neighbourhood), "
              f"{UNIQUE_TARGETS} targets, fresh process per figure")
    else:
        print(f"\nsmooth model refused by the Cholesky (gaussian {'/'.join(f'{r:g}' for r in SMOOTH_RANGES)}, "
              f"unique neighbourhood), {UNIQUE_TARGETS} targets, fresh process per figure")
    last = "rel diff" if indefinite else "err"
    head = (f"{'data':>6} {'model':>10} {'threads':>7} | {'SciPy s':>8} {'peak GB':>7} {'err':>8} | "
            f"{'geovex s':>8} {'peak GB':>7} {last:>8} {'x SciPy':>7} {'x 1 thr':>7} {'GB x 1':>6} | "
            f"{'bits = 1 thr':>12}")
    print(head)
    print("-" * len(head))
    one = {}
    variants = ("indefinite",) if indefinite else ("0", "1e-6")
    cases = [(n, variant) for n in sizes for variant in variants]
    with tempfile.TemporaryDirectory() as tmp:
        for n, nugget, nt, ref, ours, diff, same, err in child_runs("--smooth-child", cases, threads, tmp):
            if ours and indefinite and diff is not None:
                ours = ours[:2] + (diff,)
            ref_s = f"{ref[0]:>8.2f} {ref[1]:>7.2f} {ref[2]:>8.1e}" if ref else f"{'-':>8} {'-':>7} {'-':>8}"
            if ours:
                one.setdefault((n, nugget), ours)
                ratio = f"{ours[0] / ref[0]:>7.2f}" if ref else f"{'-':>7}"
                base = one[n, nugget]
                ours_s = (f"{ours[0]:>8.2f} {ours[1]:>7.2f} {ours[2]:>8.1e} {ratio} {base[0] / ours[0]:>7.2f} "
                          f"{ours[1] / base[1]:>6.2f}")
            else:
                ours_s = f"{'-':>8} {'-':>7} {'-':>8} {'-':>7} {'-':>7} {'-':>6}"
            same_s = f"{str(same):>12}" if same is not None else f"{'-':>12}"
            print(f"{n:>6} {nugget:>10} {nt:>7} | {ref_s} | {ours_s} | {same_s}" + (f"  ({err})" if err else ""))
    print("err: largest distance of the estimates from the field; x SciPy: geovex's time over the reference's at "
          "the same\nthread count; x 1 thr: speed-up over one thread; GB x 1: peak memory over that of one thread.")
    if indefinite:
        print("rel diff: largest relative difference of geovex's estimates and variances from the reference's.")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--unique-child":
        kind, n, copies, nt, out = sys.argv[2:7]
        return unique_child(kind, int(n), copies, int(nt), out)
    if len(sys.argv) > 1 and sys.argv[1] == "--smooth-child":
        kind, n, variant, nt, out = sys.argv[2:7]
        return smooth_child(kind, int(n), variant, int(nt), out)
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10^4 targets from 10^5 samples")
    ap.add_argument("--table", choices=["moving", "unique", "smooth", "indefinite"], help="run this table only")
    args = ap.parse_args()
    hw = geovex.check_n_threads(0)
    if args.table in (None, "moving"):
        moving_table(args.quick, hw)
    if args.table in (None, "unique"):
        unique_table(args.quick, hw)
    if args.table in (None, "smooth"):
        smooth_table([3000] if args.quick else [3000, 8000], sorted({1, hw}))
    if args.table in (None, "indefinite"):
        smooth_table([3000] if args.quick else [3000, 8000], sorted({1, hw}), indefinite=True)


def moving_table(quick, hw):
    """Moving-neighbourhood kriging of a block model beside NumPy."""
    n_targets = 10**4 if quick else 10**5
    sizes = [10**5] if quick else [10**5, 10**6]
    threads = sorted({1, 2, hw})

    covs = [geovex.Covariance.spherical(s, geovex.Ellipsoid(*r, *a)) for s, r, a in STRUCTURES]
    covs.append(geovex.Covariance.nugget(NUGGET))
    forwards = [np.asarray(c.ellipsoid().matrix()) for c in covs[:-1]]
    search = geovex.Ellipsoid(*SEARCH[0], *SEARCH[1])
    search_matrix = np.asarray(search.matrix())

    print(f"ordinary kriging, {K} nearest samples, 2 anisotropic spherical structures + nugget; "
          f"{hw} hardware threads\n")
    rows = []
    for n in sizes:
        rng = np.random.default_rng(1)
        X, z, side = drill_holes(n, rng)
        T = block_centres(n_targets, side)
        pts = [p.reshape(3, 1) for p in X]
        tpts = [p.reshape(3, 1) for p in T]
        zl = z.tolist()
        nb = geovex.Neighborhood(pts, search)
        tree = cKDTree(X @ search_matrix.T)

        def krige(nt, targets=T, data=X, values=z):
            return geovex.compute_ordinary_kriging(targets, data, values, covs, nb, K, n_threads=nt)

        overhead, _ = min(timed(lambda: krige(hw, T[:0])) for _ in range(3))
        # The same call with lists of (3, 1) points and a list of values.
        as_lists = {nt: len(T) / best_of(lambda: krige(nt, tpts, pts, zl), 3)[0] for nt in (1, hw)}
        list_overhead, _ = min(timed(lambda: krige(hw, [], pts, zl)) for _ in range(3))
        with PeakRSS() as ref_mem:
            t_ref, (ref_est, ref_var) = timed(lambda: numpy_kriging(X, z, T, tree, search_matrix, forwards))
        results = {}
        for nt in threads:
            krige(nt, T[:2000])  # warm the threads
            # Best of several: one preempted thread delays a whole parallel call.
            t, _ = best_of(lambda: krige(nt), REPEAT)
            with PeakRSS() as mem:  # one call, with no earlier result alive
                est, var = krige(nt)
            results[nt] = (t, mem.mb)
        diff = max(np.max(np.abs(np.asarray(est) - ref_est)), np.max(np.abs(np.asarray(var) - ref_var)))
        rate_ref = len(T) / t_ref
        rows.append((n, len(T), rate_ref, ref_mem.mb, overhead, results, diff, as_lists, list_overhead))

    head = (f"{'samples':>8} {'targets':>8} | {'NumPy/SciPy':>11} {'peak MB':>7} | {'threads':>7} {'targets/s':>10} "
            f"{'x NumPy':>8} {'before':>6} {'peak MB':>7} | {'w/o conv.':>10} {'scaling':>7} {'effic.':>6} | "
            f"{'conv. s':>7} {'max |diff|':>10}")
    print(head)
    print("-" * len(head))
    for n, nt_, rate_ref, ref_mb, overhead, results, diff, _, _ in rows:
        core1 = results[1][0] - overhead
        for i, nt in enumerate(threads):
            t, mb = results[nt]
            left = f"{n:>8} {nt_:>8} | {rate_ref:>11.0f} {ref_mb:>7.0f}" if i == 0 else " " * 38
            tail = f"{overhead:>7.3f} {diff:>10.1e}" if i == 0 else ""
            core = t - overhead
            before = BEFORE.get(n, {}).get(nt)
            ratio = f"{nt_ / t / before:>5.2f}x" if before else f"{'-':>6}"
            print(f"{left} | {nt:>7} {nt_ / t:>10.0f} {nt_ / t / rate_ref:>7.1f}x {ratio} {mb:>7.0f} | "
                  f"{nt_ / core:>10.0f} {core1 / core:>6.2f}x {core1 / core / nt:>6.2f} | {tail}")
    for n, nt_, _, _, _, _, _, as_lists, list_overhead in rows:
        print(f"{n:>8} samples, lists of (3, 1) points instead of (n, 3) arrays: "
              + ", ".join(f"{rate:.0f} targets/s at {nt}" for nt, rate in as_lists.items())
              + f" ({list_overhead:.3f} s converting the data)")
    hooks = getattr(geovex, "_testing", None)
    if hooks is not None:
        # The machine's own scaling of the loop: the same target loop with a fixed
        # 32-datum system per target and no search or shared data (development build).
        fixed = {nt: best_of(lambda: hooks.target_loop_fixed_work(n_targets, nt), REPEAT)[0] for nt in threads}
        print("\nthe same target loop with fixed work per target (no search, no shared data): efficiency "
              + ", ".join(f"{fixed[1] / fixed[nt] / nt:.2f} at {nt}" for nt in threads if nt > 1))
    print(f"\ntargets and data are passed as (n, 3) arrays, values as a 1-D array;"
          f"\ntargets/s: best of {REPEAT} calls; conv. s: seconds of each call spent converting the data (a call "
          f"with no target);\nw/o conv.: targets per second without that time; scaling: its speed-up over one "
          f"thread; effic.: scaling / threads;"
          f"\nbefore: ratio to the figure of the version before (BEFORE: lists of points, quiet machine);"
          f"\npeak MB: resident memory added while the call ran (process peak "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB).")



def unique_table(quick, hw):
    """Unique-neighbourhood kriging beside a factor-once SciPy solve."""
    sizes = [1000, 8000] if quick else [1000, 5000, 8000, 20000]
    copied = [3000] if quick else [3000, 8000]
    cases = sorted([(n, "-") for n in sizes] + [(n, c) for n in copied for c in ("1 m", "1e-10", "same")],
                   key=lambda case: (case[0], ("-", "1 m", "1e-10", "same").index(case[1])))
    uthreads = sorted({1, hw})
    print(f"\nunique neighbourhood (every datum in every system), {UNIQUE_TARGETS} targets, "
          f"fresh process per figure")
    head = (f"{'data':>6} {'copies':>6} {'threads':>7} | {'SciPy s':>8} {'peak GB':>7} | {'geovex s':>8} "
            f"{'peak GB':>7} {'x SciPy':>7} {'x 1 thr':>7} {'before s':>8} {'GB':>5} | {'max rel diff':>12} "
            f"{'bits = 1 thr':>12}")
    print(head)
    print("-" * len(head))
    one = {}
    for n, copies, nt, ref, ours, diff, same, err in unique_rows(cases, uthreads):
        ref_s = f"{ref[0]:>8.2f} {ref[1]:>7.2f}" if ref else f"{'-':>8} {'-':>7}"
        before = UNIQUE_BEFORE.get(n, {}).get(nt if nt == 1 else 8) if copies == "-" else None
        before_s = f"{before[0]:>8.2f} {before[1]:>5.2f}" if before else f"{'-':>8} {'-':>5}"
        if ours:
            one.setdefault((n, copies), ours[0])
            ratio = f"{ours[0] / ref[0]:>7.2f}" if ref else f"{'-':>7}"
            ours_s = f"{ours[0]:>8.2f} {ours[1]:>7.2f} {ratio} {one[n, copies] / ours[0]:>7.2f}"
        else:
            ours_s = f"{'-':>8} {'-':>7} {'-':>7} {'-':>7}"
        diff_s = f"{diff:>12.1e}" if diff is not None else f"{'-':>12}"
        same_s = f"{str(same):>12}" if same is not None else f"{'-':>12}"
        print(f"{n:>6} {copies:>6} {nt:>7} | {ref_s} | {ours_s} {before_s} | {diff_s} {same_s}"
              + (f"  ({err})" if err else ""))
    print("x SciPy: geovex's time over the reference's at the same thread count; x 1 thr: speed-up over one "
          "thread;\nbefore: the version that factorised a copy per thread (UNIQUE_BEFORE, all threads as 8); "
          "max rel diff: between geovex and SciPy;\ncopies: the second datum of "
          f"{UNIQUE_COPIES} pairs on the first (same), 1e-10 m or 1 m beside it; with coincident copies the "
          "version before\ngave each target an LDLT of its own (3,000 data at 8 threads: more than 60 s, stopped), "
          "and with near copies (1e-10)\nas well (2,000 data with 5 such pairs: 10.6 s instead of 0.05 s).")


if __name__ == "__main__":
    main()
