#pragma once
// The music backend's side of port arbitration: the lease registry in front of the shared
// decision, the web release request, the pauses, its own leases, the per-port locks, the live
// poll of every console's active clients and the post-start sweep.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/leases.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/mqtt_oneshot.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
}  // namespace qiv::common

namespace qiv::audio {

// Asks every console on the broker for its active clients (a one-shot client) and collects
// the rows, once per (server, client id), until the time-out or the settle time after the first
// answer. Rows of `skip_server_id` are left out; any error gives an empty list.
nlohmann::ordered_json collect_active_clients(const common::BrokerAddress& cfg, common::Clock& clock,
                                              double timeout_sec, std::string_view skip_server_id = {});

struct PortArbitrationDeps {
    std::string server_id;
    std::function<std::shared_ptr<common::MqttClient>()> client;  // the backend's current client
    std::function<common::BrokerAddress()> broker_config;         // for one-shot clients
    LocalSessionHooks local;
    // Stops a session without a speaker stop (the sweep); false with `error` on failure.
    std::function<bool(const std::string& client_id, std::string& error)> stop_without_speaker_stop;
    std::shared_ptr<common::Clock> clock;
};

struct AcquireOptions {
    std::string source_type = "music_file";
    std::optional<std::string> policy;  // override of the setting
    std::optional<std::string> reject_message;
    std::optional<std::string> stopped_reason;
};

class PortArbitration {
public:
    PortArbitration(PortArbitrationDeps deps, LeaseRegistry& leases);

    AcquireResult acquire_speaker_rtp(const std::string& client_id, const nlohmann::ordered_json& speakers,
                                      const nlohmann::ordered_json& rtp_port,
                                      const AcquireOptions& opts = {});
    void _clear_rtp_lease_for_stream(const SessionView& entry);
    bool _publish_music_command_raw(const std::string& json_text);
    nlohmann::ordered_json _merge_fetch_active_clients_mqtt(double timeout_sec = 2.9);

    // Takes the locks of the target ports in ascending text order; returns the held ports.
    std::vector<std::string> _hold_rtp_port_locks(const nlohmann::ordered_json& speakers,
                                                  const nlohmann::ordered_json& rtp_port);
    // Releases in reverse order; ports not held are ignored.
    void _release_rtp_port_locks(const std::vector<std::string>& held);
    std::size_t port_lock_count() const;

    int _sweep_same_port_streams(const std::string& kept_client_id, const nlohmann::ordered_json& speakers,
                                 const nlohmann::ordered_json& rtp_port);

private:
    RawPublisher backend_publisher() const;

    PortArbitrationDeps deps_;
    LeaseRegistry& leases_;

    // Per-port locks live only while someone holds or waits for them, so junk port texts from
    // payloads cannot make the table grow.
    struct PortLock {
        bool held = false;
        int users = 0;
    };
    mutable std::mutex locks_mu_;
    std::condition_variable locks_cv_;
    std::map<std::string, PortLock> _rtp_port_locks;
};

}  // namespace qiv::audio
