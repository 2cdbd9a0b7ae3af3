"""Distance pairs, spanning forests, sparse distance sets and multidimensional scaling."""
import subprocess
import sys

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components, minimum_spanning_tree
from scipy.spatial import procrustes
from scipy.spatial.distance import cdist

import geovex
from drawref import Engine


def triples(pairs):
    return [(p.i, p.j, p.d) for p in pairs]


def distances(X):
    return cdist(X, X).tolist()


def same_shape(X, Y, tol):
    """Y is X moved rigidly: procrustes disparity (shape up to rotation, reflection, shift
    and scale) below tol, and the same pairwise distances, which rules out a scale change."""
    assert procrustes(X, Y)[2] < tol
    np.testing.assert_allclose(cdist(Y, Y), cdist(X, X), atol=1e-5)


def flat(points):
    return np.array([np.asarray(p).ravel() for p in points])


# ---- DistPair and spanning forests -------------------------------------------------

def test_dist_pair_is_a_read_only_record():
    p = geovex.DistPair(3, 4, 2.5)
    assert (p.i, p.j, p.d) == (3, 4, 2.5)
    for name in ("i", "j", "d"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1)
    with pytest.raises(TypeError):
        geovex.DistPair(i=3, j=4, d=2.5)


@pytest.mark.parametrize("D,expected", [
    ([], []),
    ([[0.0]], []),
    ([[0, 1, 5], [1, 0, 2], [5, 2, 0]], [(0, 1, 1.0), (1, 2, 2.0)]),
    ([[0, 1], [3, 0]], [(0, 1, 2.0)]),
    ([[0, 1e20], [1e20, 0]], [(-1, 1, 0.0)]),
    ([[0, 1, 1], [1, 0, 0.5], [1, 0.5, 0]], [(2, 1, 0.5), (0, 2, 1.0)]),
])
def test_spanning_tree_small_cases(D, expected):
    assert triples(geovex.create_minimum_spanning_tree(D)) == expected


@pytest.mark.parametrize("n,seed,forest", [(30, 1, False), (45, 2, True), (12, 3, True)])
def test_spanning_tree_against_scipy(n, seed, forest):
    rng = np.random.default_rng(seed)
    A = rng.random((n, n)) * 10.0 + 0.1
    A = (A + A.T) / 2.0
    np.fill_diagonal(A, 0.0)
    if forest:  # three groups with no usable edge between them, and some missing edges inside
        group = rng.integers(0, 3, n)
        A[group[:, None] != group[None, :]] = 1e20
        holes = np.triu(rng.random((n, n)) < 0.1, 1) & (group[:, None] == group[None, :])
        A[holes | holes.T] = 1e25
    skew = rng.random((n, n)) * 0.01
    D = A + skew - skew.T  # asymmetric entries whose mean is A
    got = geovex.create_minimum_spanning_tree(D.tolist())
    assert [p.j for p in got] == list(range(1, n))
    edges = {frozenset((p.i, p.j)) for p in got if p.i != -1}
    total = sum(p.d for p in got if p.i != -1)
    graph = csr_matrix(np.where(A < 1e20, A, 0.0))
    ref = minimum_spanning_tree(graph).tocoo()
    assert edges == {frozenset((int(i), int(j))) for i, j in zip(ref.row, ref.col)}
    assert total == pytest.approx(ref.sum(), rel=1e-12)
    roots = [p for p in got if p.i == -1]
    assert len(roots) == connected_components(graph, directed=False)[0] - 1
    assert all(p.d == 0.0 for p in roots)


def test_matrices_too_short_raise():
    for D in ([[0, 1], [1]], [[0, 1, 2], [1, 0, 1], [1]]):
        with pytest.raises(ValueError):
            geovex.create_minimum_spanning_tree(D)
        with pytest.raises(ValueError):
            geovex.create_sparse_dist_matrix(D, 2, 0, 1)


# ---- Sparse distance sets ----------------------------------------------------------

def ref_sparse(D, K, n_active, seed):
    N = len(D)
    eng = Engine(seed)
    marked = [False] * N
    out = []
    for r in range(N):
        if marked[r] and not (eng() % N <= (n_active % 2**64)):
            continue
        for _ in range(max(K, 0)):
            e = eng() % N
            out.append((r, e, (D[r][e] + D[e][r]) * 0.5))
            marked[e] = True
    return out


