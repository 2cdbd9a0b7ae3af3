// Test entry points for the neighbour getters and the batched covariance of the
// kriging systems, which have no Python face.
#include "module/registration.hpp"

#include <limits>
#include <memory>
#include <tuple>

#include "covariance/covariance_computer.hpp"
#include "estimation/cov_batch.hpp"
#include "estimation/kriging_system.hpp"
#include "estimation/nei_getter.hpp"
#include "estimation/shared_kriging.hpp"
#include "estimation/target_loop.hpp"

namespace geovex {

namespace {
// The system of covariances C and right-hand side c, bordered by the unbiasedness row
// or not, in one of `systems`.
KrigingSystem& kriging_system(KrigingSystems& systems, const Eigen::MatrixXd& C, const Eigen::VectorXd& c,
                              bool bordered) {
    const Eigen::Index n = c.size();
    KrigingSystem& s = systems.get(static_cast<std::size_t>(bordered ? n + 1 : n));
    s.A.topLeftCorner(n, n) = C;
    s.f.head(n) = c;
    if (bordered) {
        s.A.row(n).setOnes();
        s.A.col(n).setOnes();
        s.A(n, n) = 0.0;
        s.f[n] = 1.0;
    }
    return s;
}
}  // namespace

void register_estimation_hooks(py::module_& t) {
    // The getter's result at each target.
    t.def("nei_getter", [](const points& data_locs, const Neighborhood& nb, int max_neighbors, double max_radius,
                           int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid,
                           const points& targets) {
        const NeiGetter getter =
            create_nei_getter(data_locs, nb, max_neighbors, max_radius, max_neighbors_octant, dhids, max_neis_by_dhid);
        std::vector<std::vector<std::uint64_t>> out;
        for (const point& p : targets) out.push_back(getter(p));
        return out;
    });
    // Covariances from p to every point of qs: the batched values (over qs[first:]) and
    // the covariance computer's, for a bit-for-bit comparison.
    t.def("batch_covariance", [](const std::vector<Covariance>& covs, const point& p, const points& qs,
                                 std::size_t first) {
        if (first > qs.size()) throw std::invalid_argument("first > len(qs)");
        const BatchCovariance batch(covs);
        const CovarianceComputer computer(covs, -1);
        PointColumns cols;
        cols.resize(qs.size());
        for (std::size_t i = 0; i < qs.size(); ++i) cols.set(i, qs[i]);
        std::vector<double> out(qs.size() - first), scratch(qs.size()), ref, single;
        batch.from(p, cols, first, qs.size(), out.data(), scratch.data());
        for (std::size_t i = first; i < qs.size(); ++i) {
            ref.push_back(computer(p - qs[i]));
            single.push_back(batch(qs[i] - p));
        }
        return py::make_tuple(out, ref, single);
    });
    // The covariances of a kriging system of the points xs around t as the quick
    // assembly gives them (pairs a < b packed column by column, then the right-hand
    // side) and as the covariance computer gives them on the exact lags.
    t.def("batch_system", [](const std::vector<Covariance>& covs, const points& xs, const point& t) {
        const BatchCovariance batch(covs);
        const CovarianceComputer computer(covs, -1);
        PointColumns cols;
        cols.resize(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) cols.set(i, xs[i]);
        const std::size_t n = xs.size();
        std::vector<double> pairs(n * (n - (n > 0 ? 1 : 0)) / 2), rhs(n), ref_pairs, ref_rhs;
        SystemScratch scratch;
        batch.system(cols, t, pairs.data(), rhs.data(), scratch);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b) ref_pairs.push_back(computer(xs[a] - xs[b]));
        for (std::size_t a = 0; a < n; ++a) ref_rhs.push_back(computer(t - xs[a]));
        return py::make_tuple(pairs, rhs, ref_pairs, ref_rhs);
    });
    // The systems' solve and Eigen's LDLT<MatrixXd> solve of the same (lower triangle of) A.
    t.def("kriging_solve", [](const Eigen::MatrixXd& A, const Eigen::VectorXd& f) {
        if (A.rows() != A.cols() || f.size() != A.rows()) throw std::invalid_argument("sizes");
        KrigingSystems systems;
        KrigingSystem& s = systems.get(static_cast<std::size_t>(A.rows()));
        s.A = A;
        s.f = f;
        s.solve();
        Eigen::VectorXd ref = Eigen::LDLT<Eigen::MatrixXd>(A).solve(f);
        return py::make_tuple(Eigen::VectorXd(s.w), ref);
    });
    // The quick (Cholesky) solve of the kriging system of covariances C and right-hand
    // side c, bordered by the unbiasedness row or not: (accepted, its solution or NaN,
    // the LDLT solution of the same system).
    t.def("kriging_quick_solve", [](const Eigen::MatrixXd& C, const Eigen::VectorXd& c, bool bordered) {
        const Eigen::Index n = c.size();
        if (C.rows() != n || C.cols() != n) throw std::invalid_argument("sizes");
        const Eigen::Index size = bordered ? n + 1 : n;
        KrigingSystems systems;
        KrigingSystem& s = kriging_system(systems, C, c, bordered);
        auto quick = std::make_unique<CholeskyKriging>();
        const bool accepted = quick->factor(s, static_cast<std::size_t>(n), bordered);
        Eigen::VectorXd w = Eigen::VectorXd::Constant(size, std::numeric_limits<double>::quiet_NaN());
        if (accepted) {
            quick->solve_factored(s);
            w = s.w;
        }
        s.solve();
        return py::make_tuple(accepted, w, Eigen::VectorXd(s.w));
    });
    // The quick solve's dual form for data values z (simple kriging around `mean`):
    // (accepted, estimate, variance c0 - wᵀf or NaN) and the same two from the LDLT's
    // weights, for the system of covariances C (diagonal c0) and right-hand side c.
    t.def("kriging_quick_dual", [](const Eigen::MatrixXd& C, const Eigen::VectorXd& c, const Eigen::VectorXd& z,
                                   bool bordered, double mean) {
        const Eigen::Index n = c.size();
        if (C.rows() != n || C.cols() != n || z.size() != n || n == 0) throw std::invalid_argument("sizes");
        KrigingSystems systems;
        KrigingSystem& s = kriging_system(systems, C, c, bordered);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double c0 = C(0, 0);
        auto quick = std::make_unique<CholeskyKriging>();
        const bool accepted = quick->factor(s, static_cast<std::size_t>(n), bordered, z.data());
        double estimate = nan, wf = nan;
        if (accepted) quick->dual(mean, estimate, wf);
        s.solve();
        const Eigen::VectorXd w = s.w.head(n);
        double ldlt_estimate = w.dot(z), ldlt_wf = w.dot(c);
        if (bordered)
            ldlt_wf += s.w[n];
        else
            ldlt_estimate += (1.0 - w.sum()) * mean;
        return py::make_tuple(accepted, estimate, c0 - wf, ldlt_estimate, c0 - ldlt_wf);
    });
    // The kriging's target loop (for_each_target over blocks of 16 targets) with a fixed
    // amount of work per target and nothing read from shared data: each target
    // assembles and factorises a 32-datum ordinary system of its own in its thread's
    // workspace. Its scaling is what the machine gives the loop itself.
    t.def("target_loop_fixed_work", [](std::int64_t n_targets, int n_threads) {
        const int nt = check_n_threads(n_threads);
        struct Work {
            KrigingSystems systems;
            CholeskyKriging cholesky;
            double z[32];
        };
        constexpr std::int64_t block = 16;
        std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(n_targets, 0)));
        for_each_target<Work>((n_targets + block - 1) / block, nt, [&](std::int64_t blk, Work& w) {
            KrigingSystem& s = w.systems.get(33);
            for (std::int64_t i = blk * block; i < std::min(n_targets, (blk + 1) * block); ++i) {
                for (Eigen::Index a = 0; a < 32; ++a) {
                    for (Eigen::Index b = a; b < 32; ++b) s.A(b, a) = 1.0 / (1.0 + std::abs(double(a - b)) * 0.7);
                    s.f[a] = 1.0 / (2.0 + double((i + a) % 7));
                    w.z[a] = double(a % 5);
                }
                if (w.cholesky.factor(s, 32, true, w.z)) {
                    double estimate, wf;
                    w.cholesky.dual(0.0, estimate, wf);
                    out[static_cast<std::size_t>(i)] = estimate;
                }
            }
        });
        return out;
    });
    // The shared system of every datum of X, factorised by a team of n_threads with
    // the processor's tile kernels or (`base`) those of the module's base width:
    // (accepted, u·u, u·p, for each target (u·v, p·v, v·v), pivoted, the data of the
    // system solved in its order, indefinite), in which only 1ᵀC⁻¹1, 1ᵀC⁻¹z, 1ᵀC⁻¹c,
    // zᵀC⁻¹c and cᵀC⁻¹c appear, C being the covariances of those data. `bordered`: an
    // indefinite system is factorised with the unbiasedness row (-1 among the data), and
    // a target gets (0, [z;0]ᵀK⁻¹[c;1], [c;1]ᵀK⁻¹[c;1]), K the bordered system.
    t.def("shared_system", [](const std::vector<Covariance>& covs, const points& X, const std::vector<double>& z,
                              const points& targets, int n_threads, bool base, bool bordered) {
        if (z.size() != X.size() || X.empty()) throw std::invalid_argument("sizes");
        const BatchCovariance cov(covs);
        SharedKriging sh(base ? tiles::base_kernels() : tiles::kernels());
        std::vector<std::size_t> all(X.size());
        for (std::size_t a = 0; a < all.size(); ++a) all[a] = a;
        sh.assign(all, X, z);
        bool accepted = false;
        run_team(n_threads, [&](Team& team) {
            const bool ok = sh.factor(team, cov, bordered);
            if (team.rank() == 0) accepted = ok;
        });
        std::vector<std::tuple<double, double, double>> products;
        if (accepted) {
            constexpr std::size_t W = SharedKriging::width;
            const std::size_t n = sh.size();
            std::vector<double> V, c(n), scratch(n);
            SoloTeam solo;
            for (std::size_t first = 0; first < targets.size(); first += W) {
                const std::size_t count = std::min(W, targets.size() - first);
                V.assign(sh.rows() * W, 0.0);
                for (std::size_t b = 0; b < count; ++b) {
                    sh.column(cov, targets[first + b], c.data(), scratch.data());
                    for (std::size_t a = 0; a < n; ++a) V[a * W + b] = c[a];
                }
                sh.forward(solo, V.data());
                for (std::size_t b = 0; b < count; ++b) {
                    double uv, pv, vv;
                    sh.products(V.data(), b, uv, pv, vv);
                    products.emplace_back(uv, pv, vv);
                }
            }
        }
        std::vector<long long> rows;
        for (const std::size_t a : sh.data()) rows.push_back(a == SharedKriging::npos ? -1 : static_cast<long long>(a));
        return py::make_tuple(accepted, sh.uu(), sh.up(), products, sh.pivoted(), rows, sh.indefinite());
    }, py::arg("covs"), py::arg("X"), py::arg("z"), py::arg("targets"), py::arg("n_threads"), py::arg("base"),
       py::arg("bordered") = false);
    t.def("filter_neis_by_octant", &filter_neis_by_octant);
    t.def("filter_neis_by_dhid", &filter_neis_by_dhid);
}

}  // namespace geovex
