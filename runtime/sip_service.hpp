#pragma once
// What the backend uses of telephony: bring SIP up, and the facade's call controls.
// Telephony implements these; the stand-in below is used until it is plugged in.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

// The SIP facade (`sip_lib`) with its client and account, as the backend drives it.
class SipFacade {
public:
    virtual ~SipFacade() = default;
    virtual void destroy() = 0;
    virtual void conf_set_tx_level(int slot, double level) = 0;
    virtual void conf_set_rx_level(int slot, double level) = 0;
    virtual bool has_client() const = 0;

    virtual void hangup() = 0;               // `_hangup`
    virtual void answer_call(int code) = 0;  // `_answer_call`
    // `_music_prev_rx_volume`: the receive level saved while music plays into a call.
    virtual std::optional<double> music_prev_rx_volume() const = 0;
    virtual void set_music_prev_rx_volume(double level) = 0;
    virtual void set_music_broadcast_active(bool active) = 0;

    // The native agent's own music-file player (absent on the built-in agent).
    virtual bool has_music_file_player() const = 0;
    virtual bool start_music_file(const std::string& path, bool mute_remote) = 0;
    virtual void stop_music_file() = 0;

    // The built-in agent's media engine (`rtp`), present while a call is connected.
    virtual bool has_media() const = 0;
    virtual void media_stop_music() = 0;
    virtual void media_set_music_mode(bool on) = 0;
    virtual void media_set_mute_remote(bool mute) = 0;
    virtual bool media_set_music_file(const std::string& path) = 0;

    virtual void set_stop_ring_callback(std::function<void()> cb) = 0;
    // Path of the call-status file the client writes; empty when it cannot say.
    virtual std::string status_file_path() const = 0;

    virtual bool make_call(const std::string& uri) = 0;  // `sip_acc.make_call`
};

// Publishes one message on the local broker; false when it could not be sent.
using SipPublish =
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>;
using SipRouteHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// What the backend hands the SIP service: its layout, its settings and the hooks into the parts
// it owns. An empty hook does nothing.
struct SipHost {
    std::string install_root;  // `s_path`, ending in a separator
    std::string music_dir, alarm_dir;
    std::function<std::shared_ptr<const nlohmann::ordered_json>()> settings;  // `Set`
    std::function<void(bool force)> play_ring;                                // `_play_ring`
    // Hands the background manager the new root (and its stop-ring function).
    std::function<void(std::shared_ptr<SipFacade>)> set_sip_references;
    std::function<void(const std::string& category, const std::string& title, const std::string& body,
                       const std::string& type, const std::string& tag)>
        notify;                                                          // `_emit_notification`
    std::function<void(std::vector<std::string> call_info)> queue_call;  // `call_info` + `make_call`
    std::function<void(const std::string& action, const std::string& music_path)> queue_music;
    std::shared_ptr<common::Clock> clock;
};

class SipService {
public:
    virtual ~SipService() = default;
    // Called once by the backend before it starts anything.
    virtual void attach_host(SipHost) {}
    // Handlers of the hub's routing table by handler name.
    virtual std::map<std::string, SipRouteHandler> route_handlers() { return {}; }
    // On every broker connection: the publish function (it reads the hub's current client at
    // each publish). False when there is no SIP client to take it.
    virtual bool attach_mqtt(SipPublish) { return false; }
    // Before the hub goes: ends SIP and the service's own threads.
    virtual void stop() {}
    // `_init_sip`: brings SIP up from the settings; true when SIP is available.
    virtual bool init_sip() = 0;
    // `sip_lib`; null while SIP is not up.
    virtual std::shared_ptr<SipFacade> facade() = 0;
    virtual bool sip_available() const = 0;
    virtual void init_fanvil() = 0;        // `_init_fanvil`
    virtual void init_asterisk_ami() = 0;  // `_init_asterisk_ami`
    // `_persist_sip_volume`: merges {"tx", "rx"} into the SIP volume record.
    virtual void persist_sip_volume(const std::map<std::string, int>& applied) = 0;
};

// Stand-in used while telephony is not part of the build: SIP never comes up.
std::unique_ptr<SipService> make_absent_sip_service();

}  // namespace qiv::runtime
