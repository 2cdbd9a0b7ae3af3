#include "fitting/ppmt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "fitting/rotation.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// A row buffer on the stack for the usual handful of columns.
class RowBuffer {
public:
    explicit RowBuffer(Eigen::Index d) {
        if (d > static_cast<Eigen::Index>(sizeof(stack_) / sizeof(double))) {
            heap_.resize(static_cast<std::size_t>(d));
            data_ = heap_.data();
        }
    }
    double& operator[](Eigen::Index j) { return data_[j]; }

private:
    double stack_[16];
    std::vector<double> heap_;
    double* data_ = stack_;
};

void require(bool ok, const std::string& message) {
    if (!ok) throw std::invalid_argument("PPMT: " + message);
}

std::string number_text(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

// A column whose values are all equal, or whose spread is at rounding level against
// their magnitude, would be standardised by rounding noise: the transform fitted on it
// would mean nothing (moving such a column by 1e-9 can move the output by 1e7). The
// mean a step computes is off by its rounding error, which one correction pass
// measures; the spread about the corrected mean must exceed that error and a few
// units in the last place of the column's largest value. Then the step's standard
// deviation is within a factor sqrt(2) of the true spread.
void check_column_spreads(const Eigen::MatrixXd& data) {
    const Eigen::Index N = data.rows();
    const double Nd = static_cast<double>(N);
    for (Eigen::Index j = 0; j < data.cols(); ++j) {
        const std::string column = "column " + std::to_string(j) + " has no finite, non-zero spread (";
        const double lo = data.col(j).minCoeff(), hi = data.col(j).maxCoeff();
        require(lo != hi, column + "all values are " + number_text(lo) + ")");
        const double magnitude = std::max(std::abs(lo), std::abs(hi));
        // The passes below are needed only near the limit: the spread about any centre
        // is at least (hi - lo) / sqrt(2N), and the mean's rounding error below about
        // 2N units in the last place of the magnitude.
        constexpr double eps = std::numeric_limits<double>::epsilon();
        if ((hi - lo) / std::sqrt(2.0 * Nd) > 2.0 * std::max(4.0 * Nd, 8.0) * eps * magnitude) continue;
        double mean = 0.0;  // in the order a step sums it
        for (Eigen::Index i = 0; i < N; ++i) {
            interruption_point();
            mean += data(i, j) / Nd;
        }
        double error = 0.0;
        for (Eigen::Index i = 0; i < N; ++i) error += (data(i, j) - mean) / Nd;
        const double centre = mean + error;
        double variance = 0.0;
        for (Eigen::Index i = 0; i < N; ++i) {
            interruption_point();
            variance += (data(i, j) - centre) * (data(i, j) - centre) / Nd;
        }
        const double spread = std::sqrt(variance);
        const double noise = std::max(std::abs(error), 8.0 * eps * magnitude);
        // A spread that overflows is left to the step's own check.
        require(!(spread <= noise), column + "standard deviation " + number_text(spread) +
                                        " is at rounding level for values of magnitude " +
                                        number_text(magnitude) + ")");
    }
}

// Ascending order of finite doubles by an LSD radix sort on their IEEE bits (11-bit
// digits, passes over digits every key shares are skipped). The empirical
// distribution of a column does not depend on the order of its values, and
// data_distribution skips its own comparison sort (of value-index pairs) when the
// values arrive sorted: this is the bulk of a step's fit otherwise.
}  // namespace

void sort_finite_values(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n < 256) {
        std::sort(v.begin(), v.end());
        return;
    }
    constexpr int bits = 11;
    constexpr int passes = (64 + bits - 1) / bits;
    constexpr std::size_t buckets = std::size_t(1) << bits;
    std::vector<std::uint64_t> keys(n), tmp(n);
    std::vector<std::size_t> count(passes * buckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t u;
        std::memcpy(&u, &v[i], sizeof u);
        u = (u >> 63) ? ~u : (u | 0x8000000000000000ull);
        keys[i] = u;
        for (int p = 0; p < passes; ++p) ++count[p * buckets + ((u >> (p * bits)) & (buckets - 1))];
    }
    for (int p = 0; p < passes; ++p) {
        std::size_t* c = &count[p * buckets];
        if (c[(keys[0] >> (p * bits)) & (buckets - 1)] == n) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t k = c[b];
            c[b] = sum;
            sum += k;
        }
        for (std::size_t i = 0; i < n; ++i) tmp[c[(keys[i] >> (p * bits)) & (buckets - 1)]++] = keys[i];
        keys.swap(tmp);
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t u = keys[i];
        u = (u >> 63) ? (u & 0x7FFFFFFFFFFFFFFFull) : ~u;
        std::memcpy(&v[i], &u, sizeof u);
    }
}

