#pragma once
// What the radio process tests share: the console pointed at the stand-in directories, and JSON
// calls to it.
#include <map>
#include <string>

#include "tests/support/fake_radio_directory.hpp"
#include "tests/support/pages_console.hpp"

namespace qiv::test {

inline std::map<std::string, std::string> env_of(const FakeRadioDirectory& fake) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : fake.console_env()) env[k] = v;
    return env;
}

struct Answer {
    int status = 0;
    ordered_json body;
};

inline Answer call(PagesConsole& console, const std::string& method, const std::string& path,
                   const ordered_json& body = {}) {
    const auto r = console.local(method, path, body.is_null() ? "" : body.dump());
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
}

}  // namespace qiv::test
