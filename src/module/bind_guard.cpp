// Refuses objects whose C++ value does not exist before any binding reads them.
//
// Two ways reach a bound function with no C++ object behind a Python one:
// - `Class.method(None)`: pybind11 loads None as a null `self` for methods without
//   named arguments, and a member function called through it dereferences null;
// - `Class.__new__(Class)` without `__init__`: the instance has no value yet, and
//   pybind11 hands the binding freshly allocated, never constructed storage.
// Both would crash or read garbage. After the module is registered:
// - every function record reachable from its classes and submodules gets a check in
//   front of its implementation: TypeError for None as `self` and for any argument
//   whose instance was never constructed (pybind11 registers an instance once its
//   value exists, whether built by `__init__` or returned from C++). Constructors are
//   checked on their other arguments only: their `self` is the instance being built.
// - the same wrapper ends every call by handing back an interrupt that the call took
//   from the interpreter but did not raise (end_of_module_call).
// - every class gets a `__new__` that refuses to make an empty instance of the class
//   itself, so none can hide inside a list or other container argument either.
//   `Class(...)` does not look `__new__` up (the type's slot is left as it is), and a
//   Python subclass still gets its instances from the base allocator.
// The same front names the call in a failed allocation that nothing named on the way
// (MemoryError "could not allocate memory for <the call>" instead of "std::bad_alloc"),
// in a result too large to convert, which pybind11 would report as a TypeError about
// the return type, and in an argument a conversion refuses outright and a refusal of a
// shared helper that cannot know its caller ("<the call>: ...", module/unnamed_refusal.hpp).
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "estimation/memory_limit.hpp"
#include "module/registration.hpp"
#include "module/unnamed_refusal.hpp"

