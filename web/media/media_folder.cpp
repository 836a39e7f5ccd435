/*
 * Turns web requests on one directory of sound files into file operations and JSON answers. A name
 * sent by a client is cut to its last path component and must pass the plain-name test before it
 * is joined to dir_. upload() holds upload_mu_ while it picks a name and writes; remove() and the
 * listing do not take that lock. The handlers catch standard exceptions and answer 500, while
 * file() and audio_files() let them reach the caller.
 */
#include "web/media/media_folder.hpp"

#include <nlohmann/json.hpp>

#include "audio/music_library.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using ordered_json = nlohmann::ordered_json;

namespace {

Response error_json(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

}  // namespace

// Whichever separator comes last is the cut, so "x/y\a.mp3" gives "a.mp3". A name ending in a
// separator gives an empty string, which remove() skips.
std::string last_path_component(const std::string& name) {
    const auto cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

MediaFolder::MediaFolder(fs::path dir, std::string label) : dir_(std::move(dir)), label_(std::move(label)) {}

std::optional<fs::path> MediaFolder::file(std::string_view name) const {
    if (!common::is_plain_name(name)) return std::nullopt;
    return common::confined_file(dir_, name);
}

// A missing folder gives nullopt rather than an empty vector, which is how list() tells a 404 from
// a folder with no sound files.
std::optional<std::vector<std::string>> MediaFolder::audio_files() const {
    if (!fs::exists(dir_)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        std::string name = entry.path().filename().string();
        // The entry's is_regular_file() follows links, so a link to a regular file is listed under
        // the link's own name.
        if (entry.is_regular_file() && audio::is_audio_name(name)) names.push_back(std::move(name));
    }
    return names;
}

// With these limits a body may reach 104857600 + 1048576 = 105906176 bytes.
core::RouteOptions MediaFolder::upload_options(core::RouteGuard guard) {
    core::RouteOptions o;
    // The multipart envelope rides on top of the largest file, which the route itself refuses.
    o.max_body_bytes = kMediaUploadMaxBytes + (1u << 20);
    o.accepts_multipart = true;
    o.guard = std::move(guard);
    return o;
}

Response MediaFolder::upload(Request& req) {
    try {
        const auto* part = req.file("file");
        if (!part) return error_json(400, "هیچ فایلی ارسال نشده است");
        if (part->filename.empty()) return error_json(400, "هیچ فایلی انتخاب نشده است");
        const std::string name = last_path_component(part->filename);
        if (!audio::is_audio_name(name) || !common::is_plain_name(name))
            return error_json(400,
                              "فقط فایلهای صوتی مجاز هستند (MP3, WAV, M4A, AAC, 3GP, OGG, AMR, FLAC و ...)");
        fs::create_directories(dir_);
        if (part->size > kMediaUploadMaxBytes)
            return error_json(400, "اندازه فایل نباید بیشتر از 100 مگابایت باشد");

        // Held until save_to() has returned. Without it two uploads of "a.mp3" could both find
        // that name free and write to the same path.
        std::lock_guard lk(upload_mu_);
        const fs::path given(name);
        // Only the last extension is split off: "song.final.mp3" gives "song.final" and ".mp3", so
        // its first copy becomes "song.final_1.mp3".
        const std::string stem = given.stem().string();
        const std::string ext = given.extension().string();
        std::string stored = name;
        // Any entry takes the name, a dangling link too.
        std::error_code ec;
        // With "a.mp3" and "a_1.mp3" taken, n stops at 2 and "a_2.mp3" is stored. A failed lookup
        // does not throw but counts as a free name, which ends the loop and leaves the error to
        // save_to().
        for (int n = 1; fs::exists(fs::symlink_status(dir_ / stored, ec)); ++n)
            stored = stem + "_" + std::to_string(n) + ext;
        std::string error;
        if (!part->save_to(dir_ / stored, &error)) return error_json(500, "خطا در آپلود: " + error);
        common::log("✅ " + label_ + " file uploaded: " + stored);
        return Response::json(ordered_json{{"success", true}, {"filename", stored}});
    } catch (const std::exception& e) {
        return error_json(500, std::string("خطا در آپلود: ") + e.what());
    }
}

// A name that fails does not stop the others. A 400 can therefore follow real deletions, and
// `removed` still holds the names that went.
Response MediaFolder::remove(Request& req, std::vector<std::string>* removed) const {
    try {
        const auto body = req.json_body();
        if (!body || !body->is_object() || !body->contains("filenames") || (*body)["filenames"].is_null())
            return error_json(400, "نام فایلها ارسال نشده است");
        const auto& names = (*body)["filenames"];
        if (!names.is_array() || names.empty())
            return error_json(400, "نام فایلها باید در قالب یک لیست باشد");
        std::vector<std::string> failures;
        for (const auto& entry : names) {
            const std::string name = last_path_component(common::json_text(entry));
            if (name.empty()) continue;
            // The entry itself goes, never what a link points to.
            const auto path = common::is_plain_name(name) ? common::safe_join(dir_, name) : std::nullopt;
            std::error_code ec;
            // A refused name gets an empty status. Directories fail the test below as well and are
            // reported as not found.
            const auto st = path ? fs::symlink_status(*path, ec) : fs::file_status{};
            if (!path || !(fs::is_regular_file(st) || fs::is_symlink(st))) {
                failures.push_back("فایل " + name + " یافت نشد");
                continue;
            }
            // fs::remove() returns false without an error when the entry vanished after the check
            // above, so both results are tested.
            if (!fs::remove(*path, ec) || ec) {
                failures.push_back("خطا در حذف " + name + ": " + (ec ? ec.message() : "not removed"));
                continue;
            }
            if (removed) removed->push_back(name);
        }
        if (!failures.empty()) return error_json(400, common::join(failures, "\n"));
        return Response::json(ordered_json{{"success", true}});
    } catch (const std::exception& e) {
        return error_json(500, std::string("خطا در حذف فایلها: ") + e.what());
    }
}

core::Response MediaFolder::list() const {
    try {
        const auto names = audio_files();
        if (!names)
            return core::Response::json(
                nlohmann::ordered_json{{"error", "مسیر " + dir_.string() + " وجود ندارد"}}, 404);
        return core::Response::json(nlohmann::ordered_json{{"files", *names}});
    } catch (const std::exception& e) {
        return core::Response::json(nlohmann::ordered_json{{"error", std::string("خطا: ") + e.what()}}, 500);
    }
}

}  // namespace qiv::web::media
