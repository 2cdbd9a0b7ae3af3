import os
import signal
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

import geovex  # noqa: E402

# The private `_testing` submodule is compiled only into development builds; an
# installed wheel lacks it, and the tests that reach through it skip rather than fail.
HOOKS = getattr(geovex, "_testing", None)
needs_hooks = pytest.mark.skipif(
    HOOKS is None, reason="needs the test hooks of a development build (GEOVEX_TEST_HOOKS=ON; ./dev build)")

# Interrupt tests send SIGINT to child interpreters, which keep an ignored SIGINT
# ignored; a suite started as a background job of a shell inherits exactly that.
# Handled (not ignored) here, it reaches the children at its default again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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
