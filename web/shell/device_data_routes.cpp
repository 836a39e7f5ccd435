#include "web/shell/device_data_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "automation/device_logger.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "runtime/discovery_responder.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/devices/air_quality.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::web::shell {

namespace {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using nlohmann::ordered_json;

constexpr std::uint64_t kFirmwareLimit = 52428800;  // 50 MiB
constexpr const char* kFirmwareName = "smart_key_ota.bin";
constexpr const char* kFirmwareMeta = "smart_key_ota_meta.json";

Response failure(const std::string& error, int status) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}
Response refusal(const std::string& error, int status) {
    return Response::json(ordered_json{{"error", error}}, status);
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// As common::json_text, except a null reads "null" (a stored null serial is a key of its own).
std::string text_of(const ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Equal texts, in a time that does not tell how much of the key matched.
bool same_key(const std::string& given, const std::string& configured) {
    unsigned char diff = given.size() == configured.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^
                                           configured[i % std::max<std::size_t>(configured.size(), 1)]);
    return diff == 0 && !configured.empty();
}

// `type` and the trimmed `serial` of a device route's JSON body.
std::pair<std::string, std::string> device_of(const Request& req) {
    auto body = req.json_body().value_or(ordered_json::object());
    if (!body.is_object()) body = ordered_json::object();
    return {text_of(body.value("type", ordered_json(""))),
            common::trim(text_of(body.value("serial", ordered_json(""))))};
}

std::string local_iso(std::time_t t) {
    return common::format_local(std::chrono::system_clock::from_time_t(t), "%Y-%m-%dT%H:%M:%S");
}

class DeviceDataRoutes : public std::enable_shared_from_this<DeviceDataRoutes> {
public:
    explicit DeviceDataRoutes(DeviceDataContext ctx) : ctx_(std::move(ctx)) {}

    void register_routes(core::Router& router);

private:
    std::string log_dir() const {
        return ctx_.log_dir.empty() ? automation::resolve_device_log_path() : ctx_.log_dir;
    }
    fs::path firmware_dir() const { return ctx_.install_root / "firmware"; }

    // The log guard: the console itself, a login, or the configured diagnostic key.
    bool log_allowed(Request& req) {
        auto g = guard_request(req);
        ctx_.guards.ensure_localhost_session(g);
        if (is_localhost(g) || ctx_.guards.logged_in(g)) return true;
        const char* configured = std::getenv("QIV_DIAGNOSTIC_API_KEY");
        if (!configured || !*configured) return false;
        auto given = req.headers.get("X-API-Key");
        if (!given || given->empty()) given = req.query_param("api_key");
        return given && same_key(*given, configured);
    }
    bool device_allowed(Request& req) {
        auto g = guard_request(req);
        ctx_.guards.ensure_localhost_session(g);
        return is_localhost(g) || ctx_.guards.logged_in(g);
    }

    Response logs(Request& req);
    Response stats(Request& req);
    Response delete_logs(Request& req);
    Response clear_retain(Request& req);
    Response firmware_status(Request& req);
    Response firmware_upload(Request& req);
    std::string firmware_url(Request& req) const;
    int drop_from_logs(const std::string& type, const std::string& serial);
    void drop_relay_name(const std::string& serial);

    DeviceDataContext ctx_;
};

// A date the logs may be asked for: today when not given; nullopt for one that is no date.
std::optional<std::string> asked_date(Request& req, const automation::DeviceLogger& logger) {
    const std::string date = common::trim(req.query_param("date").value_or(""));
    if (date.empty()) return logger.today();
    if (!automation::valid_log_date(date)) return std::nullopt;
    return date;
}

Response DeviceDataRoutes::logs(Request& req) {
    if (!log_allowed(req)) return refusal("لطفاً ابتدا وارد شوید یا API key معتبر ارسال کنید", 401);
    try {
        const automation::DeviceLogger logger(log_dir());
        const auto date = asked_date(req, logger);
        std::optional<std::string> type = req.query_param("type");
        if (type && type->empty()) type.reset();
        const std::string serial = req.query_param("serial").value_or("");
        ordered_json entries =
            date ? logger.get_logs(*date, type, serial)
                 : ordered_json{{"relays", ordered_json::array()}, {"sensors", ordered_json::array()}};
        const std::string device = req.query_param("device").value_or("");
        if (!device.empty() && entries.contains("relays") && !entries["relays"].empty()) {
            std::string want_serial = serial;
            std::string want_number;
            if (const auto cut = device.find('_'); cut != std::string::npos) {
                want_serial = device.substr(0, cut);
                if (all_digits(device.substr(cut + 1))) want_number = device.substr(cut + 1);
            } else if (all_digits(device)) {
                want_number = device;
            }
            if (!want_serial.empty()) {
                ordered_json kept = ordered_json::array();
                for (const auto& e : entries["relays"]) {
                    if (!e.is_object() || text_of(e.value("serial", ordered_json())) != want_serial) continue;
                    if (!want_number.empty() && text_of(e.value("number", ordered_json())) != want_number)
                        continue;
                    kept.push_back(e);
                }
                entries["relays"] = std::move(kept);
            }
        }
        return Response::json(ordered_json{{"success", true},
                                           {"date", date.value_or(req.query_param("date").value_or(""))},
                                           {"log_path", logger.log_dir()},
                                           {"logs", std::move(entries)}});
    } catch (const std::exception& e) {
        return failure(e.what(), 500);
    }
}

Response DeviceDataRoutes::stats(Request& req) {
    if (!log_allowed(req)) return refusal("لطفاً ابتدا وارد شوید یا API key معتبر ارسال کنید", 401);
    try {
        const automation::DeviceLogger logger(log_dir());
        const auto date = asked_date(req, logger);
        const ordered_json day = date ? logger.get_logs(*date) : ordered_json::object();
        const ordered_json none = ordered_json::array();
        const auto& relays = day.contains("relays") ? day["relays"] : none;
        const auto& sensors = day.contains("sensors") ? day["sensors"] : none;
        std::set<std::string> relay_ids, sensor_ids;
        for (const auto& e : relays)
            if (e.is_object())
                relay_ids.insert(text_of(e.value("serial", ordered_json())) + "_" +
                                 text_of(e.value("number", ordered_json())));
        for (const auto& e : sensors)
            if (e.is_object()) sensor_ids.insert(text_of(e.value("serial", ordered_json())));
        return Response::json(ordered_json{{"success", true},
                                           {"stats",
                                            {{"date", date.value_or(req.query_param("date").value_or(""))},
                                             {"relay_changes", relays.size()},
                                             {"sensor_readings", sensors.size()},
                                             {"unique_relays", relay_ids.size()},
                                             {"unique_sensors", sensor_ids.size()}}}});
    } catch (const std::exception& e) {
        return failure(e.what(), 500);
    }
}

int DeviceDataRoutes::drop_from_logs(const std::string& type, const std::string& serial) {
    const bool relays = type != "air_sensor";
    const bool sensors = type != "relay" && type != "smart_key";
    int total = 0;
    const fs::path dir = log_dir();
    std::error_code ec;
    for (const auto& de : fs::directory_iterator(dir, ec)) {
        const std::string name = de.path().filename().string();
        if (!name.starts_with("sensors_relays_") || name.ends_with(".lock") || !de.is_regular_file(ec))
            continue;
        const bool packed = name.ends_with(".gz");
        int dropped = 0;
        std::string err;
        // Under the file's lock, which the backend's logger takes for each entry it adds.
        const bool ok = common::update_store(
            de.path(),
            [&](const std::optional<std::string>& raw) -> std::optional<std::string> {
                if (!raw) return std::nullopt;
                const auto text = packed ? automation::gzip_decompress(*raw) : raw;
                auto day = text ? common::parse_json(*text) : std::nullopt;
                if (!day || !day->is_object()) return std::nullopt;
                const auto drop = [&](const char* list) {
                    auto it = day->find(list);
                    if (it == day->end() || !it->is_array()) return;
                    ordered_json kept = ordered_json::array();
                    for (auto& e : *it) {
                        if (e.is_object() && text_of(e.value("serial", ordered_json())) == serial)
                            ++dropped;
                        else
                            kept.push_back(std::move(e));
                    }
                    *it = std::move(kept);
                };
                if (relays) drop("relays");
                if (sensors) drop("sensors");
                if (dropped == 0) return std::nullopt;
                if (!packed) return common::dumps(*day, common::JsonStyle::Indent2);
                auto out = automation::gzip_compress(common::dumps(*day, common::JsonStyle::Compact));
                if (!out) {
                    err = "compression failed";
                    dropped = 0;
                }
                return out;
            },
            &err);
        if (!ok || !err.empty()) {
            common::log("⚠️ delete_logs: cannot write " + name + ": " + err);
            continue;
        }
        total += dropped;
    }
    return total;
}

void DeviceDataRoutes::drop_relay_name(const std::string& serial) {
    const fs::path names = ctx_.support_dir / "smartpanel_relay_serial_names.json";
    std::string err;
    const bool ok = common::update_store(
        names,
        [&](const std::optional<std::string>& raw) -> std::optional<std::string> {
            auto record = raw ? common::parse_json(*raw) : std::nullopt;
            if (!record || !record->is_object() || !record->contains(serial)) return std::nullopt;
            record->erase(serial);
            return common::dumps(*record, common::JsonStyle::Indent2);
        },
        &err);
    if (!ok) common::log("⚠️ delete_logs: cannot write " + names.string() + ": " + err);
}

Response DeviceDataRoutes::delete_logs(Request& req) {
    if (!device_allowed(req)) return refusal("دسترسی غیرمجاز", 401);
    try {
        const auto [type, serial] = device_of(req);
        if (serial.empty()) return failure("serial is required", 400);
        const int count = drop_from_logs(type, serial);
        if (type == "relay" || type == "smart_key") drop_relay_name(serial);
        common::log("🗑️ Device logs of " + serial + " deleted: " + std::to_string(count));
        return Response::json(ordered_json{{"success", true}, {"deleted_count", count}});
    } catch (const std::exception& e) {
        return failure(e.what(), 500);
    }
}

}  // namespace

