import numpy as np
import pytest

import geovex as g
from conftest import HOOKS, as_points, needs_hooks, stack
from drawref import Engine, Normal, random_sphere


def pair_map(cells):
    """Counts and half mean squared differences per cell offset, by a loop over all
    ordered pairs of cells with finite values; negative offsets wrapped once."""
    shape = np.array(cells.shape)
    P = 2 * shape - 1
    idx = np.argwhere(np.isfinite(cells))
    vals = cells[np.isfinite(cells)]
    h = idx[None, :, :] - idx[:, None, :]
    d2 = (vals[None, :] - vals[:, None]) ** 2
    flat = np.ravel_multi_index(tuple(np.mod(h, P).reshape(-1, 3).T), tuple(P))
    counts = np.bincount(flat, minlength=P.prod()).astype(float)
    sums = np.bincount(flat, weights=d2.ravel(), minlength=P.prod())
    with np.errstate(invalid="ignore", divide="ignore"):
        values = np.where(counts > 0, sums / (2 * counts), 0.0)
    return values.reshape(P), counts.reshape(P)


def map_reference(corners, X, data, nx, ny, nz, n_directions, n_lags, bandwidth, seed=12415,
                  origin=(0.0, 0.0, 0.0), rotation=(90.0, 0.0, 0.0)):
    R = g.Ellipsoid(1.0, 1.0, 1.0, *rotation).matrix()
    rc = corners @ R.T
    L = rc.max(axis=0) - rc.min(axis=0)
    grid = g.CartesianGrid(L, (nx, ny, nz), np.array(origin), np.array(rotation))
    F, B = grid.transformation().matrix(), grid.transformation().inv_matrix()
    n = np.array([nx, ny, nz])
    cells = np.full((nx, ny, nz), np.nan)
    for x, val in zip(X, data):
        f = (F @ (x - origin)) / (1.0 / n)
        if np.all(f > -1) and np.all(f < n):
            cells[tuple(np.trunc(f).astype(int))] = val
    values, counts = pair_map(cells)

    dirs = random_sphere(n_directions, 0)
    eng, normal = Engine(seed), Normal()
    lag_vecs, lag_dirs = [], []
    for d, u in enumerate(dirs):
        ts = []
        for _ in range(n_lags):
            t = abs(normal(eng))
            while t < 1e-10:
                t = abs(normal(eng))
            ts.append(t)
        for t in sorted(ts):
            lag_vecs.append(B @ (t * u))
            lag_dirs.append(d)
    pts = np.array([F @ v for v in lag_vecs]).reshape(-1, 3)
    delta = np.sqrt((1.0 / n**2).sum())
    r2 = (bandwidth * delta) ** 2
    W, V = np.zeros(len(pts)), np.zeros(len(pts))
    half = n // 2
    for ox in range(-half[0], half[0] + 1):
        for oy in range(-half[1], half[1] + 1):
            for oz in range(-half[2], half[2] + 1):
                q = np.array([ox / nx, oy / ny, oz / nz])
                N, M = counts[ox, oy, oz], values[ox, oy, oz]
                for i in np.flatnonzero(((pts - q) ** 2).sum(axis=1) < r2):
                    if W[i] + N != 0:
                        V[i] = N / (W[i] + N) * M + W[i] / (W[i] + N) * V[i]
                        W[i] += N
    keep = W >= 1
    world = np.array([B @ u for u in dirs])
    world /= np.linalg.norm(world, axis=1)[:, None]
    return (np.array(lag_vecs)[keep], V[keep], W[keep].astype(int), np.array(lag_dirs)[keep], world)


