"""Independent Python model of the module's random draws.

NumPy's MT19937 with legacy seeding yields the same 32-bit stream as
std::mt19937(seed); the draw rules below are written from their definitions.
"""
import math

import numpy as np


class Engine:
    """A 32-bit Mersenne Twister stream, read one output at a time."""

    def __init__(self, seed):
        bg = np.random.MT19937(0)
        bg._legacy_seeding(int(seed) % 2**32)
        self._bg = bg
        self._buf = []

    def __call__(self):
        if not self._buf:
            self._buf = [int(x) for x in self._bg.random_raw(1024)][::-1]
        return self._buf.pop()

    def uniform01(self):
        s = float(self())
        s += float(self()) * 4294967296.0
        return s / 18446744073709551616.0

    def uniform(self, lo, hi):
        return self.uniform01() * (hi - lo) + lo

    def index(self, bound):
        """Uniform integer in [0, bound - 1] by rejection on one output."""
        mx = 2**32 - 1
        x = self()
        if mx % bound != bound - 1:
            limit = mx // bound
            while x // bound >= limit:
                x = self()
        return x % bound

    def shuffle(self, items):
        items = list(items)
        for i in range(1, len(items)):
            j = self.index(i + 1)
            if j != i:
                items[i], items[j] = items[j], items[i]
        return items


class Normal:
    """Polar method; the second value of each pair is returned by the next draw."""

    def __init__(self):
        self._saved = None

    def __call__(self, eng):
        if self._saved is not None:
            v, self._saved = self._saved, None
            return v
        while True:
            v1 = 2.0 * eng.uniform01() - 1.0
            v2 = 2.0 * eng.uniform01() - 1.0
            s = v1 * v1 + v2 * v2
            if s < 1.0 and v1 != 0.0 and v2 != 0.0:
                break
        if s > 1e-4:
            f = math.sqrt(-2.0 * math.log(s) / s)
        else:
            e = math.frexp(max(abs(v1), abs(v2)))[1] - 1  # ilogb
            v1, v2 = math.ldexp(v1, -e), math.ldexp(v2, -e)
            ss = v1 * v1 + v2 * v2
            f = math.sqrt(-2.0 * (math.log(ss) + e * 1.3862943611198906) / ss)
        self._saved = f * v2
        return f * v1


def rotation_rows(azimuth, dip, rake):
    """Forward matrix of a unit ellipsoid with the given angles (degrees)."""
    phi = math.radians(90.0 - azimuth)
    theta = -math.radians(dip)
    psi = math.radians(rake)
    cf, sf, ct, st, cp, sp = (math.cos(phi), math.sin(phi), math.cos(theta), math.sin(theta),
                              math.cos(psi), math.sin(psi))
    return np.array([
        [cf * ct, sf * ct, -st],
        [cf * st * sp - sf * cp, sf * st * sp + cf * cp, ct * sp],
        [cf * st * cp + sf * sp, sf * st * cp - cf * sp, ct * cp],
    ])


def sphere_point(n):
    t = z = 0.0
    if n > 0:
        w, m = 0.5, n
        while m:
            if m & 1:
                t += w
            w *= 0.5
            m >>= 1
        third = 1.0 / 3.0
        w, m = third, n
        while m:
            z += (m % 3) * w
            w *= third
            m //= 3
    rho = math.sqrt(1.0 - z * z)
    return np.array([math.cos(2 * math.pi * t) * rho, math.sin(2 * math.pi * t) * rho, z])


def random_rotation(seed):
    eng = Engine(seed)
    u1, u2, u3 = eng.uniform01(), eng.uniform01(), eng.uniform01()
    return rotation_rows(360.0 * u1, -90.0 * u2, 360.0 * u3)


def random_sphere(size, seed):
    if size <= 0:
        return []
    wrap = lambda n: (n + 2**63) % 2**64 - 2**63   # indices are signed 64-bit and wrap
    pts = [sphere_point(wrap(seed + i)) for i in range(size)]
    pts += [-sphere_point(wrap(size + seed + i)) for i in range(size)]
    R = random_rotation(seed)
    return [R @ p for p in pts]
