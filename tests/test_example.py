"""The example workflow runs end to end and writes its picture."""
import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "drillholes.py")


def test_example_workflow(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "workflow.png"
    proc = subprocess.run([sys.executable, EXAMPLE, str(out)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert out.stat().st_size > 10_000
    assert "kriged 10000 blocks" in proc.stdout
    assert "fitted ellipsoid: ranges" in proc.stdout
    assert "variogram-map fit: " in proc.stdout
    assert "PPMT: correlation" in proc.stdout
    assert "Markov chain: simulated facies shares" in proc.stdout