std::vector<std::string> device_retained_topics(const std::string& type, const std::string& serial) {
    std::vector<std::string> topics;
    if (type == "air_sensor") {
        topics.push_back("/QIV/AIR" + serial);
        for (const char* p : {"temperature", "temp", "humidity", "hum", "co2", "tvoc", "hcho", "pm25", "pm10",
                              "pm1", "noise", "hv", "light", "smoke"})
            topics.push_back("/QIV/air" + serial + "/out/" + p);
    } else if (type == "relay" || type == "smart_key") {
        const std::string base = "/QIV/relay" + serial;
        for (const char* t : {"/in/status", "/out/status", "/out/relay_cnt", "/in/relay_cnt",
                              "/out/input_cnt", "/in/input_cnt", "/in/string", "/out/string"})
            topics.push_back(base + t);
        for (int i = 1; i <= 32; ++i) {
            topics.push_back(base + "/in/r" + std::to_string(i));
            topics.push_back(base + "/out/r" + std::to_string(i));
        }
        if (type == "smart_key") {
            const std::string key = "/QIV/key" + serial;
            for (const char* t : {"/status", "/battery", "/rssi", "/keys"}) topics.push_back(key + t);
            topics.push_back("smartpanel/key/" + serial);
            topics.push_back("smartpanel/key/" + serial + "/status");
            topics.push_back("smartpanel/key/" + serial + "/keys");
        }
    }
    return topics;
}

