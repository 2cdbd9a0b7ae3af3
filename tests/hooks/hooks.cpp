// Test-only entry points, compiled only into development builds (GEOVEX_TEST_HOOKS):
// they expose internals that have no Python face so tests can check them directly.
#include <pybind11/complex.h>

#include <chrono>
#include <complex>
#include <memory>
#include <stdexcept>
#include <thread>

#include "module/random.hpp"
#include "module/registration.hpp"
#include "module/release_gil.hpp"
#include "module/threads.hpp"
#include "spatial/fft.hpp"

namespace geovex {

namespace {

void register_draw_hooks(py::module_& t) {
    t.def("uniform01", [](std::int64_t seed, int n) {
        engine eng = make_engine(seed);
        std::vector<double> out(n);
        for (auto& v : out) v = uniform01(eng);
        return out;
    });
    t.def("normal", [](std::int64_t seed, int n) {
        engine eng = make_engine(seed);
        NormalDraw normal;
        std::vector<double> out(n);
        for (auto& v : out) v = normal(eng);
        return out;
    });
    t.def("shuffle", [](std::int64_t seed, int n) {
        engine eng = make_engine(seed);
        std::vector<int> v(n);
        for (int i = 0; i < n; ++i) v[i] = i;
        shuffle(v, eng);
        return v;
    });
}

// A chain of phases on one team: each phase runs n_items items (each sleeping
// `sleep_us`, the items of odd ranks twice as long, so that some threads wait long
// enough to sleep at the barrier) and then a serial stretch. `fail` names where phase
// fail_phase raises: "item" (its first item), "serial" or "chain" (the chain's own code
// on the team's last thread, between phases). Returns how often each item and each
// serial stretch ran, and the team size.
void register_team_hooks(py::module_& t) {
    t.def("team_chain", [](int n_threads, int n_phases, int n_items, int sleep_us, int fail_phase,
                           const std::string& fail) {
        std::vector<int> items(static_cast<std::size_t>(n_phases) * n_items, 0), serials(n_phases, 0);
        std::atomic<int> size{0};
        {
            ReleaseGil release;
            run_team(n_threads, [&](Team& team) {
                size = team.size();
                for (int p = 0; p < n_phases && !team.stopped(); ++p) {
                    team.for_each(n_items, [&](std::int64_t i) {
                        if (p == fail_phase && fail == "item" && i == 0) throw std::runtime_error("item failed");
                        const int us = sleep_us * (team.rank() % 2 ? 2 : 1);
                        if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
                        ++items[static_cast<std::size_t>(p) * n_items + i];
                    });
                    team.serial([&] {
                        if (p == fail_phase && fail == "serial") throw std::runtime_error("serial failed");
                        ++serials[p];
                    });
                    if (p == fail_phase && fail == "chain" && team.rank() == team.size() - 1)
                        throw std::runtime_error("chain failed");
                }
            });
        }
        return py::make_tuple(items, serials, size.load());
    });
    // Ctrl-C during a call whose polls drop what they raise (as a loop does that keeps
    // an earlier error): n_polls polls, each after the poll interval, append whether
    // they raised, and the call returns normally.
    t.def("dropped_interrupts", [](int n_polls, py::list raised) {
        PyErr_SetInterrupt();
        for (int i = 0; i < n_polls; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            bool r = false;
            try {
                detail::poll_throttled(true);
            } catch (const py::error_already_set&) {
                r = true;
            }
            raised.append(r);
        }
    });
}

void register_function_hooks(py::module_& t) {
    // A SpatialFunction made in C++, so its members can be tested before any
    // simulator exists: f(u) = x + 2y + 3z.
    t.def("linear_function", [] { return simulator([](const point& u) { return u.x() + 2 * u.y() + 3 * u.z(); }); });
    t.def("empty_function", [] { return simulator(); });
}

void register_fft_hooks(py::module_& t) {
    // rfftn of a C-ordered (N0, N1, N2) array, as a complex (N0, N1, N2 // 2 + 1) array.
    t.def("rfft3", [](py::array_t<double, py::array::c_style | py::array::forcecast> x) {
        if (x.ndim() != 3) throw std::invalid_argument("expected a 3-D array");
        std::vector<double> values(x.data(), x.data() + x.size());
        fft::array a(values, x.shape(0), x.shape(1), x.shape(2));
        fft::complex_array c;
        c.forward(a.data, a.N0, a.N1, a.N2);
        py::array_t<std::complex<double>> out({c.N0, c.N1, c.N2});
        auto* o = out.mutable_data();
        for (std::int64_t i = 0; i < c.size; ++i) o[i] = {c.real(i), c.imag(i)};
        return py::make_tuple(out, py::make_tuple(c.N0, c.N1, c.N2, c.ndims, c.size));
    });
    // irfftn (not normalised) through backward_3d or array::backward.
    t.def("irfft3", [](py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast> spectrum,
                       std::int64_t n0, std::int64_t n1, std::int64_t n2, bool use_array) {
        fft::complex_array c(spectrum.size());
        for (ssize_t i = 0; i < spectrum.size(); ++i) {
            c.data[2 * i] = spectrum.data()[i].real();
            c.data[2 * i + 1] = spectrum.data()[i].imag();
        }
        fft::array out(n0, n1, n2, 0.0);
        if (use_array) {
            fft::array view(out.data, n0, n1, n2);
            view.backward(c);
        } else {
            fft::backward_3d(out.data, c, static_cast<int>(n0), static_cast<int>(n1), static_cast<int>(n2));
        }
        return out.storage;
    });
    // array::backward at the rank its constructor sets: the (values, N0, N1, N2) form
    // (n_values values) or, with n_values < 0, the one-dimensional (N0, value) form.
    t.def("array_backward", [](py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast> spectrum,
                               std::int64_t n0, std::int64_t n1, std::int64_t n2, std::int64_t n_values) {
        fft::complex_array c(spectrum.size());
        for (ssize_t i = 0; i < spectrum.size(); ++i) {
            c.data[2 * i] = spectrum.data()[i].real();
            c.data[2 * i + 1] = spectrum.data()[i].imag();
        }
        std::unique_ptr<fft::array> a;
        if (n_values < 0)
            a = std::make_unique<fft::array>(n0, 0.0);
        else
            a = std::make_unique<fft::array>(std::vector<double>(static_cast<std::size_t>(n_values), 0.0), n0, n1, n2);
        a->backward(c);
        return py::make_tuple(a->ndims, a->storage);
    });
    t.def("array_index", [](std::int64_t n0, std::int64_t n1, std::int64_t n2, std::int64_t i, std::int64_t j,
                            std::int64_t k) {
        fft::array a(n0, n1, n2, 0.0);
        return static_cast<std::int64_t>(&a(i, j, k) - a.data);
    });
}

}  // namespace

// Each area may add its own tests/hooks/<area>.cpp defining one of these; the weak
// declarations let the ones not (yet) written be skipped.
void register_spatial_hooks(py::module_& t) __attribute__((weak));
void register_grid_hooks(py::module_& t) __attribute__((weak));
void register_covariance_hooks(py::module_& t) __attribute__((weak));
void register_variogram_hooks(py::module_& t) __attribute__((weak));
void register_estimation_hooks(py::module_& t) __attribute__((weak));
void register_simulation_hooks(py::module_& t) __attribute__((weak));
void register_distribution_hooks(py::module_& t) __attribute__((weak));
void register_spectral_hooks(py::module_& t) __attribute__((weak));
void register_projection_hooks(py::module_& t) __attribute__((weak));
void register_algebra_hooks(py::module_& t) __attribute__((weak));
void register_fitting_lsq_hooks(py::module_& t) __attribute__((weak));
void register_ast_hooks(py::module_& t) __attribute__((weak));
void register_markov_hooks(py::module_& t) __attribute__((weak));

void register_test_hooks(py::module_& m) {
    py::module_ t = m.def_submodule("_testing");
    register_draw_hooks(t);
    register_function_hooks(t);
    register_fft_hooks(t);
    register_team_hooks(t);
    for (auto* hook : {register_spatial_hooks, register_grid_hooks, register_covariance_hooks,
                       register_variogram_hooks, register_estimation_hooks, register_simulation_hooks,
                       register_distribution_hooks, register_spectral_hooks, register_algebra_hooks,
                       register_projection_hooks, register_fitting_lsq_hooks, register_ast_hooks,
                       register_markov_hooks})
        if (hook) hook(t);
}

}  // namespace geovex
