#pragma once
// Port rules, leases, play URLs and caching values shared by the music backend and the web
// console: everything here is pure or works through the hooks it is handed.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::audio {

using PortSet = std::set<std::string>;

inline constexpr const char* RTP_MULTICAST_IP = "239.255.1.1";
inline constexpr const char* DEFAULT_EQ_PREAMP = "12";
inline constexpr const char* DEFAULT_EQ_BANDS = "0 0 0 0 0 0 0 0 0 0";
inline constexpr const char* DEFAULT_RTP_REJECT_MESSAGE =
    "پورت بلندگو / RTP در حال استفاده است. ابتدا پخش فعلی را متوقف کنید.";
inline constexpr const char* DEFAULT_RTP_STOPPED_REASON = "توقف برای آزادسازی پورت RTP";
inline constexpr const char* RTP_LEASE_TOPIC_PREFIX = "qiv/rtp/lease/";
inline constexpr const char* RTP_WEB_RELEASE_TOPIC = "qiv/rtp/web_release";
inline constexpr double DEFAULT_RTP_LEASE_STALE_SEC = 1800.0;

// ---- play URL and value rules ----

// Python's float() of a text: trimmed, "_" between digits, inf/nan words, Arabic-Indic digits.
std::optional<double> parse_python_float(std::string_view text);

// (preamp text, bands text), or nothing when either is invalid.
std::optional<std::pair<std::string, std::string>> sanitize_eq(std::string_view preamp,
                                                               std::string_view bands);
// JSON values as the equalizer record carries them: numbers and texts are read, anything else
// (null, arrays, booleans) is invalid.
std::optional<std::pair<std::string, std::string>> sanitize_eq_values(const nlohmann::ordered_json& preamp,
                                                                      const nlohmann::ordered_json& bands);

// "rtp://@<ip>:<port>  --network-caching=<ms>  --audio-filter  equalizer  --equalizer-preamp=<p>
// --equalizer-bands=<b>" with two spaces between tokens.
std::string build_speaker_play_url(std::string_view ip, std::string_view port, std::string_view caching_ms,
                                   std::optional<std::string_view> preamp = std::nullopt,
                                   std::optional<std::string_view> bands = std::nullopt);
std::string build_speaker_play_url(std::string_view ip, std::string_view port, int caching_ms,
                                   std::optional<std::string_view> preamp = std::nullopt,
                                   std::optional<std::string_view> bands = std::nullopt);

int caching_ms_for(std::string_view source_type, int fallback = 100);

double ui_volume_to_gain(const nlohmann::ordered_json& value, const nlohmann::ordered_json& scale);
double ui_volume_to_gain(const nlohmann::ordered_json& value);

// ---- settings ----

// "reject" for "reject", "deny" and "noop" (trimmed, any case), else "preempt". Every caller
// (setting, override, web console) goes through this one reading.
std::string normalize_rtp_conflict_policy(std::string_view policy);
std::string read_rtp_conflict_policy();
bool rtp_lease_publish_enabled();
double rtp_lease_stale_sec();

// ---- ports ----

// Text of a JSON scalar as the port rules compare it ("105", not "105.0"; null gives "").
std::string port_value_text(const nlohmann::ordered_json& value);
// port_value_text of a member; "" when it is missing or null (or `object` is no object).
std::string port_field_text(const nlohmann::ordered_json& object, const char* key);
// A port text cut at its first "#" and trimmed.
std::string cut_port(std::string_view text);
// A speaker value: the part after " : " when present and not empty, cut at "#", trimmed.
std::string speaker_port(std::string_view speaker);

PortSet normalize_rtp_target_ports(const nlohmann::ordered_json& speakers,
                                   const nlohmann::ordered_json& rtp_port);
PortSet client_dict_port_set(const nlohmann::ordered_json& row);

// What the port rules and the arbitration need of one entry of the session table.
struct SessionView {
    std::string client_id;
    bool is_stream_info = false;  // a session the backend encodes itself (else a record)
    std::vector<std::string> speakers;
    std::string rtp_port;  // texts as stored; empty when absent
    std::string port;
    std::string speaker_no;
    bool is_online_music = false;
    bool is_bluetooth = false;
    std::optional<bool> is_playing;
    bool process_running = false;
};
PortSet stream_entry_port_set(const SessionView& entry);

