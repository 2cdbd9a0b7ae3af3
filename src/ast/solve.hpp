#pragma once
// Least-squares solves over expression costs in Jet arithmetic: every variable is one
// parameter (scalar form) or one parameter block (vector form), every cost one residual
// block over all of them. Results are the values by variable name and the final cost.
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ast/ast.hpp"

namespace geovex {

using JetNodes = ast_nodes<Jet>;
using ScalarBounds = std::map<std::string, std::tuple<double, double>>;
using VectorBounds = std::map<std::string, std::tuple<std::vector<double>, std::vector<double>>>;
using ScalarValidation = std::function<bool(std::vector<double>&)>;
using VectorValidation = std::function<bool(std::vector<std::vector<double>>&)>;

std::tuple<std::map<std::string, double>, double> solve(
    const std::vector<JetNodes::FunctionPtr>& costs, const std::vector<JetNodes::VariablePtr>& variables,
    const ScalarBounds& boundary, int n_iterations, double cauchy_loss, int n_threads, bool debug,
    const ScalarValidation& validation = [](std::vector<double>&) { return true; });

std::tuple<std::map<std::string, std::vector<double>>, double> solve(
    const std::vector<JetNodes::FunctionPtr>& costs, const std::vector<JetNodes::VariablePtr>& variables,
    const VectorBounds& boundary, int n_iterations, double cauchy_loss, int n_threads, bool debug,
    const VectorValidation& validation = [](std::vector<std::vector<double>>&) { return true; });

}  // namespace geovex
