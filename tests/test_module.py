import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import geovex
from conftest import HOOKS, needs_hooks


@pytest.mark.parametrize("n, expected", [
    (0, lambda hw: hw),
    (1, lambda hw: 1),
    (-1, lambda hw: max(1, hw - 1)),
    (-1000, lambda hw: 1),
    ("hw+5", lambda hw: hw),
])
def test_thread_rule(hw, n, expected):
    n = hw + 5 if n == "hw+5" else n
    assert geovex.check_n_threads(n) == expected(hw)


def test_thread_rule_defaults_and_types(hw):
    assert geovex.check_n_threads() == hw
    with pytest.raises(TypeError):
        geovex.check_n_threads(2.0)
    with pytest.raises(TypeError):
        geovex.set_fft_n_threads(1.5)
    with pytest.raises(TypeError):
        geovex.check_n_threads(2**40)
    geovex.set_fft_n_threads(-2)
    geovex.set_fft_n_threads()


def test_submodules_exist():
    for name in ["transiogram", "markov_chain"]:
        sub = getattr(geovex, name)
        assert sub.__name__ == f"geovex.{name}"
        assert sub.jet.__name__ == f"geovex.{name}.jet"
        assert sys.modules[f"geovex.{name}.jet"] is sub.jet


@needs_hooks
def test_spatial_function():
    f = HOOKS.linear_function()
    assert isinstance(f, geovex.SpatialFunction)
    assert f([1.0, 2.0, 3.0]) == pytest.approx(14.0)
    assert f.simulate([]) == []
    locs = [[i, 0.5 * i, -i] for i in range(1000)]
    want = [i + i - 3 * i for i in range(1000)]
    assert f.simulate(locs, n_threads=1) == pytest.approx(want)
    assert f.simulate(locs, n_threads=3) == f.simulate(locs, n_threads=1)
    with pytest.raises(TypeError):
        geovex.SpatialFunction()
    with pytest.raises(RuntimeError):
        HOOKS.empty_function().simulate([[0, 0, 0]])


def _other_python():
    root = os.path.expanduser("~/.pyenv/versions")
    for v in ("3.12", "3.10"):
        if os.path.isdir(root):
            for d in sorted(os.listdir(root)):
                exe = os.path.join(root, d, "bin", "python")
                if d.startswith(v + ".") and os.access(exe, os.X_OK):
                    return exe
        exe = shutil.which(f"python{v}")
        if exe and "shims" not in exe:
            return exe
    return None


