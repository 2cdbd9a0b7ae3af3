"""Fitted fields of local covariance models: one fit per spatial fold of the data."""
import numpy as np
import pytest

import geovex
from drawref import Engine


def pts(a):
    return [p.reshape(3, 1) for p in np.asarray(a, float)]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    X = rng.random((300, 3)) * [150.0, 100.0, 10.0]
    z = np.sin(X[:, 0] / 15.0) + np.cos(X[:, 1] / 25.0) + rng.normal(0, 0.1, len(X))
    return X, z


def signed(v):
    return v - 2**32 if v >= 2**31 else v


def expected_folds(X, z, n_centers, center_max_size, center_size, seed):
    """The centre folds: radius from the extreme points seeded with the seed's first draw."""
    ext = geovex.extreme_points(pts(X), 300, signed(Engine(seed)()), 0)
    size = np.linalg.norm(np.asarray(geovex.BoundingBox(ext).length()).ravel())
    radius = size / n_centers * center_max_size
    return size, radius, geovex.create_folds(pts(X), list(z), radius, center_size, n_centers, seed)


def check_field(lc, folds, kind):
    assert len(lc.centers) == len(lc.covariances) == len(lc.errors) == len(folds)
    for c, m, f in zip(lc.centers, lc.covariances, folds):
        np.testing.assert_allclose(c.ravel(), np.hstack(f[0]).mean(axis=1), rtol=1e-12)
        assert len(m) == 1 and m[0].type() == kind and m[0].sill() == 1.0


def test_lbfgs_field(data, capfd):
    X, z = data
    P = geovex.EllipsoidLBFGSParameters(regularization_const=0.01, n_iterations=20, seed=5, debug=True)
    lc = geovex.optimize_local_ellipsoids_using_lbfgs(pts(X), list(z), "exponential", 3, 2, 1.0, 80, 40, 60.0, P)
    size, radius, folds = expected_folds(X, z, 3, 1.0, 80, 5)
    check_field(lc, folds, "exponential")
    assert sum(lc.errors) == pytest.approx(1.0) and min(lc.errors) > 0
    for m in lc.covariances:  # ranges within the fit's bounds, sorted
        i = m[0].ellipsoid().info()
        assert 60.0 * (1 + 1e-9) >= i.r1() >= i.r2() >= i.r3() >= 0.06 * (1 - 1e-9)
    out, err = capfd.readouterr()
    assert out.startswith(f"data length: {size:g}\nMax radius: {radius:g}\nProcessing center: ")
    assert err.startswith(f"data_length: {size:g}\nMax radius: {radius:g}\n")
    assert "lbfgs error: " in out and "xval error: " in out and "center 2 error: " in err
    # The fitted field drives the ensemble estimators.
    T = pts(np.random.default_rng(2).random((10, 3)) * [150.0, 100.0, 10.0])
    est = geovex.ensemble_estimation(T, pts(X), list(z), lc, geovex.Ellipsoid(60, 60, 10, 0, 0, 0), 16, -1.0, 0, -1,
                                     2.0, 0.0)
    assert np.all(np.isfinite(est))


def test_idw_field(data, capfd):
    X, z = data
    P = geovex.EllipsoidOptimizationParameters(n_rays=12, n_scales=1, n_iterations=4, n_iterations_without_upgrade=2,
                                               n_centers=2, seed=9, n_threads=2)
    lc = geovex.optimize_local_ellipsoids(pts(X), list(z), geovex.Kernel.gaussian, 0.1, 0.8, 2, 1.0, 120, P)
    _, _, folds = expected_folds(X, z, 2, 1.0, 120, 9)
    check_field(lc, folds, "spherical")  # the type label is spherical whatever the kernel
    assert all(np.isfinite(lc.errors))
    assert capfd.readouterr() == ("", "")  # debug off: silent


def test_refusals(data):
    X, z = data
    with pytest.raises(RuntimeError, match="^$"):
        geovex.optimize_local_ellipsoids_using_lbfgs(pts(X), list(z), "gaussian", 3, 2, 1.0, 80, 40, 60.0, None)
    with pytest.raises(RuntimeError, match="^$"):
        geovex.optimize_local_ellipsoids(pts(X), list(z), geovex.Kernel.gaussian, 0.1, 0.8, 2, 1.0, 120, None)
    with pytest.raises(ValueError, match="one value per data location"):
        geovex.optimize_local_ellipsoids_using_lbfgs(pts(X), list(z[:-1]), "gaussian", 3, 2, 1.0, 80, 40, 60.0,
                                                     geovex.EllipsoidLBFGSParameters())


def test_fields_are_their_fold_fits(data):
    """Each centre's model and error are the fits of the centre's fold made through
    the public functions with the settings the field passes on."""
    X, z = data
    P = geovex.EllipsoidLBFGSParameters(regularization_const=0.02, cauchy_loss=0.5, min_partition_size=10,
                                        max_partition_size=20, n_partitions=3, n_iterations=8, seed=4, n_threads=1)
    lc = geovex.optimize_local_ellipsoids_using_lbfgs(pts(X), list(z), "gaussian", 2, 2, 1.0, 70, 30, 50.0, P)
    _, radius, folds = expected_folds(X, z, 2, 1.0, 70, 4)
    raw = []
    for (locs, vals), m in zip(folds, lc.covariances):
        local = geovex.create_folds(locs, vals, radius, 30, 2, 4)
        e = geovex.optimize_ellipsoid_using_kfold(local, "gaussian", 50.0, 50.0, 50.0, 3 * 0.02 * len(local), 0.5,
                                                  10, 20, 3, 8, 4, n_threads=1)
        np.testing.assert_array_equal(m[0].ellipsoid().matrix(), e.matrix())
        model = [geovex.Covariance.gaussian(1.0, e)]
        raw.append(geovex.compute_covariance_error_idw(model, folds, radius, 30, 3.0, 10, 20, 3, 0.02, 1, 4) + 1e-4)
    np.testing.assert_allclose(lc.errors, np.array(raw) / sum(raw), rtol=1e-12)

    Q = geovex.EllipsoidOptimizationParameters(n_rays=12, n_scales=1, n_iterations=3, n_iterations_without_upgrade=2,
                                               n_centers=2, seed=9, n_threads=1, power_a=2.0, max_nei_size=25)
    lc = geovex.optimize_local_ellipsoids(pts(X), list(z), geovex.Kernel.exponential, 0.1, 0.8, 2, 1.0, 120, Q)
    _, radius, folds = expected_folds(X, z, 2, 1.0, 120, 9)
    for (locs, vals), m, err in zip(folds, lc.covariances, lc.errors):
        B = np.linalg.norm(np.asarray(geovex.BoundingBox(locs).length()).ravel())
        e, x = geovex.optimize_ellipsoid_using_idw(locs, vals, geovex.Kernel.exponential, 0.1 * B, 0.8 * B, 2.0, B,
                                                   25, 15, 25, 4, 0.025, 2, 12, 1, 3, 2, 0.002, 9, 1, False)
        np.testing.assert_array_equal(m[0].ellipsoid().matrix(), e.matrix())
        assert err == x
