/*
 * Fits the variables of Jet expression costs with Ceres, once with scalar variables packed into a
 * single parameter block and once with a block per variable. Both overloads check their inputs,
 * copy the starting values into local storage, add one automatically differentiated residual block
 * per cost and only then set bounds. The solver works on that storage, and the result is read from
 * it by name. A SolveErrors object shared by the costs and the validation carries their exceptions
 * to run, which rethrows them. Without costs the starting values come back with cost 0, and for a
 * start outside its bounds with cost -1.
 */
#include "ast/solve.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include "ast/callbacks.hpp"
#include "ast/costs.hpp"
#include "module/solve_guard.hpp"

namespace geovex {

namespace {

// Called between iterations on the calling thread: an exception of the validation
// stops the solve and is rethrown after it, like a cost's. A stop keeps the point the
// validation saw (the solver library may put the starting point back on a user abort).
template <class Values>
struct GuardedValidation {
    std::function<bool(Values&)> validation;
    SolveErrors* errors;
    // Held through shared pointers so that a copy of the guard, such as one stored in a callback,
    // writes to the same record that restore reads on the caller's own guard.
    std::shared_ptr<Values> stopped_at = std::make_shared<Values>();
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);

    bool operator()(Values& v) const {
        // Starts as false, so a validation that throws leaves no approval behind; the lambda's own
        // true only says that the call came through.
        bool keep = false;
        const bool ok = errors->evaluate([&] {
            keep = validation(v);
            return true;
        });
        if (!ok || !keep) {
            *stopped = true;
            *stopped_at = v;
        }
        return ok && keep;
    }
    void restore(Values& v) const {
        if (*stopped) v = *stopped_at;
    }
};

template <class Values>
GuardedValidation<Values> guarded_validation(const std::function<bool(Values&)>& validation, SolveErrors& errors) {
    return GuardedValidation<Values>{validation, &errors};
}

// A null loss makes Ceres use plain squared residuals, which zero and negative scales select too.
// Otherwise a squared residual s counts as a² log(1 + s / a²): with a = 2, s = 4 counts as about
// 2.77. The problem takes ownership of the returned object.
ceres::LossFunction* make_loss(double cauchy_loss) {
    return cauchy_loss < 1e-10 ? nullptr : new ceres::CauchyLoss(cauchy_loss);
}

ceres::Solver::Options solver_options(int n_iterations, int n_threads, bool debug, ceres::IterationCallback* cb) {
    ceres::Solver::Options options;
    options.max_num_iterations = n_iterations;
    options.linear_solver_type = ceres::DENSE_QR;
    options.num_threads = check_n_threads(n_threads);
    options.minimizer_progress_to_stdout = debug;
    // Without this Ceres writes the parameters back only at the end, and the callback would see
    // the starting values at each iteration.
    options.update_state_every_iteration = true;
    options.callbacks.push_back(cb);
    return options;
}

// Runs the solve: errors of costs and of the validation are rethrown before anything
// the summary says; the report goes to standard error when asked.
double run(const ceres::Solver::Options& options, ceres::Problem& problem, SolveErrors& errors, bool debug) {
    ceres::Solver::Summary summary;
    guarded_solve(options, problem, summary, errors, "solve");
    if (debug) std::cerr << summary.FullReport() << "\n" << std::flush;
    return summary.final_cost;
}

// Runs first, as the callers dereference the handles afterwards. Variables without costs pass;
// costs without variables do not.
void check_nodes(const std::vector<JetNodes::FunctionPtr>& costs,
                 const std::vector<JetNodes::VariablePtr>& variables) {
    for (std::size_t i = 0; i < costs.size(); ++i)
        if (!costs[i]) throw std::invalid_argument("costs[" + std::to_string(i) + "] is None");
    for (std::size_t i = 0; i < variables.size(); ++i)
        if (!variables[i]) throw std::invalid_argument("variables[" + std::to_string(i) + "] is None");
    if (variables.empty() && !costs.empty())
        throw std::invalid_argument("solve: no variables for " + std::to_string(costs.size()) + " costs");
}

// With no costs, no parameter block is added to a problem, so a bound would have nothing to attach
// to. Bounds under names that match no variable are ignored, here and in the loops that set them.
template <class Bounds>
void check_bounds_without_costs(const std::vector<JetNodes::FunctionPtr>& costs,
                                const std::vector<JetNodes::VariablePtr>& variables, const Bounds& boundary) {
    if (!costs.empty()) return;
    for (const auto& v : variables)
        if (boundary.count(v->name))
            throw std::invalid_argument("solve: boundary given for variable '" + v->name +
                                        "' but there are no costs to solve");
}

std::string cost_name(std::size_t i) { return "solve: cost " + std::to_string(i); }

// The cost the solver reports for a problem it refuses (its summary's unset cost).
constexpr double refused_cost = -1.0;

// The solver library moves a start that lies outside its bounds onto them and solves
// from there; such a problem is refused instead, like one whose lower bound lies above
// its upper bound. A start on a bound lies inside.
bool start_inside_bounds(double value, double lower, double upper, const std::string& what, bool debug) {
    // A start of 4 within [0, 4] passes and 5 does not. If lower is 3 and upper is 1, any number
    // fails at least one test.
    if (!(value < lower) && !(value > upper)) return true;
    if (debug) std::cerr << "solve: the start of " << what << " lies outside its bounds; the problem is refused\n";
    return false;
}

}  // namespace