def test_version_mismatch_refused(tmp_path):
    other = _other_python()
    if other is None:
        pytest.skip("no second interpreter")
    # An untagged file name is offered to every interpreter; the module itself must refuse.
    shutil.copy(geovex.__file__, tmp_path / "geovex.so")
    proc = subprocess.run([other, "-c", "import geovex"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode != 0
    built = "{}.{}".format(*sys.version_info[:2])
    assert (f"ImportError: Python version mismatch: module was compiled for Python {built}, "
            "but the interpreter version is incompatible: ") in proc.stderr


@pytest.mark.parametrize("make", [geovex.Neighborhood, geovex.DynamicNeighborhood])
def test_negative_neighbour_count_names_the_argument(make):
    nb = make([np.zeros(3), np.ones(3)])
    with pytest.raises(ValueError, match=r"^vector too long: max_size = -1$"):
        nb.find_neighbors(np.zeros(3), -1)


def test_failed_huge_allocation_says_what_was_asked():
    grid = geovex.CartesianGrid((1.0, 1.0, 1.0), (2**20, 2**20, 2**10), (0.0, 0.0, 0.0))
    with pytest.raises(MemoryError, match=f"^could not allocate memory for CartesianGrid.locations: the {2**50} "
                                          "locations of a grid$"):
        grid.locations()


def test_value_column_where_values_are_expected_names_the_shape():
    X = np.random.default_rng(0).random((20, 3))
    covs = [geovex.Covariance.spherical(1.0, geovex.Ellipsoid(1, 1, 1, 0, 0, 0))]
    with pytest.raises(TypeError, match=r"^compute_ordinary_kriging: expected a list of floats or a 1-D array of "
                                        r"shape \(n,\), got an array of shape \(20, 1\)"):
        geovex.compute_ordinary_kriging(X[:2], X, X[:, :1], covs, geovex.Neighborhood(X), 5)
    # A constructor is called by its class's name.
    with pytest.raises(TypeError, match=r"^LocalCovariances: expected a list of floats"):
        geovex.LocalCovariances(X[:2], [covs, covs], X[:2, :1])


X7 = np.random.default_rng(3).random((7, 3)) * 100.0
IDENTITY = geovex.Ellipsoid(1.0, 1.0, 1.0, 0.0, 0.0, 0.0)  # a rotation: maps points exactly


def one_by_one(X):
    return np.array([np.ravel(IDENTITY.forward(p.reshape(3, 1))) for p in np.asarray(X, dtype=float)])


@pytest.mark.parametrize("make", [
    lambda X: [p.reshape(3, 1) for p in X],
    lambda X: list(X),
    lambda X: X.tolist(),
    lambda X: tuple(X),
    lambda X: X,
    lambda X: np.asfortranarray(X),
    lambda X: np.repeat(X, 2, axis=0)[::2],
    lambda X: X[:, :, None],
    lambda X: X.astype(">f8"),
    lambda X: [list(X[0]), X[1], X[2].reshape(3, 1), tuple(X[3])] + list(X[4:]),
], ids=["columns", "rows", "lists", "tuple", "array", "fortran", "strided", "stacked columns", "big-endian",
        "mixed"])
def test_point_lists_read_alike_from_every_form(make):
    assert np.array_equal(np.array(IDENTITY.forward(make(X7), 1))[:, :, 0], one_by_one(X7))


def test_point_lists_of_other_types_and_sizes():
    for X in (X7.astype(np.float32), X7.astype(np.int32)):
        assert np.array_equal(np.array(IDENTITY.forward(X, 1))[:, :, 0], one_by_one(X))
    assert IDENTITY.forward(np.empty((0, 3)), 1) == []


@pytest.mark.parametrize("bad", [X7[:, :2], np.c_[X7, X7[:, :1]], [X7[0], X7[1][:2]], X7.ravel()],
                         ids=["two columns", "four columns", "short item", "flat"])
def test_malformed_point_lists_are_refused(bad):
    with pytest.raises(TypeError):
        IDENTITY.forward(bad, 1)


# Every class and method reachable from the module, called without a C++ object
# behind it: None as self, an instance whose __init__ never ran (made through a
# Python subclass, as the class's own __new__ refuses), and the bare __new__ itself.
# Each call must raise TypeError; a worker process runs the calls in order and is
# restarted after the call that killed it, so one crash does not hide the others.
_SWEEP = r'''
import sys, types
import numpy as np
import geovex

def classes():
    found, seen = [], set()
    def walk_type(t, path):
        if t in seen:
            return
        seen.add(t)
        found.append((path, t))
        for name, v in sorted(vars(t).items()):
            if isinstance(v, type) and v.__module__.startswith("geovex"):
                walk_type(v, path + "." + name)
    def walk_module(m):
        for name, v in sorted(vars(m).items()):
            if isinstance(v, types.ModuleType) and v.__name__.startswith(m.__name__ + "."):
                walk_module(v)
            elif isinstance(v, type) and v.__module__.startswith("geovex"):
                walk_type(v, m.__name__ + "." + name)
    walk_module(geovex)
    return found

def empty(t):
    try:
        sub = type("Sub", (t,), {})
    except TypeError:
        return None
    return sub.__new__(sub)

def calls():
    out = []
    for path, t in classes():
        out.append((path + ".__new__", lambda t=t: t.__new__(t)))
        for name, v in sorted(vars(t).items()):
            if isinstance(v, (staticmethod, type)) or name == "__new__" or type(v).__name__ == "pybind11_static_property":
                continue
            if isinstance(v, property) and type(v) is property:
                fns = [("fget", v.fget)] if v.fget is not None else []
            elif callable(v) and type(v).__name__ in ("instancemethod", "builtin_function_or_method"):
                fns = [("", getattr(t, name))]
            else:
                continue
            for kind, f in fns:
                label = path + "." + name + ("." + kind if kind else "")
                out.append((label + "(None)", lambda f=f: f(None)))
                if name != "__init__":
                    out.append((label + "(empty)", lambda f=f, t=t: f(empty(t))))
    X = np.zeros((2, 3))
    def empty_neighborhood():
        return empty(geovex.Neighborhood)
    out.append(("compute_ordinary_kriging(empty Neighborhood)",
                lambda: geovex.compute_ordinary_kriging(X, X, [1.0, 2.0], [], empty_neighborhood())))
    out.append(("Covariance list holding an empty one",
                lambda: geovex.compute_simple_kriging(X, X, [1.0, 2.0],
                                                     [empty(geovex.Covariance)],
                                                     geovex.Neighborhood(X), 0.0)))
    return out

start = int(sys.argv[1])
todo = calls()
if start == 0:
    print("count", len(todo), flush=True)
for i in range(start, len(todo)):
    label, call = todo[i]
    print("call", i, label, flush=True)
    try:
        call()
        print("done", i, "returned", flush=True)
    except TypeError:
        print("done", i, "TypeError", flush=True)
    except BaseException as e:
        print("done", i, type(e).__name__, flush=True)
'''


def test_methods_without_an_object_raise_type_error():
    start, count, bad = 0, None, []
    while count is None or start < count:
        proc = subprocess.run([sys.executable, "-c", _SWEEP, str(start)], capture_output=True, text=True,
                              timeout=600)
        last_call, last_label = None, None
        for line in proc.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "count":
                count = int(rest)
            elif word == "call":
                index, _, last_label = rest.partition(" ")
                last_call = int(index)
            elif word == "done":
                index, _, outcome = rest.partition(" ")
                if outcome != "TypeError":
                    bad.append((last_label, outcome))
                last_call = None
        if last_call is not None:  # the worker died inside this call
            bad.append((last_label, f"process ended with code {proc.returncode}"))
            start = last_call + 1
        else:
            assert proc.returncode == 0, proc.stderr
            break
    assert count and count > 300  # every class and method was reached
    assert bad == []
