// The alarm folder's sound files, the red-status sound of type.txt, and the red-status and alarm
// pictures of the icon folder under their fixed names.
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/sos_alarms.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

// Pictures are the console's to write and everyone's to read.
constexpr auto kImageMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
// The picture mode is 0644; adding the three execute bits gives 0755, which lets others enter the
// folder without writing to it.
constexpr auto kFolderMode =
    kImageMode | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

Response error_json(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

Response login_required() {
    return error_json(401, "لطفاً ابتدا وارد شوید");
}

// Colours and states become part of file names in the icon folder. Matching them against these
// fixed words keeps path characters in a route parameter from ever reaching the disk.
bool is_color(const std::string& c) {
    return c == "red" || c == "orange" || c == "yellow";
}

bool is_state(const std::string& s) {
    return s == "active" || s == "inactive";
}

// The file exists and its first byte can be read.
bool readable(const fs::path& path) {
    // Existence alone would not do: an empty file, or one the process may not open, counts as no
    // picture.
    std::ifstream in(path, std::ios::binary);
    char c = 0;
    return in && in.get(c);
}

// The icon folder, made when missing; never writable by others.
void ensure_icon_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // A folder that cannot be made throws, and the caller turns the text into a log line or an
        // error answer. A failure to set the mode is ignored in both branches.
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error(ec.message());
        fs::permissions(dir, kFolderMode, ec);
    } else {
        // Only the two write bits are taken away and the rest stays as found: 0775 becomes 0755,
        // and 0770 becomes 0750.
        fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
    }
}

Response send_image(const fs::path& path, const std::string& content_type) {
    std::error_code ec;
    // A missing picture is a 404, while one that exists but is empty or cannot be opened is a 500,
    // so the page can tell the two apart.
    if (!fs::is_regular_file(path, ec)) return error_json(404, "تصویر یافت نشد");
    if (!readable(path)) return error_json(500, "خطا در خواندن فایل تصویر");
    return Response::file(path, content_type);
}

}  // namespace

void SosAlarms::ensure_files() {
    std::error_code ec;
    // An existing button list is left alone. A failure to write the empty one is swallowed, so
    // that the pictures below are still set up.
    if (!fs::exists(sos_file(), ec)) {
        try {
            save_sos_buttons(ordered_json::array());
        } catch (const std::exception&) {
        }
    }
    try {
        ensure_icon_folder(ctx_.icon_dir);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ icon directory not created: ") + e.what());
        // Without the folder there is nowhere to copy the default pictures to.
        return;
    }
    for (const char* state : {"active", "inactive"}) {
        const fs::path target = ctx_.icon_dir / ("alarm_" + std::string(state) + ".jpg");
        // A picture already in place is kept, so an uploaded one is not replaced by the default on
        // a later call.
        if (fs::exists(target, ec)) continue;
        const fs::path source = ctx_.static_dir / "images" / ("default_" + std::string(state) + ".jpg");
        // `images/default_active.jpg` becomes `alarm_active.jpg`. A failed copy is logged and the
        // loop goes on, so one missing default does not cost the other.
        if (!fs::copy_file(source, target, ec) || ec) {
            common::log("⚠️ Default alarm image not copied to " + target.filename().string() + ": " +
                        (ec ? ec.message() : "not copied"));
            continue;
        }
        // A copied file can take over the mode of its source, so the mode is set explicitly.
        fs::permissions(target, kImageMode, ec);
    }
}

// ---------------------------------------------------------------- sound files

void SosAlarms::register_library_routes(core::Router& router) {
    // Returning nullopt lets the request through. A context without an `alert_access` function
    // refuses everyone. The upload route gets this guard through its options, while the delete
    // route calls it by hand.
    const auto guard = [this](Request& req) -> std::optional<Response> {
        if (!ctx_.alert_access || !ctx_.alert_access(req)) return login_required();
        return std::nullopt;
    };

    router.get("/api/alarm/files", [this](Request&) { return alarms_.list(); });
    router.post(
        "/api/alarm/upload", [this](Request& req) { return alarms_.upload(req); },
        media::MediaFolder::upload_options(guard));
    router.post("/api/alarm/save", [this](Request& req) {
        // Choosing the sound asks for a login, not for the alert access that upload and delete
        // need.
        if (!ctx_.logged_in || !ctx_.logged_in(req)) return login_required();
        return choose_alarm(req);
    });
    router.add("DELETE", "/api/alarm/delete", [this, guard](Request& req) {
        if (auto refused = guard(req)) return std::move(*refused);
        return alarms_.remove(req);
    });
}

