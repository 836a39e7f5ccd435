#pragma once
// Skips for what this machine lacks (the rights to make a second network namespace, a package
// that scripts/deps installs). CI's machine has all of it and runs with QIV_REQUIRE_ALL=1: there
// the same skip is a failure, so no test passes there without having run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qiv::test {

inline bool machine_must_provide_all() {
    const char* v = std::getenv("QIV_REQUIRE_ALL");
    return v && std::string_view(v) == "1";
}

}  // namespace qiv::test

// Ends the current test (or the void function it is in) as skipped, or failed where
// QIV_REQUIRE_ALL=1, saying what was missing.
#define QIV_SKIP_FOR_MISSING(what)                                                                       \
    do {                                                                                                 \
        if (::qiv::test::machine_must_provide_all())                                                     \
            GTEST_FAIL() << "missing on a machine that must provide it (QIV_REQUIRE_ALL=1): " << (what); \
        GTEST_SKIP() << (what);                                                                          \
    } while (0)
