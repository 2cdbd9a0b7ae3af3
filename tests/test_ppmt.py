import numpy as np
import pytest
from scipy import stats

import geovex
from conftest import HOOKS, needs_hooks
from drawref import Engine, Normal


@pytest.mark.parametrize("n", [1, 2, 5, 12])
def test_random_rotation_is_the_q_factor_of_the_normal_draws(n):
    q = geovex.create_random_rotation(n, 41)
    assert q.shape == (n, n)
    np.testing.assert_allclose(q.T @ q, np.eye(n), atol=1e-12)
    assert abs(abs(np.linalg.det(q)) - 1) < 1e-12
    np.testing.assert_array_equal(q, geovex.create_random_rotation(n, 41))
    np.testing.assert_array_equal(q, geovex.create_random_orthogonal_matrix(n, 41))
    # Q^T G is upper triangular up to a column permutation (full pivoting), G drawn row by row.
    eng, normal = Engine(41), Normal()
    g = np.array([[normal(eng) for _ in range(n)] for _ in range(n)])
    r = q.T @ g
    last = [int(np.max(np.nonzero(np.abs(r[:, j]) > 1e-9 * np.abs(g).max())[0])) for j in range(n)]
    assert sorted(last) == list(range(n))
    if n == 1:
        assert q.tolist() == [[1.0]]


def test_random_rotation_seeds_and_sizes():
    assert not np.array_equal(geovex.create_random_rotation(4, 1), geovex.create_random_rotation(4, 2))
    assert geovex.create_random_rotation(0, 1).shape == (0, 0)
    with pytest.raises(MemoryError):
        geovex.create_random_rotation(-2, 1)


@pytest.mark.parametrize("shape", [(100, 3), (7, 7), (4, 9)])
@pytest.mark.parametrize("surface", [False, True])
def test_svd_agrees_with_numpy(shape, surface, rng):
    a = rng.normal(size=shape)
    s, u, v, scaled = geovex.compute_svd_decomposition(a, surface)
    k = min(shape)
    assert s.shape == (k, 1) and scaled.shape == (k, 1) and u.shape == (shape[0], k) and v.shape == (shape[1], k)
    u_ref, s_ref, vt_ref = np.linalg.svd(a, full_matrices=False)
    np.testing.assert_allclose(s[:, 0], s_ref, rtol=1e-12)
    signs = np.sign(np.sum(u * u_ref, axis=0))
    np.testing.assert_allclose(u * signs, u_ref, atol=1e-10)
    np.testing.assert_allclose(v * signs, vt_ref.T, atol=1e-10)
    rows, cols = shape
    f = cols / np.sqrt(rows * cols) if surface else cols / np.sqrt(rows)
    np.testing.assert_allclose(scaled[:, 0], f * s_ref, rtol=1e-12)


def test_optimum_rotation(rng):
    a = rng.normal(size=(100, 3)) @ np.diag([3.0, 1.0, 0.2])
    s, u, v, sig = geovex.compute_svd_decomposition(a)
    np.testing.assert_allclose(sig, s * 0.3)
    r1, r2, r3, r4 = geovex.compute_optimum_rotation(a)
    m1, m2 = np.diag(1 / sig[:, 0]), np.diag(sig[:, 0])
    np.testing.assert_allclose(r1, v @ m1)
    np.testing.assert_allclose(r2, m2 @ v.T)
    np.testing.assert_allclose(r3, r1.T)
    np.testing.assert_allclose(r4, r2.T)
    np.testing.assert_allclose(a @ r1 @ r2, a, atol=1e-12)
    for r, want in zip(geovex.compute_optimum_rotation(a, False, True), (v, v.T, v.T, v)):
        np.testing.assert_array_equal(r, want)
    # A zero singular value gets 1, not an infinity.
    flat = np.column_stack([a[:, :2], np.zeros(100)])
    r1, r2, _, _ = geovex.compute_optimum_rotation(flat)
    assert np.all(np.isfinite(r1)) and np.all(np.isfinite(r2))
    s = geovex.compute_svd_decomposition(flat)[0][:, 0]
    assert s[2] < 1e-12
    assert np.isclose(np.linalg.svd(r1, compute_uv=False).max(), 1.0)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_svd_and_rotation_refuse_non_finite_and_wide(bad, rng):
    a = rng.normal(size=(10, 3))
    a[4, 1] = bad
    with pytest.raises(ValueError, match="NaN or infinity"):
        geovex.compute_svd_decomposition(a)
    with pytest.raises(ValueError, match="NaN or infinity"):
        geovex.compute_optimum_rotation(a)
    with pytest.raises(ValueError, match="at least as many rows"):
        geovex.compute_optimum_rotation(rng.normal(size=(2, 3)))


