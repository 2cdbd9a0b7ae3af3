"""The fft submodule: 1-D spectra and line projections against NumPy."""
import math
import os

import numpy as np
import pytest

from geovex import fft

SpectralData1D = fft.SpectralData1D


def signal(n, seed=0):
    return list(np.random.default_rng(seed).normal(size=n))


# ---------------------------------------------------------------- transforms

@pytest.mark.parametrize("n", [1, 2, 5, 8, 33])
def test_forward_matches_numpy_fft(n):
    x = signal(n)
    s = SpectralData1D.forward(x)
    ref = np.fft.fft(x)
    assert len(s) == n
    re, im = s.cartesian()
    np.testing.assert_allclose(re, ref.real, atol=1e-12)
    np.testing.assert_allclose(im, ref.imag, atol=1e-12)
    mag, phase = s.polar()
    np.testing.assert_allclose(mag, np.abs(ref), atol=1e-12)
    np.testing.assert_allclose(np.exp(1j * np.asarray(phase)) * mag, ref, atol=1e-12)


@pytest.mark.parametrize("n", [1, 2, 7, 16])
def test_backward_inverts_forward(n):
    x = signal(n, seed=n)
    np.testing.assert_allclose(SpectralData1D.forward(x).backward(), x, atol=1e-12)


