#pragma once
// Projections of points between two spaces of any dimension, learnt from paired
// examples (source[i] in one space corresponds to target[i] in the other).
#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "covariance/kernel.hpp"

namespace geovex {

using ndpoint = Eigen::VectorXd;
using ndpoints = std::vector<ndpoint>;

// The neighbourhood projections anchor a point at its nearest source example and
// combine the K examples whose targets lie closest to the anchor's target.
struct IDW_projection {
    ndpoints source;
    ndpoints target;
    std::int32_t K = 1;
    double power_a = 2.0;
    double wp = 0.0;

    IDW_projection(const ndpoints& source, const ndpoints& target, double power_a, double wp, int K);
    ndpoint project(const ndpoint& x) const;
    ndpoints project(const ndpoints& X, int n_threads) const;
};

struct Gaussian_mixture_projection {
    ndpoints source;
    ndpoints target;
    std::int32_t K = 1;
    double power_a = 1.0;
    double wp = 0.0;
    Kernel kernel;

    Gaussian_mixture_projection(const ndpoints& source, const ndpoints& target, double power_a, double wp, int K,
                                const Kernel& kernel);
    ndpoint project(const ndpoint& x) const;
    ndpoints project(const ndpoints& X, int n_threads) const;
};

struct OK_projection {
    ndpoints source;
    ndpoints target;
    std::int32_t K = 1;
    double power_a = 1.0;
    double wp = 0.0;
    Kernel kernel;

    OK_projection(const ndpoints& source, const ndpoints& target, double power_a, double wp, int K,
                  const Kernel& kernel);
    ndpoint project(const ndpoint& x) const;
    ndpoints project(const ndpoints& X, int n_threads) const;
};

// Kernel regression through control points, coefficients fitted by least squares.
struct MDS_projection {
    ndpoints control_points;
    double power_a = 1.0;
    Eigen::MatrixXd coefficients;  // one row per control point, one column per target component
    Kernel kernel;

    MDS_projection(const ndpoints& source, const ndpoints& target, const ndpoints& control_points, double power_a,
                   const Kernel& kernel);
    ndpoint project(const ndpoint& x) const;
    ndpoints project(const ndpoints& X, int n_threads) const;
};

// The common dimension of a list of points; std::invalid_argument naming `what` when
// the list is empty or mixes dimensions.
int common_dimension(const ndpoints& pts, const char* what);

}  // namespace geovex