// The red-status sound of type.txt (`alarm_redstatus`).
Response SosAlarms::choose_alarm(Request& req) {
    try {
        const auto parsed = req.json_body();
        // A body that is missing, malformed or not an object becomes an empty object, and so ends
        // in the 400 for no chosen file.
        const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();
        const std::string name = media::last_path_component(common::field_text(body, "selected_file"));
        if (name.empty()) return error_json(400, "فایلی انتخاب نشده است");
        // The name is stored only when the alarm folder has such a file, so the record is not
        // pointed at a sound that does not exist.
        if (!alarms_.file(name)) return error_json(400, "فایل انتخابشده وجود ندارد");

        // The record holds more than the sound, so it is read first and written back whole; only
        // `alarm_redstatus` changes. Writing a fresh record each time would lose the model,
        // message, relays and speakers.
        ordered_json record = ctx_.read_type_config ? ctx_.read_type_config() : ordered_json::object();
        // With nothing usable to start from, a full record is built so that the written one has
        // every key. The volume is the system's, or 50 when no function supplies it.
        if (!record.is_object() || record.empty()) {
            record = {{"model", ""},
                      {"message", ""},
                      {"relays", ordered_json::array()},
                      {"speakers", ordered_json::array()},
                      {"alarm_redstatus", ""},
                      {"console_volume", ctx_.system_volume ? ctx_.system_volume() : 50}};
        }
        record["alarm_redstatus"] = name;
        // This text remains only when there is no write function; otherwise the writer is handed
        // the string to put its own reason in.
        std::string error = "no writer";
        if (!ctx_.write_type_config || !ctx_.write_type_config(record, &error))
            return error_json(500, "خطا در ذخیره: " + error);
        return Response::json(ordered_json{{"success", "فایل هشدار با موفقیت ذخیره شد"}});
    } catch (const std::exception& e) {
        return error_json(500, std::string("خطا در ذخیره: ") + e.what());
    }
}

// ---------------------------------------------------------------- pictures

Response SosAlarms::upload_image(Request& req, const std::string& name) {
    // The picture may come as "image" or "file"; when both are sent, "image" wins.
    const auto* part = req.file("image");
    if (!part) part = req.file("file");
    if (!part) return error_json(400, "هیچ فایلی ارسال نشده است");
    if (part->filename.empty()) return error_json(400, "هیچ فایلی انتخاب نشده است");
    // Lower case first, so "Logo.JPG" passes as well. The sent name only decides acceptance; the
    // file is stored under `name`, which the routes build from checked words, and takes the place
    // of the earlier picture.
    const std::string lower = common::to_lower(part->filename);
    if (!lower.ends_with(".jpg") && !lower.ends_with(".jpeg") && !lower.ends_with(".png"))
        return error_json(400, "فقط فرمت JPG/JPEG/PNG پشتیبانی میشود");
    try {
        // Repeated at each upload, since the folder may have gone or changed its mode after
        // `ensure_files` ran.
        ensure_icon_folder(ctx_.icon_dir);
        const fs::path target = ctx_.icon_dir / name;
        std::string error;
        // A failed save is thrown so that it shares the one 500 answer below with a folder that
        // could not be made.
        if (!part->save_to(target, &error)) throw std::runtime_error(error);
        std::error_code ec;
        fs::permissions(target, kImageMode, ec);
        common::log("✅ Alarm image stored: " + name);
        return Response::json(ordered_json{{"success", true}, {"filename", name}});
    } catch (const std::exception& e) {
        return error_json(500, std::string("خطا در آپلود تصویر: ") + e.what());
    }
}

