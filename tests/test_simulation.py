"""Simulators, generators, pools, nugget simulators and spectral (FIM) simulation."""
import gc
import math
import os

import numpy as np
import pytest

import geovex as g
from conftest import HOOKS as T, as_points, needs_hooks
from drawref import Engine, Normal


def corners_of(lo, hi):
    return as_points([lo, hi])


def spherical(h):
    h = np.asarray(h, dtype=float)
    return np.where(h > 1.0, 0.0, 1.0 - 1.5 * h + 0.5 * h**3)


def signed(x):
    return x - 2**32 if x >= 2**31 else x


# ---------------------------------------------------------------- generic kinds

@needs_hooks
def test_sum_simulator_and_empty_list():
    a, b = T.linear_function(), T.constant_function(2.5)
    p = np.array([[1.0], [2.0], [3.0]])
    assert g.simulator([])(p) == 0.0
    assert g.simulator([a, b, a])(p) == pytest.approx(2 * 14.0 + 2.5)


@needs_hooks
def test_pool_weights_follow_the_seed_and_have_unit_square_sum():
    k, seed = 5, 9876
    p = np.zeros((3, 1))
    # Pool weights do not depend on the members: a unit member j reads weight j.
    w = [g.SimulatorGenerator.Pool([T.constant_function(float(i == j)) for i in range(k)])(seed)(p)
         for j in range(k)]
    eng = Engine(seed)
    u = np.array([eng.uniform01() for _ in range(k)])
    np.testing.assert_allclose(w, np.sqrt(u / u.sum()), rtol=1e-15)
    assert sum(x * x for x in w) == pytest.approx(1.0, abs=1e-14)
    assert g.SimulatorGenerator.Pool([])(seed)(p) == 0.0
    assert g.SimulatorGenerator.Pool([T.constant_function(3.0)])(seed + 1)(p) == 3.0


@needs_hooks
def test_nugget_draws_a_new_value_per_call():
    scale, seed = 1.5, 4242
    nug = T.nugget_simulator(scale, seed)
    p = np.zeros((3, 1))
    first, second = nug(p), nug(p)
    # Outside a parallel loop the calling thread uses engine 0; each call starts a new pair.
    eng = Engine(Engine(seed)())
    assert first == pytest.approx(scale * Normal()(eng), rel=1e-15)
    assert second == pytest.approx(scale * Normal()(eng), rel=1e-15)
    assert first != second
    vals = np.array(nug.simulate(as_points(np.zeros((20000, 3)))))
    assert len(np.unique(vals)) == len(vals)
    assert np.var(vals) == pytest.approx(scale**2, rel=0.05)


@pytest.mark.parametrize("method", ["FIM", "TBSIM"])
@pytest.mark.parametrize("kind", ["generator", "simulator"])
def test_nugget_in_a_list_follows_the_seed_chain(kind, method):
    corners = corners_of([0, 0, 0], [10, 10, 10])
    covs = [g.Covariance.nugget(4.0)]
    seed = 777
    if kind == "generator":
        # The generator list draws one seed per member; the nugget takes none of its own.
        sim = getattr(g.SimulatorGenerator, method)(corners, covs, 5, n=4)(seed)
    else:
        sim = getattr(g, method)(corners, covs, seed, n=4)
    d = Engine(seed)()
    expected = 2.0 * Normal()(Engine(Engine(d)()))
    assert sim(np.zeros((3, 1))) == pytest.approx(expected, rel=1e-15)


@needs_hooks
def test_generator_list_sums_members_seeded_from_the_master():
    gen = T.generator_list([T.nugget_generator(1.0), T.nugget_generator(2.0)])
    seed = 31337
    master = Engine(seed)
    d1, d2 = master(), master()
    expected = Normal()(Engine(Engine(d1)())) + 2.0 * Normal()(Engine(Engine(d2)()))
    assert gen(seed)(np.zeros((3, 1))) == pytest.approx(expected, rel=1e-14)
    assert T.generator_list([])(seed)(np.zeros((3, 1))) == 0.0


# ---------------------------------------------------------------- rotated grid lookup