@pytest.mark.parametrize("N,K,n_active,seed", [(20, 3, 2, 7), (15, 2, -1, 8), (30, 1, 0, 9), (10, 4, 100, 10),
                                               (1, 2, 0, 11)])
def test_sparse_pairs_follow_the_draws(N, K, n_active, seed):
    rng = np.random.default_rng(seed)
    D = (rng.random((N, N)) * 5).tolist()
    got = triples(geovex.create_sparse_dist_matrix(D, K, n_active, seed))
    assert got == ref_sparse(D, K, n_active, seed)
    assert got == triples(geovex.create_sparse_dist_matrix(D, K, n_active, seed))
    if n_active >= N - 1 or n_active < 0:
        assert len(got) == N * K
    assert {i for p in got for i in p[:2]} == set(range(N))


def test_sparse_pairs_without_neighbours():
    D = np.ones((5, 5)).tolist()
    assert geovex.create_sparse_dist_matrix(D, 0, 10, 1) == []
    assert geovex.create_sparse_dist_matrix(D, -3, 10, 1) == []
    assert geovex.create_sparse_dist_matrix([], 3, 10, 1) == []


# ---- Multidimensional scaling ------------------------------------------------------

@pytest.fixture(scope="module")
def configs():
    rng = np.random.default_rng(42)
    return {2: rng.random((12, 2)) * 4.0, 3: rng.random((10, 3)) * 4.0}


@pytest.mark.parametrize("dim", [2, 3])
def test_dense_mds_recovers_a_configuration(configs, dim):
    X = configs[dim]
    Y = flat(geovex.dense_MDS(dim, len(X), distances(X), n_iterations=200, seed=5))
    assert Y.shape == X.shape
    same_shape(X, Y, 1e-8)


def test_dense_mds_unit_square():
    sq = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=float)
    Y = geovex.dense_MDS(2, 4, distances(sq), n_iterations=200)
    assert len(Y) == 4 and all(p.shape == (2, 1) for p in Y)
    np.testing.assert_allclose(cdist(flat(Y), flat(Y)), cdist(sq, sq), atol=1e-5)


def test_dense_mds_mean_form_improves_on_its_start(configs):
    X = configs[2]
    start = X + np.random.default_rng(1).normal(0, 0.3, X.shape)
    Y = flat(geovex.dense_MDS(2, len(X), distances(X), initial_guess=start.tolist(), n_iterations=200,
                              optimize_mean=True, ntries=1))
    assert procrustes(X, Y)[2] < 0.5 * procrustes(X, start)[2]


def test_dense_mds_missing_distances_are_left_out(configs):
    X = configs[2]
    D = np.array(distances(X))
    D[0, 1] = D[1, 0] = 1e20  # missing
    D[2, 5] = D[5, 2] = 0.0   # missing as well
    start = X + np.random.default_rng(1).normal(0, 0.3, X.shape)
    Y = flat(geovex.dense_MDS(2, len(X), D.tolist(), initial_guess=start.tolist(), n_iterations=200, ntries=1))
    same_shape(X, Y, 1e-8)
    # The 1e20 placeholder still sets the spread of random starts: such a start costs
    # far more than 1e20, so no try is kept.
    assert geovex.dense_MDS(2, len(X), D.tolist(), n_iterations=0, ntries=2, seed=3) == []


def test_dense_mds_sphering_puts_points_on_one_sphere(configs):
    X = configs[3]
    X = X / np.linalg.norm(X, axis=1)[:, None] * 2.0
    Y = flat(geovex.dense_MDS(3, len(X), distances(X), n_iterations=100, ntries=2, do_sphering=True))
    r = np.linalg.norm(Y, axis=1)
    np.testing.assert_allclose(r, r[0], rtol=1e-12)
    again = flat(geovex.dense_MDS(3, len(X), distances(X), n_iterations=100, ntries=2, do_sphering=True,
                                  sphering_weight=50.0))
    assert np.array_equal(Y, again)


