import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from conftest import as_points, stack
from drawref import Engine
from krigref import Model, merged

ELL = geovex.Ellipsoid(50.0, 30.0, 15.0, 20.0, 0.0, 0.0)
COVS = [geovex.Covariance.spherical(0.8, ELL), geovex.Covariance.nugget(0.2)]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(17)
    X = rng.random((70, 3)) * [100.0, 100.0, 30.0]
    X[0] = [500.0, 500.0, 500.0]  # isolated: no neighbour within reach
    v = np.exp(np.sin(X[:, 0] / 20.0) + rng.normal(0, 0.3, len(X)))
    return X, v


def candidates(tree, X, a, max_size, max_distance):
    n = len(X)
    if max_size == 0:
        found = tree.query_ball_point(X[a], max_distance)
        return sorted(found, key=lambda i: np.sum((X[i] - X[a]) ** 2))
    if 1 <= max_size < n:
        return list(tree.query(X[a], max_size)[1])
    return list(range(n))


def ref_cv(method, X, v, max_distance, max_size, mn, mx, nps, seed, n_threads=1, power_a=3.0):
    """The cross-validation written from its definition, with the engines of
    n_threads threads each serving one contiguous block of data."""
    n = len(X)
    mean = 0.0
    for x in v:
        mean += x / n
    var = 0.0
    for x in v:
        var += (x - mean) * (x - mean) / n
    z = (v - mean) / math.sqrt(var)
    master = Engine(seed)
    engines = [Engine(master()) for _ in range(n_threads)]
    q, r = divmod(n, n_threads)
    owner = [t for t in range(n_threads) for _ in range(q + (t < r))]
    tree, model = cKDTree(X), Model(COVS)
    rows = []
    for a in range(n):
        eng = engines[owner[a]]
        row = [math.nan] * nps
        chosen = [b for b in candidates(tree, X, a, max_size, max_distance)
                  if b != a and np.linalg.norm(X[b] - X[a]) < max_distance]
        m = len(chosen)
        if m >= 3:
            for j in range(nps):
                size = (mn + eng() % (mx - mn + 1)) % 2**32
                if size >= 2**31 or size > m:
                    size = m
                chosen = eng.shuffle(chosen)
                sel = chosen[:size]
                P, zs = X[sel], z[sel]
                f = model(P - X[a])
                if method == "idw":
                    g = 1.0 - f
                    keep = g > 1e-10
                    w = (1.0 / g[keep]) ** power_a
                    if w.sum() > 1e-10:
                        row[j] = w @ zs[keep] / w.sum() - z[a]
                    continue
                P, zs = merged(X, z, sel)  # data at one location: one datum of their mean
                f, size = model(P - X[a]), len(P)
                if method == "sk":
                    w = np.linalg.solve(model(P[:, None] - P[None, :]), f)
                    row[j] = w @ zs - z[a]
                else:
                    A = np.ones((size + 1, size + 1))
                    A[:size, :size] = model(P[:, None] - P[None, :])
                    A[size, size] = 0.0
                    w = np.linalg.solve(A, np.append(f, 1.0))
                    row[j] = w[:size] @ zs - z[a]
        rows.append(row)
    return np.array(rows)


def run_cv(method, X, v, *args, **kw):
    fn = getattr(geovex, f"kfold_cross_validation_using_{method}")
    return np.array(fn(as_points(X), list(v), COVS, *args, **kw), dtype=float).reshape(len(X), -1)


@pytest.mark.parametrize("method", ["idw", "sk", "ok"])
@pytest.mark.parametrize("max_size", [-1, 0, 15, "twins"], ids=["all", "radius", "knn", "twins"])
def test_cross_validation_against_reference(data, method, max_size):
    X, v = data
    if max_size == "twins":
        # Data at one location (a pair, a triple) with different values: in a trial's
        # system they are one datum of their mean. All data in index order, so that
        # no search breaks the ties between the copies.
        X, max_size = X.copy(), -1
        X[61], X[[5, 44]] = X[12], X[30]
    args = (35.0, max_size) + ((3.0,) if method == "idw" else ()) + (3, 9, 6)
    got = run_cv(method, X, v, *args, n_threads=1, seed=99)
    ref = ref_cv(method, X, v, 35.0, max_size, 3, 9, 6, 99)
    assert np.array_equal(np.isnan(got), np.isnan(ref))
    assert np.isnan(got[0]).all()  # the isolated datum keeps NaN, also in ordinary kriging
    np.testing.assert_allclose(got, ref, rtol=1e-8, atol=1e-10)


