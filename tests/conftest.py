import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

import geovex  # noqa: E402


@pytest.fixture(scope="session")
def hw():
    return geovex.check_n_threads(0)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def as_points(arr):
    """(n, 3) array -> list of (3, 1) arrays, the module's list-of-points form."""
    return [np.asarray(p, dtype=float).reshape(3, 1) for p in np.asarray(arr, dtype=float)]


def stack(points):
    """List of (3, 1) points -> (n, 3) array."""
    if len(points) == 0:
        return np.zeros((0, 3))
    return np.hstack(points).T
