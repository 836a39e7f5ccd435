// The music routes of the active clients (listed, stopped, closed), the consoles named in
// playlists and presets, and the broker settings for the page.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "audio/music_command.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "web/core/http.hpp"
#include "web/media/music_playback_internal.hpp"
#include "web/media/music_routes.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

using namespace music_detail;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultBrokerHost = runtime::DEFAULT_LOCAL_MQTT_HOST;

using common::truthy;

// An empty host counts as loopback, so a missing setting is handled like "localhost". The test is
// on text only: nothing is resolved, and upper case does not match.
bool is_loopback_name(const std::string& host) {
    return host.empty() || host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

// Connecting a UDP socket sends no packet; it only makes the kernel choose a route and a source
// address, which getsockname() then reads. The target need not answer, but without a route to it
// the result is nullopt.
std::optional<std::string> outward_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
    std::optional<std::string> out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char buf[INET_ADDRSTRLEN];
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
            out = buf;
    }
    ::close(fd);
    return out;
}

// Asks the backend over MQTT with a client made for this one request, then adds the AirPlay
// session known to this process. The request thread blocks meanwhile: the waits add up to 6 + 3 +
// 3 + 1 = 13 seconds when each runs to its limit.
Response MusicRoutes::handle_active_clients(Request&) {
    const ordered_json none = ordered_json::array();
    const auto cfg = mqtt_config();
    common::MqttOptions opts;
    opts.host = common::json_text(field(cfg, "mqtt_ip"));
    if (opts.host.empty()) opts.host = kDefaultBrokerHost;
    opts.port = static_cast<int>(whole_number(field(cfg, "mqtt_port")).value_or(1883));
    opts.username = common::json_text(field(cfg, "mqtt_username"));
    opts.password = common::json_text(field(cfg, "mqtt_password"));
    opts.keep_alive = 5s;
    opts.connect_timeout = 5s;

    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::string> payload;
    };
    // The callback holds its own reference, so the waiter lives as long as the callback does,
    // whatever happens to this frame.
    auto waiter = std::make_shared<Waiter>();
    ordered_json answer;
    {
        common::MqttClient client(opts);
        client.set_message_callback([waiter](common::MqttClient&, const common::MqttMessage& m) {
            std::lock_guard lk(waiter->mu);
            // The response topic carries no request id, so the first message counts as the answer
            // and later ones are ignored.
            if (!waiter->payload) waiter->payload = m.payload;
            waiter->cv.notify_all();
        });
        const auto connected = client.connect(6s);
        if (!connected.ok())
            return Response::json(ordered_json{{"success", false},
                                               {"error", "خطا در اتصال به MQTT: " + connected.error()},
                                               {"clients", none},
                                               {"count", 0}},
                                  500);
        // The subscription has to come before the command, or a quick backend could answer before
        // anyone listens. The result of the wait is not looked at: after 3 seconds the command
        // goes out regardless.
        client.subscribe("music/active_clients_response", 1).wait(3s);
        publish("music/command",
                ordered_json(
                    audio::MusicRequest{.command = "get_active_clients", .timestamp = clock_->wall_seconds()})
                    .dump(),
                false);
        std::optional<std::string> payload;
        {
            std::unique_lock lk(waiter->mu);
            // The predicate also covers an answer that arrived before this wait began, whose
            // notification would otherwise be missed.
            waiter->cv.wait_for(lk, 3s, [&] { return waiter->payload.has_value(); });
            payload = waiter->payload;
        }
        client.disconnect(1s);
        // Silence, broken JSON and JSON that is not an object all end in the same failure answer,
        // which still has `clients` and `count` for the row added below.
        const auto parsed = payload ? common::parse_json(*payload) : std::nullopt;
        if (parsed && parsed->is_object())
            answer = *parsed;
        else
            answer = {{"success", false},
                      {"error", "پاسخی از backend دریافت نشد"},
                      {"clients", none},
                      {"count", 0}};
    }
    try {
        // A backend count of 2 becomes 3, and a missing one becomes 1. After a silent backend the
        // answer keeps success false but still lists the AirPlay row. An exception here costs only
        // the row.
        if (auto row = airplay_row(); !row.is_null()) {
            if (!answer.contains("clients") || !answer["clients"].is_array()) answer["clients"] = none;
            answer["clients"].push_back(std::move(row));
            answer["count"] = whole_number(field(answer, "count")).value_or(0) + 1;
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ AirPlay row not added: ") + e.what());
    }
    return Response::json(answer);
}

