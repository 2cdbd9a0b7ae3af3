"""A plain-Python model of the expression kinds and arithmetic, used as the reference
for the expression-tree tests: a scalar is a float, a vector a list; vector times
vector is the dot product over the second operand's length, vector over vector is one
over that dot product; no broadcasting, and the left operand always stays on the left."""
import numpy as np


class Err(Exception):
    pass


class Ref:
    """An expression operand: kind 1 scalar (value float), kind 0 vector (value list)."""

    def __init__(self, value):
        self.kind = 0 if isinstance(value, (list, tuple, np.ndarray)) else 1
        self.value = list(map(float, value)) if self.kind == 0 else float(value)

    @staticmethod
    def _const(c):
        return ("vector", [float(t) for t in c]) if isinstance(c, (list, tuple, np.ndarray)) else ("scalar", float(c))

    def _binary(self, other, op):
        if isinstance(other, Ref):
            if self.kind != other.kind:
                raise Err("Invalid variable types")
            a, b = self.value, other.value
            if self.kind == 1:
                return Ref({"+": a + b, "-": a - b, "*": a * b, "/": np.float64(a) / np.float64(b)}[op])
            if op in "+-":
                if len(b) < len(a):
                    raise Err("short")
                return Ref([x + y if op == "+" else x - y for x, y in zip(a, b)])
            if len(a) < len(b):
                raise Err("short")
            d = sum(a[i] * b[i] for i in range(len(b)))
            return Ref(d if op == "*" else np.float64(1.0) / np.float64(d))
        form, c = self._const(other)
        e = self.value
        if form == "vector":
            if op == "+" and self.kind == 1:
                raise Err("Invalid lhs!!!")
            if op == "-" and self.kind == 1:
                raise Err("Invalid rhs!!!")
            if op in "+-":
                if len(c) < len(e):
                    raise Err("short")
                return Ref([x + y if op == "+" else x - y for x, y in zip(e, c)])
            if self.kind == 1:
                return Ref([ci * e for ci in c])
            if len(e) < len(c):
                raise Err("short")
            return Ref(sum(e[i] * c[i] for i in range(len(c))))
        if self.kind == 1:
            return Ref({"+": c + e, "-": e - c, "*": c * e, "/": np.float64(e) / np.float64(c)}[op])
        if op == "+":
            raise Err("Invalid rhs!!!")
        if op == "-":
            raise Err("Invalid rhs!!!")
        return Ref([c * x for x in e] if op == "*" else [np.float64(x) / np.float64(c) for x in e])

    def __add__(self, o):
        return self._binary(o, "+")

    __radd__ = __add__

    def __sub__(self, o):
        return self._binary(o, "-")

    def __mul__(self, o):
        return self._binary(o, "*")

    __rmul__ = __mul__

    def __truediv__(self, o):
        return self._binary(o, "/")
