"""Residual functors of the least-squares covariance fits, evaluated as the solver
evaluates them (automatic differentiation): values against direct formulas and
Jacobians against central finite differences."""
import numpy as np
import pytest

from conftest import HOOKS as T, needs_hooks

pytestmark = needs_hooks
KERNELS = {1: lambda h: np.where(h > 1, 0.0, 1 - 1.5 * h + 0.5 * h**3),
           2: lambda h: np.exp(-3 * h * h),
           3: lambda h: np.exp(-3 * h)}


def soft_l1(r):
    r = np.asarray(r, float)
    return np.where(np.abs(r) > 1, np.sign(r) * (2 * np.sqrt(np.abs(r)) - 1), r)


def central_jacobian(fn, p, step=1e-6):
    p = np.asarray(p, float)
    cols = []
    for j in range(len(p)):
        h = step * max(1.0, abs(p[j]))
        up, down = p.copy(), p.copy()
        up[j] += h
        down[j] -= h
        cols.append((np.asarray(fn(up)) - np.asarray(fn(down))) / (2 * h))
    return np.array(cols).T


@pytest.mark.parametrize("r, value, slope", [(0.5, 0.5, 1.0), (4.0, 3.0, 0.5), (-4.0, -3.0, 0.5),
                                             (1.0, 1.0, 1.0), (-0.25, -0.25, 1.0), (9.0, 5.0, 1 / 3)])
def test_soft_l1_value_and_lane(r, value, slope):
    v, d = T.soft_l1(r)
    assert v == pytest.approx(value, abs=1e-15)
    assert d == pytest.approx(slope, rel=1e-14)


@pytest.fixture(scope="module")
def cut():
    rng = np.random.default_rng(5)
    train = rng.random((8, 3)) * [40.0, 30.0, 10.0]
    held = rng.random((4, 3)) * [40.0, 30.0, 10.0]
    held[1] = train[3]  # coincides with a training point, which it must ignore
    return (rng.normal(size=8).tolist(), [p.reshape(3, 1) for p in train],
            rng.normal(size=4).tolist(), [p.reshape(3, 1) for p in held])


