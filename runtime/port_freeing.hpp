#pragma once
// Start-up port freeing: ends leftovers of this console's own earlier instances that still hold
// the ports the backend and the web console are about to bind. Programs that are not ours (the
// broker, the PBX, another console's backend, anything else) are never touched; the web
// console then uses a legacy port.
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace qiv::runtime {

inline const std::vector<int> QIV_WEB_LISTENER_PORTS = {8090, 8443, 8765, 9002};
inline const std::vector<int> QIV_ALL_SERVICE_PORTS = {8090, 8443, 8765, 9002, 5000, 5062, 5060};
inline const std::vector<int> QIV_WEB_STD_PORTS = {80, 443};

// False when QIV_PORT_CLEANUP is set to anything but "1".
bool port_cleanup_enabled();

// Sockets on `ports` in any state. Returns how many processes were ended.
int free_listener_ports(const std::vector<int>& ports, std::string_view phase, common::Clock& clock);
// Listening (or stateless) sockets on `ports`; logs the owners that are not ours.
int free_own_listener_ports(const std::vector<int>& ports, std::string_view phase, common::Clock& clock);
// Both, on the service ports and then the standard web ports, with the phase "startup".
void free_required_ports(common::Clock& clock);

// The pass itself, without the QIV_PORT_CLEANUP switch (the discovery responder frees its
// UDP ports this way).
int free_own_ports(const std::vector<int>& ports, std::string_view phase, bool listening_only,
                   common::Clock& clock);

}  // namespace qiv::runtime
