"""The shared FFT arrays (real 3-D arrays and half-spectrum complex arrays) against numpy.fft."""
import numpy as np
import pytest

from conftest import HOOKS as t, needs_hooks

pytestmark = needs_hooks

SHAPES = [(2, 3, 4), (3, 2, 5), (4, 4, 4), (5, 3, 2)]


def test_forward_of_2x3x4_gives_half_spectrum_layout():
    x = np.arange(24, dtype=float).reshape(2, 3, 4) ** 1.5
    spectrum, (n0, n1, n2, ndims, size) = t.rfft3(x)
    assert (n0, n1, n2, ndims, size) == (2, 3, 3, 3, 18)
    assert spectrum[0, 0, 0].real == pytest.approx(x.sum())
    assert spectrum[0, 0, 0].imag == 0.0
    np.testing.assert_allclose(spectrum, np.fft.rfftn(x), rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("shape", SHAPES)
def test_forward_matches_rfftn(shape):
    x = np.random.default_rng(3).normal(size=shape)
    spectrum, meta = t.rfft3(x)
    assert meta[:3] == (shape[0], shape[1], shape[2] // 2 + 1)
    np.testing.assert_allclose(spectrum, np.fft.rfftn(x), atol=1e-12)
    # the input is left intact by planning and execution
    np.testing.assert_array_equal(x, np.random.default_rng(3).normal(size=shape))


@pytest.mark.parametrize("use_array", [False, True])
@pytest.mark.parametrize("shape", SHAPES)
def test_forward_then_backward_scales_by_size(shape, use_array):
    x = np.random.default_rng(7).normal(size=shape)
    spectrum, _ = t.rfft3(x)
    back = np.asarray(t.irfft3(spectrum, *shape, use_array)).reshape(shape)
    np.testing.assert_allclose(back, x * np.prod(shape), atol=1e-10)
    # an arbitrary half spectrum (not from a real signal) follows irfftn's Hermitian reading
    rng = np.random.default_rng(8)
    half = rng.normal(size=spectrum.shape) + 1j * rng.normal(size=spectrum.shape)
    back = np.asarray(t.irfft3(half, *shape, use_array)).reshape(shape)
    np.testing.assert_allclose(back, np.fft.irfftn(half, s=shape, axes=(0, 1, 2)) * np.prod(shape), atol=1e-10)


@pytest.mark.parametrize(
    "index, expected",
    [((1, 2, 1), 11), ((-1, 0, 0), 18), ((3, 0, 0), 18), ((0, -1, -1), 5), ((-1, -1, -1), 23)],
)
def test_index_is_row_major_with_one_periodic_wrap(index, expected):
    assert t.array_index(4, 3, 2, *index) == expected


@pytest.mark.parametrize("shape", [(0, 3, 4), (2, 0, 4), (2, 3, 0)])
def test_zero_extents_raise(shape):
    with pytest.raises(ValueError):
        t.rfft3(np.zeros(shape))
    for use_array in (False, True):
        with pytest.raises(ValueError):
            t.irfft3(np.zeros(1, dtype=complex), *shape, use_array)


def test_spectrum_too_small_for_extents_raises():
    spectrum, _ = t.rfft3(np.ones((2, 3, 4)))
    for use_array in (False, True):
        with pytest.raises(ValueError):
            t.irfft3(spectrum.ravel()[:-1], 2, 3, 4, use_array)


@pytest.mark.parametrize("shape, ndims", [((8, 1, 1), 1), ((6, 5, 1), 2), ((4, 3, 2), 3), ((1, 1, 1), 0)])
def test_array_backward_runs_at_the_rank_of_its_extents(shape, ndims):
    n0, n1, n2 = shape
    rng = np.random.default_rng(5)
    # the rank counts extents above 1; the transform runs over the leading ones
    axes_shape = [n0, n1, n2][:ndims]
    if ndims == 0:
        got_ndims, out = t.array_backward(np.ones(1, dtype=complex), n0, n1, n2, n0 * n1 * n2)
        assert got_ndims == 0 and out == [0.0]  # nothing runs
        return
    spectrum = np.fft.rfftn(rng.normal(size=axes_shape))
    got_ndims, out = t.array_backward(spectrum, n0, n1, n2, n0 * n1 * n2)
    assert got_ndims == ndims
    want = np.fft.irfftn(spectrum, s=axes_shape, axes=range(ndims)) * np.prod(axes_shape)
    np.testing.assert_allclose(np.asarray(out).reshape(axes_shape), want, atol=1e-10)


def test_one_dimensional_array_backward():
    x = np.random.default_rng(6).normal(size=7)
    ndims, out = t.array_backward(np.fft.rfft(x), 7, 1, 1, -1)
    assert ndims == 1
    np.testing.assert_allclose(out, x * 7, atol=1e-12)


def test_backward_never_writes_past_a_short_value_list():
    with pytest.raises(ValueError):
        t.array_backward(np.zeros(3 * 4 * 3, dtype=complex), 3, 4, 5, 10)