namespace {

// A step's cheap passes (a few operations per value) spread over threads only where
// each thread gets at least this many values.
constexpr std::int64_t kValuesPerThread = 16384;

const real_dist& standard_normal() {
    static const real_dist normal = gaussian_distribution(0.0, 1.0);
    return normal;
}

// Standard normal quantiles at k / 1001, k = 1 .. 1000: the yardstick every column
// is scored against.
const std::vector<double>& normal_yardstick(const real_dist& normal) {
    static const std::vector<double> q = [&normal] {
        std::vector<double> v(1000);
        for (int k = 1; k <= 1000; ++k) v[k - 1] = normal.quantile(k / 1001.0);
        return v;
    }();
    return q;
}

}  // namespace

namespace {

// What the phases of one step hand each other.
struct StepScratch {
    std::vector<real_dist> empirical;
    std::vector<double> score;
    std::shared_ptr<DistributionTransform> transform;
    Eigen::Index best = 0;
};

// An error of step i > 0 names the step.
template <class F>
void at_step(int i, F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        if (i == 0) throw;
        throw std::invalid_argument(std::string(e.what()) + " at step " + std::to_string(i));
    }
}

// Fits step i on X (N x d) and writes the transformed data to Y, on every thread of
// the team. A step is three passes over the data with a serial stretch after each of
// the first two (the rotation; the choice of column): standardise each column;
// rotate, sort and score each rotated column; replace the chosen one by its normal
// scores. p < 0 always takes the principal-axes rotation. Each value is computed the
// same way on any team size. `chosen` runs in the serial stretch that completes the
// step's parameters (a barrier fewer than a stretch of its own).
template <class Chosen>
void fit_step(Team& team, PPMT::Step& step, int i, const Eigen::MatrixXd& X, Eigen::MatrixXd& Z, Eigen::MatrixXd& Y,
              StepScratch& scratch, double p, std::uint32_t seed, Chosen&& chosen) {
    const Eigen::Index N = X.rows();
    const Eigen::Index d = X.cols();
    const double Nd = static_cast<double>(N);
    const real_dist& normal = standard_normal();

    team.for_each(d, [&](std::int64_t j) {
        double m = 0.0;
        for (Eigen::Index r = 0; r < N; ++r) m += X(r, j) / Nd;
        double v = 0.0;
        for (Eigen::Index r = 0; r < N; ++r) v += (X(r, j) - m) * (X(r, j) - m) / Nd;
        const double s = std::sqrt(v);
        for (Eigen::Index r = 0; r < N; ++r) Z(r, j) = (X(r, j) - m) / s;
        step.mean[j] = m;
        step.std_dev[j] = s;
    });
    team.serial([&] {
        at_step(i, [&] {
            // A column without spread would standardise to NaN or infinity and break
            // the sorts of the empirical distributions below.
            for (Eigen::Index j = 0; j < d; ++j)
                require(step.std_dev[j] > 0.0 && std::isfinite(step.std_dev[j]) && std::isfinite(step.mean[j]),
                        "column " + std::to_string(j) + " has no finite, non-zero spread (std_dev " +
                            std::to_string(step.std_dev[j]) + ")");
            engine g = make_engine(seed);
            const double u = uniform01(g);
            // compute_optimum_rotation(Z, false, true) is (V, V^T, V^T, V); U, which it
            // would compute on the way, is not needed.
            step.rotation = u > p ? principal_axes(Z) : random_rotation(static_cast<int>(d), g, "PPMT");
            step.inverse_rotation = step.rotation.transpose();
        });
    });

    // Each rotated value takes its terms in the order forward() uses on new rows.
    const std::vector<double>& yardstick = normal_yardstick(normal);
    team.for_each(d, [&](std::int64_t k) {
        Y.col(k).setZero();
        for (Eigen::Index j = 0; j < d; ++j) {
            const double r = step.rotation(j, k);
            for (Eigen::Index row = 0; row < N; ++row) Y(row, k) += Z(row, j) * r;
        }
        std::vector<double> column(Y.col(k).data(), Y.col(k).data() + N);
        sort_finite_values(column);
        scratch.empirical[k] = data_distribution(std::move(column), {});
        double s = 0.0;
        for (int q = 1; q <= 1000; ++q) s += std::abs(scratch.empirical[k].quantile(q / 1001.0) - yardstick[q - 1]);
        scratch.score[k] = s;
    });
    team.serial([&] {
        Eigen::Index best = 0;
        double best_score = 0.0;
        for (Eigen::Index j = 0; j < d; ++j) {
            if (scratch.score[j] > best_score) {
                best = j;
                best_score = scratch.score[j];
            }
        }
        scratch.best = best;
        scratch.transform = std::make_shared<DistributionTransform>(scratch.empirical[best], normal);
        step.transforms.assign(static_cast<std::size_t>(d), nullptr);
        step.transforms[best] = scratch.transform;
        chosen();
    });

    // After a failed stretch the transform may not exist (for_each then runs nothing):
    // it is read only inside the pass.
    const DistributionTransform* t = scratch.transform.get();
    double* column = Y.col(scratch.best).data();
    team.for_each(N, [&](std::int64_t row) { column[row] = t->forward(column[row]); });
}

}  // namespace

