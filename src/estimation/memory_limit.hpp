#pragma once
// Refusing requests that cannot fit in the machine's memory before allocating them:
// a few huge counts would otherwise fill gigabytes page by page until the system
// kills the process, instead of raising an error the caller can handle.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace geovex {

// Physical memory in bytes; infinity when the platform does not say.
inline double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) return double(pages) * double(page);
#endif
    return std::numeric_limits<double>::infinity();
}

// The process's address-space limit (ulimit -v) in bytes; infinity when none is set.
// Under such a limit an allocation fails long before physical memory runs out.
inline double address_space_limit_bytes() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return double(limit.rlim_cur);
    return std::numeric_limits<double>::infinity();
}

// The memory this process can really get: the smaller of the two.
inline double usable_memory_bytes() { return std::min(physical_memory_bytes(), address_space_limit_bytes()); }

// `bytes` is computed in floating point so that products of counts cannot wrap.
inline void check_fits_in_memory(double bytes, const std::string& what) {
    if (!(bytes <= physical_memory_bytes()))
        throw std::length_error(what + " would need more memory than this machine has");
    if (!(bytes <= address_space_limit_bytes()))
        throw std::length_error(what + " would need more memory than this process's address-space limit allows");
}

// A failed allocation that says what was asked: still a std::bad_alloc (MemoryError
// in Python), with a message a user can act on instead of "std::bad_alloc".
class allocation_failure : public std::bad_alloc {
public:
    explicit allocation_failure(const std::string& what) : message_("could not allocate memory for " + what) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Runs f(); a std::bad_alloc it raises becomes an allocation_failure naming describe().
template <class F, class Describe>
decltype(auto) naming_allocation(Describe&& describe, F&& f) {
    try {
        return f();
    } catch (const allocation_failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw allocation_failure(describe());
    }
}

// Reserves room for `count` items of a list whose length is known before it is
// filled; `count` is computed in floating point so products of counts cannot wrap.
template <class T>
void reserve_checked(std::vector<T>& v, double count, const std::string& what) {
    check_fits_in_memory(count * sizeof(T), what);
    naming_allocation([&] { return what; }, [&] { v.reserve(static_cast<std::size_t>(count)); });
}

// Appends to a list whose final length is not known in advance. Each growth is
// checked first (the old and the new storage are both held while it moves), so a
// request too large for the machine stops with a message naming it instead of
// filling memory until an allocation fails.
template <class T, class Describe>
void append_checked(std::vector<T>& v, const T& x, Describe&& describe) {
    if (v.size() == v.capacity()) {
        const std::size_t grown = std::max<std::size_t>(2 * v.size(), 16);
        check_fits_in_memory(double(v.size() + grown) * sizeof(T), describe());
        naming_allocation(describe, [&] { v.reserve(grown); });
    }
    v.push_back(x);
}

}  // namespace geovex
