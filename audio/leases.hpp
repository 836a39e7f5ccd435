#pragma once
// The lease registry: the last retained `qiv/rtp/lease/<port>` record seen per port, this
// console's own included. Fed by the music backend's router; never saved.
#include <mutex>
#include <string>
#include <string_view>

#include "audio/rtp_session_registry.hpp"

namespace qiv::audio {

class LeaseRegistry {
public:
    // `require_server_id` false keeps every object (the web console's view).
    explicit LeaseRegistry(bool require_server_id = true) : require_server_id_(require_server_id) {}

    // A message on qiv/rtp/lease/<port>: an empty payload frees the port; an object with a
    // non-empty server_id replaces its entry; anything else is ignored.
    void _handle_rtp_lease_message(const std::string& topic, std::string_view payload);
    LeaseMap snapshot() const;
    void remove(const std::string& port);

    // Frees the given ports: an empty retained payload on each lease topic, and the entry gone.
    void clear_ports(const PortSet& ports, const RawPublisher& publish);

private:
    const bool require_server_id_;
    mutable std::mutex _rtp_lease_lock;  // guards _rtp_lease_registry
    LeaseMap _rtp_lease_registry;
};

}  // namespace qiv::audio
