import math

import numpy as np
import pytest

import geovex as g
from conftest import HOOKS as T, needs_hooks

a = g.algebra


def arr(m):
    """A rectangular matrix object as a NumPy array."""
    return np.array([r.tolist() for r in m.tolist()], dtype=float)


def rows(m):
    return [r.tolist() for r in m.tolist()]


def jet(value, lanes=()):
    return T.make_jet(value, list(lanes))


def parts(j):
    value, lanes = T.jet_parts(j)
    return value, np.array(lanes)


@pytest.fixture
def well_conditioned(rng):
    q, _ = np.linalg.qr(rng.normal(size=(4, 4)))
    return q @ np.diag([3.0, 2.0, 1.5, 1.0]) @ q.T + 0.3 * rng.normal(size=(4, 4))


# ---- arithmetic ------------------------------------------------------------------------

def test_products_against_numpy(rng, well_conditioned):
    A, B = well_conditioned, rng.normal(size=(4, 3))
    x = rng.normal(size=4)
    MA, MB = a.RealMatrix(A), a.RealMatrix(B)
    assert arr(MA * MB) == pytest.approx(A @ B)
    assert arr(MB.__rmul__(MA)) == pytest.approx(A @ B)
    assert np.asarray(MA * a.RealVector(x)) == pytest.approx(A @ x)
    assert np.asarray(list(x) * MA) == pytest.approx(A @ x)  # a list converts to a vector
    assert arr(MA * 2) == pytest.approx(2 * A) and arr(2.0 * MA) == pytest.approx(2 * A)
    assert arr(MA / 4.0) == pytest.approx(A / 4)
    assert arr(MA + MA) == pytest.approx(2 * A) and arr(MA - MB.T().T() * 0 - MA) == pytest.approx(0 * A)
    assert arr(MA.inverse()) == pytest.approx(np.linalg.inv(A))
    assert MA.determinant() == pytest.approx(np.linalg.det(A))
    b = rng.normal(size=(4, 2))
    assert arr(MA.solve(b=a.RealMatrix(b))) == pytest.approx(np.linalg.solve(A, b))
    assert arr(MB.T() / MA) == pytest.approx(B.T @ np.linalg.inv(A))
    assert arr(MA / a.RealVector(x)) == pytest.approx(np.linalg.solve(A, x).reshape(4, 1))
    assert MA.norm() == pytest.approx(np.linalg.norm(A))


def test_products_do_not_depend_on_the_last_calls_thread_count(rng):
    # Large enough to be split over a team if products followed the thread count
    # that the module's last parallel call used.
    A, B = rng.random((400, 400)), rng.random((400, 400))
    MA, MB = a.RealMatrix(A), a.RealMatrix(B)
    x = rng.random((500, 3))
    results = []
    for n_threads in (0, 1, 2, 0):
        g.PPMT(x, 1, n_threads=n_threads)
        results.append(arr(MA * MB))
    assert results[0] == pytest.approx(A @ B)
    for r in results[1:]:
        assert np.array_equal(r, results[0])


