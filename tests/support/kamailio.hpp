#pragma once
// A real SIP registrar and proxy for tests: kamailio with our own configuration on ip:5060,
// its bindings in memory, digest authentication of REGISTER for the given accounts, and calls
// to its domain routed to the registered contacts.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/test_paths.hpp"

namespace qiv::common {
class Child;
}

namespace qiv::test {

class Kamailio {
public:
    // accounts: user -> password.
    Kamailio(const std::string& ip, const std::map<std::string, std::string>& accounts);
    ~Kamailio();
    // Empty once it listens.
    std::string start_error() const { return error_; }

private:
    TempDir dir_{"qiv-kamailio"};
    std::unique_ptr<common::Child> child_;
    std::string error_;
};

}  // namespace qiv::test
