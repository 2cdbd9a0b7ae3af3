"""Cross-validation error of covariance models and the error function objects."""
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import geovex
from conftest import as_points, stack
from drawref import Engine
from krigref import Model

ELL = geovex.Ellipsoid(40.0, 25.0, 10.0, 30.0, 0.0, 0.0)
COVS = [geovex.Covariance.spherical(0.7, ELL), geovex.Covariance.nugget(0.3)]


@pytest.fixture(scope="module")
def folds():
    rng = np.random.default_rng(5)
    X = rng.random((90, 3)) * [100.0, 100.0, 20.0]
    v = np.cos(X[:, 0] / 25.0) + np.sin(X[:, 1] / 40.0) + rng.normal(0, 0.2, len(X))
    return geovex.create_folds(as_points(X), list(v), 45.0, 40, 4, 11)


def ref_fold_errors(X, v, covs, max_distance, max_size, power_a, mn, mx, nps, seed):
    """Leave-one-out IDW within one fold, single-threaded, from the definition."""
    n = len(X)
    z = (v - v.mean()) / v.std()
    eng = Engine(Engine(seed)())
    tree, model = cKDTree(X), Model(covs)
    errors = []
    for a in range(n):
        if 1 <= max_size < n:
            cands = list(tree.query(X[a], max_size)[1])
        else:
            cands = list(range(n))
        chosen = [b for b in cands if b != a and np.linalg.norm(X[b] - X[a]) < max_distance]
        if len(chosen) < 3:
            continue
        for _ in range(nps):
            size = min(mn + eng() % (mx - mn + 1), len(chosen))
            chosen = eng.shuffle(chosen)
            sel = chosen[:size]
            g = 1.0 - model(X[sel] - X[a])
            keep = g > 1e-10
            w = (1.0 / g[keep]) ** power_a
            if w.sum() > 1e-10:
                errors.append(w @ z[sel][keep] / w.sum() - z[a])
    return errors


def ref_error(covs, folds, max_distance, max_size, power_a, mn, mx, nps, reg, seed):
    errors = []
    for locs, vals in folds:
        errors += ref_fold_errors(stack(locs), np.array(vals), covs, max_distance, max_size, power_a, mn, mx, nps,
                                  seed)
    mean = np.mean(np.abs(errors)) if errors else 0.0
    penalty = sum(math.log1p(1.0 / np.linalg.norm(row) ** 2)
                  for c in covs for row in np.asarray(c.ellipsoid().matrix()))
    return mean * (1.0 + reg * penalty)


@pytest.mark.parametrize("max_size, reg", [(-1, 0.0), (-1, 0.05), (12, 0.001)])
def test_error_against_reference(folds, hw, max_size, reg):
    args = (COVS, folds, 30.0, max_size, 2.0, 4, 9, 3, reg)
    got = geovex.compute_covariance_error_idw(*args, n_threads=1, seed=77)
    assert got == pytest.approx(ref_error(*args, seed=77), rel=1e-10)
    # Per-fold sums are added in fold order, so the thread count changes nothing.
    assert geovex.compute_covariance_error_idw(*args, n_threads=hw, seed=77) == got


def test_ellipsoid_error_and_idw_factory(folds):
    k = geovex.Kernel.gaussian
    one = [geovex.Covariance.gaussian(1.0, ELL)]
    plain = geovex.compute_covariance_error_idw(one, folds, 30.0, -1, 3, 15, 25, 5, 0.001, 2, 21314)
    assert geovex.compute_ellipsoid_error_idw(ELL, k, folds, 30.0, -1, 3, 15, 25, 5, 0.001, 2, 21314) == plain
    # The factory's defaults, every neighbour of the fold within reach.
    f = geovex.CovarianceErrorFunction.IDW(folds, 30.0)
    assert f(one) == plain
    assert f(one, 3) == plain


def test_empty_and_estimate_free_folds():
    nug = [geovex.Covariance.nugget(1.0)]
    assert geovex.compute_covariance_error_idw(nug, [], 10.0, -1, 3, 1, 2, 2, 0.5) == 0.0
    two = [(as_points([[0, 0, 0], [1, 0, 0]]), [1.0, 2.0])]  # fewer than 3 neighbours: no estimate
    assert geovex.compute_covariance_error_idw(nug, two, 10.0, -1, 3, 1, 2, 2, 0.5) == 0.0


def test_unit_radii_penalty(folds):
    # A nugget has radii 1: each adds 3 ln 2 to the penalty.
    covs = [geovex.Covariance.spherical(0.5, ELL), geovex.Covariance.nugget(0.5)]
    plain = geovex.compute_covariance_error_idw(covs, folds, 30.0, -1, 3, 4, 8, 2, 0.0)
    got = geovex.compute_covariance_error_idw(covs, folds, 30.0, -1, 3, 4, 8, 2, 0.1)
    penalty = sum(math.log1p(r * r) for r in (40.0, 25.0, 10.0)) + 3 * math.log(2)
    assert got == pytest.approx(plain * (1 + 0.1 * penalty), rel=1e-12)


def test_custom_error_function():
    seen = []

    def callback(covs, n):
        seen.append((covs, n))
        return np.float64(len(covs))  # any object with a float value

    f = geovex.CovarianceErrorFunction.Custom(callback)
    assert f(COVS, 3) == 2.0
    assert f(COVS) == 2.0
    (covs, n), (_, n0) = seen
    assert n == 3 and n0 == 0
    assert [c.type() for c in covs] == ["spherical", "nugget"] and covs[0].sill() == 0.7
    assert covs[0] is not COVS[0]  # copies

    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        geovex.CovarianceErrorFunction.Custom(lambda c, n: "bad")(COVS)

    def fails(c, n):
        raise ValueError("no score")

    with pytest.raises(ValueError, match="no score"):
        geovex.CovarianceErrorFunction.Custom(fails)(COVS)


def test_error_function_has_no_constructor():
    with pytest.raises(TypeError, match="CovarianceErrorFunction: No constructor defined!"):
        geovex.CovarianceErrorFunction()
