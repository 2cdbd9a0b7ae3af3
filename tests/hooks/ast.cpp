// Test entry points for the expression trees: Jet derivative lanes (which Python
// cannot seed), the cost functors as the solver calls them, from several threads,
// and evaluations on threads with small stacks.
#include "module/registration.hpp"

#include "ast/bind_ast.hpp"
#include "module/release_gil.hpp"
#include "module/solve_guard.hpp"

namespace geovex {

namespace {

using JN = ast_nodes<Jet>;
using DN = ast_nodes<double>;

// Jacobians of each cost against every value of each block, row-major per block.
py::tuple evaluate_cost(const ceres::CostFunction& cf, const std::vector<std::vector<double>>& blocks,
                        int n_residuals) {
    std::vector<const double*> params;
    for (const auto& b : blocks) params.push_back(b.data());
    std::vector<double> residuals(static_cast<std::size_t>(n_residuals));
    std::vector<std::vector<double>> jac(blocks.size());
    std::vector<double*> jac_ptrs;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        jac[j].assign(blocks[j].size() * static_cast<std::size_t>(n_residuals), 0.0);
        jac_ptrs.push_back(jac[j].data());
    }
    const bool ok = cf.Evaluate(params.data(), residuals.data(), jac_ptrs.data());
    return py::make_tuple(ok, residuals, jac);
}

// The deepest the stack reaches while f runs, in bytes below f's caller: f runs on a
// fresh thread of `bytes` whose unused stack is painted first, and the lowest byte no
// longer painted marks the deepest frame.
template <class F>
std::size_t stack_high_water(std::size_t bytes, F f) {
    constexpr unsigned char paint = 0xA5;
    std::size_t used = 0;
    run_with_stack(bytes, [&] {
        volatile unsigned char here = 0;
        auto* top = const_cast<unsigned char*>(&here);
        const std::size_t below = stack_remaining();
        if (below < (std::size_t(1) << 16)) throw std::invalid_argument("stack_high_water: stack too small");
        unsigned char* lo = top - below + 256;
        volatile unsigned char* p = lo;
        const std::size_t n = below - 256 - 2048;  // keep clear of this frame
        for (std::size_t i = 0; i < n; ++i) p[i] = paint;
        f();
        std::size_t i = 0;
        while (i < n && p[i] == paint) ++i;
        used = static_cast<std::size_t>(top - (lo + i));
    });
    return used;
}

// One evaluation of f from outside its tree, as Python or a compiled form starts it:
// how 0 the node itself, 1 the compiled scalar function, 2 the compiled
// transformation, 3 the compiled kernel (these three at `values`, one per argument).
template <class T>
void evaluate_from_outside(const typename ast_nodes<T>::ExpressionPtr& e, int how,
                           const std::vector<double>& values) {
    using N = ast_nodes<T>;
    if (how == 0) {
        if (e->variable_type == 1)
            N::checked_eval(*e);
        else
            N::checked_eval_vector(*e);
        return;
    }
    const auto* f = dynamic_cast<const typename N::Function*>(e.get());
    if (!f) throw std::invalid_argument("evaluate_from_outside: not a function");
    const auto x = JetList<T>::from_values(values);
    JetMatrix<T> rows;
    for (double v : values) rows.push_back(JetList<T>::from_values({v}));
    if (how == 1) f->scalar_function()(x);
    if (how == 2) f->transformation_function()(rows);
    if (how == 3) f->kernel_function()(rows);
}

}  // namespace