@needs_hooks
def test_enclosing_box_holds_every_rotation():
    E = g.Ellipsoid(20, 10, 5, 30, 20, 10)
    cov = g.Covariance.spherical(1.0, E)
    corners = as_points([[i, j, k] for i in (0, 40) for j in (100, 130) for k in (-10, 0)])
    P = np.hstack(T.enclosing_rotation_corners(corners, cov, 2)).T
    Tc = np.hstack(E.forward(corners)).T
    q = 0.5 * (Tc.min(0) + Tc.max(0))
    r = 0.5 * np.linalg.norm(Tc.max(0) - Tc.min(0))  # half the diagonal of the transformed box
    lo, hi = P.min(0), P.max(0)
    np.testing.assert_allclose(0.5 * (lo + hi), q, rtol=1e-12)
    assert np.all(hi - q >= r) and np.all(hi - q <= r * (1 + 1e-6))
    assert np.linalg.norm(Tc - q, axis=1).max() <= r
    assert P[1][2] == hi[2] and P[4][0] == hi[0]  # x outermost, z innermost


@pytest.mark.parametrize("method", ["FIM", "TBSIM"])
@pytest.mark.parametrize("offset", [0.0, 1e5])
def test_generator_covers_the_domain_for_every_seed(offset, method):
    E = g.Ellipsoid(30, 15, 8, 40, 25, -15)
    cov = g.Covariance.gaussian(1.0, E)
    lo, hi = np.array([0.0, 0.0, 0.0]) + offset, np.array([100.0, 60.0, 30.0]) + offset
    gen = getattr(g.SimulatorGenerator, method)(corners_of(lo, hi), cov, 3, n=16, n_base_simulation_points=20)
    rng = np.random.default_rng(1)
    inside = np.vstack([rng.uniform(lo, hi, (300, 3)),
                        [[a, b, c] for a in (lo[0], hi[0]) for b in (lo[1], hi[1]) for c in (lo[2], hi[2])]])
    locs = as_points(inside)
    for seed in range(25):
        v = np.array(gen(seed).simulate(locs, 2))
        assert np.isfinite(v).all(), seed
    far = as_points([hi + 1e4 * (hi - lo)])
    assert math.isnan(gen(0)(far[0]))


@needs_hooks
def test_generator_base_grid_and_empty_base():
    E = g.Ellipsoid(1, 1, 1, 90, 0, 0)
    corners = as_points([[0, 0, 0], [10, 10, 10]])
    base = T.linear_function()
    p = np.array([[5.0], [5.0], [5.0]])
    assert all(math.isnan(T.rotated_grid_generator(E, corners, base, 0, 1)(s)(p)) for s in range(3))
    gen = T.rotated_grid_generator(E, corners, base, 10, 1)
    # A lookup returns a base value from the cell's lower corner: an integer grid sample.
    for s in range(5):
        v = gen(s)(p)
        assert v == round(v) and 0 <= v <= 6 * 9


@needs_hooks
def test_rotated_lookup_follows_the_angle_draws_about_the_grid_centre():
    E = g.Ellipsoid(20, 10, 5, 30, 20, 10)
    corners = as_points([[0, 0, 0], [40, 30, 20], [10, -5, 3]])
    nb = 12
    gen = T.rotated_grid_generator(E, corners, T.linear_function(), nb, 1)
    C = np.hstack(corners).T
    lo, L = C.min(0), np.ptp(C, axis=0)
    c = lo + 0.5 * L
    # Locations whose transformed positions fill the box and a margin around it.
    u = np.random.default_rng(0).uniform(lo - 10, lo + L + 10, (300, 3))
    X = u @ np.linalg.inv(E.matrix()).T
    u = X @ E.matrix().T
    for seed in (0, 1, -7):
        eng = Engine(seed)
        R = g.Ellipsoid(1, 1, 1, *[eng.uniform01() * 360 - 180 for _ in range(3)]).matrix()
        q = ((u - c) @ R.T + (c - lo)) / L * nb
        inside = np.all((q >= 0) & (q < nb), axis=1)
        cell = np.floor(np.where(inside[:, None], q, 0))
        ref = np.where(inside, (lo + cell * L / nb) @ [1.0, 2.0, 3.0], np.nan)
        got = np.array(gen(seed).simulate(as_points(X)))
        assert 0 < inside.sum() < len(X)
        np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("method", ["FIM", "TBSIM"])
def test_generator_over_a_list_gives_nuggets_no_master_draw(method):
    corners = corners_of([0, 0, 0], [30, 20, 10])
    sph = g.Covariance.spherical(1.5, g.Ellipsoid(10, 8, 5, 20, 0, 0))
    make = getattr(g.SimulatorGenerator, method)
    gen = make(corners, [g.Covariance.nugget(0.25), sph], 5, 8, n_base_simulation_points=10)
    # The spherical structure takes the master's first draw: the nugget took none.
    one = make(corners, sph, signed(Engine(5)()), 8, n_base_simulation_points=10)
    eng = Engine(99)
    d1, d2 = eng(), eng()
    p = np.array([[3.0], [4.0], [5.0]])
    expected = 0.5 * Normal()(Engine(Engine(d1)())) + one(signed(d2))(p)
    assert gen(99)(p) == pytest.approx(expected, rel=1e-14)


