/*
 * Keeps the latest lease record per RTP port in a map under one mutex: incoming messages replace
 * or remove entries, and readers take a copy of the map through snapshot.
 */
#include "audio/leases.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::audio {

void LeaseRegistry::_handle_rtp_lease_message(const std::string& topic, std::string_view payload) {
    try {
        // The port is whatever follows the last slash, so "qiv/rtp/lease/12" gives "12"; a topic
        // without a slash is used whole.
        const auto slash = topic.rfind('/');
        const std::string port = common::trim(slash == std::string::npos ? topic : topic.substr(slash + 1));
        if (port.empty()) return;
        if (common::trim(payload).empty()) {
            remove(port);
            return;
        }
        auto rec = common::lenient_parse_object(payload);
        if (!rec) return;
        auto it = rec->find("server_id");
        if (require_server_id_ && (it == rec->end() || port_value_text(*it).empty())) return;
        // Records are const once stored, so a later message swaps the pointer instead of editing
        // data a reader may still hold.
        auto lease = std::make_shared<const common::ordered_json>(std::move(*rec));
        std::lock_guard lk(_rtp_lease_lock);
        _rtp_lease_registry[port] = std::move(lease);
    } catch (const std::exception& e) {
        common::log(std::string("_handle_rtp_lease_message: ") + e.what());
    }
}

LeaseMap LeaseRegistry::snapshot() const {
    std::lock_guard lk(_rtp_lease_lock);
    return _rtp_lease_registry;
}

void LeaseRegistry::remove(const std::string& port) {
    std::lock_guard lk(_rtp_lease_lock);
    _rtp_lease_registry.erase(port);
}

void LeaseRegistry::clear_ports(const PortSet& ports, const RawPublisher& publish) {
    for (const auto& port : ports) {
        clear_rtp_lease(port, publish);
        remove(port);
    }
}

}  // namespace qiv::audio