@pytest.mark.parametrize("expr, expected", [
    (lambda: a.RealMatrix([[1, 2], [3, 4]]) + a.RealMatrix([[10], [20], [30]]), [[11, 2], [23, 4]]),
    (lambda: a.RealMatrix([[1, 2]]) - a.RealMatrix([[1, 2, 3], [4]]), [[0, 0]]),
    (lambda: [[5.0, 5.0]] - a.RealMatrix([[1, 2]]), [[4, 3]]),
    (lambda: a.RealMatrix([[1.0]]) + a.RealMatrix([]), [[1]]),
    (lambda: a.RealMatrix([[1, 2], [3]]) * a.RealMatrix([[1], [1]]), [[3], [3]]),
    (lambda: a.RealMatrix([[2, 0], [0, 4]]) * a.RealVector([1, 1]), [2, 4]),
    (lambda: [[1.0, 0.0]] * a.RealMatrix([[2, 0], [0, 4]]), [[2, 0]]),
    (lambda: a.RealMatrix([[1, 2, 3], [4, 5, 6]]).transpose(), [[1, 4], [2, 5], [3, 6]]),
    (lambda: a.RealMatrix([[1, 2], [3]]).T(), [[1, 3], [2, 0]]),
    (lambda: a.RealMatrix([[3, 4], [0, 0]]).normalize(0), [0.6, 0.8]),
    (lambda: a.RealMatrix([[2, 0], [0, 4]]).solve(a.RealMatrix([[2], [4]])), [[1], [1]]),
    (lambda: a.RealMatrix([[2, 0], [0, 4]]) / a.RealVector([2, 4]), [[1], [1]]),
    (lambda: a.RealMatrix([[4, 7], [2, 6]]).inverse(), [[0.6, -0.7], [-0.2, 0.4]]),
    (lambda: a.RealMatrix([[1, 1], [1, 0]]).orthogonalize(), [[1, 1], [0.5, -0.5]]),
    (lambda: a.RealMatrix([[1, 0], [0.000001, 1]]).orthogonalize(), [[1, 0], [0.000001, 1]]),
    (lambda: a.RealMatrix([[1, 1], [1, 0]]).orthonormalize(), [[0.5**0.5, 0.5**0.5], [0.5**0.5, -0.5**0.5]]),
])
def test_matrix_cases(expr, expected):
    r = expr()
    got = r.tolist()
    got = [x.tolist() for x in got] if got and not isinstance(got[0], float) else got
    assert got == [pytest.approx(e) for e in expected] if isinstance(expected[0], list) else got == pytest.approx(expected)


def test_statistics_and_shape():
    m = a.RealMatrix([[1, 2, 3, 4], []])
    assert (m.sum(0), m.mean(0), m.var(0), m.stddev(0)) == pytest.approx((10, 2.5, 1.25, math.sqrt(1.25)))
    assert m.sum(1) == 0.0 and all(math.isnan(f(1)) for f in (m.mean, m.var, m.stddev))
    m = a.RealMatrix([[1, 2, 3], [4, 5]])
    assert (m.nrows(), len(m), m.ncols(i=1), m.shape()) == (2, 2, 2, (2, 3))
    n = a.RealMatrix([[3, 4], [0, 0]]).normalize()
    assert rows(n)[0] == pytest.approx([0.6, 0.8]) and np.isnan(rows(n)[1]).all()
    assert a.RealMatrix([[3, 4]]).norm() == 5.0
    assert a.RealMatrix([[2.0, 0.0], [0.0, 4.0]]).determinant() == 8.0


def test_determinant_edge_cases():
    assert a.RealMatrix([[0, 1], [1, 0]]).determinant() == -1.0
    assert a.RealMatrix([[1, 2], [2, 4]]).determinant() == 0.0
    assert a.RealMatrix([[]]).determinant() == 1.0 and a.RealMatrix([[], []]).determinant() == 1.0
    inv = arr(a.RealMatrix([[1, 2], [2, 4]]).inverse())
    assert not np.isfinite(inv).all()
    assert not np.isfinite(arr(a.RealMatrix([[1.0, 0.0], [0.0, 1.0]]) / a.RealMatrix([[1, 2], [2, 4]]))).all()
    assert np.isnan(arr(a.RealMatrix([[math.nan, 0.0], [0.0, 1.0]]).inverse())).any()  # no error either


def test_orthonormalize_against_qr(rng):
    A = rng.normal(size=(4, 4))
    Q = arr(a.RealMatrix(A).orthonormalize())
    q, _ = np.linalg.qr(A.T)
    assert np.abs(Q) == pytest.approx(np.abs(q.T))
    o = rows(a.RealMatrix([[1, 2], [2, 4]]).orthonormalize())
    assert o[0] == pytest.approx([1 / math.sqrt(5), 2 / math.sqrt(5)]) and np.isnan(o[1]).all()