def test_generator_simulators_outlive_the_generator():
    cov = g.Covariance.exponential(2.0, g.Ellipsoid(10, 10, 10, 0, 0, 0))
    gen = g.SimulatorGenerator.FIM(corners_of([0, 0, 0], [20, 20, 20]), [cov], 7, n=16,
                                   n_base_simulation_points=16)
    sims = [gen(1), gen(2)]
    p = np.array([[3.0], [4.0], [5.0]])
    before = [s(p) for s in sims]
    del gen
    gc.collect()
    assert [s(p) for s in sims] == before
    assert before[0] != before[1]


# ---------------------------------------------------------------- FIM

def fim_reference(corners, counts, sill, E, seed, m):
    """The FIM construction redone in NumPy: tabulated spherical kernel, rfftn,
    phases drawn block by block from per-thread engines, unnormalised irfftn."""
    Tc = np.hstack(E.forward(corners)).T
    lower = Tc.min(0)
    extent = 1.5 * (Tc.max(0) - lower)
    counts = [1 if e < 1e-20 else c for e, c in zip(extent, counts)]
    cell = extent / counts + 1e-20
    nx, ny, nz = counts
    lag = [np.array([c if c <= n // 2 else c - n for c in range(n)]) * cell[a] for a, n in enumerate(counts)]
    h = np.sqrt(lag[0][:, None, None] ** 2 + lag[1][None, :, None] ** 2 + lag[2][None, None, :] ** 2)
    idx = np.floor(2000000 * h)
    A = np.where(idx < 2000000, spherical(idx / 2000000), 0.0)
    S = np.fft.rfftn(A)
    N = nx * ny * nz
    master = Engine(seed)
    engines = [Engine(master()) for _ in range(m)]
    q, r = divmod(nx, m)
    for t in range(m):
        begin = q * t + min(t, r)
        for i in range(begin, begin + q + (t < r)):
            for j in range(ny):
                for k in range(S.shape[2]):
                    u = engines[t].uniform01()
                    phi = math.pi * (2 * u - 1)
                    S[i, j, k] = math.sqrt(abs(S[i, j, k]) / N) * complex(math.cos(phi), math.sin(phi))
    # planes stored with their mirrors: the later of each pair is the conjugate of the
    # earlier, a coefficient that is its own mirror gets sqrt(2) (not on a single cell)
    for k in sorted({0, nz // 2 if nz % 2 == 0 else 0}):
        for i in range(nx):
            for j in range(ny):
                mi, mj = -i % nx, -j % ny
                if (mi, mj) == (i, j):
                    S[i, j, k] *= math.sqrt(2) if N > 1 else 1
                elif (mi, mj) < (i, j):
                    S[i, j, k] = S[mi, mj, k].conjugate()
    R = np.fft.irfftn(S, s=(nx, ny, nz), axes=(0, 1, 2)) * N
    src = [np.array([n // 2 if (n % 2 == 0 and c == n - 1) else c - n // 2 for c in range(n)]) % n
           for n in counts]
    values = R[np.ix_(*src)]
    return values * math.sqrt(sill), cell, lower - 2 * cell


@needs_hooks
@pytest.mark.parametrize("counts,m", [((6, 5, 4), 2), ((7, 8, 3), 3), ((5, 1, 6), 1)])
def test_fim_grid_matches_numpy_reference(counts, m):
    E = g.Ellipsoid(8, 8, 8, 90, 0, 0)
    corners = as_points([[0, 0, 0], [30, 20, 25]])
    cov = g.Covariance.spherical(2.0, E)
    ref, cell, origin = fim_reference(corners, counts, 2.0, E, 99, m)
    grid = T.fim_grid(corners, *counts, cov, 99, m)
    assert grid["counts"] == list(ref.shape)
    np.testing.assert_allclose(grid["cell"], cell, rtol=1e-14)
    np.testing.assert_allclose(grid["origin"], origin, rtol=1e-14)
    np.testing.assert_allclose(np.reshape(grid["values"], ref.shape) * math.sqrt(2.0), ref, atol=1e-9)
    # The simulator reads the cell holding each location, clamped to the edge cells.
    sim = g.FIM(corners, cov, 99, *counts, m)
    ijk = np.array([[i, j, k] for i in range(ref.shape[0]) for j in range(ref.shape[1])
                    for k in range(ref.shape[2])])
    centres = (ijk + 0.5) * cell + origin
    got = np.array(sim.simulate(as_points(centres * 8.0), 2))
    np.testing.assert_allclose(got, ref.ravel(), atol=1e-9)
    assert sim(np.full((3, 1), -1e9)) == pytest.approx(ref[0, 0, 0], abs=1e-9)
    assert sim(np.full((3, 1), 1e9)) == pytest.approx(ref[-1, -1, -1], abs=1e-9)


def test_fim_same_seed_and_threads_same_field_and_overloads_agree():
    cov = g.Covariance.spherical(1.0, g.Ellipsoid(12, 6, 4, 30, 10, 0))
    corners = corners_of([0, 0, 0], [60, 40, 20])
    locs = as_points(np.random.default_rng(3).uniform(0, 1, (500, 3)) * [60, 40, 20])
    a = g.FIM(corners, cov, 11, 10, 10)             # n = 10, n_threads = 10
    b = g.FIM(corners, cov, 11, n=10, n_threads=10)
    c = g.FIM(corners, cov, 11, 10, 10, 10, 10)
    d = g.FIM(corners, [cov], 0, 10, 10, 10, 10)    # the list draws the structure's seed
    assert a.simulate(locs) == b.simulate(locs) == c.simulate(locs)
    assert g.FIM(corners, cov, 12, 10, 10).simulate(locs) != a.simulate(locs)
    sd = signed(Engine(0)())
    assert d.simulate(locs) == g.FIM(corners, cov, sd, 10, 10, 10, 10).simulate(locs)
    if g.check_n_threads(0) >= 2:
        assert g.FIM(corners, cov, 11, 10, 1).simulate(locs) != a.simulate(locs)
    fac = g.SimulatorFactory.FIM(corners, 10, 10, 10, 10)
    assert fac([cov], 0).simulate(locs) == d.simulate(locs)
    gen = g.SimulatorGenerator.FIM(corners, [cov], 5, n=8, n_base_simulation_points=30)
    assert gen(3).simulate(locs) == gen(3).simulate(locs)
    assert gen(3).simulate(locs) != gen(4).simulate(locs)


@needs_hooks
@pytest.mark.parametrize("height, counts, m", [(4.0, (32, 31, 3), 1), (10.0, (31, 32, 4), 2), (30.0, (16, 16, 6), 3)])
def test_fim_thin_domain_keeps_the_full_variance(height, counts, m):
    # Thin domains put most of the power in the planes stored with their mirrors.
    E = g.Ellipsoid(40, 20, 10, 90, 0, 0)
    cov = g.Covariance.spherical(1.0, E)
    corners = corners_of([0, 0, 0], [200, 150, height])
    per_seed = [np.mean(np.square(T.fim_grid(corners, *counts, cov, s, m)["values"])) for s in range(150)]
    mean, se = np.mean(per_seed), np.std(per_seed) / math.sqrt(len(per_seed))
    # The variance the periodic grid's spectrum carries (the sill, up to the small
    # negative lobes of the wrapped covariance, whose magnitude the method keeps).
    grid = T.fim_grid(corners, *counts, cov, 0, m)
    lag = [np.array([c if c <= n // 2 else c - n for c in range(n)]) * grid["cell"][a]
           for a, n in enumerate(grid["counts"])]
    h = np.sqrt(lag[0][:, None, None] ** 2 + lag[1][None, :, None] ** 2 + lag[2][None, None, :] ** 2)
    expected = np.abs(np.fft.fftn(spherical(np.floor(2000000 * h) / 2000000))).sum() / h.size
    assert expected == pytest.approx(1.0, abs=0.02)
    assert abs(mean - expected) < 4 * se


@needs_hooks
@pytest.mark.parametrize("corners", [[[5, 6, 7]] * 3, []])
def test_fim_degenerate_domain_is_constant(corners):
    cov = g.Covariance.gaussian(1.0, g.Ellipsoid(10, 10, 10, 0, 0, 0))
    pts = as_points(corners) if corners else []
    assert T.fim_grid(pts, 8, 8, 8, cov, 1, 1)["counts"] == [1, 1, 1]
    sim = g.FIM(pts, cov, 1, 8)
    v = np.array(sim.simulate(as_points(np.random.default_rng(0).uniform(-50, 50, (100, 3)))))
    assert np.isfinite(v).all() and np.all(v == v[0])


def test_fim_rejects_infinite_corners():
    cov = g.Covariance.gaussian(1.0, g.Ellipsoid(10, 10, 10, 0, 0, 0))
    with pytest.raises(ValueError):
        g.FIM(as_points([[0, 0, 0], [np.inf, 1, 1]]), cov, 1, 8)
    with pytest.raises(ValueError):
        g.SimulatorGenerator.FIM([], cov, 1, 8)


BIG = 2**31 - 1
RAM = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(RAM > 2**37, reason="these requests would fit in this machine's memory")

@pytest.mark.parametrize("make", [
    lambda c, cov: g.FIM(c, cov, 1, 5000),
    lambda c, cov: g.FIM(c, cov, 1, 1, 100000, BIG),
    lambda c, cov: g.SimulatorFactory.FIM(c, 100000, 100000, 100000)([cov], 1),
    lambda c, cov: g.SimulatorGenerator.FIM(c, cov, 1, 8, n_base_simulation_points=100000),
    lambda c, cov: g.TBSIM(c, cov, 1, BIG),
    lambda c, cov: g.SimulatorGenerator.TBSIM(c, cov, 1, 10, n_base_simulation_points=BIG),
], ids=["fim-n", "fim-nz", "factory-fim", "generator-base", "tbsim-n", "generator-base-tbsim"])
def test_counts_beyond_memory_raise_before_allocating(make):
    cov = g.Covariance.spherical(1.0, g.Ellipsoid(5, 5, 5, 0, 0, 0))
    with pytest.raises(ValueError, match="more memory"):
        make(corners_of([0, 0, 0], [10, 10, 10]), cov)


def experimental_variogram(field, axis, lags):
    """Semivariogram of a regular 3-D field along one axis, lags in cells."""
    out = []
    for h in lags:
        a = np.take(field, range(h, field.shape[axis]), axis=axis)
        b = np.take(field, range(0, field.shape[axis] - h), axis=axis)
        out.append(0.5 * np.mean((a - b) ** 2))
    return np.array(out)


@pytest.mark.parametrize("kind", ["FIM", "generator", "TBSIM", "TBSIM generator"])
def test_field_statistics_follow_the_model(kind):
    # Ranges 16 along x and 6 along z; a 48 x 48 x 24 field sampled every 2 units.
    sill = 2.0
    E = g.Ellipsoid(16, 12, 6, 90, 0, 0)
    cov = g.Covariance.spherical(sill, E)
    lo, hi = np.zeros(3), np.array([96.0, 96.0, 48.0])
    axes = [np.arange(0, hi[a], 2.0) for a in range(3)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    locs = as_points(grid)
    shape = tuple(len(a) for a in axes)
    corners = corners_of(lo, hi)
    if kind == "FIM":
        fields = [np.reshape(g.FIM(corners, cov, s, 64).simulate(locs), shape) for s in (1, 2, 3)]
    elif kind == "generator":
        gen = g.SimulatorGenerator.FIM(corners, cov, 1, 64, n_base_simulation_points=80)
        fields = [np.reshape(gen(s).simulate(locs), shape) for s in (1, 2, 3)]
    elif kind == "TBSIM":
        box = as_points([[i, j, k] for i in (lo[0], hi[0]) for j in (lo[1], hi[1]) for k in (lo[2], hi[2])])
        fields = [np.reshape(g.TBSIM(box, cov, s, 300).simulate(locs), shape) for s in (1, 2, 3)]
    else:
        gen = g.SimulatorGenerator.TBSIM(corners, cov, 1, 300, n_base_simulation_points=80)
        fields = [np.reshape(gen(s).simulate(locs), shape) for s in (1, 2, 3)]
    assert np.mean([f.var() for f in fields]) == pytest.approx(sill, rel=0.15)
    for axis, r in ((0, 16.0), (2, 6.0)):
        lags = np.arange(1, 12)
        gam = np.mean([experimental_variogram(f, axis, lags) for f in fields], axis=0)
        model = sill * (1.0 - spherical(2.0 * lags / r))
        np.testing.assert_allclose(gam, model, atol=0.15 * sill)


# ---------------------------------------------------------------- turning bands

SQRT12, SQRT2 = 3.4641016151377544, 1.4142135623730951


def tbsim_reference(corners, kind, sill, E, seed, n):
    """Turning-bands lines rebuilt from the draw rules; returns f(x) over an (m, 3) array
    (nugget lines return the value of their first call)."""
    master = Engine(seed)
    dirs = np.hstack(g.generate_random_semisphere(n, master() % 99999999)).T
    scale = math.sqrt(sill / n)
    F = E.matrix()
    C = np.hstack(corners).T
    lines = []
    for i in range(n):
        s = master()
        a = F.T @ dirs[i]
        eng = Engine(s)
        if kind == "gaussian":
            nd = Normal()
            g1, g2, g3 = nd(eng), nd(eng), nd(eng)
            u = eng.uniform01()
            f, phi = math.sqrt(6 * (g1 * g1 + g2 * g2 + g3 * g3)), 2 * math.acos(-1) * u
            lines.append(lambda X, a=a, f=f, phi=phi: SQRT2 * scale * np.cos(f * (X @ a) + phi))
            continue
        if kind == "nugget":
            v = scale * Normal()(Engine(Engine(s)()))
            lines.append(lambda X, v=v: np.full(len(X), v))
            continue
        if kind == "exponential":
            w = 3 * eng.uniform01()
            prod = eng.uniform01()
            for _ in range(2 if w < 2 else 1):
                prod *= eng.uniform01()
            a = a / (-(1 / 3) * math.log(prod))
        proj = C @ a
        lo, hi = proj.min(), proj.max()
        c0 = math.ceil(hi - lo) + 2
        assert c0 <= 10000
        off = eng.uniform01()
        count = c0 + 2
        signs = np.array([eng.uniform01() < 0.5 for _ in range(count)])
        t0 = lo - off

        def saw(X, a=a, t0=t0, count=count, signs=signs):
            t = X @ a - t0
            e = np.clip(np.floor(t) + 1, 0, count - 1).astype(int)
            v = SQRT12 * (t - e + 0.5) * scale
            return np.where(signs[e], -v, v)
        lines.append(saw)
    return lambda X: sum((line(X) for line in lines), np.zeros(len(X)))


BOX8 = as_points([[i, j, k] for i in (0, 60) for j in (0, 40) for k in (0, 25)])


@pytest.mark.parametrize("kind", ["spherical", "gaussian", "exponential", "nugget"])
def test_tbsim_matches_the_draw_rules(kind):
    E = g.Ellipsoid(20, 10, 6, 30, 20, 10)
    # A lone nugget structure becomes n nugget lines.
    cov = g.Covariance.nugget(2.0) if kind == "nugget" else getattr(g.Covariance, kind)(2.0, E)
    X = np.random.default_rng(2).uniform(0, 1, (200, 3)) * [60, 40, 25]
    ref = tbsim_reference(BOX8, kind, 2.0, E, 4321, 40)(X)
    sim = g.TBSIM(BOX8, cov, 4321, 40)
    got = np.array([sim(p) for p in as_points(X[:1])] if kind == "nugget" else sim.simulate(as_points(X)))
    np.testing.assert_allclose(got, ref[:len(got)], rtol=1e-9, atol=1e-12)
    if kind != "nugget":
        assert g.TBSIM(BOX8, cov, 4321, 40).simulate(as_points(X)) == list(got)
        assert g.TBSIM(BOX8, [cov], 1, 40).simulate(as_points(X)) == \
            g.TBSIM(BOX8, cov, signed(Engine(1)()), 40).simulate(as_points(X))


@needs_hooks
def test_tbsim_line_shapes():
    E = g.Ellipsoid(5, 5, 5, 90, 0, 0)
    w = np.array([[0.6], [0.8], [0.0]])
    corners = as_points([[0, 0, 0], [100, 100, 100]])
    scale = 0.7
    t = np.linspace(0.0, 140.0 / 5.0, 20001)  # distance along w in ranges
    X = as_points(np.outer(t * 5.0, w.ravel()))
    gl = np.array(T.gaussian_line(scale, w, E, 3).simulate(X))
    assert np.abs(gl).max() <= SQRT2 * scale * (1 + 1e-12) and np.abs(gl).max() > 1.3 * scale
    sl = np.array(T.spherical_line(scale, corners, w, E, 3).simulate(X))
    assert np.abs(sl).max() <= math.sqrt(3) * scale * (1 + 1e-12)
    # Linear with slope ±sqrt(12)·scale per range inside cells; jumps only at whole t
    # (the start is offset by the line's random draw, so jumps are one range apart).
    slope = np.diff(sl) / np.diff(t)
    smooth = np.isclose(np.abs(slope), SQRT12 * scale, rtol=1e-6)
    jumps = np.flatnonzero(~smooth)
    assert len(jumps) <= 28 and np.all(np.diff(jumps) >= 700)
    el = np.array(T.exponential_line(scale, corners, w, E, 3).simulate(X))
    assert np.abs(el).max() <= math.sqrt(3) * scale * (1 + 1e-12)


@needs_hooks
def test_tbsim_exponential_cell_lengths_give_the_exponential_covariance():
    from scipy import integrate, stats
    # A unit-range line along x: inside a cell the sawtooth has slope sqrt(12)·scale/d.
    E = g.Ellipsoid(1, 1, 1, 90, 0, 0)
    corners = as_points([[0, 0, 0], [10, 0, 0]])
    x = as_points([[4.0, 0, 0], [4.001, 0, 0], [6.0, 0, 0], [6.001, 0, 0]])
    d = []
    for seed in range(3000):
        v = T.exponential_line(1.0, corners, np.array([1.0, 0.0, 0.0]), E, seed).simulate(x, 1)
        slope = min(abs(v[1] - v[0]), abs(v[3] - v[2])) / 0.001
        d.append(SQRT12 / slope)
    d = np.array(d)
    # Cell lengths: 2/3 Gamma(3, 1/3) + 1/3 Gamma(2, 1/3), density (9d² + 3d)·exp(-3d).
    cdf = lambda t: 2 / 3 * stats.gamma.cdf(t, 3, scale=1 / 3) + 1 / 3 * stats.gamma.cdf(t, 2, scale=1 / 3)
    assert stats.kstest(d, cdf).pvalue > 1e-3
    # A sawtooth of cell length d has the spherical covariance of range d, so the
    # lines average to exp(-3r): exactly for the mixture, within sampling for the draws.
    r = np.linspace(0.05, 1.5, 12)
    exact = [integrate.quad(lambda t: spherical(q / t) * (9 * t * t + 3 * t) * math.exp(-3 * t), 0, 40,
                            points=[q])[0] for q in r]
    np.testing.assert_allclose(exact, np.exp(-3 * r), atol=1e-7)
    drawn = np.mean(spherical(r[None, :] / d[:, None]), axis=0)
    np.testing.assert_allclose(drawn, np.exp(-3 * r), atol=0.015)


def test_tbsim_exponential_field_variogram_follows_the_model():
    sill, a = 1.5, 10.0
    cov = g.Covariance.exponential(sill, g.Ellipsoid(a, a, a, 90, 0, 0))
    x = np.arange(0, 120, 1.0)
    lines = np.array([[xi, 7.0 * j, 0.0] for j in range(40) for xi in x])
    lags = np.array([1, 2, 4, 8, 16, 32])
    box = [[i, j, k] for i in (0, 120) for j in (0, 280) for k in (0, 1)]
    gam = []
    for seed in range(4):
        f = np.reshape(g.TBSIM(as_points(box), cov, seed, 2000).simulate(as_points(lines)),
                       (40, len(x)))
        gam.append(experimental_variogram(f, 1, lags))
    model = sill * (1 - np.exp(-3 * lags / a))
    np.testing.assert_allclose(np.mean(gam, axis=0), model, atol=0.12 * sill)


@needs_hooks
@pytest.mark.parametrize("kind", ["spherical", "exponential"])
def test_tbsim_lines_spanning_too_many_ranges_become_nugget_lines(kind):
    E = g.Ellipsoid(1, 1, 1, 90, 0, 0)
    far = as_points([[0, 0, 0], [1e6, 0, 0]])
    p = np.array([[5.0], [0.0], [0.0]])
    for seed in (5, 123456):
        line = getattr(T, kind + "_line")(0.5, far, np.array([1.0, 0.0, 0.0]), E, seed)
        # The nugget line is seeded with the line engine's next draw: the first one for a
        # spherical line, the one after the cell-length draws for an exponential line.
        eng = Engine(seed)
        if kind == "exponential":
            v = 3 * eng.uniform01()
            for _ in range(3 if v < 2 else 2):
                eng.uniform01()
        assert line(p) == 0.5 * Normal()(Engine(Engine(eng())()))
        assert line(p) != line(p)
    # 9998 ranges still fit (10000 cells before the two spare ones); a little more does not.
    near = T.spherical_line(1.0, as_points([[0, 0, 0], [9998, 0, 0]]), np.array([1.0, 0.0, 0.0]), E, 5)
    assert near(p) == near(p)
    over = T.spherical_line(1.0, as_points([[0, 0, 0], [9998.5, 0, 0]]), np.array([1.0, 0.0, 0.0]), E, 5)
    assert over(p) != over(p)


@pytest.mark.parametrize("corners,n", [
    ([[0, 0, 0], [np.inf, 0, 0]], 10),
    ([[0, 0, 0], [1e12, 0, 0]], 10),
    ([], 10),
    ([[0, 0, 0], [1, 1, 1]], -1),
])
def test_tbsim_rejects_bad_domains(corners, n):
    cov = g.Covariance.spherical(1.0, g.Ellipsoid(1, 1, 1, 0, 0, 0))
    with pytest.raises(ValueError):
        g.TBSIM(as_points(corners) if corners else [], cov, 1, n)


def test_tbsim_gaussian_without_corners_and_zero_lines():
    cov = g.Covariance.gaussian(1.0, g.Ellipsoid(1, 1, 1, 0, 0, 0))
    assert math.isfinite(g.TBSIM([], cov, 1, 10)(np.ones((3, 1))))
    assert g.TBSIM(BOX8, cov, 1, 0)(np.ones((3, 1))) == 0.0


def test_factory_and_generator_overloads_and_defaults():
    cov = g.Covariance.spherical(1.0, g.Ellipsoid(12, 6, 4, 30, 10, 0))
    covs = [cov, g.Covariance.nugget(0.0)]
    locs = as_points(np.random.default_rng(5).uniform(0, 1, (50, 3)) * [60, 40, 20])
    # (corners, 8, 3) is n = 8 and n_threads = 3 wherever nx, ny, nz are not all given.
    assert g.SimulatorFactory.FIM(BOX8, 8, 3)(covs, 4).simulate(locs) == \
        g.FIM(BOX8, covs, 4, 8, 8, 8, 3).simulate(locs)
    assert g.SimulatorGenerator.FIM(BOX8, cov, 4, 8, 3, n_base_simulation_points=6)(2).simulate(locs) == \
        g.SimulatorGenerator.FIM(BOX8, cov, 4, 8, 8, 8, 3, 6)(2).simulate(locs)
    assert g.SimulatorFactory.TBSIM(BOX8, 30)(covs, 4).simulate(locs) == g.TBSIM(BOX8, covs, 4, 30).simulate(locs)
    # 600 lines by default.
    assert g.SimulatorFactory.TBSIM(BOX8)(covs, 4).simulate(locs) == g.TBSIM(BOX8, covs, 4).simulate(locs) == \
        g.TBSIM(BOX8, covs, 4, 600).simulate(locs)
    assert g.SimulatorGenerator.TBSIM(BOX8, cov, 4, n_base_simulation_points=4)(1).simulate(locs) == \
        g.SimulatorGenerator.TBSIM(BOX8, cov, 4, 600, 0, 4)(1).simulate(locs)


# ---------------------------------------------------------------- conditional simulation

def conditional_case(n_data=40, n_targets=30, seed=0):
    rng = np.random.default_rng(seed)
    data_xyz = rng.uniform(0, 50, (n_data, 3))
    targets = np.vstack([data_xyz[:10], rng.uniform(0, 50, (n_targets - 10, 3))])
    return as_points(data_xyz), list(rng.normal(size=n_data)), as_points(targets)


@needs_hooks
def test_simulate_adds_the_estimated_residuals():
    data_locs, data, targets = conditional_case()
    nb = g.Neighborhood(data_locs)
    est = T.nearest_estimator()
    cov = g.Covariance.spherical(1.0, g.Ellipsoid(15, 15, 15, 0, 0, 0))
    sim = g.FIM(corners_of([0, 0, 0], [50, 50, 50]), cov, 3, 32)
    out = np.array(g.simulate(sim, est, targets, nb, data_locs, data, 2))
    s_t, s_d = np.array(sim.simulate(targets)), np.array(sim.simulate(data_locs))
    resid = np.array(data) - s_d
    expected = s_t + np.array(est(targets, nb, data_locs, list(resid), 1))
    np.testing.assert_allclose(out, expected, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(out[:10], data[:10], rtol=1e-13, atol=1e-13)  # targets on data
    zero = g.simulate(g.simulator([]), est, targets, nb, data_locs, data)
    assert zero == est(targets, nb, data_locs, data, 1)
    with pytest.raises(ValueError):
        g.simulate(sim, est, targets, nb, data_locs, data[:-1])


def test_conditional_simulation_by_kriging_honours_the_data():
    data_locs, data, targets = conditional_case(n_data=60, n_targets=80, seed=4)
    cov = g.Covariance.spherical(1.0, g.Ellipsoid(25, 15, 10, 30, 0, 0))
    nb = g.Neighborhood(data_locs, cov.ellipsoid())
    est = g.OrdinaryKriging([cov], 12)
    for sim in (g.FIM(corners_of([0, 0, 0], [50, 50, 50]), cov, 3, 32),
                g.TBSIM(as_points([[i, j, k] for i in (0, 50) for j in (0, 50) for k in (0, 50)]), [cov], 5, 100)):
        out = np.array(g.simulate(sim, est, targets + data_locs, nb, data_locs, data))
        np.testing.assert_allclose(out[:10], data[:10], atol=1e-8)
        np.testing.assert_allclose(out[-len(data):], data, atol=1e-8)
        assert np.isfinite(out).all()