std::tuple<std::map<std::string, double>, double> solve(const std::vector<JetNodes::FunctionPtr>& costs,
                                                        const std::vector<JetNodes::VariablePtr>& variables,
                                                        const ScalarBounds& boundary, int n_iterations,
                                                        double cauchy_loss, int n_threads, bool debug,
                                                        const ScalarValidation& validation) {
    check_nodes(costs, variables);
    check_bounds_without_costs(costs, variables, boundary);
    const int n = static_cast<int>(variables.size());
    std::vector<double> values(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        variables[i]->variable_type = 1;
        values[i] = variables[i]->scalar->a;
    }
    // Captures values by reference, so a call reports what they hold at that moment. If two
    // variables share a name, the later one wins.
    auto result = [&](double cost) {
        std::map<std::string, double> out;
        for (int i = 0; i < n; ++i) out[variables[i]->name] = values[i];
        return std::make_tuple(out, cost);
    };
    if (costs.empty()) return result(0.0);

    // Declared before the problem, and so destroyed after it, because the problem owns cost
    // functions that were given this object.
    SolveErrors errors;
    // One mutex for all costs, whose trees can share nodes while several solver threads evaluate
    // them.
    auto lock = std::make_shared<std::mutex>();
    ceres::Problem problem;
    // All n scalars form one block, so values must not be resized while the problem holds this
    // pointer.
    std::vector<double*> blocks{values.data()};
    for (std::size_t c = 0; c < costs.size(); ++c) {
        AbstractScalarCost<Jet> cost(costs[c]);
        cost.mutex = lock;
        cost.check_blocks({n}, cost_name(c));
        // Derivatives come 7 at a time, so 10 parameters take two passes. The problem takes
        // ownership of cf.
        auto* cf = new ceres::DynamicAutoDiffCostFunction<Guarded<AbstractScalarCost<Jet>>, 7>(
            make_guarded(std::move(cost), errors));
        cf->AddParameterBlock(n);
        cf->SetNumResiduals(1);
        problem.AddResidualBlock(cf, make_loss(cauchy_loss), blocks);
    }
    bool feasible = true;
    // Ceres accepts bounds only for blocks it already knows, so this follows the residual blocks.
    for (int k = 0; k < n; ++k) {
        auto it = boundary.find(variables[k]->name);
        if (it == boundary.end()) continue;
        const auto [lower, upper] = it->second;
        const std::string what = "variable '" + variables[k]->name + "'";
        set_bounds_checked(problem, values.data(), k, lower, upper, "solve: " + what);
        // After the first bad start the short circuit skips further reports, but
        // set_bounds_checked still runs for the remaining bounds.
        feasible = feasible && start_inside_bounds(values[k], lower, upper, what, debug);
    }
    if (!feasible) return result(refused_cost);
    const auto guard = guarded_validation(validation, errors);
    ScalarCallback callback(guard, &values);
    const double cost = run(solver_options(n_iterations, n_threads, debug, &callback), problem, errors, debug);
    // Must come before result, which reads values.
    guard.restore(values);
    return result(cost);
}

