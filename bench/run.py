"""Runs the benchmarks and prints their tables.

    python bench/run.py [--quick] [name ...]     (names: ellipsoid, spatial, ...)

Each bench_<name>.py is a standalone script that times geovex beside a NumPy/SciPy
reference doing the same work in the same process and prints a table.
"""
import glob
import os
import subprocess
import sys


def main(argv):
    quick = "--quick" in argv
    names = [a for a in argv if not a.startswith("--")]
    here = os.path.dirname(os.path.abspath(__file__))
    scripts = sorted(glob.glob(os.path.join(here, "bench_*.py")))
    if names:
        scripts = [s for s in scripts if os.path.basename(s)[6:-3] in names]
    status = 0
    for script in scripts:
        print(f"== {os.path.basename(script)[6:-3]} ==", flush=True)
        rc = subprocess.call([sys.executable, script] + (["--quick"] if quick else []))
        status = status or rc
        print(flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
