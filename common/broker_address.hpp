#pragma once
#include <string>

namespace qiv::common {

// Where a broker listens and the account to log in with.
struct BrokerAddress {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username;
    std::string password;
};

}  // namespace qiv::common