def test_orthogonalize_against_reference_loop(rng):
    A = rng.normal(size=(5, 4))
    A[3] = A[0] * 1e-4 + np.array([1e-7, 0, 0, 0])  # nearly parallel, small: |d| may stay below 1e-5
    R = A.copy()
    q = [R[0] @ R[0]]
    for j in range(1, len(R)):
        for k in range(j):
            d = sum(R[j][e] * R[k][e] for e in range(len(R[k])))
            if d * d > 1e-10:
                R[j] = R[j] - (R[k] * d) / q[k]
        q.append(R[j] @ R[j])
    assert arr(a.RealMatrix(A).orthogonalize()) == pytest.approx(R, rel=1e-12, abs=1e-15)


def test_svd(rng):
    for shape in ((4, 4), (2, 3), (3, 2)):
        A = rng.normal(size=shape)
        s, U, V = a.RealMatrix(A).SVD()
        s, U, V = np.asarray(s), arr(U), arr(V)
        assert s == pytest.approx(np.linalg.svd(A, compute_uv=False))
        assert U.shape == (shape[0], shape[0]) and V.shape == (shape[1], shape[1])
        S = np.zeros(shape)
        S[:len(s), :len(s)] = np.diag(s)
        assert U @ S @ V.T == pytest.approx(A)
        assert U.T @ U == pytest.approx(np.eye(shape[0]), abs=1e-12)
    s, U, V = a.RealMatrix([[3, 0], [0, 4]]).SVD()
    assert list(s) == [4.0, 3.0] and np.abs(arr(U)) == pytest.approx(np.array([[0, 1], [1, 0]]))
    s, U, V = a.RealMatrix([[0, 0], [0, 0]]).SVD()
    assert list(s) == [0.0, 0.0] and arr(U).tolist() == [[1, 0], [0, 1]] and arr(V).tolist() == [[1, 0], [0, 1]]
    assert isinstance(a.JetMatrix([[1.0]]).SVD()[0], a.JetVector)


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_svd_refuses_non_finite(bad):
    for cls in (a.RealMatrix, a.JetMatrix):
        with pytest.raises(ValueError):
            cls([[1.0, bad], [0.0, 1.0]]).SVD()


def test_type_rules():
    m = a.RealMatrix([[1.0, 2.0]])
    for bad in (lambda: 1.0 - m, lambda: [[5, 5]] - m, lambda: m + 1.0, lambda: a.JetMatrix([[1.0]]) * 2):
        with pytest.raises(TypeError):
            bad()
    assert rows(a.JetMatrix([[1.0]]) * 2.0)[0][0].__str__() == "[2 ; 0, 0, 0, 0, 0, 0, 0]"


# ---- shape faults -------------------------------------------------------------------------

NOROWS = "invalid vector subscript"


@pytest.mark.parametrize("call", [
    lambda m: m.inverse(), lambda m: m.T(), lambda m: m.determinant(), lambda m: m.SVD(), lambda m: m.norm(),
    lambda m: m.solve(a.RealMatrix([[1.0]])), lambda m: a.RealMatrix([[1.0]]).solve(m), lambda m: m * m,
    lambda m: m * a.RealVector([1.0]), lambda m: m / a.RealMatrix([[1.0]]), lambda m: a.RealMatrix([[1.0]]) / m,
    lambda m: m / a.RealVector([]), lambda m: m.orthogonalize(), lambda m: m.orthonormalize(), lambda m: m.shape(),
])
def test_matrix_without_rows(call):
    with pytest.raises(IndexError, match=NOROWS):
        call(a.RealMatrix([]))