@pytest.fixture(scope="module")
def grades():
    """Correlated, skewed three-variate samples (lognormal-like grades)."""
    rng = np.random.default_rng(12)
    z = rng.normal(size=(5000, 3)) @ np.array([[1.0, 0.7, 0.5], [0.0, 0.7, 0.3], [0.0, 0.0, 0.6]])
    return np.column_stack([np.exp(z[:, 0]), np.exp(0.5 * z[:, 1]) + z[:, 0] ** 2, z[:, 2] ** 3 + z[:, 1]])


# Enough steps for every column to pass for normal whatever chain a machine's rounding
# picks (with 30, more than half of the seeds leave a column a KS test refuses).
N_STEPS = 150


@pytest.fixture(scope="module")
def fitted(grades):
    return geovex.PPMT(grades, N_STEPS, n_threads=2)


def test_ppmt_gaussianises_and_round_trips(grades, fitted):
    y = fitted.forward(grades, 2)
    assert y.shape == grades.shape
    for j in range(3):
        assert stats.kstest(y[:, j], "norm").pvalue > 0.01
    corr = np.corrcoef(y.T)
    assert np.abs(corr - np.eye(3)).max() < 0.05
    # The empirical CDF and quantile interpolate one table and are inverse to each other,
    # so a row comes back to rounding (about 1e-13 of the range) unless the normal
    # quantile's clamp to probabilities in [1e-10, 1 - 1e-10] moved it: that happens to
    # one row per step at most, the smallest of the scored column (the next test). The
    # steep tails of the other steps magnify that move, so those rows get no bound.
    err = np.abs(fitted.backward(y, 2) - grades) / np.ptp(grades, axis=0)
    assert np.all(np.isfinite(err))
    by_row = np.sort(err.max(axis=1))[::-1]
    assert by_row[N_STEPS] < 1e-9


def test_ppmt_clamp_moves_one_row_by_about_1e_10_n_of_its_gap(grades):
    # One step: the smallest value of the scored column has empirical probability 0, which
    # the normal quantile takes as 1e-10; back through the empirical quantile that is
    # 1e-10 * n of the way to its neighbour (or the value itself, should the normal CDF of
    # that score round to just below 1e-10). Every other row comes back to rounding.
    n = grades.shape[0]
    t = geovex.PPMT(grades, 1, n_threads=1)
    y = t.forward(grades, 1)
    scored = [j for j in range(3) if abs(y[:, j].min() - stats.norm.ppf(1e-10)) < 1e-9]
    assert len(scored) == 1
    lowest, neighbour = np.argsort(y[:, scored[0]])[:2]
    std = grades.std(axis=0)
    moved = (t.backward(y, 1) - grades) / std  # in the step's standardised coordinates
    size = np.linalg.norm(moved, axis=1)
    assert np.delete(size, lowest).max() < 1e-12
    if size[lowest] > 0:
        # the move runs along the scored axis, where the gap to the neighbour is measured
        gap = abs((grades[neighbour] - grades[lowest]) / std @ (moved[lowest] / size[lowest]))
        assert size[lowest] == pytest.approx(1e-10 * n * gap, rel=1e-3)


def test_ppmt_forms_threads_and_reproducibility(grades, fitted):
    x = grades[:50]
    y = fitted.forward(x, 1)
    np.testing.assert_array_equal(y, fitted.forward(x, 3))
    np.testing.assert_array_equal(fitted.backward(y, 1), fitted.backward(y, 2))
    one = fitted.forward(u=x[7])
    assert one.shape == (3, 1)
    np.testing.assert_array_equal(one[:, 0], y[7])
    np.testing.assert_array_equal(fitted.backward(u=one)[:, 0], fitted.backward(y[7:8])[0])
    again = geovex.PPMT(grades, N_STEPS, n_threads=1)
    np.testing.assert_array_equal(again.forward(x, 1), y)


def test_ppmt_one_step_scores_one_column_of_the_principal_rotation(grades):
    t = geovex.PPMT(grades, 1, prob_random_rotation=1.0, n_threads=1)  # the first step never draws a random rotation
    y = t.forward(grades, 1)
    z = (grades - grades.mean(axis=0)) / grades.std(axis=0)
    v = geovex.compute_optimum_rotation(z, False, True)[0]
    rotated = z @ v
    # Singular vectors are defined up to sign; rounding differences in z may flip one.
    same = [min(np.abs(y[:, j] - rotated[:, j]).max(), np.abs(y[:, j] + rotated[:, j]).max()) < 1e-9
            for j in range(3)]
    assert sum(same) == 2
    scored = y[:, same.index(False)]
    assert abs(stats.spearmanr(scored, rotated[:, same.index(False)])[0]) > 0.9999
    # Normal scores: the k-th smallest value has empirical probability k / n (kept
    # off the poles by the normal quantile's clamp).
    probs = np.clip(np.arange(len(y)) / len(y), 1e-10, 1 - 1e-10)
    np.testing.assert_allclose(np.sort(scored), stats.norm.ppf(probs), atol=1e-9)


