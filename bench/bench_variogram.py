"""Experimental variograms against NumPy/SciPy references doing the same work.

1. compute_exp_variogram on 10^5 scattered samples (2*10^4 with --quick), default
   arguments (600 directions, 60 centres, 75 lag classes), at 1, 2 and all threads.
   Reference: per direction a cKDTree over the samples mapped into the direction's
   search tube, the centres' neighbours from query_ball_point, and every pair of
   neighbours by NumPy (lengths, angles, class search, per-class sums). It runs on
   every tenth direction and its time is scaled to all of them; the pair counts of
   those directions are checked against geovex's.
2. compute_variogram on a 100^3 grid (50^3 with --quick), 600 directions of 50 lags:
   FFT variogram map and its reading along the lags, at 1, 2 and all threads (FFT
   threads set alike). Reference: numpy.fft on the same padded extents, and a cKDTree
   over the map offsets queried with every lag point; values and counts are checked.
   Peak memory of one geovex call (measured in a fresh process) is compared with the
   size of one padded array.
"""
import argparse
import os
import resource
import subprocess
import sys
import time

# The references are timed on one thread, and idle BLAS threads spinning beside
# geovex's would blur its thread scaling.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import geovex as g  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import as_points, timed  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from drawref import Engine, Normal, random_sphere  # noqa: E402






def peak_mb():
    # VmHWM belongs to this process image; ru_maxrss would carry the parent's peak
    # across fork and exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


# ---- scattered data -----------------------------------------------------------------

def scattered_setup(X, v, seed=12415, n_centers=60, n_directions=300, n_lags=75, lag_tol=0.001, bandwidth=0.02,
                    tol=0.01):
    """The draws of compute_exp_variogram: tube matrices, lag classes and centres."""
    n = len(X)
    master = Engine(seed)
    s1 = master()
    ext = np.hstack(g.extreme_points(as_points(X), 300, s1 - 2**32 if s1 >= 2**31 else s1, 1)).T
    L = ext.max(axis=0) - ext.min(axis=0)
    box_inv = g.Ellipsoid(*L, 90.0, 0.0, 0.0).inv_matrix()
    dirs = random_sphere(n_directions, master())
    seeds = [master() for _ in dirs]
    order = np.lexsort((np.arange(n), -v))
    K = min(n, int(np.ceil((n_centers / n + 0.25) * n)))
    cand = master.shuffle(list(order[:K]))
    centers = [order[0]] + cand[1:n_centers]
    tubes = []
    for u, s in zip(dirs, seeds):
        eng = Engine(s)
        l = np.linalg.norm(box_inv @ u)
        while True:
            r = np.array([eng.uniform(-1, 1) for _ in range(3)])
            r /= np.linalg.norm(r)
            h = r @ u
            if tol < abs(abs(h) - 1):
                break
        p = r - h * u
        r1 = p / np.linalg.norm(p)
        r2 = np.cross(u, r1)
        r2 /= np.linalg.norm(r2)
        A = np.array([u / (3 * l), r1 / (l * bandwidth), r2 / (l * bandwidth)])
        normal = Normal()
        t = np.sort([np.linalg.norm(box_inv @ ((abs(normal(eng)) + lag_tol) * u)) for _ in range(n_lags)])
        tubes.append((u, A, t))
    return tubes, np.array(centers)


def scattered_reference(X, v, tube, centers, angle_tol=5.0, window=2):
    u, A, t = tube
    n_lags = len(t)
    Y = X @ A.T
    tree = cKDTree(Y)
    S = np.zeros(n_lags)
    C = np.zeros(n_lags)
    cos_tol = np.cos(np.radians(angle_tol))
    for N in tree.query_ball_point(Y[centers], 1.01):
        N = np.asarray(N)
        a, b = np.triu_indices(len(N), 1)
        F = X[N[a]] - X[N[b]]
        y = np.sqrt(np.einsum("ij,ij->i", F, F))
        with np.errstate(invalid="ignore", divide="ignore"):
            c = np.abs(F @ u) / y
        keep = ~(c < cos_tol)
        k = np.searchsorted(t, y[keep])
        gam = 0.5 * (v[N[a]] - v[N[b]])[keep] ** 2
        inside = k < n_lags
        S += np.bincount(k[inside], weights=gam[inside], minlength=n_lags)
        C += np.bincount(k[inside], minlength=n_lags)
    kernel = np.ones(2 * window + 1)
    counts = np.convolve(C, kernel)[window:window + n_lags]
    return counts[counts > 0].astype(int)