@pytest.mark.parametrize("call", [
    lambda: a.RealMatrix([[1, 2]]) * a.RealMatrix([[1, 2]]),
    lambda: a.RealMatrix([[1, 2]]) * a.RealVector([1.0]),
    lambda: a.RealMatrix([[1, 2]]) * a.RealVector([1.0, 2.0, 3.0]),
    lambda: a.RealMatrix([[1, 2], [3, 4]]).solve(a.RealMatrix([[1.0]])),
    lambda: a.RealMatrix([[1, 2]]).solve(a.RealMatrix([[1.0]])),
    lambda: a.RealMatrix([[1, 2]]).inverse(),
    lambda: a.RealMatrix([[1, 2]]).determinant(),
    lambda: a.RealMatrix([[1, 2]]) / a.RealMatrix([[1, 2]]),
    lambda: a.RealMatrix([[1, 2]]) / a.RealMatrix([[1.0]]),
    lambda: a.RealMatrix([[1, 2]]) / a.RealVector([1.0]),
    lambda: a.RealMatrix([[1, 0], [0, 1]]) / a.RealVector([1.0]),
    lambda: a.RealMatrix([[1], [1, 2]]).inverse(),
    lambda: a.RealMatrix([[1], [1, 2]]).norm(),
    lambda: a.RealMatrix([[1, 0], [1]]).orthogonalize(),
    lambda: a.RealMatrix([[1, 0], [1, 2, 3]]).orthonormalize(),
])
def test_shapes_refused(call):
    with pytest.raises(ValueError):
        call()


def test_ragged_row_named():
    with pytest.raises(ValueError, match="row 2"):
        a.RealMatrix([[1, 0], [0], [1, 2, 3]]).T()


@pytest.mark.parametrize("call", [
    lambda m: m.normalize(2), lambda m: m.sum(-1), lambda m: m.mean(2), lambda m: m.var(5), lambda m: m.stddev(2),
    lambda m: m.ncols(2), lambda m: m.map(2, float), lambda m: m[2], lambda m: m.__setitem__(2, [1.0]),
    lambda m: m.__setitem__((0, 2), 1.0), lambda m: m.__setitem__((-1, 0), 1.0), lambda m: m.__setitem__(0, 5, 1.0),
    lambda m: m[0:3], lambda m: m.__setitem__(slice(1, 3), [[1.0], [2.0]]),
])
def test_row_index_limits(call):
    m = a.RealMatrix([[1.0, 2.0], [3.0]])
    with pytest.raises(IndexError):
        call(m)
    assert rows(m) == [[1.0, 2.0], [3.0]]


# ---- indexing ---------------------------------------------------------------------------

def test_element_and_row_writes():
    M = a.RealMatrix([[1, 2], [3, 4]])
    M[0, 1] = 9
    assert rows(M) == [[1, 9], [3, 4]]
    M.__setitem__(1, 0, 7)
    assert rows(M) == [[1, 9], [7, 4]]
    M[1] = [5, 6, 7]
    assert rows(M) == [[1, 9], [5, 6, 7]]
    M[1] = a.RealVector([8])
    assert rows(M) == [[1, 9], [8]]
    M[np.int64(0), 0] = 2.0  # any sequence of two ints
    M[[1, 0]] = 3.0
    assert rows(M) == [[2, 9], [3]]
    r = M[0]
    r[0] = 100.0
    assert isinstance(r, a.RealVector) and rows(M)[0] == [2, 9]
    with pytest.raises(TypeError):
        M[0, 0]
    with pytest.raises(TypeError):
        M[0.5]


@pytest.fixture
def m5():
    return a.RealMatrix([[float(i)] * (i + 1) for i in range(5)])


@pytest.mark.parametrize("key, expected", [
    (slice(1, 4), [1, 2, 3]), (slice(None, None, 2), [0, 2, 4]), (slice(3, 1), []), (slice(None), [0, 1, 2, 3, 4]),
])
def test_row_slice_read(m5, key, expected):
    got = m5[key]
    assert [r[0] for r in rows(got)] == expected
    if expected:
        got[0, 0] = -1.0
        assert rows(m5)[expected[0]][0] == expected[0]


