"""Small timing helpers shared by the benchmark scripts."""
import resource
import time

import numpy as np


def best_of(fn, repeat=3):
    """Smallest wall time of `repeat` calls, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def timed(fn, *args, **kwargs):
    """Wall time of one call, and its result."""
    t0 = time.perf_counter()
    result = fn(*args, **kwargs)
    return time.perf_counter() - t0, result


def as_points(a):
    """(n, 3) array -> list of (3, 1) points, the module's list-of-points form."""
    return [p.reshape(3, 1) for p in np.ascontiguousarray(a, dtype=float)]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def table(header, rows):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    line = "  ".join(f"{{:>{w}}}" for w in widths)
    print(line.format(*header))
    print(line.format(*["-" * w for w in widths]))
    for r in rows:
        print(line.format(*r))