void PPMT::Step::forward(double* x, std::int64_t stride) const {
    const Eigen::Index d = mean.size();
    RowBuffer z(d);
    for (Eigen::Index j = 0; j < d; ++j) z[j] = (x[j * stride] - mean[j]) / std_dev[j];
    for (Eigen::Index k = 0; k < d; ++k) {
        double acc = 0.0;
        for (Eigen::Index j = 0; j < d; ++j) acc += z[j] * rotation(j, k);
        x[k * stride] = acc;
    }
    for (Eigen::Index k = 0; k < d; ++k)
        if (transforms[k]) x[k * stride] = transforms[k]->forward(x[k * stride]);
}

void PPMT::Step::backward(double* y, std::int64_t stride) const {
    const Eigen::Index d = mean.size();
    RowBuffer z(d);
    for (Eigen::Index j = 0; j < d; ++j) z[j] = transforms[j] ? transforms[j]->backward(y[j * stride]) : y[j * stride];
    for (Eigen::Index k = 0; k < d; ++k) {
        double acc = 0.0;
        for (Eigen::Index j = 0; j < d; ++j) acc += z[j] * inverse_rotation(j, k);
        y[k * stride] = std_dev[k] * acc + mean[k];
    }
}

PPMT::PPMT(const Eigen::MatrixXd& data, int n_steps, double prob_random_rotation, int n_threads,
           std::int64_t seed) {
    if (n_steps < 1) return;
    if (data.rows() < 2) throw std::invalid_argument("Data must have at least 2 elements");
    require(data.cols() >= 1, "data has no column");
    require(data.allFinite(), "data must hold finite values only (NaN or infinity found)");
    require(data.rows() >= data.cols(), "data needs at least as many rows as columns (" +
                                            std::to_string(data.rows()) + " rows, " +
                                            std::to_string(data.cols()) + " columns)");
    check_column_spreads(data);
    engine G = make_engine(seed);
    const Eigen::Index N = data.rows(), d = data.cols();
    // Two buffers take turns as a step's input and output; Z holds the standardised
    // columns.
    Eigen::MatrixXd buffers[2] = {data, Eigen::MatrixXd(N, d)};
    Eigen::MatrixXd Z(N, d);
    StepScratch scratch;
    scratch.empirical.resize(static_cast<std::size_t>(d));
    scratch.score.assign(static_cast<std::size_t>(d), 0.0);
    const auto new_step = [&] {
        auto step = std::make_shared<Step>();
        step->mean = Eigen::VectorXd::Zero(d);
        step->std_dev = Eigen::VectorXd::Zero(d);
        return step;
    };
    std::shared_ptr<Step> next = new_step();
    std::uint32_t next_seed = G();
    // Small data stay on fewer threads (a few operations per value and pass).
    run_team(threads_for(N * d, kValuesPerThread, n_threads), [&](Team& team) {
        for (int i = 0; i < n_steps && !team.stopped(); ++i) {
            const std::shared_ptr<Step> step = next;
            fit_step(team, *step, i, buffers[i % 2], Z, buffers[(i + 1) % 2], scratch,
                     i == 0 ? -1.0 : prob_random_rotation, next_seed, [&] {
                         steps.push_back(step);
                         if (i + 1 < n_steps) {
                             next = new_step();
                             next_seed = G();
                         }
                     });
        }
    });
}