@pytest.mark.parametrize("key, source, expected_first", [
    (slice(0, 5, 2), [[10.0], [11.0], [12.0], [13.0], [14.0]], [10, 1, 12, 3, 14]),
    (slice(1, 3), [[10.0, 11.0], [12.0, 13.0]], [0, 10, 12, 3, 4]),
    (slice(1, 3), a.RealMatrix([[10.0], [12.0], [99.0]]), [0, 10, 12, 3, 4]),
    (slice(3, 1), [], [0, 1, 2, 3, 4]),
])
def test_row_slice_assign(m5, key, source, expected_first):
    m5[key] = source
    assert [r[0] for r in rows(m5)] == expected_first


@pytest.mark.parametrize("key, source, error", [
    (slice(0, 5, 2), [[1.0]] * 4, ValueError), (slice(0, 3, 0), [[1.0]] * 3, ValueError),
    (slice(3, 6), [[1.0]] * 3, IndexError), (slice(-1, 2), [[1.0]] * 3, IndexError),
])
def test_row_slice_assign_refused(m5, key, source, error):
    before = rows(m5)
    with pytest.raises(error):
        m5[key] = source
    assert rows(m5) == before


def test_self_assignments(m5):
    m5[1:5] = m5
    assert [r[0] for r in rows(m5)] == [0, 0, 1, 2, 3]
    row = next(iter(m5))
    m5[0] = row
    assert rows(m5)[0] == [0.0]


def test_row_objects_stay_valid_after_writes():
    m = a.RealMatrix([[1.0, 2.0], [3.0]])
    row0 = next(iter(m))
    m[0] = [5.0, 6.0, 7.0, 8.0]  # the row's storage moves
    assert row0.tolist() == [5.0, 6.0, 7.0, 8.0]
    it = iter(row0)
    next(it)
    m[0] = [9.0]
    assert list(it) == []
    m[0:2] = [[1.0], [2.0]]
    assert row0.tolist() == [1.0]


@needs_hooks
def test_jet_matrix_indexing():
    M = a.JetMatrix([[1.0, 2.0]])
    M[0] = [1.5, 2.5]
    M[0, 0] = jet(4.0, [1.0])
    first = rows(M)[0]
    assert parts(first[0])[1][0] == 1.0 and parts(first[1])[0] == 2.5 and not parts(first[1])[1].any()


# ---- derivative lanes -------------------------------------------------------------------------

def jet_matrix(values, seeds):
    """A JetMatrix whose element (i, j) carries lane k = 1 for (i, j, k) in seeds."""
    out = []
    for i, row in enumerate(values):
        out.append([jet(v, [1.0 if (i, j, k) in seeds else 0.0 for k in range(7)]) for j, v in enumerate(row)])
    return a.JetMatrix(out)


def lanes_of(m):
    return np.array([[parts(x)[1] for x in r] for r in m.tolist()])


@needs_hooks
def test_inverse_and_determinant_lanes_against_differences(rng):
    A = rng.normal(size=(3, 3)) + 3 * np.eye(3)
    seeds = {(0, 0, 0), (1, 2, 1), (2, 1, 2), (0, 1, 3)}
    J = jet_matrix(A, seeds)
    inv_lanes = lanes_of(J.inverse())
    det_lanes = parts(J.determinant())[1]
    h = 1e-6
    for (i, j, k) in seeds:
        E = np.zeros((3, 3))
        E[i, j] = h
        fd_inv = (np.linalg.inv(A + E) - np.linalg.inv(A - E)) / (2 * h)
        fd_det = (np.linalg.det(A + E) - np.linalg.det(A - E)) / (2 * h)
        assert inv_lanes[:, :, k] == pytest.approx(fd_inv, abs=1e-7)
        assert det_lanes[k] == pytest.approx(fd_det, abs=1e-7)
    val, lanes = parts(a.JetMatrix([[jet(2.0, [1.0]), 0.0], [0.0, jet(3.0, [0, 1.0])]]).determinant())
    assert val == 6.0 and lanes[:2] == pytest.approx([3.0, 2.0])
    val, lanes = parts(a.JetMatrix([[jet(2.0, [1.0])]]).inverse().tolist()[0][0])
    assert val == 0.5 and lanes[0] == pytest.approx(-0.25)