def test_dense_mds_initial_guess_and_reproducibility(configs):
    X = configs[2]
    D = distances(X)
    start = geovex.dense_MDS(2, len(X), D, initial_guess=X.tolist(), n_iterations=0, ntries=3)
    assert np.array_equal(flat(start), X)
    ignored = geovex.dense_MDS(2, len(X), D, initial_guess=X[:-1].tolist(), n_iterations=0, ntries=1, seed=9)
    u = np.max(D)
    eng = Engine(Engine(9)())
    expect = [[eng.uniform01() * 2.0 * u - u for _ in range(2)] for _ in range(len(X))]
    assert flat(ignored).tolist() == expect
    a = geovex.dense_MDS(2, len(X), D, n_iterations=20, ntries=2, seed=4, n_threads=2)
    b = geovex.dense_MDS(2, len(X), D, n_iterations=20, ntries=2, seed=4, n_threads=2)
    assert np.array_equal(flat(a), flat(b))


def test_dense_mds_stops_once_a_cost_is_below_eps(configs):
    X = configs[2]
    D = distances(X)
    one = flat(geovex.dense_MDS(2, len(X), D, n_iterations=2, ntries=1, seed=10))
    assert np.array_equal(flat(geovex.dense_MDS(2, len(X), D, n_iterations=2, ntries=6, seed=10, eps=1e30)), one)
    assert not np.array_equal(flat(geovex.dense_MDS(2, len(X), D, n_iterations=2, ntries=6, seed=10, eps=0.0)), one)


def test_mds_without_tries_or_evaluations_returns_nothing(configs):
    X = configs[2]
    assert geovex.dense_MDS(2, len(X), distances(X), ntries=0) == []
    assert geovex.sparse_MDS(2, 3, [geovex.DistPair(0, 1, 1.0)], ntries=-1) == []
    # Options the solver refuses leave it without any evaluated cost (reported as -1).
    assert geovex.dense_MDS(2, len(X), distances(X), n_iterations=-1) == []
    assert geovex.sparse_MDS(2, 3, [geovex.DistPair(0, 1, 1.0)], n_iterations=-1) == []


def test_sparse_mds_on_tree_and_sampled_pairs(configs):
    X = configs[2]
    D = distances(X)
    pairs = geovex.create_minimum_spanning_tree(D) + geovex.create_sparse_dist_matrix(D, 4, len(X), 3)
    Y = flat(geovex.sparse_MDS(2, len(X), pairs, n_iterations=300, seed=2))
    same_shape(X, Y, 1e-6)


def test_sparse_mds_on_a_forest_skips_root_entries(configs):
    X = configs[2]
    D = np.array(distances(X))
    D[:6, 6:] = D[6:, :6] = 1e20
    forest = geovex.create_minimum_spanning_tree(D.tolist())
    assert (-1, 6, 0.0) in triples(forest)
    sampled = [p for p in geovex.create_sparse_dist_matrix(D.tolist(), 5, len(X), 3) if p.d < 1e20]
    Y = flat(geovex.sparse_MDS(2, len(X), forest + sampled, n_iterations=200, seed=2))
    same_shape(X[:6], Y[:6], 1e-6)
    same_shape(X[6:], Y[6:], 1e-6)


# A few hundred points: the size users embed, where the solver's steps must stay short.
def test_dense_mds_recovers_a_planar_set_of_a_few_hundred_points():
    X = np.random.default_rng(7).random((200, 3)) * 10.0
    X[:, 2] = 0.0
    T = cdist(X, X)
    Y = flat(geovex.dense_MDS(2, len(X), T.tolist(), seed=3))
    iu = np.triu_indices(len(X), 1)
    np.testing.assert_allclose(cdist(Y, Y)[iu], T[iu], rtol=1e-4)


def test_sparse_mds_recovers_a_planar_set_from_all_its_pairs():
    X = np.random.default_rng(8).random((150, 2)) * 10.0
    T = cdist(X, X)
    pairs = [geovex.DistPair(a, b, T[a, b]) for a in range(len(X)) for b in range(a + 1, len(X))]
    Y = flat(geovex.sparse_MDS(2, len(X), pairs, seed=2))
    iu = np.triu_indices(len(X), 1)
    np.testing.assert_allclose(cdist(Y, Y)[iu], T[iu], rtol=1e-4)