@pytest.mark.parametrize("n", [6, 7])
def test_backward_reads_the_spectrum_as_hermitian(n):
    rng = np.random.default_rng(n)
    mag, phase = rng.uniform(0, 2, n), rng.uniform(-3, 3, n)
    coeffs = mag * np.exp(1j * phase)
    out = SpectralData1D(list(mag), list(phase)).backward()
    np.testing.assert_allclose(out, np.fft.irfft(coeffs[: n // 2 + 1], n), atol=1e-12)


def test_constructor_fills_cartesian_parts_and_keeps_long_phase_lists():
    s = SpectralData1D([2.0, 1.0], [math.pi / 2, math.pi, 0.25])
    re, im = s.cartesian()
    np.testing.assert_allclose(re, [0.0, -1.0], atol=1e-15)
    np.testing.assert_allclose(im, [2.0, 0.0], atol=1e-15)
    assert s.polar() == ([2.0, 1.0], [math.pi / 2, math.pi, 0.25])
    assert len(s) == 2


@pytest.mark.parametrize("n", [4, 5, 8, 9])
def test_shift_matches_fftshift(n):
    s = SpectralData1D.forward(signal(n, seed=1))
    mag, phase = s.polar()
    re, im = s.cartesian()
    for shifted, plain in zip(s.polar(shift=True) + s.cartesian(shift=True), (mag, phase, re, im)):
        np.testing.assert_array_equal(shifted, np.fft.fftshift(plain))


def test_shift_orders():
    s5 = SpectralData1D([0.0, 1.0, 2.0, 3.0, 4.0], [0.0] * 5)
    assert s5.polar(True)[0] == [3.0, 4.0, 0.0, 1.0, 2.0]
    s4 = SpectralData1D([0.0, 1.0, 2.0, 3.0], [0.0] * 4)
    assert s4.polar(True)[0] == [2.0, 3.0, 0.0, 1.0]


# ---------------------------------------------------------------- filtering and smoothing

def test_filter_frequencies_keeps_only_the_chosen_coefficients():
    x = signal(8, seed=2)
    s = SpectralData1D.forward(x)
    mag, phase = s.polar()
    kept = s.filter_frequencies([0, 3, 5, 3])
    keep = np.zeros(8, bool)
    keep[[0, 3, 5]] = True
    np.testing.assert_array_equal(kept.polar()[0], np.where(keep, mag, 0.0))
    np.testing.assert_array_equal(kept.polar()[1], np.where(keep, phase, 0.0))
    ref_re = np.where(keep, np.fft.fft(x).real, 0.0)
    np.testing.assert_allclose(kept.cartesian()[0], ref_re, atol=1e-12)
    assert s.filter_frequencies([]).polar() == ([0.0] * 8, [0.0] * 8)


@pytest.mark.parametrize("frequencies", [[8], [-1], [0, 9]])
def test_filter_frequencies_out_of_range_raises(frequencies):
    with pytest.raises(IndexError):
        SpectralData1D.forward(signal(8)).filter_frequencies(frequencies)


def smooth_ref(mag, w):
    mag = np.asarray(mag, float)
    n = len(mag)
    m = np.array([mag[max(k - w, 0): min(k + w, n - 1) + 1].mean() for k in range(n)])
    return m * (mag.sum() / m.sum()) if m.sum() != 0 else m


@pytest.mark.parametrize("n, w", [(9, 0), (9, 1), (9, 3), (6, 10), (1, 0), (1, 2)])
def test_smooth_frequencies_is_a_window_mean_keeping_the_total(n, w):
    rng = np.random.default_rng(n + w)
    mag, phase = list(rng.uniform(0, 3, n)), list(rng.uniform(-3, 3, n + 2))
    out = SpectralData1D(mag, phase).smooth_frequencies(w)
    new_mag, new_phase = out.polar()
    np.testing.assert_allclose(new_mag, smooth_ref(mag, w), rtol=1e-12)
    assert sum(new_mag) == pytest.approx(sum(mag))
    assert new_phase == phase[:n] + [0.0, 0.0]
    if w == 0:
        np.testing.assert_allclose(new_mag, mag, rtol=1e-12)


def test_smooth_frequencies_of_zero_spectrum_stays_zero():
    s = SpectralData1D.forward(signal(6)).filter_frequencies([])
    assert s.smooth_frequencies(2).polar()[0] == [0.0] * 6


def test_bad_arguments_raise():
    with pytest.raises(ValueError):
        SpectralData1D([1.0, 2.0, 3.0], [0.0, 0.0])
    with pytest.raises(ValueError):
        SpectralData1D.forward(signal(5)).smooth_frequencies(-1)
    with pytest.raises(ValueError):
        SpectralData1D.forward([])
    with pytest.raises(ValueError):
        SpectralData1D([], []).backward()


# ---------------------------------------------------------------- projections

def project_to_line_ref(x, data, b, power_a, n_points, w):
    x, data = np.asarray(x, float), np.asarray(data, float)
    order = np.argsort(x, kind="stable")
    xs = x[order]
    dr = (xs[-1] - xs[0]) / n_points
    positions = np.arange(n_points) * dr + xs[0]
    values = []
    for p in positions:
        q = np.searchsorted(xs, p, side="left")
        idx = order[max(q - w, 0): min(q + w, len(x) - 1) + 1]
        wt = np.exp(-(((np.abs(x[idx] - p) * b) / dr) ** power_a))
        values.append(wt @ data[idx] / wt.sum() if wt.sum() > 0 else 0.0)
    return positions, np.array(values)


def project_back_ref(targets, sx, sdata, dr, b, power_a):
    sx, sdata = np.asarray(sx, float), np.asarray(sdata, float)
    order = np.argsort(sx, kind="stable")
    xs = sx[order]
    out = []
    for t in targets:
        lo = np.searchsorted(xs, t - dr, side="left")
        hi = min(np.searchsorted(xs, t + dr, side="left"), len(sx) - 1)
        idx = order[lo: hi + 1]
        wt = np.exp(-(((np.abs(sx[idx] - t) * b) / dr) ** power_a))
        out.append(wt @ sdata[idx] / wt.sum() if wt.sum() > 0 else 0.0)
    return np.array(out)


@pytest.mark.parametrize("b, power_a, n_points, w", [(1.0, 2.0, 25, 3), (0.5, 1.0, 7, 0), (2.0, 1.5, 40, 50)])
def test_project_to_line_matches_numpy(b, power_a, n_points, w):
    rng = np.random.default_rng(11)
    x = list(rng.uniform(-5, 5, 30)) + [0.0, 0.0]
    data = list(rng.normal(size=32))
    pos, val = fft.project_to_line(x, data, b, power_a, n_points, w)
    ref_pos, ref_val = project_to_line_ref(x, data, b, power_a, n_points, w)
    np.testing.assert_allclose(pos, ref_pos, rtol=1e-14)
    np.testing.assert_allclose(val, ref_val, rtol=1e-12, atol=1e-14)


def test_project_to_line_degenerate_inputs():
    assert fft.project_to_line([1.0, 2.0], [1.0, 2.0], 1.0, 2.0, 0, 1) == ([], [])
    pos, val = fft.project_to_line([3.0, 3.0, 3.0], [1.0, 2.0, 3.0], 1.0, 2.0, 4, 1)
    assert pos == [3.0] * 4 and val == [0.0] * 4
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 2**37:
        with pytest.raises(ValueError, match="more memory"):
            fft.project_to_line([1.0, 2.0], [1.0, 2.0], 1.0, 2.0, 2**31 - 1, 1)


@pytest.mark.parametrize("dr, b, power_a", [(0.4, 1.0, 2.0), (1.5, 0.7, 1.0)])
def test_project_back_to_source_matches_numpy(dr, b, power_a):
    rng = np.random.default_rng(5)
    sx = list(rng.uniform(0, 10, 40))
    sdata = list(rng.normal(size=40))
    targets = list(rng.uniform(-2, 12, 30))
    out = fft.project_back_to_source(targets, sx, sdata, dr, b, power_a)
    np.testing.assert_allclose(out, project_back_ref(targets, sx, sdata, dr, b, power_a), rtol=1e-12, atol=1e-14)


def test_project_back_to_source_edges():
    assert fft.project_back_to_source([0.0, 1.0], [], [], 1.0, 1.0, 2.0) == [0.0, 0.0]
    sx, sdata = [5.0, 6.0, 7.0], [10.0, 20.0, 30.0]
    below, above = fft.project_back_to_source([-100.0, 100.0], sx, sdata, 1.0, 1e-3, 2.0)
    assert below == pytest.approx(10.0) and above == 0.0


def test_projection_bad_arguments_raise():
    with pytest.raises(ValueError):
        fft.project_to_line([], [], 1.0, 2.0, 5, 1)
    with pytest.raises(ValueError):
        fft.project_to_line([0.0, 1.0, 2.0], [1.0, 2.0], 1.0, 2.0, 5, 1)
    with pytest.raises(ValueError):
        fft.project_to_line([0.0, float("nan"), 2.0], [1.0, 2.0, 3.0], 1.0, 2.0, 5, 1)
    with pytest.raises(ValueError):
        fft.project_back_to_source([0.5], [0.0, 1.0], [1.0], 1.0, 1.0, 2.0)