@pytest.mark.parametrize("kernel", [1, 2, 3])
def test_kfold_residuals_axis_aligned(cut, kernel):
    tv, tl, hv, hl = cut
    sill, r = 0.8, np.array([25.0, 15.0, 6.0])
    res, _ = T.kfold_residuals(kernel, tv, tl, hv, hl, [sill, *r, 0.0, 0.0, 0.0])
    X, Y = np.hstack(tl).T, np.hstack(hl).T
    expect = []
    for y, v in zip(Y, hv):
        lag = y - X
        keep = np.linalg.norm(lag, axis=1) >= 1e-8
        w = 1 / (1 - sill * KERNELS[kernel](np.linalg.norm(lag[keep] / r, axis=1))) ** 3
        expect.append(soft_l1(2 * (w @ np.asarray(tv)[keep] / w.sum() - v)))
    expect.append(soft_l1(2 * np.mean(expect)))
    np.testing.assert_allclose(res, expect, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("kernel", [2, 3])
def test_kfold_jacobian_matches_finite_differences(cut, kernel):
    tv, tl, hv, hl = cut
    p = [0.7, 30.0, 18.0, 7.0, 0.4, -0.2, 0.3]
    _, J = T.kfold_residuals(kernel, tv, tl, hv, hl, p)
    fd = central_jacobian(lambda q: T.kfold_residuals(kernel, tv, tl, hv, hl, list(q))[0], p)
    np.testing.assert_allclose(J, fd, rtol=1e-5, atol=1e-7)


def test_kfold_without_usable_training_point_gives_zero_and_lowers_the_mean():
    loc = [np.array([[1.0], [2.0], [3.0]])]
    far = [np.array([[50.0], [0.0], [0.0]])]
    # The first held-out point sits on the only training point: no weight at all.
    res, _ = T.kfold_residuals(2, [0.3], loc, [1.0, -0.2], loc + far, [1.0, 10.0, 10.0, 10.0, 0, 0, 0])
    assert res[0] == 0.0
    assert res[1] == pytest.approx(soft_l1(2 * (0.3 + 0.2)))
    assert res[2] == pytest.approx(soft_l1(2 * res[1] / 2))


def test_regularization_values():
    w, rmax = 0.5, [40.0, 20.0, 10.0]
    at_max = [1.0, *rmax, 0.1, 0.2, 0.3]
    res, _ = T.regularization_residuals(1, *rmax, w, 1, at_max)
    np.testing.assert_allclose(res, [w, w, w, 0.0])
    res, _ = T.regularization_residuals(1, *rmax, w, 1, [0.5, 0.0, 40.0, 10.0, 0, 0, 0])
    np.testing.assert_allclose(res, [w / 2, w * 2, w, w * 0.001 * 0.25])
    res, _ = T.regularization_residuals(1, *rmax, w, 0, at_max + [0.3])
    assert res == []


def test_regularization_jacobian():
    # Two structures and a trailing nugget weight, which is not read.
    p = [0.6, 25.0, 30.0, 4.0, 0.1, 0.2, 0.3, 0.9, 50.0, 5.0, 12.0, 0.0, 0.0, 0.0, 0.05]
    args = (1, 40.0, 20.0, 10.0, 0.7, 2)
    _, J = T.regularization_residuals(*args, p)
    fd = central_jacobian(lambda q: T.regularization_residuals(*args, list(q))[0], p)
    np.testing.assert_allclose(J, fd, rtol=1e-6, atol=1e-9)
    assert np.all(np.asarray(J)[:, -1] == 0.0)


def model_axis_aligned(kernel, p, n, h):
    W = sum(p[7 * s] for s in range(n)) + p[7 * n]
    m = sum(p[7 * s] / W * KERNELS[kernel](np.linalg.norm(h / np.array(p[7 * s + 1:7 * s + 4]))) for s in range(n))
    return m + (p[7 * n] / W if np.linalg.norm(h) < 1e-10 else 0.0)


@pytest.mark.parametrize("lag", [(5.0, 2.0, 1.0), (0.0, 0.0, 0.0), (60.0, -40.0, 3.0)])
def test_varfit_residual_and_jacobian(lag):
    p = [0.6, 30.0, 12.0, 5.0, 0.0, 0.0, 0.0, 0.3, 80.0, 40.0, 9.0, 0.0, 0.0, 0.0, 0.1]
    h = np.array(lag)
    res, _ = T.varfit_residual(3, 2, h, 0.35, 1.7, p)
    assert res[0] == pytest.approx(1.7 * soft_l1(2 * (1 - model_axis_aligned(3, p, 2, h) - 0.35)), rel=1e-13)
    p[4:7] = [0.3, -0.5, 0.2]
    _, J = T.varfit_residual(3, 2, h, 0.35, 1.7, p)
    # Finite also at the zero lag, where the model is 1 whatever the parameters.
    assert np.all(np.isfinite(J))
    fd = central_jacobian(lambda q: T.varfit_residual(3, 2, h, 0.35, 1.7, list(q))[0], p)
    np.testing.assert_allclose(J, fd, rtol=1e-5, atol=1e-8)


def kfold_start_cost(folds, kernel, r_max, reg, cauchy, min_size, max_size, n_partitions, seed):
    """The k-fold fit's cost at its start (sill 1, every range r_max / 2, angles 0):
    cuts drawn as the fit draws them, one 32-bit output for the size then a shuffle
    per cut, on values standardised over all folds."""
    from drawref import Engine
    allv = np.concatenate([f[1] for f in folds])
    mean, sd = allv.mean(), allv.std()
    eng = Engine(seed)
    cost = 0.0
    for locs, vals in folds:
        X, z, n = np.hstack(locs).T, (np.asarray(vals) - mean) / sd, len(vals)
        for _ in range(n_partitions):
            size = (min_size + eng() % (max_size - min_size)) % 2**32
            if size > n:
                size = n - 2
            order = eng.shuffle(range(n))
            if size >= n:
                continue
            train, held = order[:size], order[size:]
            res = []
            for i in held:
                h = np.linalg.norm(X[train] - X[i], axis=1)
                use = h >= 1e-8
                w = 1 / (1 - KERNELS[kernel](h[use] / (r_max / 2))) ** 3
                res.append(0.0 if w.sum() < 1e-8 else
                           float(soft_l1(2 * (w @ z[train][use] / w.sum() - z[i]))))
            res.append(float(soft_l1(2 * sum(res) / len(held))))
            s = np.sum(np.square(res))
            cost += 0.5 * (s if cauchy < 1e-10 else cauchy**2 * np.log1p(s / cauchy**2))
    if reg > 0:
        cost += 0.5 * 3 * (reg / 1.25) ** 2  # each range at half its maximum: reg / (1 + 0.25)
    return cost


@pytest.mark.parametrize("reg, cauchy, sizes, seed", [
    (0.0, 0.0, (15, 25), 123145),  # the defaults: a 10-point fold always trains on 8
    (0.5, 0.3, (6, 11), 7),        # drawn sizes equal to a fold's size add no block
])
def test_kfold_fit_cuts_follow_the_draws(reg, cauchy, sizes, seed):
    rng = np.random.default_rng(11)
    folds = []
    for n in (10, 18, 9):
        X = rng.random((n, 3)) * [30.0, 20.0, 6.0]
        folds.append(([p.reshape(3, 1) for p in X], (rng.normal(size=n) + 2.0).tolist()))
    got = T.kfold_fit_cost(folds, 2, 40.0, 40.0, 40.0, reg, cauchy, *sizes, 7, 0, seed)
    assert got == pytest.approx(kfold_start_cost(folds, 2, 40.0, reg, cauchy, *sizes, 7, seed), rel=1e-10)