@pytest.mark.parametrize("form", ["dense", "sparse", "sphered"])
def test_mds_repeats_exactly_on_all_threads(form):
    X = np.random.default_rng(9).random((120, 3)) * 10.0
    D = distances(X)
    pairs = geovex.create_minimum_spanning_tree(D) + geovex.create_sparse_dist_matrix(D, 10, len(X), 2)

    def fit():
        if form == "sparse":
            return flat(geovex.sparse_MDS(3, len(X), pairs, n_iterations=15, ntries=2, seed=4, n_threads=0))
        return flat(geovex.dense_MDS(3, len(X), D, n_iterations=15, ntries=2, seed=4, n_threads=0,
                                     do_sphering=form == "sphered"))

    first = fit()
    for _ in range(3):
        assert np.array_equal(fit(), first)


@pytest.mark.parametrize("call", [
    lambda start: geovex.dense_MDS(2, 1, [[0.0]], initial_guess=start[:1], ntries=1),
    lambda start: geovex.dense_MDS(2, 3, [[0, 1e20, 0], [1e20, 0, -1], [0, -1, 0]], initial_guess=start, ntries=1),
    lambda start: geovex.sparse_MDS(2, 3, [geovex.DistPair(-1, 1, 0.0), geovex.DistPair(0, 2, 1e20)],
                                    initial_guess=start, ntries=1),
])
def test_mds_without_usable_distances_returns_its_start(call):
    start = [[1.0, 2.0], [3.0, -1.0], [0.5, 0.25]]
    got = flat(call(start))
    np.testing.assert_array_equal(got, np.array(start)[:len(got)])


@pytest.mark.parametrize("call,exc", [
    (lambda: geovex.dense_MDS(0, 3, np.ones((3, 3)).tolist()), ValueError),
    (lambda: geovex.dense_MDS(2, -1, []), ValueError),
    (lambda: geovex.dense_MDS(2, 0, []), ValueError),
    (lambda: geovex.dense_MDS(2, 4, np.ones((3, 4)).tolist()), ValueError),
    (lambda: geovex.dense_MDS(2, 3, [[0, 1, 1], [1, 0], [1, 1, 0]]), ValueError),
    (lambda: geovex.dense_MDS(2, 2, [[0, 1], [1, 0]], initial_guess=[[0.0], [1.0]]), ValueError),
    (lambda: geovex.sparse_MDS(2, 3, [geovex.DistPair(0, 3, 1.0)]), IndexError),
    (lambda: geovex.sparse_MDS(2, 3, [geovex.DistPair(-2, 1, 1.0)]), IndexError),
    (lambda: geovex.sparse_MDS(2, 3, [geovex.DistPair(-1, 3, 0.0), geovex.DistPair(0, 1, 1.0)]), IndexError),
    (lambda: geovex.sparse_MDS(2, 3, []), ValueError),
    (lambda: geovex.sparse_MDS(0, 3, [geovex.DistPair(0, 1, 1.0)]), ValueError),
])
def test_mds_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_dense_mds_longer_and_extra_rows_are_read_as_written():
    sq = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=float)
    D = [row + [7.0] for row in distances(sq)] + [[0.5] * 6]
    Y = geovex.dense_MDS(2, 4, D, n_iterations=200)
    np.testing.assert_allclose(cdist(flat(Y), flat(Y)), cdist(sq, sq), atol=1e-5)


def test_mds_non_finite_distances_do_not_abort():
    code = ("import geovex, math\n"
            "r = geovex.dense_MDS(2, 3, [[0, math.nan, 1], [math.nan, 0, 1], [1, 1, 0]], ntries=2)\n"
            "s = geovex.dense_MDS(2, 2, [[0, 1], [1, 0]], do_sphering=True, initial_guess=[[0, 0], [0, 0]])\n"
            "p = geovex.sparse_MDS(2, 3, [geovex.DistPair(1, 1, 2.0), geovex.DistPair(0, 2, 0.0)], ntries=2)\n"
            "print(len(r), len(s), len(p))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "3"  # a pair of a point with itself is a constant, not an abort