def test_ppmt_random_rotation_probability(grades):
    # With probability 1 every later step rotates at random, so the fit differs from
    # the all-principal one.
    principal = geovex.PPMT(grades, 3, prob_random_rotation=0.0, n_threads=1).forward(grades[:20], 1)
    randomised = geovex.PPMT(grades, 3, prob_random_rotation=1.0, n_threads=1).forward(grades[:20], 1)
    assert not np.allclose(principal, randomised)


@pytest.mark.parametrize("n_steps", [0, -2])
def test_ppmt_without_steps_is_the_identity(n_steps):
    t = geovex.PPMT(np.ones((1, 1)), n_steps)
    x = np.array([[1.0, np.nan], [3.0, 4.0]])
    np.testing.assert_array_equal(t.forward(x), x)
    np.testing.assert_array_equal(t.backward(x), x)
    np.testing.assert_array_equal(t.forward(u=np.array([5.0, 6.0, 7.0]))[:, 0], [5.0, 6.0, 7.0])


@pytest.mark.parametrize("data,match", [
    (np.ones((1, 1)), "^Data must have at least 2 elements$"),
    (np.ones((1, 4)), "^Data must have at least 2 elements$"),
    (np.array([[1.0, 2.0, 3.0], [2.0, 1.0, 0.0]]), "at least as many rows"),
    (np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 5.0]]), "column 1"),
    (np.array([[1.0, 2.0], [np.nan, 1.0], [3.0, 0.0]]), "finite"),
    (np.array([[1.0, 2.0], [np.inf, 1.0], [3.0, 0.0]]), "finite"),
    # Finite, but the step's standardisation overflows: refused inside the fit.
    (np.random.default_rng(5).normal(size=(40, 3)) * 1e300, r"no finite, non-zero spread \(std_dev inf\)"),
])
def test_ppmt_refuses_training_data(data, match):
    with pytest.raises(ValueError, match=match):
        geovex.PPMT(data, 2)


@pytest.mark.parametrize("value", [1.0, 2.5, 0.1])
@pytest.mark.parametrize("n,column", [(5000, 1), (10, 1), (5000, 0), (10, 2)])
def test_ppmt_refuses_a_constant_training_column(value, n, column):
    # Summed as the step sums it, 5000 values 1.0 have a mean of 0.9999999999999225 and a
    # standard deviation of 7.7e-14: the column is refused all the same, under its own number.
    x = np.random.default_rng(7).normal(size=(n, 3))
    x[:, column] = value
    with pytest.raises(ValueError, match=rf"^PPMT: column {column} has no finite, non-zero spread \(all values are "):
        geovex.PPMT(x, 3)


def test_ppmt_refuses_a_spread_at_rounding_level():
    x = np.random.default_rng(7).normal(size=(5000, 3))
    x[:, 2] = 1.0
    x[::97, 2] = np.nextafter(1.0, 2.0)
    with pytest.raises(ValueError, match=r"^PPMT: column 2 has no finite, non-zero spread \(standard deviation .* "
                                         r"is at rounding level for values of magnitude 1\)$"):
        geovex.PPMT(x, 3)


@pytest.mark.parametrize("n", [5000, 10])
@pytest.mark.parametrize("column", [lambda z: 1e-8 * z, lambda z: 1e6 + 1e-3 * z, lambda z: -3e8 + 1e-2 * z],
                         ids=["tiny around 0", "small around 1e6", "small around -3e8"])
def test_ppmt_accepts_a_small_but_real_spread(n, column):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(n, 3))
    x[:, 0] = column(rng.normal(size=n))
    t = geovex.PPMT(x, 3, n_threads=1)
    err = np.abs(t.backward(t.forward(x, 1), 1) - x) / np.ptp(x, axis=0)
    assert np.median(err) < 1e-9


def test_ppmt_refuses_inputs_of_another_dimension_or_non_finite(fitted):
    with pytest.raises(ValueError, match="fitted on 3"):
        fitted.forward(np.ones((4, 2)))
    with pytest.raises(ValueError, match="fitted on 3"):
        fitted.backward(np.ones((4, 5)))
    # One positional (3, 1) array is the matrix form: three rows of one value.
    with pytest.raises(ValueError, match="fitted on 3"):
        fitted.forward(np.ones((3, 1)))
    with pytest.raises(ValueError, match="fitted on 3"):
        fitted.forward(u=np.ones(4))
    with pytest.raises(ValueError, match="finite"):
        fitted.forward(np.array([[1.0, np.nan, 2.0]]))
    with pytest.raises(ValueError, match="finite"):
        fitted.backward(u=np.array([1.0, 2.0, np.inf]))


