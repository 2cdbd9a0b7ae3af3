import numpy as np
import pytest

import geovex as g


def col(*xs):
    return np.array(xs, dtype=float).reshape(3, 1)


@pytest.fixture
def record():
    # lags 0 and 2 along x, lag 1 along z stored with length 2; a third direction has no lags
    lags = [col(1, 0, 0), col(0, 0, 3), col(2, 0, 0)]
    dirs = [col(1, 0, 0), col(0, 0, 2), col(0, 1, 0)]
    return g.ExperimentalVariogram(lags, [0.5, 0.7, 0.9], [10, 20, 30], [0, 1, 0], dirs)


def test_accessors_copy_the_record(record):
    assert record.lags_by_dir() == [[0, 2], [1], []]
    assert record.variogram() == [0.5, 0.7, 0.9]
    assert record.npairs() == [10, 20, 30]
    assert record.direction_ids() == [0, 1, 0]
    lags = record.lags()
    assert isinstance(lags, list) and lags[1].shape == (3, 1)
    np.testing.assert_array_equal(record.directions()[1], col(0, 0, 2))
    lags[0][0, 0] = 99.0
    assert record.lags()[0][0, 0] == 1.0
    assert callable(record.lags) and not isinstance(record.lags, list)


def test_queries(record):
    lags, values, pairs = record.get_variogram_by_direction_id(0)
    assert values == [0.5, 0.9] and pairs == [10, 30]
    np.testing.assert_array_equal(lags[1], col(2, 0, 0))
    assert record.get_variogram_by_direction_id(2) == ([], [], [])
    # stored directions are not normalised: (0, 0, 2) is at distance 1 from the query (0, 0, 5)
    assert record.get_variogram(col(0, 0, 5))[1] == [0.7]
    # ... so a query nearer z than x in angle still picks x
    assert record.get_variogram(col(0.8, 0, 1))[1] == [0.5, 0.9]
    # a direction without lags is never chosen, even when it is the query itself
    assert record.get_variogram(col(0, 1, 0))[1] == [0.5, 0.9]
    # two floats select the angle form: azimuth 90, dip 0 is +x
    assert record.get_variogram(90.0, 0.0)[1] == [0.5, 0.9]
    assert record.get_variogram(azimuth=0.0, dip=-90.0)[1] == [0.5, 0.9]
    # a zero query qualifies no direction
    assert record.get_variogram(col(0, 0, 0)) == ([], [], [])


def test_ties_keep_lower_id():
    dirs = [col(1, 0, 0), col(0, 1, 0)]
    v = g.ExperimentalVariogram([col(1, 0, 0), col(0, 1, 0)], [1.0, 2.0], [1, 1], [0, 1], dirs)
    assert v.get_variogram(col(1, 1, 0))[1] == [1.0]
    assert v.get_variogram(col(-1, 0, 0))[1] == [2.0]   # opposite directions are distinct


def test_empty_record():
    v = g.ExperimentalVariogram([], [], [], [], [])
    assert v.lags_by_dir() == [] and v.get_variogram(col(1, 0, 0)) == ([], [], [])


@pytest.mark.parametrize("ids", [[0, 2], [0, -1]])
def test_direction_ids_out_of_range_rejected(ids):
    with pytest.raises(ValueError):
        g.ExperimentalVariogram([col(1, 0, 0)] * 2, [1.0, 2.0], [1, 1], ids, [col(1, 0, 0), col(0, 1, 0)])


@pytest.mark.parametrize("n_lags, n_values, n_pairs, n_ids", [(2, 1, 2, 2), (2, 2, 3, 2), (2, 2, 2, 1), (1, 2, 2, 2)])
def test_unequal_lists_rejected(n_lags, n_values, n_pairs, n_ids):
    with pytest.raises(ValueError):
        g.ExperimentalVariogram([col(1, 0, 0)] * n_lags, [1.0] * n_values, [1] * n_pairs, [0] * n_ids,
                                [col(1, 0, 0)])


@pytest.mark.parametrize("bad", [7, 3, -1])
def test_query_by_id_out_of_range_rejected(record, bad):
    with pytest.raises(ValueError):
        record.get_variogram_by_direction_id(bad)