Eigen::Index PPMT::dimension() const { return steps.empty() ? 0 : steps.front()->mean.size(); }

namespace {

// Rows are independent, so they are transformed in blocks, each block through every
// step in turn inside one parallel region: the same values as one region per step,
// without a team start and barrier per step. A block is one thread's share of the
// rows (at least 2048), so each step's tables serve many rows while they are in cache;
// being long, a block polls for interrupts row by row.
template <class Body>
void for_row_blocks(std::int64_t n_rows, int n_threads, Body&& body) {
    const std::int64_t nt = check_n_threads(n_threads);
    const std::int64_t block = std::max<std::int64_t>(2048, (n_rows + nt - 1) / nt);
    const std::int64_t n_blocks = (n_rows + block - 1) / block;
    parallel_for(n_blocks, n_threads, [&](std::int64_t b) {
        body(b * block, std::min(n_rows, (b + 1) * block));
    });
}

// `call` is the method called, `name` its argument.
void check_input(const PPMT& t, Eigen::Index length, bool finite, const char* call, const char* name) {
    const std::string what = std::string(call) + ": " + name;
    if (length != t.dimension())
        throw std::invalid_argument(what + " has " + std::to_string(length) +
                                    " values per sample; the transform was fitted on " +
                                    std::to_string(t.dimension()));
    if (!finite) throw std::invalid_argument(what + " must hold finite values only (NaN or infinity found)");
}

}  // namespace

Eigen::MatrixXd PPMT::forward(const Eigen::MatrixXd& data, int n_threads) const {
    Eigen::MatrixXd out = data;
    if (steps.empty()) return out;
    check_input(*this, data.cols(), data.allFinite(), "PPMT.forward", "data");
    const std::int64_t stride = out.rows();
    for_row_blocks(out.rows(), n_threads, [&](std::int64_t begin, std::int64_t end) {
        for (const auto& step : steps)
            for (std::int64_t i = begin; i < end; ++i) {
                interruption_point();
                step->forward(out.data() + i, stride);
            }
    });
    return out;
}

Eigen::MatrixXd PPMT::backward(const Eigen::MatrixXd& data, int n_threads) const {
    Eigen::MatrixXd out = data;
    if (steps.empty()) return out;
    check_input(*this, data.cols(), data.allFinite(), "PPMT.backward", "data");
    const std::int64_t stride = out.rows();
    for_row_blocks(out.rows(), n_threads, [&](std::int64_t begin, std::int64_t end) {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            for (std::int64_t i = begin; i < end; ++i) {
                interruption_point();
                (*it)->backward(out.data() + i, stride);
            }
    });
    return out;
}

Eigen::VectorXd PPMT::forward(const Eigen::VectorXd& u) const {
    Eigen::VectorXd out = u;
    if (steps.empty()) return out;
    check_input(*this, u.size(), u.allFinite(), "PPMT.forward", "u");
    for (const auto& step : steps) step->forward(out.data(), 1);
    return out;
}

Eigen::VectorXd PPMT::backward(const Eigen::VectorXd& u) const {
    Eigen::VectorXd out = u;
    if (steps.empty()) return out;
    check_input(*this, u.size(), u.allFinite(), "PPMT.backward", "u");
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)->backward(out.data(), 1);
    return out;
}

}  // namespace geovex