def bench_scattered(n, hw):
    rng = np.random.default_rng(0)
    X = rng.random((n, 3)) * [1000.0, 1000.0, 200.0]
    v = np.sin(X[:, 0] / 100.0) + np.cos(X[:, 1] / 150.0) + 0.2 * rng.standard_normal(n)
    locs, vals = as_points(X), list(v)
    print(f"compute_exp_variogram, {n} samples, default arguments (600 directions, 60 centres, 75 lags)")
    rows, first = [], None
    for nt in sorted({1, 2, hw}):
        t, r = timed(g.compute_exp_variogram, locs, vals, n_threads=nt)
        same = first is None or (r.variogram() == first.variogram() and r.npairs() == first.npairs())
        first = first or r
        rows.append((nt, t, same))
    tubes, centers = scattered_setup(X, v)
    subset = list(range(0, len(tubes), 10))
    t_ref = time.perf_counter()
    ref = {d: scattered_reference(X, v, tubes[d], centers) for d in subset}
    t_ref = (time.perf_counter() - t_ref) * len(tubes) / len(subset)
    agree = all(list(ref[d]) == first.get_variogram_by_direction_id(d)[2] for d in subset)
    t1 = rows[0][1]
    print(f"  reference (cKDTree + NumPy, 1 thread): {t_ref:7.2f} s  (timed on {len(subset)} of {len(tubes)} "
          f"directions, scaled); pair counts agree: {agree}")
    print(f"  {'threads':>7}  {'geovex s':>9}  {'speedup':>7}  {'vs reference':>12}  same result")
    for nt, t, same in rows:
        print(f"  {nt:>7}  {t:9.2f}  {t1 / t:7.2f}  {t_ref / t:11.1f}x  {same}")
    print()


# ---- grid ---------------------------------------------------------------------------

GRID_ARGS = dict(n_directions=300, n_lags=50, bandwidth=1.0)


def make_grid(n):
    grid = g.CartesianGrid(np.array([100.0, 100.0, 100.0]), (n, n, n))
    x = np.arange(n)
    data = np.random.default_rng(1).standard_normal((n, n, n))
    data *= 0.3
    data += np.sin(x / 7.0)[:, None, None] + np.cos(x / 11.0)[None, :, None]
    data = data.ravel()
    data[::17] = np.nan           # some cells without data
    return grid, data


def fast_len(m):
    n = m
    while True:
        r = n
        for f in (2, 3, 5, 7):
            while r % f == 0:
                r //= f
        if r == 1:
            return n
        n += 1