@needs_hooks
def test_jet_norm_and_row_sum_lanes():
    val, lanes = parts(a.JetMatrix([[jet(0.0, [1.0]), 0.0]]).norm())
    assert val == 0.0 and np.isnan(lanes[0])
    val, lanes = parts(a.JetMatrix([[jet(1.0, [1.0]), jet(2.0, [0.5, 1.0])]]).sum(0))
    assert val == 3.0 and lanes[:2] == pytest.approx([1.5, 1.0])
    val, lanes = parts(a.JetMatrix([[jet(3.0, [1.0]), 4.0]]).norm())
    assert val == 5.0 and lanes[0] == pytest.approx(0.6)


@needs_hooks
def test_svd_and_solve_lanes_against_differences(rng):
    A = rng.normal(size=(3, 3)) + 2 * np.eye(3)
    b = rng.normal(size=(3, 1))
    seeds = {(0, 1, 0), (2, 2, 1)}
    J = jet_matrix(A, seeds)
    s_lanes = np.array([parts(x)[1] for x in J.SVD()[0]])
    x_lanes = lanes_of(J.solve(a.RealMatrix(b)))
    h = 1e-6
    for (i, j, k) in seeds:
        E = np.zeros((3, 3))
        E[i, j] = h
        fd_s = (np.linalg.svd(A + E, compute_uv=False) - np.linalg.svd(A - E, compute_uv=False)) / (2 * h)
        fd_x = (np.linalg.solve(A + E, b) - np.linalg.solve(A - E, b)) / (2 * h)
        assert s_lanes[:, k] == pytest.approx(fd_s, abs=1e-7)
        assert x_lanes[:, :, k] == pytest.approx(fd_x, abs=1e-7)


def gram_schmidt(A, normalise):
    """The orthogonalisation rule row by row: skip tolerance on d * d, rows not normalised."""
    R = A.astype(float).copy()
    q = [R[0] @ R[0]]
    for j in range(1, len(R)):
        for k in range(j):
            d = R[j] @ R[k]
            if d * d > 1e-10:
                R[j] = R[j] - (R[k] * d) / q[k]
        q.append(R[j] @ R[j])
    return R / np.linalg.norm(R, axis=1, keepdims=True) if normalise else R


@needs_hooks
def test_gram_schmidt_and_division_lanes_against_differences(rng):
    # The Jet forms carry lanes through every projection, norm and the inverse.
    A = rng.normal(size=(3, 3)) + 2 * np.eye(3)
    B = rng.normal(size=(2, 3))
    v = rng.normal(size=3)
    seeds = {(0, 1, 0), (1, 0, 1), (2, 2, 2)}
    J = jet_matrix(A, seeds)
    got = {"orth": lanes_of(J.orthogonalize()), "orthn": lanes_of(J.orthonormalize()),
           "div": lanes_of(a.JetMatrix(B.tolist()) / J), "divv": lanes_of(J / a.JetVector(list(v)))}
    refs = {"orth": lambda M: gram_schmidt(M, False), "orthn": lambda M: gram_schmidt(M, True),
            "div": lambda M: B @ np.linalg.inv(M), "divv": lambda M: np.linalg.solve(M, v).reshape(3, 1)}
    h = 1e-6
    for (i, j, k) in seeds:
        E = np.zeros((3, 3))
        E[i, j] = h
        for name, ref in refs.items():
            fd = (ref(A + E) - ref(A - E)) / (2 * h)
            assert got[name][:, :, k] == pytest.approx(fd, abs=1e-6), name


