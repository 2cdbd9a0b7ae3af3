// The `transiogram` submodules: Transiogram from Python callables or from expression
// nodes of the `ast` submodules, evaluated entry by entry, row by row or whole.
#include "module/bind_common.hpp"

#include "ast/transiogram.hpp"
#include "module/py_worker_call.hpp"
#include "module/registration.hpp"

namespace geovex {

template <class T>
void _register_transiogram(py::module_& m) {
    using Tr = AbstractTransiogram<T>;
    using V = JetList<T>;
    using N = ast_nodes<T>;

    py::class_<std::shared_ptr<Tr>>(m, "TransiogramPtr", py::module_local());
    py::class_<Tr, std::shared_ptr<Tr>> cls(m, "Transiogram", py::module_local());

    // Callables are only called, never checked, at construction. Each call goes
    // through PythonCallable: the module mutex serialises them without ever being
    // waited for while the interpreter lock is held, and the arguments are fresh
    // copies the callable may change freely.
    cls.def(py::init([](const std::vector<std::vector<py::object>>& kernel_matrix) {
                std::vector<typename Tr::row_type> rows;
                rows.reserve(kernel_matrix.size());
                for (const auto& objects : kernel_matrix) {
                    typename Tr::row_type row;
                    row.reserve(objects.size());
                    for (const auto& obj : objects) {
                        PythonCallable fn(obj);
                        row.emplace_back([fn](const V& u, const V& v) { return fn.call<T>(V(u), V(v)); });
                    }
                    rows.push_back(std::move(row));
                }
                return std::make_shared<Tr>(std::move(rows));
            }),
            py::arg("kernel_matrix"));
    cls.def(py::init([](const typename N::VariablePtr& u, const typename N::VariablePtr& v,
                        const std::vector<std::vector<typename N::ExpressionPtr>>& kernels) {
                if (!u || !v) throw py::type_error("Transiogram: u and v must be Variable nodes, not None");
                for (std::size_t i = 0; i < kernels.size(); ++i)
                    for (std::size_t j = 0; j < kernels[i].size(); ++j)
                        if (!kernels[i][j])
                            throw py::type_error("Transiogram: kernels[" + std::to_string(i) + "][" +
                                                 std::to_string(j) + "] is None");
                return std::make_shared<Tr>(u, v, kernels);
            }),
            py::arg("u"), py::arg("v"), py::arg("kernels"));

    cls.def(
        "__call__",
        [](const Tr& t, std::int64_t class_u, std::int64_t class_v, const V& u, const V& v) {
            return t(class_u, class_v, u, v);
        },
        py::arg("class_u"), py::arg("class_v"), py::arg("u"), py::arg("v"));
    cls.def(
        "__call__", [](const Tr& t, std::int64_t class_u, const V& u, const V& v) { return t(class_u, u, v); },
        py::arg("class_u"), py::arg("u"), py::arg("v"));
    cls.def(
        "__call__", [](const Tr& t, const V& u, const V& v) { return t(u, v); }, py::arg("u"), py::arg("v"));
}

template void _register_transiogram<double>(py::module_& m);
template void _register_transiogram<Jet>(py::module_& m);

}  // namespace geovex
