// The one exception barrier of the exported functions. Every extern "C"
// function of the library runs its body through cBoundary, so nothing thrown
// inside (std::bad_alloc above all) reaches a C caller, whose frames have no
// unwind tables. The fallback differs by function (8 for the terminal
// functions, -1004 or null for the TLV functions, the documented value for the
// others), so the caller names it.
//
// Header-only and without any include of the library: every room may use it,
// the TLV code too.
#pragma once

#include <type_traits>
#include <utility>

namespace vyn::frame {

// Returns body(), or fallback if body throws.
template <typename Body>
std::invoke_result_t<Body &> cBoundary(std::type_identity_t<std::invoke_result_t<Body &>> fallback,
                                       Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// For a function without a result: whatever body throws ends here.
template <typename Body>
void cBoundary(Body &&body) noexcept {
    try {
        body();
    } catch (...) {
        // nothing to report through a function without a result
    }
}

}  // namespace vyn::frame
