"""The least-squares covariance fits: the k-fold ellipsoid fit and the variogram-map
fit, on data simulated with known models, against SciPy's least_squares, and the
inputs the solver would abort on (each run in a subprocess)."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.optimize import least_squares

import geovex

SPHERICAL = lambda h: np.where(h > 1, 0.0, 1 - 1.5 * h + 0.5 * h**3)  # noqa: E731
EXPONENTIAL = lambda h: np.exp(-3 * h)  # noqa: E731


def pts(a):
    return [p.reshape(3, 1) for p in np.asarray(a, float)]


def info(e):
    i = e.info()
    return np.array([i.r1(), i.r2(), i.r3(), i.azimuth(), i.dip(), i.rake()])


def angle_gap(a, b, period=180.0):
    d = (a - b) % period
    return min(d, period - d)


def run_isolated(code):
    """Runs code in a fresh interpreter: an abort there cannot take the test run down."""
    prog = "import numpy as np, geovex\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=120)


def expect_value_error(code, fragment):
    body = textwrap.indent(textwrap.dedent(code).strip(), "    ")
    proc = run_isolated(f"try:\n{body}\nexcept ValueError as e:\n    print('ValueError:', e)\n")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("ValueError:"), proc.stdout + proc.stderr[-2000:]
    assert fragment in proc.stdout


# Two structures of one shape and orientation (azimuth 30): any single fitted
# structure should share that orientation, with ranges between theirs.
SHAPE = [(0.6, (40.0, 16.0, 6.0)), (0.4, (100.0, 40.0, 15.0))]


def two_structures(kind):
    return [getattr(geovex.Covariance, kind)(s, geovex.Ellipsoid(*r, 30.0, 0.0, 0.0)) for s, r in SHAPE]


# ---------------------------------------------------------------------------------
# k-fold ellipsoid fit


@pytest.fixture(scope="module")
def folds():
    rng = np.random.default_rng(1)
    X = pts(rng.random((1500, 3)) * [200.0, 200.0, 40.0])
    covs = [geovex.Covariance.gaussian(0.7, geovex.Ellipsoid(80.0, 30.0, 10.0, 30.0, 0.0, 0.0)),
            geovex.Covariance.gaussian(0.3, geovex.Ellipsoid(160.0, 60.0, 20.0, 30.0, 0.0, 0.0))]
    z = geovex.FIM(geovex.BoundingBox(X).corners(), covs, seed=3, n=64).simulate(X)
    return geovex.create_folds(X, z, 60.0, 150, 8, seed=2)


def test_kfold_recovers_the_anisotropy(folds):
    # 8 folds of 150 points, each about one short range across: the effective scale of
    # a two-structure field lies between the structures' ranges, and over this few
    # independent ranges one realisation moves it by some 30 %; the orientation is
    # better resolved (a few degrees), since every fold sees the same elongation.
    e = geovex.optimize_ellipsoid_using_kfold(folds, "gaussian", 200.0, 200.0, 60.0, n_iterations=100)
    r1, r2, r3, az, dip, rake = info(e)
    assert 80.0 <= r1 <= 200.0 and 30.0 <= r2 <= 90.0 and 8.0 <= r3 <= 25.0
    assert angle_gap(az, 30.0) < 10.0
    assert abs(dip) < 5.0 and abs(rake) < 5.0


def test_kfold_is_reproducible_and_regularisation_shortens_ranges(folds):
    args = (folds[:4], "gaussian", 200.0, 200.0, 60.0)
    a = geovex.optimize_ellipsoid_using_kfold(*args, n_iterations=30, seed=7)
    b = geovex.optimize_ellipsoid_using_kfold(*args, n_iterations=30, seed=7, n_threads=1)
    np.testing.assert_array_equal(a.matrix(), b.matrix())
    c = geovex.optimize_ellipsoid_using_kfold(*args, n_iterations=30, seed=8)
    assert not np.array_equal(a.matrix(), c.matrix())
    # A heavy regularisation pulls every range down, within its bounds.
    r = info(geovex.optimize_ellipsoid_using_kfold(*args, n_iterations=30, seed=7, regularization_const=50.0))
    assert r[0] < info(a)[0]
    assert 0.2 - 1e-9 <= r[0] and 0.06 - 1e-9 <= r[2]


def test_kfold_with_cauchy_loss_and_only_regularisation():
    # A fold of 16 points cut at sizes 16 only: no cut holds anything out, so the
    # regularisation block alone remains (and ranges go to their lower bounds).
    rng = np.random.default_rng(2)
    fold = (pts(rng.random((16, 3)) * 10.0), rng.normal(size=16).tolist())
    e = geovex.optimize_ellipsoid_using_kfold([fold], "spherical", 10.0, 10.0, 10.0, regularization_const=1.0,
                                              cauchy_loss=0.5, min_partition_size=16, max_partition_size=17)
    np.testing.assert_allclose(info(e)[:3], 0.01, rtol=1e-3)


@pytest.mark.parametrize("code, fragment", [
    ("geovex.optimize_ellipsoid_using_kfold([], 'gaussian', 10, 10, 10)", "empty"),
    ("geovex.optimize_ellipsoid_using_kfold([([np.zeros(3)], [1.0])], 'gaussian', 10, 10, 10)", "at least two"),
    ("geovex.optimize_ellipsoid_using_kfold([([np.zeros(3), np.ones(3)], [1.0])], 'gaussian', 10, 10, 10)",
     "values"),
    ("geovex.optimize_ellipsoid_using_kfold([([np.zeros(3), np.ones(3), 2 * np.ones(3)], [1.0, 2.0, 0.5])],"
     " 'gaussian', 10, 10, 10, min_partition_size=5, max_partition_size=5)", "min_partition_size"),
    ("geovex.optimize_ellipsoid_using_kfold([([np.zeros(3), np.ones(3), 2 * np.ones(3)], [1.0, 2.0, 0.5])],"
     " 'gaussian', 10, -10, 10)", "out of order"),
    ("geovex.optimize_ellipsoid_using_kfold([([np.zeros(3), np.ones(3), 2 * np.ones(3)], [1.0, 2.0, 0.5])],"
     " 'gaussian', 10, 10, 10, n_partitions=0)", "nothing to fit"),
    # Every drawn size equals the fold size: no cut adds a block.
    ("geovex.optimize_ellipsoid_using_kfold([([np.zeros(3), np.ones(3), 2 * np.ones(3)], [1.0, 2.0, 0.5])],"
     " 'gaussian', 10, 10, 10, min_partition_size=3, max_partition_size=4)", "nothing to fit"),
], ids=["no-folds", "one-point", "short-values", "equal-sizes", "bounds", "no-cuts", "cut-is-fold"])
def test_kfold_refuses_what_the_solver_would_abort_on(code, fragment):
    expect_value_error(code, fragment)


# ---------------------------------------------------------------------------------
# Variogram-map fit


def map_lags(half=(12, 12, 4), step=(4.0, 4.0, 2.0), every=1):
    g = [np.arange(-h, h + 1, every if k < 2 else 1) for k, h in enumerate(half)]
    H = np.stack(np.meshgrid(*g, indexing="ij"), -1).reshape(-1, 3) * step
    return H


def model_gamma(covs, H):
    """1 - the normalised covariance of a list of (sill, forward matrix, kernel)."""
    total = sum(s for s, _, _ in covs)
    c = np.zeros(len(H))
    for s, F, k in covs:
        if k is None:
            c += s * (np.linalg.norm(H, axis=1) < 1e-10)
        else:
            c += s * k(np.linalg.norm(H @ np.asarray(F).T, axis=1))
    return 1 - c / total


def fitted(result, kernel):
    out = []
    for c in result:
        nug = c.type() == "nugget" if isinstance(c.type(), str) else str(c.type()).endswith("nugget")
        out.append((c.sill(), np.asarray(c.ellipsoid().matrix()), None if nug else kernel))
    return out


@pytest.fixture(scope="module")
def exact_map():
    E = geovex.Ellipsoid(60.0, 30.0, 10.0, 30.0, 0.0, 0.0)
    H = map_lags()
    return H, model_gamma([(1.0, E.matrix(), SPHERICAL)], H)


def test_varmap_exact_single_structure(exact_map):
    H, g = exact_map
    res = geovex.extract_covariance_from_varmap(pts(H), (2.5 * g).tolist(), [1.0] * len(H), 1, "spherical",
                                                5.0, 5.0, 2.0, 100.0, 60.0, 30.0, 2.5, 100, 0.0, 0.0, 0.0, 2.0, 1,
                                                debug=False)
    assert len(res) == 2 and str(res[1].type()).endswith("nugget")
    assert sum(c.sill() for c in res) == pytest.approx(2.5, rel=1e-12)
    r1, r2, r3, az, dip, rake = info(res[0].ellipsoid())
    np.testing.assert_allclose([r1, r2, r3], [60.0, 30.0, 10.0], rtol=1e-4)
    assert angle_gap(az, 30.0) < 1e-3 and abs(dip) < 1e-3 and abs(rake) < 1e-3


GRID, CELL = (64, 64, 16), np.array([4.0, 4.0, 2.0])


@pytest.fixture(scope="module")
def field():
    G = np.stack(np.meshgrid(*[np.arange(k) for k in GRID], indexing="ij"), -1).reshape(-1, 3) * CELL
    X = pts(G)
    return np.array(geovex.FIM(geovex.BoundingBox(X).corners(), two_structures("spherical"), seed=10,
                               n=128).simulate(X)).reshape(GRID)


def variogram_map(Z):
    """Half the mean squared difference of the grid values at each offset (every
    other offset across, every offset down), one of each pair of opposite offsets."""
    n, d = GRID, CELL
    lags, gam, cnt = [], [], []
    for i in range(0, 25, 2):
        for j in range(-24, 25, 2):
            for k in range(-6, 7):
                if i == 0 and (j, k) < (0, 0):
                    continue
                a = Z[i:, max(j, 0):n[1] + min(j, 0), max(k, 0):n[2] + min(k, 0)]
                b = Z[:n[0] - i, max(-j, 0):n[1] + min(-j, 0), max(-k, 0):n[2] + min(-k, 0)]
                lags.append(np.array([i, j, k]) * d)
                gam.append(0.5 * np.mean((a - b) ** 2))
                cnt.append(float(a.size))
    return np.array(lags), np.array(gam), np.array(cnt), float(Z.var())


@pytest.fixture(scope="module")
def simulated_map(field):
    return variogram_map(field)


@pytest.fixture(scope="module")
def noisy_map():
    """An exponential model with a nugget (ranges 60/30/10 at azimuth 30), perturbed by
    noise made here: a smooth cost whose optimum lies inside the bounds."""
    H = map_lags(every=2)
    F = geovex.Ellipsoid(60.0, 30.0, 10.0, 30.0, 0.0, 0.0).matrix()
    g = 0.2 + 0.8 * model_gamma([(1.0, F, EXPONENTIAL)], H)
    g[np.linalg.norm(H, axis=1) == 0] = 0.0
    g += np.random.default_rng(4).normal(0.0, 0.05, len(H))
    return H, g, np.ones(len(H)), 1.0


def test_varmap_recovers_the_orientation_of_a_simulated_field(simulated_map):
    # One structure fitted to a two-structure field of one shape: 4000 lags of a
    # 256 x 256 x 32 realisation pin its orientation to a few degrees; its ranges lie
    # between those of the two structures (up to the sampling spread of one field).
    H, g, c, var = simulated_map
    res = geovex.extract_covariance_from_varmap(pts(H), g.tolist(), c.tolist(), 1, "spherical", 5.0, 5.0, 2.0,
                                                150.0, 150.0, 30.0, var, 200, 1.0, 0.0, 0.0, 2.0, 1, debug=False)
    r1, r2, r3, az, dip, rake = info(res[0].ellipsoid())
    assert 40.0 <= r1 <= 110.0 and 16.0 <= r2 <= 45.0 and 5.0 <= r3 <= 16.0
    assert angle_gap(az, 30.0) < 5.0 and abs(dip) < 3.0 and abs(rake) < 3.0


def anisotropy(r, angles):
    a1, a2, a3 = angles
    ca, sa, cb, sb, cg, sg = np.cos(a1), np.sin(a1), np.cos(a2), np.sin(a2), np.cos(a3), np.sin(a3)
    R = np.array([[ca * cb, sa * cb, -sb],
                  [sg * sb * ca - cg * sa, sg * sb * sa + cg * ca, sg * cb],
                  [cg * sb * ca + sg * sa, cg * sb * sa - sg * ca, cg * cb]])
    return R / np.asarray(r)[:, None]


def varfit_residuals(x, H, g, w, kernel):
    m = model_gamma([(x[0], anisotropy(x[1:4], x[4:7]), kernel), (x[7], None, None)], H)
    r = 2 * (m - g)
    return w * np.where(np.abs(r) > 1, np.sign(r) * (2 * np.sqrt(np.abs(r)) - 1), r)


@pytest.mark.parametrize("cauchy", [0.0, 0.05])
def test_varmap_cost_no_worse_than_scipy(noisy_map, cauchy):
    # A map with a nugget, so that the optimum lies inside the bounds: where a bound
    # is active at the optimum (a nugget pressed to its floor), the solver's projected
    # steps may stop short of SciPy's reflective method.
    H, g, c, var = noisy_map
    b, lo, hi = 1.0, [5.0, 5.0, 2.0], [150.0, 150.0, 80.0]
    res = geovex.extract_covariance_from_varmap(pts(H), g.tolist(), c.tolist(), 1, "exponential", *lo, *hi, var,
                                                200, b, cauchy, 0.0, 2.0, 1, debug=False)
    r1, r2, r3, az = info(res[0].ellipsoid())[:4]
    assert abs(r1 - 60) < 5 and abs(r2 - 30) < 3 and abs(r3 - 10) < 1.5 and angle_gap(az, 30.0) < 3.0
    # The same residuals: weights from the lag lengths, normalised, times the lag count.
    R = np.sqrt(np.sum(np.square(hi)))
    w = c * (1 / (np.linalg.norm(H, axis=1) / (R / 3) + 1e-4)) ** b
    w = len(H) * w / w.sum()
    gn = g / var
    rho = (lambda s: s) if cauchy == 0.0 else (lambda s: cauchy**2 * np.log1p(s / cauchy**2))
    r = 2 * (model_gamma(fitted(res, EXPONENTIAL), H) - gn)
    ours = 0.5 * np.sum(rho((w * np.where(np.abs(r) > 1, np.sign(r) * (2 * np.sqrt(np.abs(r)) - 1), r)) ** 2))

    x0 = np.array([1.0, *((np.array(lo) + hi) / 2), 0.0, 0.0, 0.0, 1e-4])  # nugget projected onto its bound
    lower = [1e-4, *lo, -np.inf, -np.inf, -np.inf, 1e-4]
    upper = [1.0, *hi, np.inf, np.inf, np.inf, 1.0]
    kw = dict(loss="cauchy", f_scale=cauchy) if cauchy else {}
    ref = least_squares(varfit_residuals, x0, bounds=(lower, upper), args=(H, gn, w, EXPONENTIAL), **kw)
    assert not ref.active_mask.any()
    # The solver stops once a step changes the cost by less than 1e-6 of it.
    assert ours <= ref.cost * (1 + 1e-5)


def test_varmap_threshold_equal_bounds_and_seed(exact_map):
    H, g = exact_map
    args = dict(n_structures=2, cov_kernel="gaussian", min_r1=5.0, min_r2=10.0, min_r3=2.0, max_r1=5.0,
                max_r2=30.0, max_r3=12.0, total_sill=3.0, n_iterations=50, b=0.5, cauchy_loss=0.0,
                regularization_const=0.1, threshold=2.0, seed=1, debug=False)
    # Equal bounds on r1: the solver refuses the problem and the starting model returns.
    res = geovex.extract_covariance_from_varmap(pts(H), g.tolist(), [1.0] * len(H), **args)
    assert len(res) == 2  # no nugget: its weight is still 0
    for cov in res:
        assert cov.sill() == pytest.approx(1.5)
        np.testing.assert_allclose(np.abs(np.asarray(cov.ellipsoid().matrix())),
                                   [[0, 1 / 20.0, 0], [0, 0, 1 / 7.0], [1 / 5.0, 0, 0]], rtol=1e-12)
    # A lag above the threshold gets no residual: an outlier there changes nothing
    # but the scale of the other weights, and seed is not used.
    args.update(n_structures=1, max_r1=100.0, min_r1=5.0, cov_kernel="spherical", regularization_const=0.0,
                b=0.0, threshold=1.5)
    base = geovex.extract_covariance_from_varmap(pts(H), g.tolist(), [1.0] * len(H), **args)
    args["seed"] = 99
    out = geovex.extract_covariance_from_varmap(pts(H) + [np.array([1.0, 2.0, 3.0])], g.tolist() + [1e6],
                                                [1.0] * (len(H) + 1), **args)
    np.testing.assert_allclose(out[0].ellipsoid().matrix(), base[0].ellipsoid().matrix(), rtol=1e-4, atol=1e-7)


def test_varmap_debug_output(capfd, exact_map):
    H, g = exact_map
    call = lambda **kw: geovex.extract_covariance_from_varmap(  # noqa: E731
        pts(H[::7]), g[::7].tolist(), [1.0] * len(H[::7]), 1, "spherical", 5, 5, 2, 100, 60, 30, 1.0, 5, 0.0, 0.0,
        0.0, 2.0, 1, **kw)
    call(debug=False)
    out, err = capfd.readouterr()
    assert out == "" and "Solver Summary" not in err
    call()
    out, err = capfd.readouterr()
    assert "iter" in out and "cost" in out
    assert "Solver Summary" in err


@pytest.mark.parametrize("change, fragment", [
    ("variogram=[0.5]", "one length"),
    ("n_structures=0", "n_structures"),
    ("min_r2=50.0", "out of order"),
    ("threshold=0.1", "usable weight"),
    ("weight=[0.0, 0.0]", "usable weight"),
], ids=["lengths", "structures", "bounds", "all-cut", "no-weight"])
def test_varmap_refuses_what_the_solver_would_abort_on(change, fragment):
    expect_value_error(f"""
        kw = dict(lags=[np.array([3.0, 0, 0]), np.array([0, 4.0, 0])], variogram=[0.5, 0.7], weight=[1.0, 1.0],
                  n_structures=1, cov_kernel='spherical', min_r1=1.0, min_r2=1.0, min_r3=1.0, max_r1=10.0,
                  max_r2=10.0, max_r3=10.0, total_sill=1.0, n_iterations=10, b=0.0, cauchy_loss=0.0,
                  regularization_const=0.0, threshold=2.0, seed=0, debug=False)
        kw.update({change})
        geovex.extract_covariance_from_varmap(**kw)
        """, fragment)
