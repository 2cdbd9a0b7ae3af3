// The module entry. PYBIND11_MODULE (pybind11 2.x) checks the interpreter's
// major.minor version against the one the module was built for before anything else.
#include <chrono>
#include <memory>
#include <mutex>

#include "algebra/jet_list.hpp"
#include "module/registration.hpp"
#include "module/release_gil.hpp"
#include "module/threads.hpp"
#include "spatial/fft.hpp"

namespace geovex {

namespace {

unsigned long g_main_thread = 0;

// Only the interpreter's main thread runs signal handlers.
bool is_main_thread() { return PyThread_get_thread_ident() == g_main_thread; }

// Set when a poll has turned Ctrl-C into KeyboardInterrupt, until that exception has
// left the module call for Python. The interpreter forgets the signal once its
// handler has run, so a KeyboardInterrupt dropped on the way (a loop that keeps an
// earlier error and drops later ones) would lose it: until then every poll raises it
// again, and a call that ends without raising it hands the signal back to the
// interpreter. Only the main thread polls.
thread_local bool t_interrupt_taken = false;

void check_signals() {
    if (t_interrupt_taken) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    if (PyErr_CheckSignals() != 0) {
        t_interrupt_taken = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        throw py::error_already_set();
    }
}

// Runs pending signal handlers and throws what they raise. The calling thread may
// have released the interpreter lock for the call: it takes it back briefly. Other
// threads in a call that let the lock go poll only for the interpreter's exit, at which
// they park (letting the lock go if they hold it, since the exit needs it).
void poll_signals() {
    if (parks_at_exit()) park_for_exit();
    if (!is_main_thread()) return;
    if (PyGILState_Check()) return check_signals();
    py::gil_scoped_acquire gil;
    check_signals();
}

// A thread that parks holding the lock never takes it back, so nothing of its own state
// needs restoring: the lock is simply let go.
void let_lock_go() {
    if (holds_interpreter_lock()) PyEval_SaveThread();
}

}  // namespace

void end_of_module_call(bool raised_keyboard_interrupt) {
    if (!t_interrupt_taken) return;
    t_interrupt_taken = false;
    if (!raised_keyboard_interrupt) PyErr_SetInterrupt();
}

// Locked around the Python calls of module work (module/py_worker_call.hpp).
std::shared_ptr<std::mutex> module_mutex;

void populate_module(py::module_& m) {
    module_mutex = std::make_shared<std::mutex>();
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    set_interrupt_poll({&is_main_thread, &poll_signals, &let_lock_go});
    init_fft_threads();
    set_fft_n_threads(check_n_threads(0));
    // At exit, work that other threads still run in the module parks instead of holding
    // the exit up (module/threads.hpp). What is waited for are threads that were about to
    // take the interpreter lock when the exit began, or were inside a Python call of the
    // module's (a callback): a call's thread takes the lock as soon as this one lets it
    // go, a callback's thread parks as it comes back. The limit keeps a callback that
    // takes long from holding the exit: finalisation then ends its thread the next time
    // it takes the lock, and the thread parks there instead (parking_if_ended), its
    // callback left unfinished.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        begin_exit();
        py::gil_scoped_release release;
        wait_for_interpreter_lock_claims(std::chrono::seconds(2));
    }));

    m.def(
        "set_fft_n_threads",
        [](std::int64_t n_threads) { set_fft_n_threads(check_n_threads(static_cast<int>(n_threads))); },
        py::arg("n_threads") = 0);
    m.def(
        "check_n_threads", [](int n_threads) { return check_n_threads(n_threads); }, py::arg("n_threads") = 0);

    // The order is fixed: signatures name classes registered by earlier steps.
    register_spatial_module(m);
    register_covariance_module(m);
    register_grid_module(m);
    register_simulation_module(m);
    register_fim_module(m);
    register_tbsim_module(m);
    register_distribution_module(m);
    register_estimation_module(m);
    register_variogram_module(m);
    register_kfold_module(m);
    register_optimization_module(m);
    register_fft_module(m);
    register_rotation_module(m);
    register_algebra_and_ast_modules(m);
    register_ceres_module(m);

    py::module_ transiogram = m.def_submodule("transiogram");
    _register_transiogram<double>(transiogram);
    py::module_ transiogram_jet = transiogram.def_submodule("jet");
    _register_transiogram<ceres::Jet<double, 7>>(transiogram_jet);
    py::module_ markov_chain = m.def_submodule("markov_chain");
    _register_markov<double>(markov_chain);
    py::module_ markov_chain_jet = markov_chain.def_submodule("jet");
    _register_markov<ceres::Jet<double, 7>>(markov_chain_jet);

#ifdef GEOVEX_TEST_HOOKS
    register_test_hooks(m);
#endif
    guard_unconstructed_instances(m);
}

}  // namespace geovex

PYBIND11_MODULE(geovex, m) { geovex::populate_module(m); }