# (6, 7, 12) transforms on extents larger than 2d - 1 (11, 13 and 23 have large prime
# factors), so every offset is read back from a wider circular map.
@needs_hooks
@pytest.mark.parametrize("seed, shape", [(0, (5, 4, 3)), (3, (5, 4, 3)), (1, (6, 7, 12)), (2, (1, 9, 2))])
def test_fft_map_matches_pair_loop(seed, shape):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    x[rng.random(x.shape) < 0.3] = np.nan
    x[0, 1, 1] = np.inf
    x[-1, 0, 0] = -np.inf
    values, counts = HOOKS.fft_variogram_map(x)
    ref_v, ref_c = pair_map(x)
    assert values.shape == counts.shape == tuple(2 * n - 1 for n in shape)
    np.testing.assert_array_equal(counts, ref_c)
    np.testing.assert_allclose(values, ref_v, rtol=1e-9, atol=1e-12)
    # the same map whatever the thread count of the element-wise passes
    v2, c2 = HOOKS.fft_variogram_map(x, 3)
    np.testing.assert_array_equal(v2, values)


@needs_hooks
def test_fft_map_examples():
    x = np.full((4, 3, 2), np.nan)
    x[1, 1, 0] = 2.0
    v, c = HOOKS.fft_variogram_map(x)
    assert c[0, 0, 0] == 1 and c.sum() == 1 and not v.any()
    x[2, 1, 0] = 5.0
    x[0, 0, 0] = np.inf         # infinite values are no data
    v, c = HOOKS.fft_variogram_map(x)
    assert c[0, 0, 0] == 2 and c[1, 0, 0] == 1 and c[-1, 0, 0] == 1 and c.sum() == 4
    assert v[1, 0, 0] == pytest.approx(4.5) and v[-1, 0, 0] == pytest.approx(4.5)
    assert v[0, 0, 0] == pytest.approx(0.0, abs=1e-12)


@pytest.fixture(scope="module")
def scattered():
    rng = np.random.default_rng(11)
    corners = np.array([[0, 0, 0], [60, 0, 0], [0, 30, 0], [0, 0, 12], [60, 30, 12]], dtype=float)
    X = rng.random((150, 3)) * [60, 30, 12]
    X[0] = [-0.5 * 60 / 6, 5.0, 5.0]     # less than a cell below the origin: first layer
    X[1] = [-1.0 * 60 / 6, 5.0, 5.0]     # a full cell below: ignored
    X[2] = X[3]                          # one cell, two locations: the later one wins
    data = np.cos(X[:, 0] / 9.0) + 0.1 * X[:, 2]
    return corners, X, data