std::tuple<std::map<std::string, std::vector<double>>, double> solve(
    const std::vector<JetNodes::FunctionPtr>& costs, const std::vector<JetNodes::VariablePtr>& variables,
    const VectorBounds& boundary, int n_iterations, double cauchy_loss, int n_threads, bool debug,
    const VectorValidation& validation) {
    check_nodes(costs, variables);
    check_bounds_without_costs(costs, variables, boundary);
    std::vector<std::vector<double>> values;
    values.reserve(variables.size());
    for (const auto& v : variables) {
        // A scalar becomes a block of length 1, so its bounds are element 0 of each list.
        if (v->variable_type != 0) {
            v->variable_type = 1;
            values.push_back({v->scalar->a});
        } else {
            if (v->vec->empty()) throw std::invalid_argument("solve: vector variable '" + v->name + "' is empty");
            std::vector<double> block;
            for (const Jet& x : *v->vec) block.push_back(x.a);
            values.push_back(std::move(block));
        }
    }
    auto result = [&](double cost) {
        std::map<std::string, std::vector<double>> out;
        for (std::size_t i = 0; i < variables.size(); ++i) out[variables[i]->name] = values[i];
        return std::make_tuple(out, cost);
    };
    // Bounds are read per component of each bounded variable: refuse short lists first.
    for (std::size_t i = 0; i < variables.size(); ++i) {
        auto it = boundary.find(variables[i]->name);
        if (it == boundary.end()) continue;
        // Longer lists pass and their extra entries go unread: a variable of 3 elements needs at
        // least 3 in both.
        const std::size_t need = values[i].size();
        if (std::get<0>(it->second).size() < need || std::get<1>(it->second).size() < need)
            throw std::invalid_argument("solve: boundary of variable '" + variables[i]->name + "' has fewer than " +
                                        std::to_string(need) + " values");
    }
    if (costs.empty()) return result(0.0);

    std::vector<int> block_sizes;
    std::vector<double*> blocks;
    std::int64_t n_parameters = 0;
    for (auto& b : values) {
        block_sizes.push_back(static_cast<int>(b.size()));
        // Points into the inner vectors, so none of them may be resized until the solve ends.
        blocks.push_back(b.data());
        n_parameters += static_cast<std::int64_t>(b.size());
    }
    SolveErrors errors;
    auto lock = std::make_shared<std::mutex>();
    ceres::Problem problem;
    for (std::size_t c = 0; c < costs.size(); ++c) {
        AbstractVectorCost<Jet> cost(costs[c]);
        cost.mutex = lock;
        cost.check_blocks(block_sizes, cost_name(c));
        std::int64_t n_residuals = 1;
        // The solver needs a fixed residual count, and a vector cost reveals its own only by
        // evaluation, so its body is run once at the starting values. Other costs keep the 1.
        if (costs[c]->variable_type == 0) {
            auto& f = *costs[c];
            *f.vec = JetNodes::checked_eval_vector(*f.body);
            n_residuals = static_cast<std::int64_t>(f.vec->size());
            if (n_residuals == 0) throw std::invalid_argument(cost_name(c) + " has no residuals (an empty list)");
        }
        check_block_size(n_residuals, n_parameters, "solve", "cost " + std::to_string(c));
        // Has to be set before the cost is moved into the guard.
        cost.n_residuals = n_residuals;
        auto* cf = new ceres::DynamicAutoDiffCostFunction<Guarded<AbstractVectorCost<Jet>>, 7>(
            make_guarded(std::move(cost), errors));
        for (int s : block_sizes) cf->AddParameterBlock(s);
        cf->SetNumResiduals(static_cast<int>(n_residuals));
        problem.AddResidualBlock(cf, make_loss(cauchy_loss), blocks);
    }
    bool feasible = true;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        auto it = boundary.find(variables[i]->name);
        if (it == boundary.end()) continue;
        const auto& [lower, upper] = it->second;
        const std::string what = "variable '" + variables[i]->name + "'";
        for (std::size_t j = 0; j < values[i].size(); ++j) {
            // j counts within the variable's own block, unlike k in the scalar form, which runs
            // across the variables.
            set_bounds_checked(problem, blocks[i], static_cast<int>(j), lower[j], upper[j], "solve: " + what);
            feasible = feasible && start_inside_bounds(values[i][j], lower[j], upper[j],
                                                       what + " element " + std::to_string(j), debug);
        }
    }
    if (!feasible) return result(refused_cost);
    const auto guard = guarded_validation(validation, errors);
    VectorCallback callback(guard, &values);
    const double cost = run(solver_options(n_iterations, n_threads, debug, &callback), problem, errors, debug);
    guard.restore(values);
    return result(cost);
}

}  // namespace geovex