def grid_reference(grid, data, n, seed=12415, n_directions=300, n_lags=50, bandwidth=1.0):
    """numpy.fft map of the same cells, read along the same lags with a cKDTree."""
    # The map grid spans the bounding box of the corner cells, with n cells per axis.
    corners = np.hstack(grid.corners()).T
    L = corners.max(axis=0) - corners.min(axis=0)
    mg = g.CartesianGrid(L, (n, n, n))
    F = mg.transformation().matrix()
    locs = np.hstack(grid.locations()).T
    f = (locs @ F.T) * n
    ok = np.all((f > -1) & (f < n), axis=1)
    idx = np.trunc(f[ok]).astype(int)
    cells = np.full((n, n, n), np.nan)
    cells[idx[:, 0], idx[:, 1], idx[:, 2]] = data[ok]       # later locations win

    shape = (fast_len(2 * n - 1),) * 3
    fin = np.isfinite(cells)
    z = np.where(fin, cells, 0.0)
    FZ = np.fft.rfftn(z, shape, axes=(0, 1, 2))
    FZ2 = np.fft.rfftn(z * z, shape, axes=(0, 1, 2))
    FI = np.fft.rfftn(fin.astype(float), shape, axes=(0, 1, 2))
    counts = np.rint(np.fft.irfftn(np.abs(FI) ** 2, shape, axes=(0, 1, 2)))
    num = np.fft.irfftn(2 * np.real(FZ2 * np.conj(FI)) - 2 * np.abs(FZ) ** 2, shape, axes=(0, 1, 2)) / 2
    with np.errstate(invalid="ignore", divide="ignore"):
        values = np.where(counts > 1e-8, num / counts, 0.0)

    dirs = np.array(random_sphere(n_directions, 0))
    eng, normal = Engine(seed), Normal()
    lengths = []
    for _ in dirs:
        ts = []
        while len(ts) < n_lags:
            t = abs(normal(eng))
            if t >= 1e-10:
                ts.append(t)
        lengths.append(sorted(ts))
    pts = (np.array(lengths)[:, :, None] * dirs[:, None, :]).reshape(-1, 3)
    h = np.arange(-(n // 2), n // 2 + 1)
    off = np.stack(np.meshgrid(h, h, h, indexing="ij"), axis=-1).reshape(-1, 3)
    tree = cKDTree(off / n)
    r = bandwidth * np.sqrt(3.0) / n
    found = tree.query_ball_point(pts, r, return_sorted=False)
    lens = np.fromiter((len(x) for x in found), dtype=np.int64, count=len(found))
    which = np.repeat(np.arange(len(pts)), lens)
    o = off[np.concatenate([np.asarray(x, dtype=np.int64) for x in found])]
    N, M = counts[o[:, 0], o[:, 1], o[:, 2]], values[o[:, 0], o[:, 1], o[:, 2]]
    W = np.bincount(which, weights=N, minlength=len(pts))
    with np.errstate(invalid="ignore", divide="ignore"):
        V = np.bincount(which, weights=N * M, minlength=len(pts)) / W
    keep = W >= 1
    return V[keep], W[keep].astype(int), shape


def probe(n):
    """Peak memory of one compute_variogram call, run in a fresh process."""
    grid, data = make_grid(n)
    data = list(data)
    before = rss_mb()
    g.compute_variogram(grid, data, **GRID_ARGS, nx=n, ny=n, nz=n)
    print(peak_mb() - before)


def bench_grid(n, hw):
    grid, data = make_grid(n)
    lst = list(data)
    print(f"compute_variogram on a {n}^3 grid, {GRID_ARGS['n_directions'] * 2} directions of "
          f"{GRID_ARGS['n_lags']} lags, bandwidth {GRID_ARGS['bandwidth']}")
    rows, first = [], None
    for nt in sorted({1, 2, hw}):
        g.set_fft_n_threads(nt)
        t, r = timed(g.compute_variogram, grid, lst, **GRID_ARGS, n_threads=nt, nx=n, ny=n, nz=n)
        same = first is None or (r.variogram() == first.variogram() and r.npairs() == first.npairs())
        first = first or r
        rows.append((nt, t, same))
    g.set_fft_n_threads(0)
    t_ref, (V, W, shape) = timed(grid_reference, grid, data, n)
    agree = list(W) == first.npairs() and np.allclose(V, first.variogram(), rtol=1e-8, atol=1e-12)
    out = subprocess.run([sys.executable, __file__, "--probe", str(n)], capture_output=True, text=True, check=True)
    grown = float(out.stdout.split()[-1])
    padded = np.prod(shape) * 8 / 2**20
    print(f"  reference (numpy.fft + cKDTree, 1 thread): {t_ref:7.2f} s; values and counts agree: {agree}")
    print(f"  peak memory of one call: {grown:.0f} MB = {grown / padded:.1f} x one padded array "
          f"({'x'.join(map(str, shape))} doubles, {padded:.0f} MB)")
    print(f"  {'threads':>7}  {'geovex s':>9}  {'speedup':>7}  {'vs reference':>12}  same result")
    t1 = rows[0][1]
    for nt, t, same in rows:
        print(f"  {nt:>7}  {t:9.2f}  {t1 / t:7.2f}  {t_ref / t:11.1f}x  {same}")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="2*10^4 samples and a 50^3 grid")
    ap.add_argument("--probe", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.probe:
        probe(args.probe)
        return
    hw = g.check_n_threads(0)
    print(f"hardware threads: {hw}; load average {os.getloadavg()[0]:.1f}\n")
    bench_scattered(20_000 if args.quick else 100_000, hw)
    bench_grid(50 if args.quick else 100, hw)


if __name__ == "__main__":
    main()
