import numpy as np
import pytest

import geovex as g
from conftest import as_points, stack
from drawref import Engine, Normal


def test_variogram_computer():
    e = g.Ellipsoid(50.0, 20.0, 10.0, 30.0, 0.0, 0.0)
    covs = [g.Covariance.spherical(2.0, e), g.Covariance.nugget(0.5)]
    gam = g.variogram_computer(covs, 4.0)
    K = g.covariance_computer(covs)
    assert gam(np.zeros(3)) == 0.0
    assert gam(np.array([500.0, -300.0, 90.0])) == 4.0      # past every spherical range
    for h in np.random.default_rng(0).standard_normal((5, 3)) * 20:
        assert gam(h) == pytest.approx((1 - K(h) / 2.5) * 4.0, rel=1e-14)
    far = g.variogram_computer([g.Covariance.gaussian(1.0, e)], 3.0)(np.array([1e4, 0.0, 0.0]))
    assert far == pytest.approx(3.0)


def smooth_reference(dirs, lags, vals, pairs, ids, n_lags, max_n_neis, max_r, bandwidth, power_a, max_weight,
                     sampling_size, seed=123151):
    eng = Engine(seed)
    for _ in range(max(sampling_size, 0)):
        eng()
    lags, vals, pairs, ids = np.asarray(lags, float).reshape(-1, 3), np.asarray(vals), np.asarray(pairs), \
        np.asarray(ids)
    ntot = float(pairs.sum())
    new, new_ids = [], []
    for d, u in enumerate(dirs):
        mine = ids == d
        if not mine.any() and n_lags <= 0:
            continue
        m = n_lags if n_lags >= 1 else int(mine.sum())
        maxlen = np.linalg.norm(lags[mine], axis=1).max() if mine.any() else 0.0
        normal = Normal()
        for t in sorted(abs(normal(eng)) * maxlen + 0.02 * max_r for _ in range(m)):
            new.append(t * u)
            new_ids.append(d)
    out = []
    for x, d in zip(new, new_ids):
        u = dirs[d]
        dist = np.linalg.norm(x - lags, axis=1)
        cand = np.argsort(dist, kind="stable")[:max_n_neis] if max_n_neis > 0 else np.flatnonzero(dist < max_r)
        ev = en = sw = dv = dn = sd = 0.0
        for s in cand:
            G = dist[s]
            e = x - lags[s]
            if G > max_r or np.linalg.norm(e - (e @ u) * u) > bandwidth:
                continue
            b = pairs[s] / ntot
            if G > 1e-30:
                w = (1 / G) ** power_a * b
                ev, en, sw = ev + w * vals[s], en + w * pairs[s], sw + w
            else:
                dv, dn, sd = dv + b * vals[s], dn + b * pairs[s], sd + b
        if sd > 0 and sw > 0:
            val = ev / sw * (1 - max_weight) + dv / sd * max_weight
            cnt = en / sw * (1 - max_weight) + dn / sd * max_weight
        elif sd > 0:
            val, cnt = dv / sd, dn / sd
        elif sw > 0:
            val, cnt = ev / sw, en / sw
        else:
            val, cnt = 0.0, 0.0
        if int(cnt) > 0:
            out.append((x, val, int(cnt) + 1, d))
    return out


@pytest.fixture(scope="module")
def record():
    rng = np.random.default_rng(5)
    dirs = [np.array([1.0, 0, 0]), np.array([0, 0.6, 0.8]), np.array([0, 0, 1.0])]   # the last has no lags
    lags, vals, pairs, ids = [], [], [], []
    for d in (0, 1):
        for t in np.sort(rng.random(12) * 50):
            lags.append(t * dirs[d] + rng.standard_normal(3) * 0.5)
            vals.append(1 - np.exp(-t / 15) + 0.05 * rng.standard_normal())
            pairs.append(int(rng.integers(5, 200)))
            ids.append(d)
    return dirs, lags, vals, pairs, ids