def test_thread_engines_and_repeatability(data, hw):
    if hw < 2:
        pytest.skip("needs two hardware threads")
    X, v = data
    got = run_cv("ok", X, v, 35.0, -1, 3, 9, 4, n_threads=2, seed=5)
    np.testing.assert_allclose(got, ref_cv("ok", X, v, 35.0, -1, 3, 9, 4, 5, n_threads=2), rtol=1e-8, atol=1e-10)
    assert np.array_equal(got, run_cv("ok", X, v, 35.0, -1, 3, 9, 4, n_threads=2, seed=5), equal_nan=True)
    assert np.array_equal(run_cv("idw", X, v, 35.0, -1, n_threads=hw),
                          run_cv("idw", X, v, 35.0, -1, n_threads=hw), equal_nan=True)


@pytest.mark.parametrize("method", ["idw", "sk", "ok"])
def test_cross_validation_edge_cases(data, method):
    X, v = data
    # Equal values have no spread: every standardised value, and so every error, is NaN.
    assert np.isnan(run_cv(method, X[1:5], np.full(4, 2.0), 1e3, -1, n_partition_size=3)).all()
    assert np.isnan(run_cv(method, X, v, 0.0, -1, n_partition_size=3)).all()
    assert run_cv(method, X, v, 35.0, -1, n_partition_size=0).shape == (len(X), 0)
    with pytest.raises(ValueError):
        run_cv(method, X, v, 35.0, -1, n_partition_size=-1)
    with pytest.raises(ValueError, match="max_partition_size"):
        run_cv(method, X, v, 35.0, -1, min_partition_size=10, max_partition_size=9)
    with pytest.raises(ValueError, match="data"):
        run_cv(method, X, v[:-1], 35.0, -1)
    with pytest.raises(ValueError, match="more memory"):
        run_cv(method, X, v, 35.0, -1, n_partition_size=2**31 - 1)


@pytest.mark.parametrize("method", ["idw", "sk", "ok"])
def test_trials_of_size_zero(data, method):
    # No neighbour in the trial: IDW has no estimate, kriging estimates 0 (the mean).
    X, v = data
    got = run_cv(method, X, v, 35.0, -1, min_partition_size=0, max_partition_size=0, n_partition_size=2)
    z = (v - v.mean()) / v.std()
    has_neighbours = ~np.isnan(run_cv("sk", X, v, 35.0, -1, n_partition_size=1)[:, 0])
    if method == "idw":
        assert np.isnan(got).all()
    else:
        np.testing.assert_allclose(got[has_neighbours], np.repeat(-z[has_neighbours, None], 2, 1), rtol=1e-12)
        assert np.isnan(got[~has_neighbours]).all()


def ref_folds(X, v, max_distance, max_size, n_centers, seed):
    n = len(X)
    order = sorted(range(n), key=lambda i: (-v[i], i))
    eng, tree, folds = Engine(seed), cKDTree(X), []
    for k in range(n_centers):
        c = X[order[0 if k == 0 else eng() % (n // 2 + 1)]]
        if 1 <= max_size < n:
            cands = list(tree.query(c, max_size)[1])
        else:
            cands = sorted(tree.query_ball_point(c, max_distance), key=lambda i: np.sum((X[i] - c) ** 2))
        idx = [i for i in cands if np.linalg.norm(X[i] - c) <= max_distance]
        if idx:
            folds.append(idx)
    return folds or [list(range(n))]


@pytest.mark.parametrize("max_distance, max_size, n_centers",
                         [(20.0, -1, 8), (25.0, 12, 6), (15.0, 100, 3), (10.0, -1, 0), (-1.0, 5, 4)])
def test_folds_against_reference(data, max_distance, max_size, n_centers):
    X, v = data
    got = geovex.create_folds(as_points(X), list(v), max_distance, max_size, n_centers, 7)
    ref = ref_folds(X, v, max_distance, max_size, n_centers, 7)
    assert len(got) == len(ref)
    for (locs, vals), idx in zip(got, ref):
        assert np.array_equal(stack(locs), X[idx])
        assert vals == list(v[idx])


def test_fold_centres_and_errors():
    X = np.arange(12.0).reshape(4, 3)
    folds = geovex.create_folds(as_points(X), [1.0, 5.0, 5.0, 2.0], 0.5, -1, 1)
    assert np.array_equal(stack(folds[0][0]), X[1:2])  # the first of the two fives
    folds = geovex.create_folds(as_points(X[:1]), [3.0], 1.0, -1, 3)
    assert [f[1] for f in folds] == [[3.0]] * 3
    # NaN values come last in the value order, after every number.
    folds = geovex.create_folds(as_points(X), [math.nan, 1.0, 2.0, math.nan], 0.5, -1, 1)
    assert folds[0][1] == [2.0]
    with pytest.raises(ValueError):
        geovex.create_folds([], [], 1.0, -1, 3)
    with pytest.raises(ValueError, match="data"):
        geovex.create_folds(as_points(X), [1.0, 2.0], 1.0, -1, 3)