// The prefix of the id picks the way to stop: "dlna_" and "airplay_" go to the receivers in this
// process, any other id goes to the backend as a command.
Response MusicRoutes::handle_stop_client(Request& req) {
    const std::string id = req.param("client_id");
    try {
        if (id.starts_with("dlna_")) {
            const auto result = ctx_.receivers
                                    ? ctx_.receivers->stop_dlna()
                                    : ordered_json{{"success", true}, {"message", "DLNA was not active"}};
            return Response::json(result);
        }
        if (id.starts_with("airplay_")) {
            const auto result = ctx_.receivers
                                    ? ctx_.receivers->stop_airplay()
                                    : ordered_json{{"success", true}, {"message", "AirPlay was not active"}};
            if (!truthy(field(result, "success"))) {
                const std::string error = common::json_text(field(result, "error"));
                return failure(400, error.empty() ? "خطا در توقف AirPlay" : error);
            }
            const std::string prefix = "airplay_rtp_";
            // The message text is the signal here, so it must stay equal to the one used above
            // when there are no receivers. With no session to stop, the id itself supplies the
            // port and name for a stop on call_topic.
            if (common::json_text(field(result, "message")) == "AirPlay was not active" &&
                id.starts_with(prefix)) {
                const std::string rest = id.substr(prefix.size());
                // Undoes the client_id built in airplay_row(): "airplay_rtp_5004_QIV_Console"
                // leaves "5004_QIV_Console", cut at the first underscore into port "5004" and name
                // "QIV_Console". Without an underscore the whole rest is the port and the name
                // comes from sp_name().
                const auto cut = rest.find('_');
                const std::string port = rest.substr(0, cut);
                std::string name = cut == std::string::npos ? "" : rest.substr(cut + 1);
                if (name.empty()) name = sp_name("QIV Console");
                // A port that does not read as a positive whole number publishes nothing; the
                // answer is the same either way.
                if (whole_number(ordered_json(port)).value_or(0) > 0)
                    publish("call_topic", "stop#stop#[" + media_.call_topic_stop_targets(port) + "]#" + name,
                            true);
            }
            return Response::json(ordered_json{{"success", true}, {"message", "AirPlay متوقف شد"}});
        }
        // Nothing waits for the backend, so success means the command was handed over, not that
        // the client has stopped.
        publish("music/command",
                ordered_json(audio::MusicRequest{
                                 .command = "stop", .client_id = id, .timestamp = clock_->wall_seconds()})
                    .dump(),
                false);
        return Response::json(
            ordered_json{{"success", true}, {"message", "دستور توقف برای کلاینت " + id + " ارسال شد"}});
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا در توقف استریم: ") + e.what());
    }
}

// Reports success even when the body is unusable or publishing throws; the error only reaches the
// log. The id is put into the command as the JSON value that was sent, not turned into text.
Response MusicRoutes::handle_close(Request& req) {
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        if (const auto id = field(body, "client_id"); truthy(id))
            publish(
                "music/command",
                ordered_json{{"command", "stop"}, {"client_id", id}, {"timestamp", clock_->wall_seconds()}}
                    .dump(),
                false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ music close: ") + e.what());
    }
    return Response::json(ordered_json{{"success", true}, {"message", "دستور بستن دریافت شد"}});
}

Response MusicRoutes::handle_consoles(Request&) {
    try {
        std::vector<std::string> names;
        // Keeps the order of first appearance and drops empty names and repeats; names differing
        // only in case both stay.
        const auto add = [&](const std::string& name) {
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        };
        // Added first because `default` below is the front of the list. If the identity is empty,
        // the first name found in the files takes that place.
        add(console_identity());
        // Throws instead of returning an empty document, so each block below logs and skips its
        // own file while the other source still counts.
        const auto read = [](const fs::path& path) {
            const auto text = common::read_file(path);
            auto doc = text ? common::parse_json(*text) : std::nullopt;
            if (!doc || !doc->is_object())
                throw std::runtime_error("cannot read " + path.filename().string());
            return *doc;
        };
        try {
            const auto doc = read(playlists_file());
            // Two layouts are accepted: the records under a "playlists" key, or the whole document
            // as the map of records.
            const auto map = doc.contains("playlists") ? doc["playlists"] : doc;
            for (const auto& [id, record] : map.items())
                if (record.is_object()) add(common::trim(common::json_text(field(record, "server_id"))));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ consoles of playlists skipped: ") + e.what());
        }
        try {
            // The auto copy matters: the document returned by read() is a temporary that is gone
            // after this statement. A missing or non-array "presets" adds nothing and logs
            // nothing.
            const auto presets = field(read(support_dir() / "music_presets.json"), "presets");
            if (presets.is_array())
                for (const auto& p : presets) add(common::trim(common::json_text(field(p, "console_name"))));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ consoles of presets skipped: ") + e.what());
        }
        return Response::json(ordered_json{
            {"success", true}, {"consoles", names}, {"default", names.empty() ? "" : names.front()}});
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"success", false}, {"consoles", ordered_json::array()}, {"error", e.what()}});
    }
}

