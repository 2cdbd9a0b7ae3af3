"""The module's draw rules against the independent Python model in drawref."""
import numpy as np
import pytest

from conftest import HOOKS as T, needs_hooks
from drawref import Engine, Normal


def test_engine_stream_matches_std_mt19937():
    eng = Engine(12515)
    assert [eng(), eng(), eng()] == [1476919128, 3921627496, 3364456807]


@needs_hooks
@pytest.mark.parametrize("seed", [0, 1, 12515, -7, 2**32 + 5])
def test_uniform(seed):
    eng = Engine(seed)
    assert T.uniform01(seed, 200) == [eng.uniform01() for _ in range(200)]


# seeds 2 and 16 meet a pair with s <= 1e-4 (the rescaled branch) within the first draws
@needs_hooks
@pytest.mark.parametrize("seed", [0, 2, 16])
def test_normal_keeps_second_value(seed):
    eng, normal = Engine(seed), Normal()
    want = [normal(eng) for _ in range(5001)]
    got = T.normal(seed, 5001)
    assert got == want


@needs_hooks
@pytest.mark.parametrize("n", [0, 1, 2, 3, 10, 17, 64, 1000])
def test_shuffle(n):
    eng = Engine(42 + n)
    assert T.shuffle(42 + n, n) == eng.shuffle(range(n))
