#pragma once
// TCP connections with a bounded connect: a probe whether something accepts on host:port, and
// a connected socket for short device exchanges.
#include <chrono>
#include <string>

namespace qiv::common {

// True when a connection to host:port (name or address) is accepted within `timeout`.
bool tcp_probe(const std::string& host, int port, std::chrono::milliseconds timeout);

// A socket connected to host:port within `timeout` (non-blocking, close-on-exec; the caller
// closes it), or -1 with the reason in *error.
int tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                std::string* error = nullptr);

}  // namespace qiv::common
