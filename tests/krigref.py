"""Independent NumPy references for the estimation tests: nested covariance models,
direct solves of the simple and ordinary kriging systems (data closer than 1e-8 merged
into one datum of their mean value), IDW sums, and the octant and drill-hole caps
written from their definitions."""
import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

KERNELS = {
    "spherical": lambda h: np.where(h > 1.0, 0.0, (1.0 - h * 1.5) + ((h * 0.5) * h) * h),
    "gaussian": lambda h: np.exp((h * -3.0) * h),
    "exponential": lambda h: np.exp(h * -3.0),
    "nugget": lambda h: np.where(h < 1e-8, 1.0, 0.0),
}


class Model:
    """cov(h) = sum_i sill_i * kernel_i(|F_i h|) for lags h of shape (..., 3)."""

    def __init__(self, covs):
        self.terms = [(KERNELS[c.type()], np.asarray(c.ellipsoid().matrix()), c.sill()) for c in covs]

    def __call__(self, H):
        H = np.asarray(H, dtype=float)
        out = np.zeros(H.shape[:-1])
        for kernel, F, sill in self.terms:
            out = out + kernel(np.sqrt(((H @ F.T) ** 2).sum(-1))) * sill
        return out

    @property
    def c0(self):
        return float(self(np.zeros(3)))


def merged(X, z, idx):
    """The data idx with near copies merged: data closer than 1e-8, and those joined to
    them by chains of such pairs, become one datum at the location of the group's lowest
    index, carrying the group's mean (each value divided by the count, added in increasing
    index order). (locations, values), one per group in the order of idx (its first datum)."""
    idx = np.asarray(idx, dtype=int)
    P = X[idx].reshape(-1, 3)
    d = np.sqrt(((P[:, None, :] - P[None, :, :]) ** 2).sum(-1)) if len(P) else np.zeros((0, 0))
    a, b = np.nonzero(np.triu(d < 1e-8, 1))
    _, labels = connected_components(coo_matrix((np.ones(len(a)), (a, b)), shape=(len(P), len(P))), directed=False)
    groups = {}
    for i, label in zip(idx, labels):
        groups.setdefault(label, []).append(i)
    means = []
    for g in groups.values():
        mean = 0.0
        for i in sorted(g):
            mean += z[i] / len(g)
        means.append(mean)
    return np.array([X[min(g)] for g in groups.values()]).reshape(-1, 3), np.array(means)


def ordinary(model, X, z, t):
    """(estimate, variance, weights) of the bordered system; NaNs without data."""
    n = len(X)
    if n == 0:
        return np.nan, np.nan, np.zeros(0)
    A = np.ones((n + 1, n + 1))
    A[:n, :n] = model(X[:, None, :] - X[None, :, :])
    A[n, n] = 0.0
    f = np.append(model(X - t), 1.0)
    w = np.linalg.solve(A, f)
    return w[:n] @ z, max(model.c0 - w @ f, 1e-10), w[:n]


def simple(model, X, z, t, mean):
    n = len(X)
    if n == 0:
        return np.nan, np.nan, np.zeros(0)
    A = model(X[:, None, :] - X[None, :, :])
    f = model(X - t)
    w = np.linalg.solve(A, f)
    return (1.0 - w.sum()) * mean + w @ z, max(model.c0 - w @ f, 1e-10), w


def octant(p, t):
    d = np.asarray(p, float) - np.asarray(t, float)
    return int(d[0] > 0) + 2 * int(d[1] > 0) + 4 * int(d[2] > 0)


def cap(cands, keys, limit):
    """Keep, in order, the first `limit` candidates of each key."""
    seen, out = {}, []
    for c, k in zip(cands, keys):
        if seen.get(k, 0) < limit:
            seen[k] = seen.get(k, 0) + 1
            out.append(c)
    return out


def getter(tree, X, t, k=-1, radius=-1.0, octant_cap=-1, dhids=(), dhid_cap=-1):
    """Neighbour indices around t from a cKDTree over X (distances assumed distinct)."""
    if k >= 1:
        kk = min(k, len(X))
        _, idx = tree.query(t, kk)
        idx = list(np.atleast_1d(idx)[:kk])
    else:
        found = tree.query_ball_point(t, abs(radius))
        idx = sorted(found, key=lambda i: np.sum((X[i] - t) ** 2))
    if octant_cap > 0:
        idx = cap(idx, [octant(X[i], t) for i in idx], octant_cap)
    if dhid_cap > 0 and len(dhids):
        idx = cap(idx, [dhids[i] for i in idx], dhid_cap)
    return [int(i) for i in idx]