bool ports_meet(const PortSet& a, const PortSet& b);

// Topic token of a port: characters outside [A-Za-z0-9_.-] become "_", at most 64 characters.
std::string re_sub_port_token(std::string_view port);

// ---- merged rows and the decision ----

bool merged_client_is_blocking_conflict(const nlohmann::ordered_json& row);
bool merged_has_blocking_conflict(const nlohmann::ordered_json& rows, const PortSet& targets,
                                  std::string_view excluded_client_id);

// Sends raw music/command JSON; true when sent.
using CommandPublisher = std::function<bool(const std::string& json_text)>;
// (topic, payload, qos, retain); failures are the publisher's own business.
using RawPublisher =
    std::function<void(const std::string& topic, const std::string& payload, int qos, bool retain)>;

int preempt_remote_stop_count(const nlohmann::ordered_json& rows, const PortSet& targets,
                              std::string_view excluded_client_id, const CommandPublisher& publish,
                              double now_epoch);

void publish_rtp_lease_observability(const PortSet& ports, std::string_view server_id,
                                     std::string_view client_id, std::string_view source_type,
                                     const RawPublisher& publish, double now_epoch);
void clear_rtp_lease(std::string_view port, const RawPublisher& publish);

// port text -> last lease record seen.
using LeaseMap = std::map<std::string, std::shared_ptr<const nlohmann::ordered_json>>;
// Epoch seconds of a lease, or nothing when its ts does not read as a number.
std::optional<double> lease_ts(const nlohmann::ordered_json& lease);
nlohmann::ordered_json build_merged_from_lease_registry(const LeaseMap& registry,
                                                        std::string_view own_server_id, double now_epoch,
                                                        double stale_sec);

// The session table as the arbitration sees it. The music backend fills these in; the web
// console passes none.
struct LocalSessionHooks {
    std::function<std::vector<SessionView>()> list_sessions;
    // The ordinary stop (speaker stop and lease clear included); false with `error` on failure.
    std::function<bool(const std::string& client_id, std::string& error)> stop_session;
    // Kills the entry's encoder process or engine session; true when it had one.
    std::function<bool(const std::string& client_id)> hard_kill;
    std::function<void(const std::string& client_id)> remove_session;
    // music/status "stopped" with the reason.
    std::function<void(const std::string& client_id, const std::string& reason)> report_stopped;
};

std::vector<std::string> local_conflicting_client_ids(const std::vector<SessionView>& sessions,
                                                      const PortSet& targets,
                                                      std::string_view excluded_client_id);
int stop_local_conflict_clients(const LocalSessionHooks& hooks, const std::vector<std::string>& client_ids,
                                std::string_view reason);

struct AcquireResult {
    bool ok = true;
    std::string policy = "preempt";
    std::vector<std::string> target_ports;  // sorted
    int local_stopped = 0;
    int remote_stops = 0;
    std::optional<std::string> reason;
};

struct AcquireRequest {
    std::string excluded_client_id;
    PortSet targets;  // normalize_rtp_target_ports of the request's speakers and rtp_port
    std::string source_type = "music_file";
    std::optional<std::string> policy;  // none: the setting
    // Merged rows of other consoles: the given list, else the fetch (a failure is an empty list).
    const nlohmann::ordered_json* merged = nullptr;
    std::function<nlohmann::ordered_json()> fetch_merged;
    CommandPublisher command_publisher;  // empty: no remote stops
    double pause_after_stops_sec = 0.25;
    std::string stopped_reason = DEFAULT_RTP_STOPPED_REASON;
    std::string reject_message = DEFAULT_RTP_REJECT_MESSAGE;
};

// The core decision. `local` may be null (web console); the pause sleeps on `clock`.
AcquireResult acquire_speaker_rtp(const LocalSessionHooks* local, const AcquireRequest& req,
                                  common::Clock& clock);

nlohmann::ordered_json acquire_result_json(const AcquireResult& r);

}  // namespace qiv::audio