def triangular_up_to_permutation(q, g):
    r = q.T @ g
    last = [int(np.max(np.nonzero(np.abs(r[:, j]) > 1e-9 * np.abs(g).max())[0])) for j in range(len(g))]
    return sorted(last) == list(range(len(g)))


@needs_hooks
def test_ppmt_steps_follow_their_draws(grades):
    # Step i is seeded with the i-th output of an engine seeded with `seed`; it draws
    # a uniform (two outputs), then, when that is <= p, a random rotation from the
    # same engine; otherwise (and always at the first step) the principal axes.
    seed, p, n_steps = 4321, 0.5, 8
    x = grades[:400]
    t = geovex.PPMT(x, n_steps, prob_random_rotation=p, seed=seed, n_threads=1)
    steps = HOOKS.ppmt_steps(t)
    master = Engine(seed)
    kinds = []
    for i, (rot, inv, mean, std, scored) in enumerate(steps):
        mean, std = np.ravel(mean), np.ravel(std)
        assert len(scored) == 1
        np.testing.assert_allclose(inv, rot.T, atol=1e-15)
        xi = geovex.PPMT(x, i, prob_random_rotation=p, seed=seed, n_threads=1).forward(x, 1)
        np.testing.assert_allclose(mean, xi.mean(axis=0), atol=1e-12)
        np.testing.assert_allclose(std, xi.std(axis=0), rtol=1e-12)
        eng = Engine(master())
        if i > 0 and eng.uniform01() <= p:
            normal = Normal()
            g = np.array([[normal(eng) for _ in range(3)] for _ in range(3)])
            assert triangular_up_to_permutation(rot, g)
            kinds.append("random")
        else:
            v = geovex.compute_optimum_rotation((xi - mean) / std, False, True)[0]
            np.testing.assert_allclose(np.abs(rot), np.abs(v), atol=1e-9)
            kinds.append("principal")
    assert "random" in kinds and kinds.count("principal") > 1


@needs_hooks
@pytest.mark.parametrize("n", [5, 300, 5000])
def test_column_sort_used_by_the_fit(n, rng):
    v = rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n)
    v[: n // 5] = rng.choice([0.0, -0.0, 1.5, -2.0, 5e-324, -5e-324, 1.7e308, -1.7e308], n // 5)
    rng.shuffle(v)
    got = np.array(HOOKS.sort_finite_values(list(v)))
    np.testing.assert_array_equal(got, np.sort(v))
    assert np.all(np.diff(got) >= 0)


def test_ppmt_releases_the_interpreter_lock():
    # While the calls run in a worker thread, the main thread keeps running Python
    # only if they release the lock: a call holding it would stall the main loop for
    # its whole duration.
    import threading
    import time

    x = np.random.default_rng(5).gamma(2.0, size=(200_000, 3))
    state = {"started": False, "done": False}

    def work():
        state["started"] = True
        model = geovex.PPMT(x, 4, n_threads=1)
        model.backward(model.forward(x, 1), 1)
        model.forward(u=x[0])
        state["done"] = True

    t0 = time.perf_counter()
    worker = threading.Thread(target=work)
    worker.start()
    last, gap = None, 0.0
    while not state["done"]:
        now = time.perf_counter()
        if state["started"]:
            if last is not None:
                gap = max(gap, now - last)
            last = now
    worker.join()
    assert gap < 0.3 * (time.perf_counter() - t0)


LONG_FORWARD = """
import time
import numpy as np
import geovex as g
rng = np.random.default_rng(1)
t = g.PPMT(rng.gamma(2.0, size=(20_000, 3)), 30, n_threads=1)
x = rng.gamma(2.0, size=(2_000_000, 3))
print("start", flush=True)
try:
    t.forward(x, {n_threads})
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print("usable", t.forward(x[:5], 1).shape == (5, 3))
"""


@pytest.mark.parametrize("n_threads", [1, 0])
def test_ctrl_c_stops_a_long_forward(n_threads):
    import select
    import signal
    import subprocess
    import sys
    import time

    p = subprocess.Popen([sys.executable, "-c", LONG_FORWARD.format(n_threads=n_threads)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "start"
        time.sleep(0.4)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        ready = select.select([p.stdout], [], [], 15)[0]
        line = p.stdout.readline().strip() if ready else "no answer"
        waited = time.monotonic() - sent
        p.wait(timeout=30)
        rest, err = p.stdout.read(), p.stderr.read()  # the text buffer may already hold the rest
    finally:
        p.kill()
    assert line == "interrupted", err
    assert waited < 3.0
    assert rest.split() == ["usable", "True"]
