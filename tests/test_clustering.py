import math

import numpy as np
import pytest

import geovex

UNIT = geovex.Ellipsoid(1, 1, 1, 90, 0, 0)


def line(n=10):
    return [np.array([[float(i)], [0.0], [0.0]]) for i in range(n)]


@pytest.mark.parametrize("A, B, C, expected", [
    ((0, 0, 0), (2, 0, 0), (1, 0, 0), 0.0),
    ((1, 0, 0), (0, 1, 0), (0, 0, 0), math.pi / 2),
    ((1, 0, 0), (0, 1, 0), (1, 0, 0), math.pi / 2),
    ((0.1, 0.3, 0.7), (0.3, 0.9, 2.1), (0, 0, 0), 0.0),  # collinear: ratio may round past 1
    ((1, 1, 0), (1, 0, 0), (0, 0, 0), math.pi / 4),
])
def test_angular_distance(A, B, C, expected):
    got = geovex.compute_angular_distance(np.array(A, float), np.array(B, float), np.array(C, float))
    assert got == pytest.approx(expected, abs=1e-7)


def test_angular_distance_never_nan():
    rng = np.random.default_rng(0)
    for _ in range(2000):
        c = rng.normal(size=3)
        d = rng.normal(size=3)
        a, b = c + rng.uniform(0.1, 10) * d, c - rng.uniform(0.1, 10) * d
        assert not math.isnan(geovex.compute_angular_distance(a, b, c))


@pytest.mark.parametrize("n_threads", [1, 4])
def test_find_clusters_on_a_line(n_threads):
    assert geovex.find_clusters(line(), UNIT, 2.5, 5.0, 0.5, 1, n_threads) == [0, 1, 1, 1, 1, 1, 1, 1, 1, 2]
    far = line() + [np.array([[100.0], [100.0], [100.0]])]
    assert geovex.find_clusters(far, UNIT, 2.5, 5.0, 0.5, 1, n_threads)[-1] == -1
    assert geovex.find_clusters(line(), UNIT, 0.0, 5.0, 0.5, 1, n_threads) == list(range(10))


def test_between_clusters_and_merge():
    labels = [0] * 5 + [1] * 5
    D = geovex.compute_angular_distance_between_clusters(UNIT, line(), labels, 2.5)
    assert D == {0: {0: 0.0, 1: 0.0}, 1: {0: 0.0, 1: 0.0}}
    assert geovex.merge_clusters(D, line(), labels, [], 5.0, 2.5, UNIT) == [0] * 10
    assert geovex.merge_clusters(D, line(), labels, [1], 5.0, 2.5, UNIT) == labels


def test_merge_with_missing_row():
    labels = [0] * 5 + [1] * 5
    with pytest.raises(IndexError, match="invalid map<K, T> key"):
        geovex.merge_clusters({1: {0: 0.0}}, line(), labels, [], 5.0, 2.5, UNIT)


@pytest.mark.parametrize("labels", [[0] * 9, [0] * 11])
def test_label_length_checked(labels):
    with pytest.raises(ValueError):
        geovex.compute_angular_distance_between_clusters(UNIT, line(), labels, 2.5)
    with pytest.raises(ValueError):
        geovex.merge_clusters({0: {0: 0.0}}, line(), labels, [], 5.0, 2.5, UNIT)


def between_clusters_reference(ani, X, labels, r_tol):
    from scipy.spatial import cKDTree

    F = ani.matrix()
    members = {c: X[[i for i, l in enumerate(labels) if l == c]] for c in sorted({l for l in labels if l >= 0})}
    trees = {c: cKDTree(P @ F.T) for c, P in members.items()}

    def near(c, p):
        return [q for q in trees[c].query_ball_point(F @ p, r_tol) if np.linalg.norm(F @ (members[c][q] - p)) < r_tol]

    def angle(a, b, c):
        return geovex.compute_angular_distance(a, b, c)

    table = {}
    for P, Pp in members.items():
        for Fc, Fp in members.items():
            h = 1e30
            for g in Fp:
                L = near(P, g)
                for l in L:
                    h = min([h] + [angle(Pp[l], g, Fp[q]) for q in near(Fc, Pp[l])])
                for l in L:
                    h = min([h] + [angle(Pp[l], g, Pp[q]) for q in near(P, Pp[l])])
            if h < math.pi / 2:
                table.setdefault(P, {})[Fc] = h * 180 / math.pi
    for f in list(table):
        for g in list(table):
            if g in table[f]:
                v = max(table[g].get(f, 0.0), table[f][g])
                table[f][g] = table[g][f] = v
    return table


def test_between_clusters_against_reference():
    rng = np.random.default_rng(4)
    X = np.concatenate([rng.normal(size=(25, 3)) * [3.0, 0.4, 0.4] + [0, 0, 0],
                        rng.normal(size=(25, 3)) * [0.4, 3.0, 0.4] + [4, 0, 0],
                        rng.normal(size=(10, 3)) + [30, 0, 0]])
    labels = [0] * 25 + [1] * 25 + [-1] * 5 + [2] * 5
    ani = geovex.Ellipsoid(2.0, 1.0, 1.0, 70, 10, 0)
    got = geovex.compute_angular_distance_between_clusters(ani, [p.reshape(3, 1) for p in X], labels, 1.5)
    want = between_clusters_reference(ani, X, labels, 1.5)
    assert got.keys() == want.keys() and len(got) >= 2
    for f in want:
        assert got[f] == pytest.approx(want[f], abs=1e-9)
