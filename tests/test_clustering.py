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
