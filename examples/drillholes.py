"""Example workflow on synthetic drill holes.

Drills random holes through a 200 m x 200 m block, gives the samples a grade drawn
from a spectral simulation of an anisotropic model, searches the samples around a
target through an anisotropic KD-tree neighbourhood, computes an experimental
variogram beside the model's and beside a model fitted to the FFT variogram map of
the same simulation on a grid, fits the anisotropy ellipsoid back from the samples
by cross-validation, kriges a plan section of a block model from the samples and
draws one conditional simulation of the same section.
Then a multivariate step: two correlated, skewed grades are made jointly standard
normal by PPMT (as they would be before simulating each one independently) and
transformed back. Last a categorical step: three facies cut from the grade at the
samples, and a plan section of facies simulated by a Markov chain driven by a
transiogram, conditioned on the drill holes. Writes one PNG picture.

    python examples/drillholes.py [output.png]
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import geovex  # noqa: E402


def xyz(points):
    return np.hstack(points).T


def main(out):
    locs, dhids = geovex.create_random_drillholes(
        l1=200.0, l2=200.0, n_drillholes=25, min_azimuth=0.0, max_azimuth=360.0, min_dip=-85.0, max_dip=-60.0,
        min_length=80.0, max_length=120.0, min_dist_to_bottom=100.0, max_dist_to_bottom=110.0,
        min_n_samples_by_dh=30, max_n_samples_by_dh=50,
        deformation=geovex.Ellipsoid(1, 1, 1, 90, 0, 0), seed=2024)  # azimuth 90: no turn
    P = xyz(locs)
    print(f"{len(set(dhids))} drill holes, {len(locs)} samples")

    # The "true" grade: one unconditional spectral simulation of a model with a small
    # nugget and a spherical structure elongated towards the north-east.
    anisotropy = geovex.Ellipsoid(120.0, 40.0, 15.0, 45.0, 0.0, 0.0)
    covs = [geovex.Covariance.nugget(0.05), geovex.Covariance.spherical(0.95, anisotropy)]
    domain = geovex.BoundingBox(locs).corners()
    grade = np.array(geovex.FIM(domain, covs, seed=1, n=64).simulate(locs))
    print("model:", " + ".join(f"{c.type()} {c.sill():g}" for c in covs), "| anisotropy", anisotropy)

    # Back from the data to the model: the anisotropy ellipsoid whose IDW weights best
    # predict held-out samples (k-fold cross-validation over spatial folds).
    fitted, cv_error = geovex.optimize_ellipsoid_using_idw(
        locs, list(grade), geovex.Kernel.spherical, min_range=10.0, max_range=150.0, power_a=3.0,
        max_distance=40.0, max_nei_size=200, min_partition_size=15, max_partition_size=25, n_partitions=4,
        regularization_const=0.001, n_centers=8, n_rays=200, n_scales=3, n_iterations=50,
        n_iterations_without_upgrade=30, tol=0.01, seed=3, debug=False)
    for name, e in (("true  ", anisotropy), ("fitted", fitted)):
        i = e.info()
        print(f"{name} ellipsoid: ranges {i.r1():6.1f} {i.r2():6.1f} {i.r3():6.1f}, "
              f"azimuth {i.azimuth():6.1f}, dip {i.dip():5.1f}, rake {i.rake():5.1f}")
    print(f"cross-validation error of the fitted ellipsoid: {cv_error:.3f}")
    # Experimental variogram over many random directions, read back along three axes
    # and set beside the model's variogram along the same axes.
    vario = geovex.compute_exp_variogram(locs, list(grade), n_centers=600, angle_tol=10, n_lags=40, seed=5)
    model = geovex.variogram_computer(covs, float(np.var(grade)))
    # A variogram map: the same simulation on a 32 x 32 x 16 grid over the block, its
    # FFT variogram read along 150 directions; fit a nugget and one anisotropic
    # spherical structure to it by bounded least squares (pair counts as weights).
    grid = geovex.CartesianGrid((200.0, 200.0, 100.0), (32, 32, 16), (0.0, 0.0, 0.0))
    on_grid = geovex.FIM(domain, covs, seed=1, n=64).simulate(grid.locations())
    varmap = geovex.compute_variogram(grid, list(on_grid), 150, 16, 0.1, seed=3, nx=32, ny=32, nz=16)
    varmap_fit = geovex.extract_covariance_from_varmap(
        varmap.lags(), varmap.variogram(), [float(n) for n in varmap.npairs()], n_structures=1,
        cov_kernel="spherical", min_r1=5.0, min_r2=5.0, min_r3=2.0, max_r1=200.0, max_r2=200.0, max_r3=60.0,
        total_sill=float(np.var(grade)), n_iterations=100, b=0.0, cauchy_loss=0.0, regularization_const=0.0,
        threshold=2.0, seed=0, debug=False)
    fitted_model = geovex.variogram_computer(varmap_fit, float(np.var(grade)))
    i = varmap_fit[0].ellipsoid().info()
    print(f"variogram-map fit: {len(varmap.lags())} lags; nugget {varmap_fit[-1].sill():.3f}, spherical "
          f"{varmap_fit[0].sill():.3f} with ranges {i.r1():.1f} {i.r2():.1f} {i.r3():.1f}, azimuth {i.azimuth():.1f}")
    axes = {"major (az 45)": geovex.Direction(45, 0), "mid (az 135)": geovex.Direction(135, 0),
            "vertical": geovex.Direction(0, 90)}

    neighborhood = geovex.Neighborhood(locs, anisotropy)
    target = np.array([100.0, 100.0, 50.0])
    near = neighborhood.find_neighbors(target, 40)             # an int: the 40 nearest
    inside = neighborhood.find_neighbors(target, 1.0)          # a float: inside the ellipsoid
    outline = xyz(anisotropy.surface(300, seed=3)) + target

    # Ordinary kriging of a plan section at z = 50 from the 32 nearest samples,
    # at most 8 per drill hole.
    section = geovex.CartesianGrid((200.0, 200.0, 1.0), (100, 100, 1), (0.0, 0.0, 50.0))
    blocks = section.locations()
    estimate, variance = geovex.compute_ordinary_kriging(
        blocks, locs, list(grade), covs, neighborhood, max_neighbors=32, dhids=dhids, max_neis_by_dhid=8)
    estimate = np.array(estimate).reshape(100, 100).T   # rows: y, columns: x
    variance = np.array(variance).reshape(100, 100).T
    print(f"kriged {len(blocks)} blocks; mean estimate {np.nanmean(estimate):.3f}, "
          f"mean kriging variance {np.nanmean(variance):.3f}")

    # One conditional realisation: an unconditional simulation corrected by kriging
    # its residuals at the samples, so it honours the data and the model's variability.
    kriging = geovex.OrdinaryKriging(covs, max_neighbors=32, dhids=dhids, max_neis_by_dhid=8)
    unconditional = geovex.FIM(domain + section.corners(), covs, seed=7, n=64)
    realisation = geovex.simulate(unconditional, kriging, blocks, neighborhood, locs, list(grade))
    realisation = np.array(realisation).reshape(100, 100).T
    print(f"simulated {len(blocks)} blocks; realisation variance {np.nanvar(realisation):.3f}")

    # Two correlated, skewed grades (Cu and Au) at the samples. PPMT makes the pair
    # uncorrelated and standard normal; backward returns the original values.
    rng = np.random.default_rng(11)
    cu = np.exp(0.6 * grade)
    au = 0.2 * cu**1.5 * np.exp(0.3 * rng.standard_normal(len(cu)))
    pair = np.column_stack([cu, au])
    ppmt = geovex.PPMT(pair, n_steps=20)
    gaussian = ppmt.forward(pair)
    back = ppmt.backward(gaussian)
    print(f"PPMT: correlation {np.corrcoef(pair.T)[0, 1]:.2f} -> {np.corrcoef(gaussian.T)[0, 1]:.2f}, "
          f"means {np.round(gaussian.mean(axis=0), 2)}, std devs {np.round(gaussian.std(axis=0), 2)}, "
          f"round trip max error {np.abs(back - pair).max():.1e}")

    # Three facies at the samples (grade terciles) and a transiogram of exponential
    # transitions in the anisotropy's space: each facies persists over about one range
    # and gives way to the others in proportion to their shares. The entries are plain
    # Python callables of the two locations u and v.
    facies = np.digitize(grade, np.quantile(grade, [1 / 3, 2 / 3]))
    facies_names = ["low grade (lower tercile)", "medium grade (middle tercile)", "high grade (upper tercile)"]
    shares = [float(np.mean(facies == k)) for k in range(3)]
    rows = [tuple(r) for r in np.asarray(anisotropy.matrix())]

    def transition(i, j):
        def entry(u, v):
            d = [v[0] - u[0], v[1] - u[1], v[2] - u[2]]
            h = sum((r[0] * d[0] + r[1] * d[1] + r[2] * d[2]) ** 2 for r in rows) ** 0.5
            return shares[j] + ((1.0 if i == j else 0.0) - shares[j]) * np.exp(-3.0 * h)
        return entry

    transiogram = geovex.transiogram.Transiogram([[transition(i, j) for j in range(3)] for i in range(3)])
    categories = geovex.markov_chain.simulation(blocks, locs, [int(k) for k in facies], transiogram, anisotropy,
                                                knn=12, n_previous=12, seed=5)
    categories = np.array(categories).reshape(100, 100).T
    print("Markov chain: simulated facies shares "
          + ", ".join(f"{np.mean(categories == k):.2f}" for k in range(3))
          + " (samples " + ", ".join(f"{s:.2f}" for s in shares) + ")")

    # One colour scale for every map of the grade: samples, kriged and simulated
    # sections alike, so colours compare across panels.
    near_section = np.abs(P[:, 2] - 50.0) < 5.0
    grade_scale = dict(cmap="viridis", vmin=min(grade.min(), np.nanmin(estimate), np.nanmin(realisation)),
                       vmax=max(grade.max(), np.nanmax(estimate), np.nanmax(realisation)))
    X_LABEL, Y_LABEL, Z_LABEL = "x, east (m)", "y, north (m)", "z, elevation (m)"

    fig = plt.figure(figsize=(20, 15))
    ax = fig.add_subplot(3, 4, 1, projection="3d")
    sc = ax.scatter(P[:, 0], P[:, 1], P[:, 2], c=grade, s=4, **grade_scale)
    ax.scatter(outline[:, 0], outline[:, 1], outline[:, 2], s=1, c="grey", alpha=0.3)
    fig.colorbar(sc, ax=ax, shrink=0.6, pad=0.15, label="grade")
    ax.set_title(f"{len(set(dhids))} drill holes, search ellipsoid")
    ax.set_xlabel(X_LABEL), ax.set_ylabel(Y_LABEL), ax.set_zlabel(Z_LABEL)

    ax = fig.add_subplot(3, 4, 2)
    ax.scatter(P[:, 0], P[:, 1], s=3, c="lightgrey", label="samples")
    ax.scatter(P[inside, 0], P[inside, 1], s=8, c="tab:blue", label=f"inside the ellipsoid ({len(inside)})")
    ax.scatter(P[near, 0], P[near, 1], s=14, facecolors="none", edgecolors="tab:red", label="40 nearest")
    ax.plot(outline[:, 0], outline[:, 1], ",", c="grey")
    ax.plot(*target[:2], "k*", ms=12, label="target")
    ax.set_aspect("equal")
    ax.set_xlabel(X_LABEL), ax.set_ylabel(Y_LABEL)
    ax.legend(loc="lower right", fontsize=7)
    ax.set_title("anisotropic neighbourhood search (plan view)")

    ax = fig.add_subplot(3, 4, 3)
    sc = ax.scatter(P[:, 0], P[:, 2], c=grade, s=4, **grade_scale)
    fig.colorbar(sc, ax=ax, shrink=0.8, label="grade")
    ax.set_title("grade, east-west section")
    ax.set_xlabel(X_LABEL), ax.set_ylabel(Z_LABEL)

    # Data and models on one scale: each model's semivariance is scaled so that its
    # total sill is the variance of the samples. Marker areas follow the pair counts.
    ax = fig.add_subplot(3, 4, 4)
    data_var = float(np.var(grade))
    max_lag, top = 160.0, data_var
    for (name, d), colour in zip(axes.items(), ["tab:red", "tab:blue", "tab:green"]):
        lags, gamma, npairs = vario.get_variogram(d)
        h, gamma, npairs = np.array([np.linalg.norm(x) for x in lags]), np.array(gamma), np.array(npairs)
        keep = (npairs >= 50) & (h <= max_lag)   # lags beyond the panel would only stretch its scale
        ax.scatter(h[keep], gamma[keep], s=4 + 40 * npairs[keep] / max(1, npairs.max()), c=colour,
                   alpha=0.7, label=f"{name}: {npairs[keep].sum()} pairs")
        hh = np.linspace(0, max_lag, 200)
        curves = [[model(t * d) for t in hh], [fitted_model(t * d) for t in hh]]
        ax.plot(hh, curves[0], c=colour, lw=1)
        ax.plot(hh, curves[1], c=colour, lw=1, ls="--")
        top = max(top, np.max(curves), gamma[keep].max(initial=0.0))
    ax.axhline(data_var, c="grey", lw=0.8, ls=":", label=f"sample variance {data_var:.2f} = models' total sill")
    ax.set_xlim(0, max_lag)
    ax.set_ylim(0, 1.05 * top)
    ax.set_xlabel("lag (m)"), ax.set_ylabel("semivariance (grade²)")
    ax.legend(fontsize=7, title="dots: data, area ~ pair count", title_fontsize=7)
    ax.set_title("experimental variogram, model (solid), map fit (dashed)")

    extent = (0, 200, 0, 200)

    def grade_plan(position, field, title):
        ax = fig.add_subplot(3, 4, position)
        im = ax.imshow(field, origin="lower", extent=extent, **grade_scale)
        ax.scatter(P[near_section, 0], P[near_section, 1], c=grade[near_section], s=10, edgecolors="k",
                   linewidths=0.3, **grade_scale)
        fig.colorbar(im, ax=ax, shrink=0.8, label="grade")
        ax.set_xlabel(X_LABEL), ax.set_ylabel(Y_LABEL)
        ax.set_title(title, fontsize=10)

    grade_plan(5, estimate, "ordinary kriging, plan z = 50 m\ndots: samples ±5 m")

    ax = fig.add_subplot(3, 4, 6)
    im = ax.imshow(variance, origin="lower", extent=extent, cmap="magma")
    ax.plot(P[near_section, 0], P[near_section, 1], "w.", ms=2)
    fig.colorbar(im, ax=ax, shrink=0.8, label="kriging variance (grade²)")
    ax.set_xlabel(X_LABEL), ax.set_ylabel(Y_LABEL)
    ax.set_title("kriging variance")

    grade_plan(7, realisation, "conditional simulation, same plan and scale")

    ax = fig.add_subplot(3, 4, 8)
    bins = np.linspace(min(grade.min(), np.nanmin(realisation)), max(grade.max(), np.nanmax(realisation)), 40)
    ax.hist(grade, bins=bins, density=True, histtype="step", lw=1.5, label="samples")
    ax.hist(estimate.ravel(), bins=bins, density=True, histtype="step", lw=1.5, label="kriged")
    ax.hist(realisation.ravel(), bins=bins, density=True, histtype="step", lw=1.5, label="simulated")
    ax.legend(fontsize=7)
    ax.set_xlabel("grade"), ax.set_ylabel("density")
    ax.set_title("kriging smooths, simulation keeps the spread")

    ax = fig.add_subplot(3, 4, 9)
    ax.scatter(cu, au, s=3, alpha=0.5)
    ax.set_xlabel("Cu"), ax.set_ylabel("Au")
    ax.set_title(f"two correlated grades (r = {np.corrcoef(pair.T)[0, 1]:.2f})")

    ax = fig.add_subplot(3, 4, 10)
    ax.scatter(gaussian[:, 0], gaussian[:, 1], s=3, alpha=0.5, c="tab:orange")
    t = np.linspace(0, 2 * np.pi, 200)
    for r in (1, 2, 3):
        ax.plot(r * np.cos(t), r * np.sin(t), c="grey", lw=0.5)
    ax.set_aspect("equal")
    ax.set_xlabel("forward(Cu, Au), column 1"), ax.set_ylabel("forward(Cu, Au), column 2")
    ax.set_title(f"after PPMT forward (r = {np.corrcoef(gaussian.T)[0, 1]:.2f})")

    ax = fig.add_subplot(3, 4, 11)
    ax.scatter(cu, back[:, 0], s=3)
    ax.set_xlabel("Cu"), ax.set_ylabel("backward(forward(Cu))")
    ax.set_title("PPMT backward returns the original values")

    ax = fig.add_subplot(3, 4, 12)
    cmap = matplotlib.colors.ListedColormap(["tab:olive", "tab:orange", "tab:purple"])
    ax.imshow(categories, origin="lower", extent=extent, cmap=cmap, vmin=-0.5, vmax=2.5)
    ax.scatter(P[near_section, 0], P[near_section, 1], c=facies[near_section], s=12, cmap=cmap, vmin=-0.5,
               vmax=2.5, edgecolors="k", linewidths=0.4)
    ax.set_xlabel(X_LABEL), ax.set_ylabel(Y_LABEL)
    handles = [matplotlib.patches.Patch(color=cmap(k), label=name) for k, name in enumerate(facies_names)]
    handles.append(matplotlib.lines.Line2D([], [], ls="none", marker="o", mfc="none", mec="k", mew=0.4,
                                           label="samples ±5 m (their facies)"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=7, title="facies",
              title_fontsize=7)
    ax.set_title("facies by Markov-chain simulation, z = 50")

    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print("wrote", out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "drillholes.png"))
