#pragma once
// Opens and closes a TCP connection to see whether something accepts on host:port.
#include <chrono>
#include <string>

namespace qiv::common {

// True when a connection to host:port (name or address) is accepted within `timeout`.
bool tcp_probe(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace qiv::common
