/*
 * Maps points from one space to another by learning from paired examples. Three of the projections
 * keep the examples and work at query time: they find the source example nearest the query, rank
 * the examples by target-space distance from it, and blend the first K targets, by normalised
 * weights or by a small linear system. The fourth does its solving in the constructor and
 * afterwards needs only its control points and coefficients. Constructors check the lists once, so
 * a query has only its own dimension left to check. Lists of queries run in parallel over the
 * single-point method.
 */
#include "fitting/kernel_projections.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "fitting/svd_info.hpp"
#include "module/threads.hpp"

namespace geovex {

int common_dimension(const ndpoints& pts, const char* what) {
    if (pts.empty()) throw std::invalid_argument(std::string(what) + ": the list holds no point");
    const Eigen::Index dim = pts[0].size();
    for (const ndpoint& p : pts)
        if (p.size() != dim) throw std::invalid_argument(std::string(what) + ": points of different dimensions");
    return static_cast<int>(dim);
}

namespace {

// Runs in the constructors so that later code can index freely: a list that passes has a first
// point, both lists share their indices, and K stays within the route that select() sorts.
void check_pairs(const ndpoints& source, const ndpoints& target, int K, const char* what) {
    if (source.size() != target.size())
        throw std::invalid_argument(std::string(what) + ": source and target lists of different lengths");
    common_dimension(source, what);
    common_dimension(target, what);
    if (K < 1 || static_cast<std::size_t>(K) > source.size())
        throw std::invalid_argument(std::string(what) + ": K must lie between 1 and the number of examples");
}

// The distances subtract vectors component by component, which has a meaning only for equal sizes,
// so this comes before any distance is taken.
void check_query(const ndpoint& x, const ndpoint& first, const char* what) {
    if (x.size() != first.size())
        throw std::invalid_argument(std::string(what) + ": the point has " + std::to_string(x.size()) +
                                    " components, the source space " + std::to_string(first.size()));
}

// The anchor (nearest source example, lowest index on ties), its distance and the K
// examples whose targets lie nearest the anchor's target (ties by index).
struct Neighbours {
    int anchor = 0;
    double g = 0.0;
    std::vector<std::pair<double, int>> route;  // (route distance, example), first K
};

Neighbours select(const ndpoints& source, const ndpoints& target, const ndpoint& x, int K) {
    Neighbours nb;
    const int n = static_cast<int>(source.size());
    double best = 1e30;
    bool found = false;
    for (int i = 0; i < n; ++i) {
        const double d = (x - source[i]).norm();
        // The strict comparison keeps the lowest index on ties, and it is false for NaN, so such a
        // distance can't become the anchor.
        if (d < best) {
            best = d;
            nb.anchor = i;
            found = true;
        }
    }
    // A point with no distance below 1e30 (far away, or not finite) keeps example 0.
    nb.g = found ? best : (x - source[0]).norm();
    const ndpoint& ta = target[nb.anchor];
    // Every example enters the ranking, the anchor too, at route distance 0 when its target is
    // finite. The distances here are between targets; the source space has only served to choose
    // the anchor.
    nb.route.resize(n);
    for (int i = 0; i < n; ++i) nb.route[i] = {(ta - target[i]).norm(), i};
    // NaN distances sort last so the order stays a strict weak ordering; K of n with a
    // total order gives the same first K as a full sort.
    std::partial_sort(nb.route.begin(), nb.route.begin() + K, nb.route.end(),
                      [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                          const bool na = std::isnan(a.first), nb_ = std::isnan(b.first);
                          // With one NaN and one number, the number goes first: for a = 2 and b =
                          // NaN this returns true, and with the two swapped it returns false. Two
                          // NaN entries fall through to the index.
                          if (na != nb_) return nb_;
                          if (!na && a.first != b.first) return a.first < b.first;
                          return a.second < b.second;
                      });
    nb.route.resize(K);
    return nb;
}

// The minimum-norm least-squares solution of A X = B. A matrix the decomposition
// refuses (NaN or infinity among its entries) gives NaN throughout, the same on every
// call.
Eigen::MatrixXd svd_least_squares(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    // The solve needs only the thin factors, which spares a full n by n U when A has many more
    // rows than columns.
    Eigen::BDCSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (!svd_factors_set(svd))
        return Eigen::MatrixXd::Constant(A.cols(), B.cols(), std::numeric_limits<double>::quiet_NaN());
    return svd.solve(B);
}

template <class Projection>
ndpoints project_all(const Projection& p, const ndpoints& X, int n_threads) {
    ndpoints out(X.size());
    if (X.empty()) return out;
    // The output is sized beforehand and each index writes its own slot, so the threads share no
    // mutable state and the results keep the order of X.
    parallel_for(static_cast<std::int64_t>(X.size()), n_threads, [&](std::int64_t i) { out[i] = p.project(X[i]); });
    return out;
}

// The kernel-weighted average of the targets along a route: weight(dg, ds) takes the
// route distance dt + g and the source-space distance of each example.
template <class Weight>
ndpoint route_average(const ndpoints& source, const ndpoints& target, const ndpoint& x, const Neighbours& nb,
                      Weight weight) {
    ndpoint y = ndpoint::Zero(target[0].size());
    double S = 0.0;
    for (const auto& [dt, j] : nb.route) {
        // The query reaches an example by way of the anchor, so g is added to the target-space
        // distance. With g = 2 and dt = 3 the weight sees dg = 5, while the anchor itself sees dg
        // = 2.
        const double w = weight(dt + nb.g, (x - source[j]).norm());
        y += w * target[j];
        S += w;
    }
    // Dividing by S makes the weights add up to one. Weights 3 and 1 on targets 10 and 20 give 50
    // / 4 = 12.5.
    return y / S;
}

}  // namespace

// ---- IDW ------------------------------------------------------------------------

IDW_projection::IDW_projection(const ndpoints& source_, const ndpoints& target_, double power_a_, double wp_, int K_)
    : source(source_), target(target_), K(K_), power_a(power_a_), wp(wp_) {
    check_pairs(source, target, K, "IDWProjection");
}

ndpoint IDW_projection::project(const ndpoint& x) const {
    check_query(x, source[0], "IDWProjection.project");
    return route_average(source, target, x, select(source, target, x, K), [&](double dg, double ds) {
        // The 1e-10 keeps D above zero when the query falls on an example. With wp = 0 and power_a
        // = 2, such an example weighs 1e20 against about 1 for one at distance 1, so its target is
        // reproduced almost exactly.
        const double D = dg * wp + ((1.0 - wp) * ds + 1e-10);
        return 1.0 / std::pow(D, power_a);
    });
}

ndpoints IDW_projection::project(const ndpoints& X, int n_threads) const { return project_all(*this, X, n_threads); }

// ---- Gaussian mixture -----------------------------------------------------------

Gaussian_mixture_projection::Gaussian_mixture_projection(const ndpoints& source_, const ndpoints& target_,
                                                         double power_a_, double wp_, int K_, const Kernel& kernel_)
    : source(source_), target(target_), K(K_), power_a(power_a_), wp(wp_), kernel(kernel_) {
    check_pairs(source, target, K, "GaussianMixtureProjection");
}

ndpoint Gaussian_mixture_projection::project(const ndpoint& x) const {
    check_query(x, source[0], "GaussianMixtureProjection.project");
    // Here power_a multiplies the blended distance before the kernel sees it; it is not an
    // exponent as in the inverse-distance form.
    return route_average(source, target, x, select(source, target, x, K),
                         [&](double dg, double ds) { return kernel((dg * wp + (1.0 - wp) * ds) * power_a); });
}

ndpoints Gaussian_mixture_projection::project(const ndpoints& X, int n_threads) const {
    return project_all(*this, X, n_threads);
}

// ---- Ordinary-kriging form ------------------------------------------------------

OK_projection::OK_projection(const ndpoints& source_, const ndpoints& target_, double power_a_, double wp_, int K_,
                             const Kernel& kernel_)
    : source(source_), target(target_), K(K_), power_a(power_a_), wp(wp_), kernel(kernel_) {
    check_pairs(source, target, K, "OKProjection");
}

// Solves for K weights that add up to one, plus a multiplier for that constraint. If the query
// falls on its anchor and the anchor is on the route, b equals the anchor's column of A, so an
// invertible system returns the anchor's target.
ndpoint OK_projection::project(const ndpoint& x) const {
    check_query(x, source[0], "OKProjection.project");
    const Neighbours nb = select(source, target, x, K);
    // Starting from ones leaves the last row and column as the constraint border once the K by K
    // block is filled; the corner must then be zero.
    Eigen::MatrixXd A = Eigen::MatrixXd::Ones(K + 1, K + 1);
    A(K, K) = 0.0;
    Eigen::VectorXd b(K + 1);
    for (int p = 0; p < K; ++p) {
        const int jp = nb.route[p].second;
        for (int q = 0; q < K; ++q) {
            const int jq = nb.route[q].second;
            const double dt = (target[jq] - target[jp]).norm();
            const double ds = (source[jq] - source[jp]).norm();
            // The offset g enters each pair, the diagonal included, so the matrix entries are
            // measured on the same footing as the right-hand side below.
            A(p, q) = kernel(((dt + nb.g) * wp + (1.0 - wp) * ds) * power_a);
        }
        const double ds = (x - source[jp]).norm();
        b[p] = kernel(((nb.route[p].first + nb.g) * wp + (1.0 - wp) * ds) * power_a);
    }
    b[K] = 1.0;
    // Duplicate examples give equal rows and a singular A. The minimum-norm solution still yields
    // weights there, where a plain inverse would not exist.
    const Eigen::VectorXd lambda = svd_least_squares(A, b);
    ndpoint y = ndpoint::Zero(target[0].size());
    // The loop stops before lambda[K], which is the multiplier and belongs to no example.
    for (int p = 0; p < K; ++p) y += lambda[p] * target[nb.route[p].second];
    return y;
}

ndpoints OK_projection::project(const ndpoints& X, int n_threads) const { return project_all(*this, X, n_threads); }

// ---- Kernel regression through control points -----------------------------------

MDS_projection::MDS_projection(const ndpoints& source, const ndpoints& target, const ndpoints& control_points_,
                               double power_a_, const Kernel& kernel_)
    : control_points(control_points_), power_a(power_a_), kernel(kernel_) {
    const char* what = "MDSProjection";
    if (source.size() != target.size())
        throw std::invalid_argument("MDSProjection: source and target lists of different lengths");
    const int din = common_dimension(source, what);
    const int dout = common_dimension(target, what);
    if (common_dimension(control_points, "MDSProjection (control points)") != din)
        throw std::invalid_argument("MDSProjection: control points and source points of different dimensions");
    const Eigen::Index n = static_cast<Eigen::Index>(source.size());
    const Eigen::Index nc = static_cast<Eigen::Index>(control_points.size());
    // One row per example and one column per control point. Nothing requires more examples than
    // control points: with fewer, the solve below picks the smallest coefficients that fit.
    Eigen::MatrixXd Phi(n, nc);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < nc; ++j) Phi(i, j) = kernel(power_a * (source[i] - control_points[j]).norm());
    Eigen::MatrixXd T(n, dout);
    for (Eigen::Index i = 0; i < n; ++i) T.row(i) = target[i].transpose();
    coefficients = svd_least_squares(Phi, T);
}

// Evaluates the same kernel of scaled distance that filled Phi. The coefficients hold only for the
// control points, power_a and kernel they were fitted with, so changing one of these fields
// afterwards calls for a new fit.
ndpoint MDS_projection::project(const ndpoint& x) const {
    check_query(x, control_points[0], "MDSProjection.project");
    ndpoint y = ndpoint::Zero(coefficients.cols());
    for (std::size_t j = 0; j < control_points.size(); ++j)
        y += kernel(power_a * (x - control_points[j]).norm()) * coefficients.row(j).transpose();
    return y;
}

ndpoints MDS_projection::project(const ndpoints& X, int n_threads) const { return project_all(*this, X, n_threads); }

}  // namespace geovex
