#pragma once
// Iteration callbacks of the expression solves: after every solver iteration the
// current point goes to a validation function, which may stop the solve.
#include <ceres/iteration_callback.h>

#include <functional>
#include <utility>
#include <vector>

namespace geovex {

template <class Values>
class ValidationCallback : public ceres::IterationCallback {
public:
    std::function<bool(Values&)> validation;
    Values* values;

    ValidationCallback(std::function<bool(Values&)> validation_, Values* values_)
        : validation(std::move(validation_)), values(values_) {}

    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        return validation(*values) ? ceres::SOLVER_CONTINUE : ceres::SOLVER_ABORT;
    }
};

using ScalarCallback = ValidationCallback<std::vector<double>>;
using VectorCallback = ValidationCallback<std::vector<std::vector<double>>>;

}  // namespace geovex
