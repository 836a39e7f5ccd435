#pragma once
// The alarm relays: network relay devices that take two-character commands on TCP port 6722.
#include <chrono>
#include <string>

namespace qiv::web::devices {

inline constexpr int kRelayPort = 6722;

// "open" or "close" relay "1".."8" or "X" of the device at `ip`. Returns the result text: a
// success naming the relay (and, after a close, its previous state), "Error: ..." for bad
// arguments or answers, "Relay Error: <reason>" for socket failures. Never throws.
std::string control_relay_backend(const std::string& ip, const std::string& command,
                                  const std::string& relay = "1", int port = kRelayPort,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

}  // namespace qiv::web::devices