namespace {

Response DeviceDataRoutes::clear_retain(Request& req) {
    if (!device_allowed(req)) return refusal("دسترسی غیرمجاز", 401);
    try {
        const auto [type, serial] = device_of(req);
        if (serial.empty()) return failure("serial is required", 400);
        const auto topics = device_retained_topics(type, serial);
        int local = 0;
        for (const auto& topic : topics)
            if (MQTT_PUB(topic, "", true)) ++local;
        int cloud = 0;
        if (ctx_.clear_cloud && !topics.empty()) cloud = ctx_.clear_cloud(topics);
        try {
            if (type == "air_sensor" && ctx_.forget_air_sensor) ctx_.forget_air_sensor(serial);
            if ((type == "relay" || type == "smart_key") && ctx_.forget_panel_serial)
                ctx_.forget_panel_serial(serial);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ clear_retain: ") + e.what());
        }
        common::log("🧹 Retained topics of " + type + " " + serial + " cleared: " + std::to_string(local) +
                    " local, " + std::to_string(cloud) + " cloud");
        return Response::json(
            ordered_json{{"success", true}, {"cleared_local", local}, {"cleared_cloud", cloud}});
    } catch (const std::exception& e) {
        return failure(e.what(), 500);
    }
}

// "<scheme>://<host>[:port]/firmware/smart_key_ota.bin" as the smart keys on the LAN reach it.
std::string DeviceDataRoutes::firmware_url(Request& req) const {
    const std::string host_header = req.headers.get("Host").value_or("");
    std::string host = req.host_without_port();
    std::string port;
    if (const auto colon = host_header.rfind(':'); colon != std::string::npos &&
                                                   host_header.find(']', colon) == std::string::npos &&
                                                   all_digits(host_header.substr(colon + 1)))
        port = host_header.substr(colon + 1);
    if (host.find("localhost") != std::string::npos || host.find("127.0.0.1") != std::string::npos) {
        const std::string own = host;
        host = req.peer_address;
        if (host.empty() || host.starts_with("127.") || host == "::1" || host == "::ffff:127.0.0.1") {
            host = runtime::host_name_ipv4_text();
            if (host.empty() || host.starts_with("127.")) host = runtime::outbound_ipv4_text();
            if (host.empty()) host = own;
        }
    }
    return std::string(req.is_secure() ? "https" : "http") + "://" + host + (port.empty() ? "" : ":" + port) +
           "/firmware/" + kFirmwareName;
}

Response DeviceDataRoutes::firmware_status(Request& req) {
    if (!log_allowed(req)) return refusal("لطفاً ابتدا وارد شوید یا API key معتبر ارسال کنید", 401);
    try {
        const fs::path bin = firmware_dir() / kFirmwareName;
        std::error_code ec;
        if (!fs::is_regular_file(bin, ec))
            return Response::json(ordered_json{{"success", true},
                                               {"ready", false},
                                               {"filename", nullptr},
                                               {"original_filename", nullptr},
                                               {"size", 0},
                                               {"uploaded_at", nullptr},
                                               {"url", nullptr}});
        const auto raw = common::read_file(firmware_dir() / kFirmwareMeta);
        auto meta = raw ? common::parse_json(*raw) : std::nullopt;
        if (!meta || !meta->is_object()) meta = ordered_json::object();
        std::string uploaded = meta->value("uploaded_at", std::string());
        if (uploaded.empty()) {
            struct stat st {};
            if (::stat(bin.c_str(), &st) == 0) uploaded = local_iso(st.st_mtime);
        }
        return Response::json(
            ordered_json{{"success", true},
                         {"ready", true},
                         {"filename", kFirmwareName},
                         {"original_filename", meta->value("original_filename", kFirmwareName)},
                         {"size", fs::file_size(bin, ec)},
                         {"uploaded_at", uploaded},
                         {"url", firmware_url(req)}});
    } catch (const std::exception& e) {
        return failure(e.what(), 500);
    }
}

Response DeviceDataRoutes::firmware_upload(Request& req) {
    try {
        const auto* file = req.file("file");
        if (!file) return refusal("هیچ فایلی ارسال نشده است", 400);
        if (file->filename.empty()) return refusal("هیچ فایلی انتخاب نشده است", 400);
        std::string lower = file->filename;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (!lower.ends_with(".bin")) return refusal("فقط فایلهای BIN مجاز هستند", 400);
        std::error_code ec;
        const auto size = fs::file_size(file->path, ec);
        if (ec) return refusal("خطا در آپلود: " + ec.message(), 500);
        if (size > kFirmwareLimit) return refusal("اندازه فایل نباید بیشتر از 50 مگابایت باشد", 400);

        const fs::path dir = firmware_dir();
        fs::create_directories(dir, ec);
        // The slot holds one image: the keys fetch whatever .bin is there.
        for (const auto& de : fs::directory_iterator(dir, ec)) {
            std::string name = de.path().filename().string();
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::error_code ignored;
            if (name.ends_with(".bin")) fs::remove(de.path(), ignored);
        }
        std::string err;
        if (!file->save_to(dir / kFirmwareName, &err)) return refusal("خطا در آپلود: " + err, 500);

        // Only the name's last part, without characters that would upset a page or a shell.
        std::string safe = fs::path(file->filename).filename().string();
        std::replace_if(
            safe.begin(), safe.end(),
            [](unsigned char c) { return !(std::isalnum(c) || c == '.' || c == '_' || c == '-'); }, '_');
        const ordered_json meta{{"original_filename", safe},
                                {"size", size},
                                {"uploaded_at", local_iso(std::time(nullptr))},
                                {"url", firmware_url(req)}};
        if (!common::write_store(dir / kFirmwareMeta, common::dumps(meta, common::JsonStyle::Indent2), &err))
            return refusal("خطا در آپلود: " + err, 500);
        common::log("📦 Smart-key firmware stored (" + std::to_string(size) + " bytes)");
        ordered_json answer{{"success", true}, {"filename", kFirmwareName}};
        for (auto it = meta.begin(); it != meta.end(); ++it) answer[it.key()] = it.value();
        answer["replaced"] = true;
        return Response::json(answer);
    } catch (const std::exception& e) {
        return refusal(std::string("خطا در آپلود: ") + e.what(), 500);
    }
}

void DeviceDataRoutes::register_routes(core::Router& router) {
    // The routes hold the object: it lives as long as they do.
    auto self = shared_from_this();
    router.get("/api/logs", [self](Request& req) { return self->logs(req); });
    router.get("/api/logs/stats", [self](Request& req) { return self->stats(req); });
    router.post("/api/device/delete_logs", [self](Request& req) { return self->delete_logs(req); });
    router.post("/api/device/clear_retain", [self](Request& req) { return self->clear_retain(req); });
    router.get("/api/firmware/status", [self](Request& req) { return self->firmware_status(req); });
    router.post("/api/firmware/upload", [self](Request& req) { return self->firmware_upload(req); },
                {.max_body_bytes = kFirmwareLimit + 1024 * 1024,
                 .accepts_multipart = true,
                 .guard = [self](Request& req) -> std::optional<Response> {
                     if (self->log_allowed(req)) return std::nullopt;
                     return refusal("لطفاً ابتدا وارد شوید یا API key معتبر ارسال کنید", 401);
                 }});
    router.get("/firmware/<path:name>", [self](Request& req) {
        const auto file = common::confined_real_path(self->firmware_dir(), req.param("name"));
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec))
            return refusal("خطا در دریافت فایل: file not found", 404);
        return Response::file(*file, "application/octet-stream");
    });
}

}  // namespace

DeviceDataContext device_data_context(RouteGuards& guards, const fs::path& support_dir,
                                      const fs::path& install_root, devices::AirQuality& air_quality,
                                      const BackendView& backend) {
    DeviceDataContext ctx{guards, support_dir, install_root, "", nullptr, nullptr, nullptr};
    ctx.clear_cloud = [clear = backend.clear_cloud_retained](const std::vector<std::string>& topics) {
        return clear ? clear(topics) : 0;
    };
    ctx.forget_panel_serial = [forget = backend.forget_panel_serial](const std::string& serial) {
        if (forget) forget(serial);
    };
    ctx.forget_air_sensor = [&air_quality, forget = backend.forget_air_reading](const std::string& serial) {
        if (forget) forget(serial);
        air_quality.forget_sensor(serial);
    };
    return ctx;
}

void register_device_data_routes(core::Router& router, DeviceDataContext ctx) {
    std::make_shared<DeviceDataRoutes>(std::move(ctx))->register_routes(router);
}

}  // namespace qiv::web::shell