// Adjusts mqtt_ip to an address the browser can use, since a loopback broker address would point a
// remote browser at its own machine. The login comes first because the settings can hold the
// broker's user name and password.
Response MusicRoutes::handle_mqtt_config(Request& req) {
    if (!require_login(req)) return login_required();
    try {
        auto cfg = mqtt_config();
        const std::string host = req.host_without_port();
        const std::string ip = common::json_text(field(cfg, "mqtt_ip"));
        // Either sign is enough: a loopback peer, or a Host header such as "LocalHost:8080", which
        // matches once lowered. For a local browser a loopback broker address is right and is left
        // alone.
        const bool local = is_loopback_name(req.peer_address) ||
                           common::to_lower(req.headers.value("Host")).starts_with("localhost");
        // With the setting on, the host the page was opened under replaces mqtt_ip unless it is
        // loopback itself. With it off, only a loopback mqtt_ip seen from elsewhere is changed:
        // "localhost" becomes the outward address, or the page's host when there is none.
        if (truthy(field(cfg, "use_web_host_for_mqtt"))) {
            if (!is_loopback_name(host)) cfg["mqtt_ip"] = host;
        } else if (is_loopback_name(ip) && !local) {
            if (const auto outward = outward_address())
                cfg["mqtt_ip"] = *outward;
            else if (!is_loopback_name(host))
                cfg["mqtt_ip"] = host;
        }
        // Runs after mqtt_ip is settled, so the store works on the adjusted address and its result
        // is what the page receives.
        if (ctx_.music_store) cfg = ctx_.music_store->browser_mqtt_config(cfg, req);
        return Response::json(ordered_json{{"success", true}, {"mqtt_config", cfg}});
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"success", false},
                         {"error", e.what()},
                         {"mqtt_config", {{"mqtt_ip", kDefaultBrokerHost}, {"mqtt_port", 1883}}}},
            500);
    }
}

// Null means no row: no receivers, no active session, or no positive port. The client_id made here
// is taken apart again by handle_stop_client(), so the two must change together.
ordered_json MusicRoutes::airplay_row() const {
    if (!ctx_.receivers) return nullptr;
    const auto status = ctx_.receivers->airplay_status();
    const auto port = whole_number(field(status, "port"));
    if (!truthy(field(status, "active")) || !port || *port <= 0) return nullptr;
    const std::string name = sp_name("QIV_Console");
    ordered_json speakers = ordered_json::array();
    for (const auto& s : field(status, "speakers")) speakers.push_back(common::json_text(s));
    // A session without speakers shows its port instead, as text like the other entries: port 5004
    // gives "5004".
    if (speakers.empty()) speakers.push_back(std::to_string(*port));
    const auto start = field(status, "start_time");
    // A missing or non-numeric start time is taken as now, which gives an elapsed time of about 0.
    // Otherwise the seconds are cut, not rounded: a start at 100.0 seen at 163.9 gives 63.
    const double started = start.is_number() ? start.get<double>() : clock_->wall_seconds();
    return {{"client_id", "airplay_rtp_" + std::to_string(*port) + "_" + name},
            {"file", "airplay://iOS"},
            {"file_name", "AirPlay (iOS)"},
            {"speakers", speakers},
            {"rtp_port", *port},
            {"volume", 80},
            {"elapsed_time", static_cast<long long>(clock_->wall_seconds() - started)},
            {"duration", 0},
            {"created_time", started},
            {"is_playing", true},
            {"server_id", name},
            {"stream_type", "airplay"},
            {"is_airplay", true}};
}

}  // namespace qiv::web::media
