#pragma once
// The text of the exception being handled, for a catch-all that logs what it drops.
#include <exception>
#include <string>

namespace qiv::common {

// Inside a catch block: what() of a standard exception, else "unknown error".
inline std::string current_exception_text() {
    try {
        if (const auto e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace qiv::common