namespace geovex {

namespace {

using Impl = py::handle (*)(py::detail::function_call&);

// Filled while the module is imported (under the interpreter lock), read-only after.
std::unordered_map<const py::detail::function_record*, Impl>& original_impls() {
    static auto* table = new std::unordered_map<const py::detail::function_record*, Impl>();
    return *table;
}

PyTypeObject* instance_base() {
    static auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    return base;
}

bool is_unconstructed(py::handle h) {
    PyObject* o = h.ptr();
    if (!o || !PyType_IsSubtype(Py_TYPE(o), instance_base())) return false;
    auto* inst = reinterpret_cast<py::detail::instance*>(o);
    if (inst->simple_layout) return !inst->simple_instance_registered;
    for (const auto& v_h : py::detail::values_and_holders(inst))
        if (!v_h.instance_registered()) return true;
    return false;
}

std::string type_name_of(py::handle type) { return py::str(type.attr("__name__")); }
std::string type_name(py::handle obj) { return type_name_of(py::type::handle_of(obj)); }

// The module's own classes, whose bare `__new__` is refused.
std::unordered_set<PyTypeObject*>& guarded_types() {
    static auto* types = new std::unordered_set<PyTypeObject*>();
    return *types;
}

py::object refuse_bare_new(py::handle cls, py::args args, py::kwargs kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!PyType_Check(cls.ptr()) || guarded_types().count(type)) {
        const std::string name = PyType_Check(cls.ptr()) ? type_name_of(cls) : "object";
        throw py::type_error(name + ".__new__() alone makes no " + name + ": call " + name + "(...) to create one");
    }
    PyObject* obj = instance_base()->tp_new(type, args.ptr(), kwargs.ptr());
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

void guard_new(PyTypeObject* type) {
    guarded_types().insert(type);
    py::cpp_function f(&refuse_bare_new, py::name("__new__"));
    py::object method = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
    if (!method || PyDict_SetItemString(type->tp_dict, "__new__", method.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}


std::string qualified_name(const py::detail::function_record& rec) {
    std::string name = rec.name;
    if (rec.scope && PyType_Check(rec.scope.ptr())) name = type_name_of(rec.scope) + "." + name;
    return name;
}

// As the caller wrote it: a constructor is called by its class's name.
std::string call_name(const py::detail::function_record& rec) {
    if (rec.is_constructor && rec.scope && PyType_Check(rec.scope.ptr())) return type_name_of(rec.scope);
    return qualified_name(rec);
}

py::handle checked_impl(py::detail::function_call& call) {
    const py::detail::function_record& rec = call.func;
    const std::size_t first = rec.is_constructor ? 1 : 0;
    if (rec.is_method && !rec.is_constructor && !call.args.empty() && call.args[0].is_none())
        throw py::type_error(qualified_name(rec) + "(): self is None; call it on an instance");
    for (std::size_t i = first; i < call.args.size(); ++i)
        if (is_unconstructed(call.args[i]))
            throw py::type_error(qualified_name(rec) + "(): the " + type_name(call.args[i]) +
                                 " object was never initialised (" + type_name(call.args[i]) +
                                 ".__new__ without __init__)");
    py::handle result;
    try {
        result = original_impls().at(&rec)(call);
    } catch (const allocation_failure&) {
        end_of_module_call(false);
        throw;
    } catch (const py::detail::argument_refused& e) {
        end_of_module_call(false);
        throw py::type_error(call_name(rec) + ": " + e.what());
    } catch (const unnamed_index_refusal& e) {
        end_of_module_call(false);
        throw py::index_error(call_name(rec) + ": " + e.what());
    } catch (const unnamed_value_refusal& e) {
        end_of_module_call(false);
        throw py::value_error(call_name(rec) + ": " + e.what());
    } catch (const std::bad_alloc&) {
        end_of_module_call(false);
        throw allocation_failure(qualified_name(rec));
    } catch (py::error_already_set& e) {
        end_of_module_call(e.matches(PyExc_KeyboardInterrupt));
        throw;
    } catch (...) {
        end_of_module_call(false);
        throw;
    }
    end_of_module_call(false);
    if (!result && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw allocation_failure("the result of " + qualified_name(rec));
    }
    return result;
}

py::detail::function_record* record_of(py::handle h) {
    h = py::detail::get_function(h);
    if (!h || !PyCFunction_Check(h.ptr())) return nullptr;
    py::handle self = PyCFunction_GET_SELF(h.ptr());
    if (!self || !py::isinstance<py::capsule>(self)) return nullptr;
    auto cap = py::reinterpret_borrow<py::capsule>(self);
#if PYBIND11_VERSION_HEX >= 0x020B0000
    if (!py::detail::is_function_record_capsule(cap)) return nullptr;
#else
    if (cap.name() != nullptr) return nullptr;
#endif
    return cap.get_pointer<py::detail::function_record>();
}

void guard_function(py::handle f) {
    for (auto* rec = record_of(f); rec; rec = rec->next) {
        auto& table = original_impls();
        if (table.count(rec)) continue;
        table.emplace(rec, rec->impl);
        rec->impl = &checked_impl;
    }
}

class Walker {
public:
    explicit Walker(std::string root) : root_(std::move(root)) {}

    void module(py::handle m) {
        if (!seen_.insert(m.ptr()).second) return;
        for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) visit(item.second);
    }

private:
    bool ours(py::handle obj) const {
        if (!py::hasattr(obj, "__module__")) return false;
        const std::string name = py::str(obj.attr("__module__"));
        return name == root_ || name.rfind(root_ + ".", 0) == 0;
    }

    void visit(py::handle value) {
        if (PyModule_Check(value.ptr())) {
            const std::string name = py::str(value.attr("__name__"));
            if (name.rfind(root_ + ".", 0) == 0) module(value);
        } else if (PyType_Check(value.ptr())) {
            if (ours(value)) type(value);
        } else {
            member(value);
        }
    }

    void type(py::handle t) {
        if (!seen_.insert(t.ptr()).second) return;
        // The type's own dictionary: `__dict__` is a read-only proxy of it.
        for (auto item : py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(t.ptr())->tp_dict)) {
            if (PyType_Check(item.second.ptr())) {
                if (ours(item.second)) type(item.second);
            } else {
                member(item.second);
            }
        }
        auto* type = reinterpret_cast<PyTypeObject*>(t.ptr());
        if (PyType_IsSubtype(type, instance_base())) guard_new(type);
    }

    void member(py::handle value) {
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            for (const char* accessor : {"fget", "fset", "fdel"}) guard_function(value.attr(accessor));
            return;
        }
        if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type) ||
            PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
            guard_function(value.attr("__func__"));
            return;
        }
        guard_function(value);
    }

    std::string root_;
    std::unordered_set<PyObject*> seen_;
};

}  // namespace

void guard_unconstructed_instances(py::module_& m) {
    Walker walker(py::str(m.attr("__name__")));
    walker.module(m);
}

}  // namespace geovex