@needs_hooks
@pytest.mark.parametrize("rows_in, expected", [
    ([[1.0, 2.0], [3.0]], [[1.0, 2.0], [3.0, 0.0]]),
    ([[], []], [[], []]),
    ([[1.0]], [[1.0]]),
])
def test_dense_copy_round_trip(rows_in, expected):
    assert [r.tolist() for r in T.dense_round_trip(rows_in).tolist()] == expected


@needs_hooks
def test_dense_copy_refusals():
    with pytest.raises(IndexError, match=NOROWS):
        T.dense_round_trip([])
    with pytest.raises(ValueError, match="row 1"):
        T.dense_round_trip([[1.0], [1.0, 2.0]])


@needs_hooks
def test_jet_products_carry_both_operands_lanes(rng):
    X, Y = rng.normal(size=(8, 3, 4)), rng.normal(size=(8, 4, 2))
    v = rng.normal(size=(8, 4))

    def build(Z):
        return a.JetMatrix([[jet(Z[0, i, j], Z[1:, i, j]) for j in range(Z.shape[2])] for i in range(Z.shape[1])])
    P = build(X) * build(Y)
    vals = np.array([[parts(x)[0] for x in r] for r in P.tolist()])
    assert vals == pytest.approx(X[0] @ Y[0])
    lanes = lanes_of(P)
    for k in range(7):
        assert lanes[:, :, k] == pytest.approx(X[0] @ Y[k + 1] + X[k + 1] @ Y[0])
    y = build(X) * a.JetVector([jet(v[0, j], v[1:, j]) for j in range(4)])
    for i, el in enumerate(y):
        val, ln = parts(el)
        assert val == pytest.approx(X[0, i] @ v[0])
        assert ln == pytest.approx([X[0, i] @ v[k + 1] + X[k + 1, i] @ v[0] for k in range(7)])


@pytest.mark.parametrize("cls", [a.RealMatrix, a.JetMatrix])
def test_svd_of_empty_rows(cls):
    s, U, V = cls([[], []]).SVD()
    assert len(s) == 0 and [np.asarray(r).tolist() for r in U.tolist()] == [[1, 0], [0, 1]]
    assert len(V) == 0


RAGGED = [[1.0], [1.0, 2.0]]  # row 1 longer than row 0: refused when densified


@pytest.mark.parametrize("cls", [a.RealMatrix, a.JetMatrix])
@pytest.mark.parametrize("call", [
    lambda c: c([[1.0, 2.0]]).solve(c([])),
    lambda c: c(RAGGED).solve(c([])),
    lambda c: c(RAGGED) * c([]),
    lambda c: c([]) * c(RAGGED),
    lambda c: c(RAGGED) / c([]),
    lambda c: c([[1.0, 2.0]]) / c([]),
])
def test_rowless_operand_checked_before_shapes(cls, call):
    # Whichever operand has no rows, that is reported before the other's shape faults.
    with pytest.raises(IndexError, match=NOROWS):
        call(cls)


def test_edge_shapes_never_crash():
    # Every method on empty, ragged and non-finite shapes, in a child process.
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import math, geovex as g
        a = g.algebra
        shapes = [[], [[]], [[], []], [[1.0]], [[1.0, 2.0]], [[1.0], [2.0, 3.0]], [[1.0, 2.0], [3.0]],
                  [[math.nan, 1.0], [1.0, math.inf]]]
        for cls in (a.RealMatrix, a.JetMatrix):
            for s in shapes:
                for s2 in shapes:
                    m, m2 = cls(s), cls(s2)
                    for call in (m.inverse, m.T, m.determinant, m.norm, m.orthogonalize, m.orthonormalize,
                                 m.normalize, m.SVD, m.shape, lambda: m * m2, lambda: m / m2, lambda: m.solve(m2),
                                 lambda: m - m2, lambda: m.sum(1), lambda: m.__setitem__(slice(0, 2), m2)):
                        try:
                            call()
                        except (ValueError, IndexError):
                            pass
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
