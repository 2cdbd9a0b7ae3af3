"""Example workflow on synthetic drill holes.

Builds a small set of inclined drill holes, describes the deposit's anisotropy with
an ellipsoid, looks at the samples in the ellipsoid's normalised frame and draws a
set of quasi-random search directions. Writes one PNG picture.

    python examples/drillholes.py [output.png]
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import geovex  # noqa: E402


def synthetic_drillholes(n_holes=12, samples_per_hole=40, spacing=2.5, seed=7):
    """Holes collared on a rough grid, dipping steeply towards random azimuths."""
    rng = np.random.default_rng(seed)
    locs, dhids = [], []
    for h in range(n_holes):
        collar = np.array([rng.uniform(0, 200), rng.uniform(0, 200), 100.0])
        down = -geovex.Direction(rng.uniform(0, 360), rng.uniform(60, 85)).ravel()
        for s in range(samples_per_hole):
            locs.append((collar + s * spacing * down).reshape(3, 1))
            dhids.append(h)
    return locs, dhids


def main(out):
    locs, dhids = synthetic_drillholes()
    xyz = np.hstack(locs).T
    # Grades with a north-east trend, so the anisotropy has something to describe.
    grade = np.sin((xyz[:, 0] + xyz[:, 1]) / 60.0) + 0.3 * np.cos(xyz[:, 2] / 25.0)

    anisotropy = geovex.Ellipsoid(120.0, 40.0, 15.0, 45.0, 0.0, 0.0)
    print("anisotropy:", anisotropy)
    scaled = np.hstack(anisotropy.forward(locs, n_threads=0)).T
    directions = np.hstack(geovex.generate_random_semisphere(300, seed=11)).T
    outline = np.hstack(anisotropy.surface(200, seed=3)).T + xyz.mean(axis=0)

    fig = plt.figure(figsize=(15, 5))
    ax = fig.add_subplot(1, 3, 1, projection="3d")
    ax.scatter(xyz[:, 0], xyz[:, 1], xyz[:, 2], c=grade, s=6, cmap="viridis")
    ax.scatter(outline[:, 0], outline[:, 1], outline[:, 2], s=1, c="grey", alpha=0.3)
    ax.set_title(f"{len(set(dhids))} drill holes and the anisotropy ellipsoid")
    ax.set_xlabel("x (east)"), ax.set_ylabel("y (north)"), ax.set_zlabel("z")

    ax = fig.add_subplot(1, 3, 2)
    ax.scatter(scaled[:, 0], scaled[:, 1], c=grade, s=6, cmap="viridis")
    ax.set_aspect("equal")
    ax.set_title("samples in the ellipsoid frame (major vs mid axis)")

    ax = fig.add_subplot(1, 3, 3, projection="3d")
    ax.scatter(directions[:, 0], directions[:, 1], directions[:, 2], s=4, c=directions[:, 2], cmap="coolwarm")
    ax.set_title("300 quasi-random search directions")

    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print("wrote", out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "drillholes.png"))
