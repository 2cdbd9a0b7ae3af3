#pragma once
// Expression trees evaluate by recursion, one C++ call chain per level. A chain built
// in a Python loop can be deep enough to overflow any thread's stack, so every node
// knows its height (the longest evaluation chain below it) and every evaluation that
// starts from outside a tree checks it first: too deep is an error, deep but allowed
// runs on a thread of its own whose stack is large enough. The release of a tree is
// kept flat the same way (see ast.hpp).
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace geovex {

// The deepest tree that may be evaluated. Reaches Python as RecursionError.
constexpr int max_eval_depth = 10000;

class recursion_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of stack remaining below the caller on this thread (0 when the thread's stack
// cannot be told, so that evaluations move to a stack of known size).
std::size_t stack_remaining();

// Runs f on a new thread whose stack holds `bytes`; rethrows what f throws.
void run_with_stack(std::size_t bytes, const std::function<void()>& f);

[[noreturn]] void throw_too_deep(int height);

// Upper bound of the stack one level of evaluation takes, whatever the node kind and
// scalar type. Chains of every node kind built with optimisation take at most 400
// bytes a level (the deepest: sums of two double vectors; Jets stay under 300);
// builds without optimisation, or with AddressSanitizer, have frames several times
// larger.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t stack_per_level = 1024;
#else
constexpr std::size_t stack_per_level = 4096;
#endif

// Stack kept free below the deepest level: the leaf's own work, an exception raised
// there and unwound, and a signal frame the kernel may push meanwhile (several KiB
// where the vector registers are large).
constexpr std::size_t stack_reserve = std::size_t(64) << 10;

// Runs f (an evaluation of a tree of the given height) where it can complete. The
// remaining stack is compared at every height: a thread's stack may be as small as
// 32 KiB, which a few dozen levels fill.
template <class F>
decltype(auto) with_eval_depth(int height, F&& f) {
    if (height > max_eval_depth) throw_too_deep(height);
    const std::size_t need = static_cast<std::size_t>(height) * stack_per_level + stack_reserve;
    if (stack_remaining() > need) return f();
    using R = decltype(f());
    if constexpr (std::is_reference_v<R>) {
        std::remove_reference_t<R>* out = nullptr;
        run_with_stack(need + (std::size_t(1) << 20), [&] { out = &f(); });
        return static_cast<R>(*out);
    } else {
        R out{};
        run_with_stack(need + (std::size_t(1) << 20), [&] { out = f(); });
        return out;
    }
}

}  // namespace geovex
