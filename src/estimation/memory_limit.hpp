#pragma once
// Refusing requests that cannot fit in the machine's memory before allocating them:
// a few huge counts would otherwise fill gigabytes page by page until the system
// kills the process, instead of raising an error the caller can handle.
#include <limits>
#include <stdexcept>
#include <string>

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

// `bytes` is computed in floating point so that products of counts cannot wrap.
inline void check_fits_in_memory(double bytes, const std::string& what) {
    if (!(bytes <= physical_memory_bytes()))
        throw std::length_error(what + " would need more memory than this machine has");
}

}  // namespace geovex