def build(rec):
    dirs, lags, vals, pairs, ids = rec
    return g.ExperimentalVariogram(as_points(lags), vals, pairs, ids, as_points(dirs))


@pytest.mark.parametrize("kw", [
    dict(n_lags=10, max_n_neis=6, max_r=12.0, bandwidth=3.0, power_a=2.0, max_weight=0.5, sampling_size=7),
    dict(n_lags=0, max_n_neis=0, max_r=9.0, bandwidth=2.0, power_a=1.0, max_weight=0.3, sampling_size=0),
])
def test_smoothing_matches_reference(record, kw, hw):
    ref = smooth_reference(*record, **kw)
    r = g.smooth_variogram(build(record), **kw)
    assert len(ref) > 5
    assert r.npairs() == [o[2] for o in ref] and r.direction_ids() == [o[3] for o in ref]
    np.testing.assert_allclose(r.variogram(), [o[1] for o in ref], rtol=1e-12)
    np.testing.assert_allclose(stack(r.lags()), np.array([o[0] for o in ref]), rtol=1e-12)
    assert len(r.directions()) == 3     # every direction is kept, with or without lags
    for nt in {1, 2, hw}:
        assert g.smooth_variogram(build(record), **kw, n_threads=nt).variogram() == r.variogram()


@pytest.mark.parametrize("max_weight, value, pairs", [(1.0, 0.7, 9), (0.25, 0.75 * 5.0 + 0.25 * 0.7, 40)])
def test_coincident_lag_takes_max_weight(max_weight, value, pairs):
    # Direction 0 has no lags of its own: its new lags all have length 0.02·max_r and
    # coincide with the first stored lag; the second one is 0.1 further along the line.
    x, y = np.array([1.0, 0.0, 0.0]), np.array([0.0, 1.0, 0.0])
    v = g.ExperimentalVariogram(as_points([(0.02 * 10.0) * x, 0.3 * x]), [0.7, 5.0], [8, 50], [1, 1],
                                as_points([x, y]))
    r = g.smooth_variogram(v, 3, 0, 10.0, 0.5, 2.0, max_weight, 0)
    _, values, npairs = r.get_variogram_by_direction_id(0)
    assert values == pytest.approx([value] * 3, rel=1e-14) and npairs == [pairs] * 3


def test_direction_without_lags_gets_short_lags():
    dirs = [np.array([1.0, 0, 0]), np.array([0, 1.0, 0])]
    v = g.ExperimentalVariogram(as_points([[0.0, 0.0, 0.0]]), [0.4], [6], [0], as_points(dirs))
    r = g.smooth_variogram(v, 2, 0, 10.0, 1.0, 2.0, 0.5, 0)
    assert r.direction_ids() == [0, 0, 1, 1]
    np.testing.assert_allclose(stack(r.get_variogram_by_direction_id(1)[0]), [[0, 0.2, 0], [0, 0.2, 0]])


@pytest.mark.parametrize("record_args, kw, exc, match", [
    (([], [], [], [], []), dict(n_lags=5), RuntimeError, r"^No lags\.\.\.$"),
    (([], [], [], [], [[1.0, 0, 0]]), dict(n_lags=0), RuntimeError, r"^No lags\.\.\.$"),
    (([[1.0, 0, 0]], [0.5], [3], [0], [[1.0, 0, 0]]), dict(n_lags=3, max_r=1e-6), RuntimeError,
     r"^No lags found$"),
    (([], [], [], [], [[1.0, 0, 0]]), dict(n_lags=3, sampling_size=1), ValueError, "sampling_size"),
])
def test_failures(record_args, kw, exc, match):
    lags, vals, pairs, ids, dirs = record_args
    v = g.ExperimentalVariogram(as_points(lags), vals, pairs, ids, as_points(dirs))
    args = dict(n_lags=3, max_n_neis=0, max_r=10.0, bandwidth=1.0, power_a=2.0, max_weight=0.5, sampling_size=0)
    args.update(kw)
    with pytest.raises(exc, match=match):
        g.smooth_variogram(v, **args)