@pytest.mark.parametrize("kw", [
    dict(nx=6, ny=5, nz=4, n_directions=5, n_lags=6, bandwidth=1.5),
    dict(nx=7, ny=4, nz=1, n_directions=4, n_lags=5, bandwidth=2.0, seed=5,
         origin=(-2.0, 1.0, 0.0), rotation=(80.0, 5.0, 0.0)),
])
def test_scattered_map_matches_reference(scattered, kw):
    corners, X, data = scattered
    lags, vals, pairs, ids, dirs = map_reference(corners, X, data, **kw)
    kw = dict(kw)
    for k in ("origin", "rotation"):
        if k in kw:
            kw[k] = np.array(kw[k])
    r = g.compute_variogram(as_points(corners), as_points(X), list(data), **kw)
    assert len(pairs) > 0
    assert r.npairs() == list(pairs) and r.direction_ids() == list(ids)
    np.testing.assert_allclose(r.variogram(), vals, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(stack(r.lags()), lags, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(stack(r.directions()), dirs, rtol=1e-12, atol=1e-15)


def test_directions_are_world_directions_of_the_lags():
    # a flat, non-cubic grid: normalised and world directions differ a lot
    grid = g.CartesianGrid(np.array([100.0, 20.0, 5.0]), (10, 8, 4))
    rng = np.random.default_rng(2)
    r = g.compute_variogram(grid, list(rng.standard_normal(len(grid))), 6, 8, 1.5, nx=10, ny=8, nz=4)
    dirs = stack(r.directions())
    np.testing.assert_allclose(np.linalg.norm(dirs, axis=1), 1.0)
    used = [d for d, lags in enumerate(r.lags_by_dir()) if lags]
    assert len(used) >= 3
    for d in used:
        lags, _, _ = r.get_variogram(dirs[d])
        lags = stack(lags)
        np.testing.assert_allclose(lags / np.linalg.norm(lags, axis=1)[:, None], np.tile(dirs[d], (len(lags), 1)),
                                   atol=1e-12)


def test_grid_and_block_model_forms(hw):
    grid = g.CartesianGrid(np.array([40.0, 30.0, 10.0]), (8, 6, 3), np.array([5.0, -3.0, 1.0]))
    rng = np.random.default_rng(4)
    data = rng.standard_normal(len(grid))
    args = (7, 6, 1.5)
    a = g.compute_variogram(grid, list(data), *args, nx=8, ny=6, nz=3)
    b = g.compute_variogram(grid.corners(), grid.locations(), list(data), 8, 6, 3, *args,
                            origin=np.array([5.0, -3.0, 1.0]))
    assert a.variogram() == b.variogram() and a.npairs() == b.npairs() and len(a.npairs()) > 0

    mask = rng.random(len(grid)) < 0.6
    bm = g.BlockModel(grid, list(mask))
    c = g.compute_variogram(bm, list(data[mask]), *args, nx=8, ny=6, nz=3)
    d = g.compute_variogram(grid, list(np.where(mask, data, np.nan)), *args, nx=8, ny=6, nz=3)
    assert c.variogram() == d.variogram() and c.npairs() == d.npairs()
    for nt in {1, 2, hw}:
        e = g.compute_variogram(bm, list(data[mask]), *args, n_threads=nt, nx=8, ny=6, nz=3)
        assert e.variogram() == c.variogram() and e.npairs() == c.npairs()


def test_same_seed_same_lags_and_fixed_directions():
    grid = g.CartesianGrid(np.array([10.0, 10.0, 10.0]), (5, 5, 5))
    data = list(np.arange(125.0) % 7)
    a = g.compute_variogram(grid, data, 3, 4, 1.0, seed=1, nx=5, ny=5, nz=5)
    b = g.compute_variogram(grid, data, 3, 4, 1.0, seed=1, nx=5, ny=5, nz=5)
    c = g.compute_variogram(grid, data, 3, 4, 1.0, seed=2, nx=5, ny=5, nz=5)
    assert stack(a.lags()).tolist() == stack(b.lags()).tolist()
    assert stack(a.directions()).tolist() == stack(c.directions()).tolist()
    assert stack(a.lags()).tolist() != stack(c.lags()).tolist()


def test_no_data_gives_no_lags():
    grid = g.CartesianGrid(np.array([10.0, 10.0, 10.0]), (4, 4, 4))
    r = g.compute_variogram(grid, [np.nan] * 64, 3, 5, 1.0, nx=4, ny=4, nz=4)
    assert r.lags() == [] and len(r.directions()) == 6


def test_rejected_arguments():
    grid = g.CartesianGrid(np.array([10.0, 10.0, 10.0]), (2, 2, 2))
    bm = g.BlockModel(grid, [True, False] * 4)
    pts = as_points(np.zeros((3, 3)))
    with pytest.raises(ValueError, match="one value per location"):
        g.compute_variogram(pts, pts, [1.0, 2.0], 2, 2, 2, 1, 1, 1.0)
    with pytest.raises(ValueError, match="one value per cell"):
        g.compute_variogram(grid, [1.0] * 7, 1, 1, 1.0, nx=2, ny=2, nz=2)
    with pytest.raises(ValueError, match="active cell"):
        g.compute_variogram(bm, [1.0] * 8, 1, 1, 1.0, nx=2, ny=2, nz=2)
    for n in ((0, 2, 2), (2, -1, 2)):
        with pytest.raises(ValueError, match="at least 1"):
            g.compute_variogram(grid, [1.0] * 8, 1, 1, 1.0, nx=n[0], ny=n[1], nz=n[2])
