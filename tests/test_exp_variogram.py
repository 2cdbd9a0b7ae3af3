import math

import numpy as np
import pytest

import geovex as g
from conftest import HOOKS, as_points, needs_hooks, stack
from drawref import Engine, Normal, random_sphere


def reference(X, v, n_centers=60, angle_tol=5.0, n_lags=75, lag_tol=0.001, bandwidth=0.02, window_size=2,
              n_directions=300, tol=0.01, seed=12415):
    """Brute-force model: the same draws, then every pair of every tube by NumPy."""
    n = len(X)
    master = Engine(seed)
    s1 = master()
    ext = stack(g.extreme_points(as_points(X), 300, s1 & 0x7FFFFFFF, 1))
    L = ext.max(axis=0) - ext.min(axis=0)
    box_inv = g.Ellipsoid(*L, 90.0, 0.0, 0.0).inv_matrix()
    dirs = random_sphere(n_directions, master())
    dir_seeds = [master() for _ in dirs]

    if (n_centers % 2**64) >= (n - 1) % 2**64:
        centers = list(range(n))
    else:
        order = sorted(range(n), key=lambda i: (-v[i], i))
        G = (n_centers / n + 0.25) * n
        K = sum(1 for j in range(n) if j < G)
        cand = master.shuffle(order[:K])
        centers = [order[0] if j == 0 else cand[j] for j in range(min(n_centers, K))]

    atol = math.radians(angle_tol)
    lags, values, npairs, ids = [], [], [], []
    for d, u in enumerate(dirs):
        eng = Engine(dir_seeds[d])
        l = np.linalg.norm(box_inv @ u)
        p = reference_perpendicular(u, eng, tol)
        r0, r1 = u / np.linalg.norm(u), p / np.linalg.norm(p)
        r2 = np.cross(r0, r1)
        r2 /= np.linalg.norm(r2)
        A = np.array([r0 / (3 * l), r1 / (l * bandwidth), r2 / (l * bandwidth)])
        normal = Normal()
        t = np.sort([np.linalg.norm(box_inv @ ((abs(normal(eng)) + lag_tol) * u)) for _ in range(n_lags)])
        S = np.zeros(n_lags)
        C = np.zeros(n_lags, dtype=int)
        Y = X @ A.T
        for c in centers:
            N = np.flatnonzero(((Y - Y[c]) ** 2).sum(axis=1) < 1.01**2)
            a, b = np.triu_indices(len(N), 1)
            F = X[N[a]] - X[N[b]]
            y = np.linalg.norm(F, axis=1)
            with np.errstate(invalid="ignore"):
                ang = np.arccos(np.abs(F @ u) / y)
            keep = ~(ang > atol)
            k = np.searchsorted(t, y[keep], side="left")
            gam = 0.5 * (v[N[a]] - v[N[b]])[keep] ** 2
            inside = k < n_lags
            for kk, gg in zip(k[inside], gam[inside]):
                for j in range(max(0, kk - window_size), min(kk + window_size, n_lags - 1) + 1):
                    S[j] += gg
                    C[j] += 1
        for i in np.flatnonzero(C):
            lags.append(t[i] * u)
            values.append(S[i] / C[i])
            npairs.append(C[i])
            ids.append(d)
    return lags, values, npairs, ids, dirs


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.random((70, 3)) * [40.0, 30.0, 10.0]
    X[5] = X[9]          # two samples at one location: a pair of length 0
    v = np.sin(X[:, 0] / 7.0) + 0.3 * rng.standard_normal(70)
    return X, v


CASES = [
    dict(n_centers=6, n_directions=4, n_lags=12, bandwidth=0.15, angle_tol=20.0),
    dict(n_centers=-1, n_directions=3, n_lags=8, bandwidth=0.2, angle_tol=90.0, window_size=0),
    dict(n_centers=69, n_directions=2, n_lags=5, bandwidth=0.3, angle_tol=45.0, window_size=7, lag_tol=0.5),
    # the master's first draw is >= 2^31: the extent still comes from a spread of directions
    dict(n_centers=6, n_directions=4, n_lags=12, bandwidth=0.15, angle_tol=20.0, seed=3),
]