void SosAlarms::register_image_routes(core::Router& router) {
    // The handlers below reach `this` through the lambdas they copy, so the object must outlive
    // the router.
    const auto allowed = [this](Request& req) { return ctx_.alert_access && ctx_.alert_access(req); };
    core::RouteOptions upload;
    upload.max_body_bytes = kAlarmImageMaxBytes;
    upload.accepts_multipart = true;
    // The three upload routes share these options, so the size limit, the multipart setting and
    // the access check hold for all of them and their handlers do not check access again.
    upload.guard = [allowed](Request& req) -> std::optional<Response> {
        if (!allowed(req)) return login_required();
        return std::nullopt;
    };
    const auto icon = [this](const std::string& name) { return ctx_.icon_dir / name; };
    // {success, has_image, filename} of a fixed picture.
    const auto presence = [icon](const std::string& name) {
        // `filename` is null unless the picture can be read, so a page never gets a name it cannot
        // load.
        const bool has = readable(icon(name));
        return Response::json(ordered_json{
            {"success", true}, {"has_image", has}, {"filename", has ? ordered_json(name) : ordered_json()}});
    };

    router.post(
        "/api/red_status/upload_image/<color>/<state>",
        [this](Request& req) {
            const std::string color = req.param("color"), state = req.param("state");
            if (!is_color(color) || !is_state(state)) return error_json(400, "وضعیت یا رنگ نامعتبر");
            // Colour "red" and state "active" give "red_active.jpg", the same name the routes that
            // show the picture build.
            return upload_image(req, color + "_" + state + ".jpg");
        },
        upload);
    router.post(
        "/api/alarm/upload_image/<status>",
        [this](Request& req) {
            const std::string status = req.param("status");
            if (!is_state(status)) return error_json(400, "وضعیت نامعتبر");
            return upload_image(req, "alarm_" + status + ".jpg");
        },
        upload);
    router.post(
        "/api/red_status/upload_logo",
        [this](Request& req) { return upload_image(req, "red_status_logo.jpg"); }, upload);

    router.get("/api/alarm/image/<status>", [allowed, icon](Request& req) {
        if (!allowed(req)) return login_required();
        const std::string status = req.param("status");
        if (!is_state(status)) return error_json(400, "وضعیت نامعتبر");
        return Response::json(
            ordered_json{{"success", true}, {"has_image", readable(icon("alarm_" + status + ".jpg"))}});
    });
    router.get("/api/alarm/image_file/<status>", [allowed, icon](Request& req) {
        if (!allowed(req)) return login_required();
        const std::string status = req.param("status");
        if (!is_state(status)) return error_json(400, "وضعیت نامعتبر");
        try {
            const fs::path path = icon("alarm_" + status + ".jpg");
            // The lookup runs inside the try because path and file calls can throw; the page then
            // gets a JSON error instead.
            return send_image(path, core::guess_content_type(path));
        } catch (const std::exception&) {
            return error_json(500, "خطا در دسترسی به تصویر");
        }
    });
    router.get("/api/red_status/check_images", [this, icon](Request& req) {
        if (!ctx_.logged_in || !ctx_.logged_in(req)) return login_required();
        ordered_json status = ordered_json::object();
        // Builds an entry for each of the six pictures, three colours by two states. `exists` true
        // with `readable` false points to an empty file or one the console may not open.
        for (const char* color : {"red", "orange", "yellow"}) {
            for (const char* state : {"active", "inactive"}) {
                const fs::path path = icon(std::string(color) + "_" + state + ".jpg");
                std::error_code ec;
                status[color][state] = {
                    {"exists", fs::exists(path, ec)}, {"path", path.string()}, {"readable", readable(path)}};
            }
        }
        return Response::json(
            ordered_json{{"success", true}, {"status", status}, {"icon_path", ctx_.icon_dir.string()}});
    });
    // A bad colour or state of the picture routes; nullopt when both are good.
    const auto bad_pick = [](const std::string& color, const std::string& status) -> std::optional<Response> {
        // The colour is checked first, so when both are bad the answer names the colour.
        if (!is_color(color)) return error_json(400, "رنگ نامعتبر");
        if (!is_state(status)) return error_json(400, "وضعیت نامعتبر");
        return std::nullopt;
    };
    router.get("/api/red_status/image/<color>/<status>", [allowed, presence, bad_pick](Request& req) {
        // Access is checked before the parameters, so a visitor without it gets 401 whatever the
        // address holds.
        if (!allowed(req)) return login_required();
        const std::string color = req.param("color"), status = req.param("status");
        if (auto bad = bad_pick(color, status)) return std::move(*bad);
        return presence(color + "_" + status + ".jpg");
    });
    router.get("/api/red_status/image_file/<color>/<status>", [allowed, icon, bad_pick](Request& req) {
        if (!allowed(req)) return login_required();
        const std::string color = req.param("color"), status = req.param("status");
        if (auto bad = bad_pick(color, status)) return std::move(*bad);
        return send_image(icon(color + "_" + status + ".jpg"), "image/jpeg");
    });
    router.get("/api/red_status/logo", [allowed, presence](Request& req) {
        if (!allowed(req)) return login_required();
        return presence("red_status_logo.jpg");
    });
    router.get("/api/red_status/logo_file", [allowed, icon](Request& req) {
        if (!allowed(req)) return login_required();
        // The logo has one fixed name and takes no parameter, so there is nothing to check but
        // access.
        return send_image(icon("red_status_logo.jpg"), "image/jpeg");
    });
}

}  // namespace qiv::web::devices
