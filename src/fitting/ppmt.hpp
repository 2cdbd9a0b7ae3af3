#pragma once
// Projection pursuit towards a multivariate standard normal: each step standardises
// the columns, rotates them and replaces the rotated column furthest from normal by
// its normal scores. Steps are immutable once fitted and shared between copies.
#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "stats/transform.hpp"

namespace geovex {

class PPMT {
public:
    struct Step {
        Eigen::MatrixXd rotation;          // d x d, applied as row * rotation
        Eigen::MatrixXd inverse_rotation;  // d x d
        Eigen::VectorXd mean;
        Eigen::VectorXd std_dev;
        // One slot per rotated column; exactly one is set after fitting.
        std::vector<std::shared_ptr<DistributionTransform>> transforms;

        // In place on one row of length d: x[j * stride], j = 0 .. d - 1.
        void forward(double* x, std::int64_t stride) const;
        void backward(double* y, std::int64_t stride) const;
    };

    std::vector<std::shared_ptr<Step>> steps;

    // Throws std::invalid_argument for training data the steps cannot be fitted on
    // (fewer than two rows first, then non-finite values, no column, fewer rows than
    // columns, a column whose values are all equal or whose spread is at rounding level);
    // with n_steps < 1 nothing is fitted or checked.
    PPMT(const Eigen::MatrixXd& data, int n_steps, double prob_random_rotation, int n_threads, std::int64_t seed);

    // Rows are samples. With at least one step, the column count must be the fitted
    // dimension and every value finite (std::invalid_argument otherwise); with none,
    // the input comes back unchanged.
    Eigen::MatrixXd forward(const Eigen::MatrixXd& data, int n_threads) const;
    Eigen::MatrixXd backward(const Eigen::MatrixXd& data, int n_threads) const;
    Eigen::VectorXd forward(const Eigen::VectorXd& u) const;
    Eigen::VectorXd backward(const Eigen::VectorXd& u) const;

    // The fitted dimension; 0 when there is no step.
    Eigen::Index dimension() const;
};

// Sorts finite values ascending (a radix sort; -0.0 before +0.0).
void sort_finite_values(std::vector<double>& v);

}  // namespace geovex
