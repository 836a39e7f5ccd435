// The music playback routes (play, stop, volume, active clients) and the online-music routes
// (sites, the framed-page proxy, start and stop of the kiosk capture).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "audio/music_library.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/music_routes.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using namespace music_detail;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultBrokerHost = runtime::DEFAULT_LOCAL_MQTT_HOST;
// How long a command waits for the broker's acknowledgement.
constexpr auto kCommandWait = 2s;
constexpr const char* kProxyUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

using common::truthy;

ordered_json field(const ordered_json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? ordered_json(nullptr) : *it;
}

// "1734200000.123456": Unix time with its fraction, as the client ids carry it.
std::string fractional_time(double t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

std::string with_scheme(std::string url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
    return url;
}

// Integers and signed decimal text only; unlike common::json_whole a fraction is no id or port.
std::optional<long long> whole_number(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (!v.is_string()) return std::nullopt;
    const std::string t = common::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size() || t.size() > 18) return std::nullopt;
    for (std::size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    return std::stoll(t);
}

// Each speaker (a number, or "name : number") and the port, when given, a UDP port number.
bool valid_play_targets(const ordered_json& speakers, const ordered_json& rtp_port) {
    const auto port = [](const std::string& text) {
        return !text.empty() && text.size() <= 5 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoi(text) >= 1 && std::stoi(text) <= 65535;
    };
    if (!rtp_port.is_null() && !port(audio::cut_port(audio::port_value_text(rtp_port)))) return false;
    const ordered_json list = speakers.is_array() ? speakers : ordered_json::array({speakers});
    return std::all_of(list.begin(), list.end(), [&](const ordered_json& s) {
        return port(audio::speaker_port(audio::port_value_text(s)));
    });
}

bool is_loopback_name(const std::string& host) {
    return host.empty() || host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string html_page(const std::string& title, const std::string& detail) {
    return "<html><body><h1>" + common::html_escape(title) + "</h1><p>" + common::html_escape(detail) +
           "</p></body></html>";
}

Response proxy_error(int status, const std::string& title, const std::string& detail = "") {
    return Response::html(detail.empty() ? title : html_page(title, detail), status);
}

std::string default_online_url() {
    return common::env_str("QIV_ONLINE_MUSIC_DEFAULT_URL", "https://www.melodify.app/");
}

// A router handler that calls `route` of `routes`.
core::Handler bound(MusicRoutes* routes, Response (MusicRoutes::*route)(Request&)) {
    return [routes, route](Request& req) { return (routes->*route)(req); };
}

}  // namespace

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

std::string insert_base_element(const std::string& html, const std::string& url) {
    const std::string lower = common::to_lower(html);
    if (lower.find("<base") != std::string::npos) return html;
    const std::string base = "<base href=\"" + common::html_escape(url) + "\">";
    if (const auto head = lower.find("<head>"); head != std::string::npos)
        return html.substr(0, head + 6) + base + html.substr(head + 6);
    if (const auto root = lower.find("<html>"); root != std::string::npos)
        return html.substr(0, root + 6) + "<head>" + base + "</head>" + html.substr(root + 6);
    return html;
}

// ---------------------------------------------------------------- playback

bool MusicRoutes::playable_file(const std::string& file) const {
    const std::string lower = common::to_lower(common::trim(file));
    if (lower.starts_with("http://") || lower.starts_with("https://")) return true;
    if (common::confined_file(ctx_.music_dir, file)) return true;
    return library()->_resolve_radio_station(file).has_value();  // a radio station's name
}

void MusicRoutes::register_playback_routes(core::Router& router) {
    // They wait on the broker (and a play on the port arbitration): never on a request worker.
    const core::SlowRoute slow{.max_pending = 8};
    router.slow("POST", "/api/music/play", slow, bound(this, &MusicRoutes::handle_play));
    router.slow("POST", "/api/music/stop", slow, bound(this, &MusicRoutes::handle_stop));
    router.slow("POST", "/api/music/volume", slow, bound(this, &MusicRoutes::handle_volume));
    router.get("/api/music/status/<client_id>", bound(this, &MusicRoutes::handle_status));
    // Waits seconds on the broker: on the slow pool, never on a request worker.
    router.slow("GET", "/api/music/active-clients", core::SlowRoute{.max_pending = 8},
                bound(this, &MusicRoutes::handle_active_clients));
    router.post("/api/music/stop-client/<client_id>", bound(this, &MusicRoutes::handle_stop_client));
    router.post("/api/music/close", bound(this, &MusicRoutes::handle_close));
    router.get("/api/music/consoles", bound(this, &MusicRoutes::handle_consoles));
    router.get("/api/music/mqtt_config", bound(this, &MusicRoutes::handle_mqtt_config));
}

// One command through the web's one publisher, waiting a moment for the broker's
// acknowledgement; the error on failure. No click opens a broker connection of its own.
std::optional<std::string> MusicRoutes::send_command(const ordered_json& command) const {
    if (!ctx_.publish_confirmed) return "no publisher";
    return ctx_.publish_confirmed("music/command", command.dump(), kCommandWait);
}

Response MusicRoutes::handle_play(Request& req) {
    const auto body = req.json_body();
    if (!body || !truthy(*body)) return error_json(400, "دادهای ارسال نشده است");
    const auto speakers = field(*body, "speakers");
    if (!truthy(speakers)) return error_json(400, "بلندگو انتخاب نشده است");
    const auto playlist_id = field(*body, "playlist_id");
    const auto file = field(*body, "file");
    if (!truthy(playlist_id) && !truthy(file)) return error_json(400, "باید playlist_id یا file مشخص شود");
    // Nothing is stopped, leased or sent for a target or a file that is not there.
    if (!valid_play_targets(speakers, field(*body, "rtp_port")))
        return error_json(400, "شماره بلندگو یا پورت نامعتبر است");
    if (!truthy(playlist_id) && !playable_file(common::json_text(file)))
        return error_json(404, "فایل یافت نشد: " + common::json_text(file));
    std::string client_id = common::json_text(field(*body, "client_id"));
    if (client_id.empty())
        client_id = "web_" + req.peer_address + "_" + fractional_time(clock_->wall_seconds());
    const auto rtp_port = field(*body, "rtp_port");

    try {
        const auto acquired = media_._rtp_acquire_for_web_play(
            client_id, speakers.is_array() ? speakers : ordered_json(nullptr), rtp_port,
            "web_api_music_play");
        if (!acquired.ok)
            return error_json(409, acquired.reason && !acquired.reason->empty()
                                       ? *acquired.reason
                                       : "پورت بلندگو / RTP اشغال است");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ RTP arbitration failed, playing anyway: ") + e.what());
    }

    ordered_json command = {
        {"command", "play"},
        {"client_id", client_id},
        {"speakers", speakers},
        {"rtp_port", rtp_port},
        {"volume", body->contains("volume") ? (*body)["volume"] : ordered_json(80)},
        {"play_mode", body->contains("play_mode") ? (*body)["play_mode"] : ordered_json("all")}};
    if (truthy(playlist_id))
        command["playlist_id"] = playlist_id;
    else
        command["file"] = file;
    if (const auto error = send_command(command)) return error_json(500, "خطا در پخش موسیقی: " + *error);
    return Response::json(
        ordered_json{{"success", true}, {"message", "دستور پخش ارسال شد"}, {"client_id", client_id}});
}

Response MusicRoutes::handle_stop(Request& req) {
    const auto body = req.json_body().value_or(ordered_json::object());
    const auto client_id = field(body, "client_id");
    if (!truthy(client_id)) return error_json(400, "client_id ارسال نشده است");
    if (const auto error = send_command({{"command", "stop"}, {"client_id", client_id}}))
        return error_json(500, "خطا در توقف پخش: " + *error);
    return Response::json(ordered_json{{"success", true}, {"message", "دستور توقف ارسال شد"}});
}

Response MusicRoutes::handle_volume(Request& req) {
    const auto body = req.json_body().value_or(ordered_json::object());
    const auto client_id = field(body, "client_id");
    const auto volume = field(body, "volume");
    if (!truthy(client_id) || volume.is_null()) return error_json(400, "client_id یا volume ارسال نشده است");
    if (const auto error =
            send_command({{"command", "volume"}, {"client_id", client_id}, {"volume", volume}}))
        return error_json(500, "خطا در تغییر حجم: " + *error);
    return Response::json(ordered_json{{"success", true}, {"message", "حجم صدا تغییر کرد"}});
}

Response MusicRoutes::handle_status(Request&) {
    return Response::json(
        ordered_json{{"success", true}, {"status", "unknown"}, {"message", "وضعیت از طریق MQTT درخواست شد"}});
}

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
    auto waiter = std::make_shared<Waiter>();
    ordered_json answer;
    {
        common::MqttClient client(opts);
        client.set_message_callback([waiter](common::MqttClient&, const common::MqttMessage& m) {
            std::lock_guard lk(waiter->mu);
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
        client.subscribe("music/active_clients_response", 1).wait(3s);
        publish("music/command",
                ordered_json{{"command", "get_active_clients"}, {"timestamp", clock_->wall_seconds()}}.dump(),
                false);
        std::optional<std::string> payload;
        {
            std::unique_lock lk(waiter->mu);
            waiter->cv.wait_for(lk, 3s, [&] { return waiter->payload.has_value(); });
            payload = waiter->payload;
        }
        client.disconnect(1s);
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

Response MusicRoutes::handle_stop_client(Request& req) {
    const std::string id = req.param("client_id");
    try {
        if (id.starts_with("dlna_")) {
            const auto result = ctx_.music.stop_dlna
                                    ? ctx_.music.stop_dlna()
                                    : ordered_json{{"success", true}, {"message", "DLNA was not active"}};
            return Response::json(result);
        }
        if (id.starts_with("airplay_")) {
            const auto result = ctx_.music.stop_airplay
                                    ? ctx_.music.stop_airplay()
                                    : ordered_json{{"success", true}, {"message", "AirPlay was not active"}};
            if (!truthy(field(result, "success"))) {
                const std::string error = common::json_text(field(result, "error"));
                return failure(400, error.empty() ? "خطا در توقف AirPlay" : error);
            }
            const std::string prefix = "airplay_rtp_";
            if (common::json_text(field(result, "message")) == "AirPlay was not active" && id.starts_with(prefix)) {
                const std::string rest = id.substr(prefix.size());
                const auto cut = rest.find('_');
                const std::string port = rest.substr(0, cut);
                std::string name = cut == std::string::npos ? "" : rest.substr(cut + 1);
                if (name.empty()) name = sp_name("QIV Console");
                if (whole_number(ordered_json(port)).value_or(0) > 0)
                    publish("call_topic", "stop#stop#[" + media_.call_topic_stop_targets(port) + "]#" + name,
                            true);
            }
            return Response::json(ordered_json{{"success", true}, {"message", "AirPlay متوقف شد"}});
        }
        publish("music/command",
                ordered_json{{"command", "stop"}, {"client_id", id}, {"timestamp", clock_->wall_seconds()}}
                    .dump(),
                false);
        return Response::json(
            ordered_json{{"success", true}, {"message", "دستور توقف برای کلاینت " + id + " ارسال شد"}});
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا در توقف استریم: ") + e.what());
    }
}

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
        const auto add = [&](const std::string& name) {
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        };
        add(console_identity());
        const auto read = [](const fs::path& path) {
            const auto text = common::read_file(path);
            auto doc = text ? common::parse_json(*text) : std::nullopt;
            if (!doc || !doc->is_object())
                throw std::runtime_error("cannot read " + path.filename().string());
            return *doc;
        };
        try {
            const auto doc = read(playlists_file());
            const auto map = doc.contains("playlists") ? doc["playlists"] : doc;
            for (const auto& [id, record] : map.items())
                if (record.is_object()) add(common::trim(common::json_text(field(record, "server_id"))));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ consoles of playlists skipped: ") + e.what());
        }
        try {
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

Response MusicRoutes::handle_mqtt_config(Request& req) {
    if (!ctx_.music.require_login || !ctx_.music.require_login(req)) return login_required();
    try {
        auto cfg = mqtt_config();
        const std::string host = req.host_without_port();
        const std::string ip = common::json_text(field(cfg, "mqtt_ip"));
        const bool local = is_loopback_name(req.peer_address) ||
                           common::to_lower(req.headers.value("Host")).starts_with("localhost");
        if (truthy(field(cfg, "use_web_host_for_mqtt"))) {
            if (!is_loopback_name(host)) cfg["mqtt_ip"] = host;
        } else if (is_loopback_name(ip) && !local) {
            if (const auto outward = outward_address())
                cfg["mqtt_ip"] = *outward;
            else if (!is_loopback_name(host))
                cfg["mqtt_ip"] = host;
        }
        if (ctx_.music.browser_mqtt_config) cfg = ctx_.music.browser_mqtt_config(cfg, req);
        return Response::json(ordered_json{{"success", true}, {"mqtt_config", cfg}});
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"success", false},
                         {"error", e.what()},
                         {"mqtt_config", {{"mqtt_ip", kDefaultBrokerHost}, {"mqtt_port", 1883}}}},
            500);
    }
}

ordered_json MusicRoutes::airplay_row() const {
    if (!ctx_.music.airplay_status) return nullptr;
    const auto status = ctx_.music.airplay_status();
    const auto port = whole_number(field(status, "port"));
    if (!truthy(field(status, "active")) || !port || *port <= 0) return nullptr;
    const std::string name = sp_name("QIV_Console");
    ordered_json speakers = ordered_json::array();
    for (const auto& s : field(status, "speakers")) speakers.push_back(common::json_text(s));
    if (speakers.empty()) speakers.push_back(std::to_string(*port));
    const auto start = field(status, "start_time");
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

// ---------------------------------------------------------------- online music

void MusicRoutes::register_online_routes(core::Router& router) {
    router.get("/api/music/online-sites", bound(this, &MusicRoutes::handle_online_sites));
    router.add("POST,DELETE", "/api/music/online-sites", bound(this, &MusicRoutes::handle_edit_online_sites));
    router.get("/api/music/online-url", bound(this, &MusicRoutes::handle_online_url));
    router.post("/api/music/online-url", bound(this, &MusicRoutes::handle_set_online_url));
    // Fetches from outside for seconds: on the slow pool, never on a request worker.
    router.slow("GET", "/api/music/online-proxy", core::SlowRoute{.max_pending = 8},
                bound(this, &MusicRoutes::handle_online_proxy));
    router.post("/api/music/online-play", bound(this, &MusicRoutes::handle_online_play));
}

std::filesystem::path MusicRoutes::online_sites_file() const {
    return support_dir() / "online_music_sites.json";
}
std::filesystem::path MusicRoutes::online_url_file() const {
    return support_dir() / "online_music_url.json";
}

// The stored list; nullopt when there is no file.
std::optional<ordered_json> MusicRoutes::stored_online_sites() const {
    std::error_code ec;
    if (!fs::exists(online_sites_file(), ec)) return std::nullopt;
    const auto text = common::read_file(online_sites_file());
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    if (!doc || !doc->is_object()) throw std::runtime_error("online_music_sites.json is unreadable");
    const auto sites = field(*doc, "sites");
    return sites.is_array() ? sites : ordered_json::array();
}

void MusicRoutes::save_online_sites(const ordered_json& sites) const {
    std::string error;
    if (!write_json(online_sites_file(), ordered_json{{"sites", sites}}, 2, &error))
        throw std::runtime_error(error);
}

Response MusicRoutes::handle_online_sites(Request&) {
    try {
        std::lock_guard lk(sites_mu_);
        auto sites = stored_online_sites().value_or(ordered_json::array());
        if (sites.empty()) sites.push_back({{"id", 1}, {"name", "Melodify"}, {"url", default_online_url()}});
        return Response::json(ordered_json{{"success", true}, {"sites", sites}});
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

Response MusicRoutes::handle_edit_online_sites(Request& req) {
    if (!ctx_.music.require_login || !ctx_.music.require_login(req)) return login_required();
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        std::lock_guard lk(sites_mu_);
        const auto find = [](ordered_json& sites, long long id) -> ordered_json* {
            for (auto& s : sites)
                if (whole_number(field(s, "id")) == id) return &s;
            return nullptr;
        };
        if (req.method == "DELETE") {
            const auto given = field(body, "id");
            if (!truthy(given)) return failure(400, "ID سایت ارسال نشده است");
            const auto id = whole_number(given);
            if (!id) return failure(400, "ID سایت نامعتبر است");
            auto sites = stored_online_sites();
            if (!sites || !find(*sites, *id)) return failure(404, "سایت یافت نشد");
            sites->erase(sites->begin() + (find(*sites, *id) - &(*sites)[0]));
            save_online_sites(*sites);
            return Response::json(ordered_json{{"success", true}, {"sites", *sites}});
        }
        const std::string action = field(body, "action").is_null() ? "add" : common::json_text(field(body, "action"));
        const std::string name = common::trim(common::json_text(field(body, "name")));
        const std::string url = common::trim(common::json_text(field(body, "url")));
        if (action == "add") {
            if (name.empty() || url.empty()) return failure(400, "نام و URL نمیتوانند خالی باشند");
            auto sites = stored_online_sites().value_or(ordered_json::array());
            long long next = 1;
            for (const auto& s : sites) next = std::max(next, whole_number(field(s, "id")).value_or(0) + 1);
            const ordered_json site = {{"id", next}, {"name", name}, {"url", with_scheme(url)}};
            sites.push_back(site);
            save_online_sites(sites);
            return Response::json(ordered_json{{"success", true}, {"site", site}});
        }
        if (action == "update") {
            const auto given = field(body, "id");
            if (!truthy(given) || name.empty() || url.empty())
                return failure(400, "ID، نام و URL نمیتوانند خالی باشند");
            const auto id = whole_number(given);
            if (!id) return failure(400, "ID سایت نامعتبر است");
            auto sites = stored_online_sites();
            auto* site = sites ? find(*sites, *id) : nullptr;
            if (!site) return failure(404, "سایت یافت نشد");
            (*site)["name"] = name;
            (*site)["url"] = url;
            save_online_sites(*sites);
            return Response::json(ordered_json{{"success", true}, {"sites", *sites}});
        }
        return failure(400, "action باید 'add' یا 'update' باشد");
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

Response MusicRoutes::handle_online_url(Request&) {
    std::lock_guard lk(sites_mu_);
    const auto text = common::read_file(online_url_file());
    const auto doc = text ? common::parse_json(*text) : std::nullopt;
    std::string url = doc ? common::json_text(field(*doc, "url")) : "";
    if (url.empty()) url = default_online_url();
    return Response::json(ordered_json{{"success", true}, {"url", url}});
}

Response MusicRoutes::handle_set_online_url(Request& req) {
    if (!ctx_.music.require_login || !ctx_.music.require_login(req)) return login_required();
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        const std::string given = common::trim(common::json_text(field(body, "url")));
        if (given.empty()) return failure(400, "URL نمیتواند خالی باشد");
        const std::string url = with_scheme(given);
        std::lock_guard lk(sites_mu_);
        std::string error;
        if (!write_json(online_url_file(), ordered_json{{"url", url}}, 2, &error))
            throw std::runtime_error(error);
        return Response::json(ordered_json{{"success", true}, {"url", url}});
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

Response MusicRoutes::handle_online_proxy(Request& req) {
    const std::string url = common::trim(req.query_param("url").value_or(""));
    if (url.empty()) return proxy_error(400, "Error: URL not provided");
    try {
        return online_proxy(with_scheme(url));
    } catch (const std::exception& e) {
        return proxy_error(500, "Proxy Error", e.what());
    }
}

Response MusicRoutes::handle_online_play(Request& req) {
    try {
        const auto body = req.json_body().value_or(ordered_json::object());
        const std::string action = field(body, "action").is_null() ? "start" : common::json_text(field(body, "action"));
        std::string source = field(body, "source").is_null() ? "web" : common::json_text(field(body, "source"));
        if (source != "web" && source != "airplay" && source != "bluetooth") source = "web";
        const auto speaker_no = field(body, "speaker_no");
        const auto site_id = field(body, "site_id");

        auto lk = outbox_.hold(online_mu_);
        if (action == "start") {
            const ordered_json state = {
                {"action", "start"}, {"speaker_no", speaker_no}, {"site_id", site_id}, {"source", source}};
            if (last_online_ && *last_online_ == state)
                return Response::json(ordered_json{{"success", true},
                                                   {"message", "online music already started"},
                                                   {"mqtt_published", false}});
            if (!truthy(speaker_no) || common::trim(common::json_text(speaker_no)).empty())
                return failure(400, "speaker_no الزامی است");
            ordered_json request = {{"action", "start"},
                                    {"speaker_no", speaker_no},
                                    {"source", source},
                                    {"timestamp", clock_->wall_seconds()}};
            if (source != "bluetooth" && !site_id.is_null()) {
                try {
                    std::lock_guard sites_lk(sites_mu_);
                    for (const auto& s : stored_online_sites().value_or(ordered_json::array())) {
                        // Same value and kind: 1 and "1" are different ids.
                        if (field(s, "id") != site_id) continue;
                        request["site_id"] = field(s, "id");
                        request["site_name"] = field(s, "name");
                        request["site_url"] = field(s, "url");
                        break;
                    }
                } catch (const std::exception& e) {
                    common::log(std::string("⚠️ online music site not read: ") + e.what());
                }
            }
            publish("music/onlinemusic", request.dump(), true);
            last_online_ = state;
            return Response::json(
                ordered_json{{"success", true}, {"message", "پخش آنلاین شروع شد"}, {"mqtt_published", true}});
        }
        if (action == "stop") {
            if (last_online_ && field(*last_online_, "action") == "stop")
                return Response::json(ordered_json{{"success", true},
                                                   {"message", "online music already stopped"},
                                                   {"mqtt_published", false}});
            publish(
                "music/onlinemusic",
                ordered_json{{"action", "stop"}, {"source", source}, {"timestamp", clock_->wall_seconds()}}
                    .dump(),
                true);
            last_online_ = ordered_json{
                {"action", "stop"}, {"speaker_no", nullptr}, {"site_id", nullptr}, {"source", source}};
            return Response::json(ordered_json{
                {"success", true}, {"message", "پخش آنلاین متوقف شد"}, {"mqtt_published", true}});
        }
        return failure(400, "action باید 'start' یا 'stop' باشد");
    } catch (const std::exception& e) {
        return failure(500, std::string("خطا: ") + e.what());
    }
}

// Fetches `url` for framing: every hop connects to public addresses only.
Response MusicRoutes::online_proxy(const std::string& url) const {
    if (!common::parse_http_url(url)) return proxy_error(400, "Error", "invalid URL: " + url);
    common::HttpOptions opts;
    opts.timeout = 10s;
    opts.follow_redirects = true;
    opts.reach = common::Reach::PublicOnly;
    opts.headers = {{"User-Agent", kProxyUserAgent},
                    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
                    {"Accept-Language", "en-US,en;q=0.5"}};
    common::HttpResponse answer = common::http_get(url, opts);
    if (answer.address_refused) return proxy_error(400, "URL not allowed", answer.error);
    if (!answer.error.empty()) return proxy_error(500, "Connection Error", answer.error);
    if (answer.status >= 400)
        return proxy_error(answer.status, "Error " + std::to_string(answer.status),
                           core::reason_phrase(answer.status));

    std::string content_type = answer.header("content-type");
    if (content_type.empty()) content_type = "text/html; charset=utf-8";
    std::string body = std::move(answer.body);
    const std::string lower = common::to_lower(content_type);
    if (lower.find("text/html") != std::string::npos) {
        const auto cs = lower.find("charset=");
        const std::string charset = cs == std::string::npos ? "utf-8" : common::trim(lower.substr(cs + 8));
        if (charset.starts_with("utf-8") || charset.starts_with("utf8")) body = common::utf8_sanitize(body);
        body = insert_base_element(body, answer.url.empty() ? url : answer.url);
    }
    Response resp = Response::text(std::move(body), 200, content_type);
    resp.headers.set("X-Frame-Options", "ALLOWALL");
    // The framed site runs as an opaque origin: its scripts never act with the console's cookies.
    resp.headers.set("Content-Security-Policy",
                     "frame-ancestors *; sandbox allow-scripts allow-forms allow-popups");
    return resp;
}

}  // namespace qiv::web::media