void register_ast_hooks(py::module_& t) {
    // Bytes of stack one evaluation of `node` takes (see evaluate_from_outside), measured
    // on a thread of `bytes`; exceptions of the evaluation are swallowed, so the cost
    // of raising from the deepest level is measured too.
    t.def("ast_stack_use", [](const py::object& node, int how, const std::vector<double>& values,
                              std::size_t bytes) {
        DN::ExpressionPtr d;
        JN::ExpressionPtr j;
        if (py::isinstance<DN::Expression>(node))
            d = node.cast<DN::ExpressionPtr>();
        else
            j = node.cast<JN::ExpressionPtr>();
        return stack_high_water(bytes, [&] {
            try {
                if (d)
                    evaluate_from_outside<double>(d, how, values);
                else
                    evaluate_from_outside<Jet>(j, how, values);
            } catch (const std::exception&) {
            }
        });
    });
    // The compiled scalar function of f at `values`, argument i seeded with lane i.
    t.def("ast_jet_lanes", [](const JN::FunctionPtr& f, const std::vector<double>& values) {
        JetList<Jet> x;
        for (std::size_t i = 0; i < values.size(); ++i) {
            Jet v(values[i]);
            if (i < 7) v.v[static_cast<int>(i)] = 1.0;
            x.push_back(v);
        }
        const Jet r = f->scalar_function()(x);
        return py::make_tuple(r.a, std::vector<double>(r.v.data(), r.v.data() + 7));
    });
    // Every cost evaluated `repeats` times, spread over n_threads threads, as one
    // solve would: one lock shared by the costs, errors stored and rethrown after.
    t.def("ast_scalar_costs", [](const std::vector<JN::FunctionPtr>& fs, std::vector<double> params, int n_threads,
                                 int repeats) {
        SolveErrors errors;
        auto lock = std::make_shared<std::mutex>();
        std::vector<std::unique_ptr<ceres::CostFunction>> cfs;
        for (const auto& f : fs) {
            AbstractScalarCost<Jet> cost(f);
            cost.mutex = lock;
            cost.check_blocks({static_cast<int>(params.size())}, "cost");
            auto* cf = new ceres::DynamicAutoDiffCostFunction<Guarded<AbstractScalarCost<Jet>>, 7>(
                make_guarded(cost, errors));
            cf->AddParameterBlock(static_cast<int>(params.size()));
            cf->SetNumResiduals(1);
            cfs.emplace_back(cf);
        }
        const std::int64_t n = static_cast<std::int64_t>(fs.size()) * repeats;
        std::vector<py::tuple> last(fs.size());
        std::vector<double> residual(fs.size());
        std::vector<std::vector<double>> jac(fs.size(), std::vector<double>(params.size()));
        std::vector<int> ok(fs.size(), 1);
        {
            ReleaseGil release;
            parallel_for(n, n_threads, [&](std::int64_t k) {
                const std::size_t c = static_cast<std::size_t>(k % static_cast<std::int64_t>(fs.size()));
                const double* p = params.data();
                double r = 0.0;
                std::vector<double> J(params.size());
                double* jp = J.data();
                if (!cfs[c]->Evaluate(&p, &r, &jp)) ok[c] = 0;
                if (k / static_cast<std::int64_t>(fs.size()) == repeats - 1) {
                    residual[c] = r;
                    jac[c] = J;
                }
            });
        }
        errors.rethrow();
        return py::make_tuple(residual, jac, ok);
    });
    // One vector cost evaluated once over the given blocks.
    t.def("ast_vector_cost", [](const JN::FunctionPtr& f, const std::vector<std::vector<double>>& blocks,
                                int n_residuals) {
        SolveErrors errors;
        AbstractVectorCost<Jet> cost(f);
        cost.n_residuals = n_residuals;
        std::vector<int> sizes;
        for (const auto& b : blocks) sizes.push_back(static_cast<int>(b.size()));
        cost.check_blocks(sizes, "cost");
        ceres::DynamicAutoDiffCostFunction<Guarded<AbstractVectorCost<Jet>>, 7> cf(make_guarded(cost, errors));
        for (const auto& b : blocks) cf.AddParameterBlock(static_cast<int>(b.size()));
        cf.SetNumResiduals(n_residuals);
        py::tuple out = evaluate_cost(cf, blocks, n_residuals);
        errors.rethrow();
        return py::make_tuple(out, std::vector<int>(cost.sizes.begin(), cost.sizes.end()));
    });
    // The compiled scalar function of f called on a thread whose stack holds `bytes`.
    t.def("ast_call_on_stack", [](const DN::FunctionPtr& f, const std::vector<double>& values, std::size_t bytes) {
        const auto sf = f->scalar_function();
        const JetList<double> x(values);
        double r = 0.0;
        run_with_stack(bytes, [&] { r = sf(x); });
        return r;
    });
    t.def("ast_jet_call_on_stack", [](const JN::FunctionPtr& f, const std::vector<double>& values,
                                      std::size_t bytes) {
        const auto sf = f->scalar_function();
        const auto x = JetList<Jet>::from_values(values);
        double r = 0.0;
        run_with_stack(bytes, [&] { r = sf(x).a; });
        return r;
    });
    t.def("ast_max_eval_depth", [] { return max_eval_depth; });
    t.def("ast_stack_per_level", [] { return stack_per_level; });
    // The compiled scalar function of f called n times at `values`, in C++ (benchmark).
    t.def("ast_repeat_calls", [](const py::object& f, const std::vector<double>& values, int n) {
        double sum = 0.0;
        if (py::isinstance<DN::Function>(f)) {
            const auto sf = f.cast<const DN::Function&>().scalar_function();
            const JetList<double> x(values);
            for (int i = 0; i < n; ++i) sum += sf(x);
        } else {
            const auto sf = f.cast<const JN::Function&>().scalar_function();
            const auto x = JetList<Jet>::from_values(values);
            for (int i = 0; i < n; ++i) sum += sf(x).a;
        }
        return sum;
    });
}

}  // namespace geovex