@pytest.mark.parametrize("kw", CASES)
def test_matches_brute_force_pairs(data, kw):
    X, v = data
    lags, values, npairs, ids, dirs = reference(X, v, **kw)
    r = g.compute_exp_variogram(as_points(X), list(v), **kw)
    assert r.npairs() == npairs and r.direction_ids() == ids
    assert len(npairs) > 0
    np.testing.assert_allclose(r.variogram(), values, rtol=1e-11, atol=1e-14)
    np.testing.assert_allclose(stack(r.lags()), np.array(lags), rtol=1e-12)
    np.testing.assert_allclose(stack(r.directions()), np.array(dirs), rtol=1e-12, atol=1e-15)


def test_coincident_pair_feeds_window(data):
    # Only the two coincident samples: their zero-length pair passes the angle test
    # (its angle is NaN) and feeds classes 0 .. window_size.
    X, v = data
    pts = as_points(X[[5, 9]])
    r = g.compute_exp_variogram(pts, [1.0, 3.0], n_directions=2, n_lags=10, window_size=2, angle_tol=1.0)
    for d in range(4):
        lags, vals, pairs = r.get_variogram_by_direction_id(d)
        assert vals == [2.0] * 3
        assert pairs == [2] * 3     # each sample is a centre, so the pair is counted twice


def test_thread_count_does_not_change_result(data, hw):
    X, v = data
    kw = dict(n_centers=8, n_directions=20, n_lags=15, bandwidth=0.1, angle_tol=15.0)
    a = g.compute_exp_variogram(as_points(X), list(v), n_threads=1, **kw)
    for nt in {2, 3, hw}:
        b = g.compute_exp_variogram(as_points(X), list(v), n_threads=nt, **kw)
        assert b.variogram() == a.variogram() and b.npairs() == a.npairs()
        assert b.direction_ids() == a.direction_ids()


def test_no_centres_keeps_directions(data):
    X, v = data
    r = g.compute_exp_variogram(as_points(X), list(v), n_centers=0, n_directions=5)
    assert r.lags() == [] and len(r.directions()) == 10 and r.lags_by_dir() == [[]] * 10


@pytest.mark.parametrize("kw, match", [
    (dict(data_values=[1.0] * 9), "one value per location"),
    (dict(data_values=[1.0] * 9 + [float("nan")]), "NaN"),
    (dict(tol=1.0), "tol"),
    (dict(tol=-0.1), "tol"),
    (dict(tol=float("nan")), "tol"),
])
def test_rejected_arguments(kw, match):
    args = dict(data_locs=as_points(np.arange(30.0).reshape(10, 3)), data_values=[1.0] * 10)
    args.update(kw)
    with pytest.raises(ValueError, match=match):
        g.compute_exp_variogram(**args)


def reference_perpendicular(v, eng, tol):
    """Trial vectors drawn in the positive octant until one is far enough from v."""
    w = v / np.linalg.norm(v)
    while True:
        r = np.array([eng.uniform01() for _ in range(3)])
        r /= np.linalg.norm(r)
        h = r @ w
        if tol < abs(abs(h) - 1.0):
            return r - h * w


@needs_hooks
@pytest.mark.parametrize("u, tol", [((1.0, 2.0, -0.5), 0.01), ((1.0, 1.0, 1.0), 0.3), ((0.0, 0.0, 1.0), 0.999)])
def test_perpendiculars_follow_the_octant_draws(u, tol):
    u = np.array(u)
    p = stack(HOOKS.random_perpendiculars(u, tol, 40))
    want = np.array([reference_perpendicular(u, Engine(s), tol) for s in range(40)])
    np.testing.assert_allclose(p, want, rtol=0, atol=1e-14)
    np.testing.assert_allclose(p @ u, 0.0, atol=1e-12)
