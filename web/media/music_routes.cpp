// The music library routes: files, uploads, cover art, playlists, timed play, player blocks and
// the equalizer.
#include "web/media/music_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/music_library.hpp"
#include "audio/music_scheduler.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;
using core::Request;
using core::Response;
using namespace music_detail;

namespace {

// Checked when a block is created and also sent to the page as max_blocks. The refusal text in the
// create branch spells out the number 10 itself, so a change here needs that text changed too.
constexpr std::size_t kMaxBlocksPerOwner = 10;
// Marker kept in a block's owner_id or owner_username in place of a real user. Blocks that carry
// it in either field are left out of the list for callers who are neither admin nor on localhost.
constexpr const char* kSharedOwner = "__shared__";
// The number 50 is plain text here, while the checks compare against
// audio::MusicLibrary::PLAYLIST_MAX_FILES. The two have to be kept in step by hand.
constexpr const char* kPlaylistLimit = "حداکثر 50 آهنگ در هر پلیلیست مجاز است";
constexpr const char* kNoData = "دادهای ارسال نشده است";
constexpr const char* kPlaylistMissing = "پلیلیست یافت نشد";

Response forbidden() {
    return failure(403, "forbidden");
}

// A JSON body that Python would count as given: not missing, not null, not an empty object.
std::optional<ordered_json> given_body(const Request& req) {
    auto body = req.json_body();
    // An empty array, zero or false still counts as given, so a caller that goes on to look up
    // fields must test is_object() as well.
    if (!body || body->is_null() || (body->is_object() && body->empty())) return std::nullopt;
    return body;
}

// A value that is not an array gives an empty list, not an error: "a.mp3" yields no names, while
// ["a.mp3"] yields one. Items that are not strings are turned into text by json_text.
std::vector<std::string> text_list(const ordered_json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& item : v) out.push_back(common::json_text(item));
    return out;
}

std::string iso_local_now(common::Clock& clock) {
    return common::iso_local_micros(clock.system_now());
}

// Missing and Damaged are kept apart because callers treat them differently: a missing file can
// stand for an empty record, while the playlist and schedule routes turn a damaged one into a 500
// instead of carrying on as if it were empty.
enum class Read { Ok, Missing, Damaged };

// A JSON object file; Damaged with `error` when it cannot be read or is not an object.
Read read_object(const fs::path& path, ordered_json& out, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return Read::Missing;
    const auto text = common::read_file(path);
    if (!text) {
        // This text ends up in 500 answers and in logs, so it carries the file's name without its
        // folder.
        error = "cannot read " + path.filename().string();
        return Read::Damaged;
    }
    try {
        out = common::parse_json_or_throw(*text);
    } catch (const std::exception& e) {
        error = e.what();
        return Read::Damaged;
    }
    // By now `out` already holds the parsed value, so after Damaged it may be an array or a
    // number. A caller that ignores the result must cope with a value that is not an object.
    if (!out.is_object()) {
        error = path.filename().string() + " is not a JSON object";
        return Read::Damaged;
    }
    return Read::Ok;
}

}  // namespace

namespace music_detail {

Response error_json(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

// Differs from error_json by the added "success": false. The player block and equalizer routes use
// this form for their own errors, and forbidden() builds on it too, so a 403 has this shape even
// from routes that otherwise use error_json.
Response failure(int status, const std::string& error) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

Response login_required() {
    return error_json(401, "لطفاً ابتدا وارد شوید");
}

}  // namespace music_detail

// Turns a band list into the one-line text form used for the equalizer. An array is cut to its
// first ten items and joined with spaces, so twelve values lose the last two, while a shorter
// array is not padded. Anything else goes through json_text whole, so a stored text of bands
// passes without being split.
std::string eq_value_text(const ordered_json& v) {
    if (!v.is_array()) return common::json_text(v);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < v.size() && i < 10; ++i) parts.push_back(common::json_text(v[i]));
    return common::join(parts, " ");
}

MusicRoutes::MusicRoutes(WebMedia& media, const MediaContext& ctx, std::shared_ptr<common::Clock> clock)
    : media_(media), ctx_(ctx), clock_(std::move(clock)), folder_(ctx.music_dir, "Music") {}

MusicRoutes::~MusicRoutes() = default;

bool MusicRoutes::require_login(Request& req) const {
    // Without music_guards this is false, so the routes behind it refuse callers rather than
    // letting them in. require_permission() follows the same rule.
    return ctx_.music_guards && ctx_.music_guards->require_login(req);
}

bool MusicRoutes::require_permission(Request& req, std::string_view resource) const {
    return ctx_.music_guards && ctx_.music_guards->require_permission(req, resource);
}

// Home of time_music.txt, player_blocks.json and equalizer.json. The playlists are the exception:
// playlists.json sits in the music folder beside the songs.
fs::path MusicRoutes::support_dir() const {
    return ctx_.install_root / "Support";
}

fs::path MusicRoutes::playlists_file() const {
    return ctx_.music_dir / "playlists.json";
}

// Builds a new library for the caller, with the console identity read at that moment. Nothing
// loaded by one request is carried over to the next, so a route must call load_playlists() before
// it looks at playlists().
std::unique_ptr<audio::MusicLibrary> MusicRoutes::library() const {
    return std::make_unique<audio::MusicLibrary>(audio::MusicLibraryConfig{
        ctx_.music_dir.string(), support_dir().string(), console_identity(), clock_});
}

// Sent once the route's lock (if any) is released, in the order the route made them.
void MusicRoutes::publish(const std::string& topic, const std::string& payload, bool retain) const {
    // With no publisher the message is dropped without a log line, and the route still answers as
    // usual.
    if (!ctx_.publisher) return;
    // The message may be sent after the route's own strings are gone, so topic and payload are
    // captured by value. The lambda also uses `this`, so the routes object has to outlive whatever
    // is still queued.
    outbox_.post([this, topic, payload, retain] { ctx_.publisher->publish(topic, payload, retain); });
}

void MusicRoutes::publish_playlist_reload() const {
    publish("music/playlist_update",
            ordered_json{{"action", "reload"}, {"server_id", console_identity()}}.dump(), false);
}

// Shared writer for the route files. It makes the parent folder first, and a failure there is not
// reported by itself but shows up when the write fails. With a music_store the work goes to it;
// otherwise the JSON is dumped and written here, where an indent of 4 selects four spaces and any
// other number selects two. False means not written, with the reason in `error`.
bool MusicRoutes::write_json(const fs::path& path, const ordered_json& data, int indent,
                             std::string* error) const {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ctx_.music_store) return ctx_.music_store->write_json(path, data, indent, error);
    return common::write_store(
        path, common::dumps(data, indent == 4 ? common::JsonStyle::Indent4 : common::JsonStyle::Indent2),
        error);
}

// Hands back an object in every case, empty when there is no store or the stored value has another
// type, so sp_name() can search it without a type check.
ordered_json MusicRoutes::mqtt_config() const {
    if (!ctx_.music_store) return ordered_json::object();
    auto cfg = ctx_.music_store->mqtt_config();
    return cfg.is_object() ? cfg : ordered_json::object();
}

std::string MusicRoutes::sp_name(const std::string& fallback) const {
    const auto cfg = mqtt_config();
    const auto it = cfg.find("sp_name");
    const std::string name = it == cfg.end() ? "" : common::trim(common::json_text(*it));
    // A name made of blanks counts as absent, because it is trimmed before this test.
    return name.empty() ? fallback : name;
}

// Name this console gives as server_id. The keys are tried in the order listed and the first that
// is not blank after trimming wins: with Sp_Name "  " and Console_Name "Hall" the result is
// "Hall". No store, no account, blank values or an exception while reading lead to "QIV_Console",
// so callers get a usable name and need no error path.
std::string MusicRoutes::console_identity() const {
    try {
        if (!ctx_.music_store) return "QIV_Console";
        const auto record = ctx_.music_store->console_settings();
        // value() throws on JSON that is not an object, so the record's type is tested first. The
        // account gets its own test below because the key may exist and hold something else.
        const auto account = record.is_object() ? record.value("console_account", ordered_json::object())
                                                : ordered_json::object();
        if (!account.is_object()) return "QIV_Console";
        for (const char* key : {"Sp_Name", "Console_Name", "Console IP"}) {
            const auto it = account.find(key);
            if (it == account.end()) continue;
            const std::string v = common::trim(common::json_text(*it));
            if (!v.empty()) return v;
        }
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ console identity not read: ") + e.what());
    }
    return "QIV_Console";
}

void MusicRoutes::register_routes(core::Router& router) {
    register_library_routes(router);
    register_playback_routes(router);
    register_online_routes(router);
}

void MusicRoutes::register_library_routes(core::Router& router) {
    register_file_routes(router);
    register_playlist_routes(router);
    register_player_block_routes(router);
    register_schedule_routes(router);
    register_equalizer_routes(router);
}

// ---------------------------------------------------------------- files

void MusicRoutes::register_file_routes(core::Router& router) {
    router.get("/api/music/files", [this](Request&) {
        try {
            auto names = folder_.audio_files();
            // No list from the folder leads to the folder being created and an empty list with
            // status 200, not an error. This overload of create_directories throws, so a folder
            // that cannot be made becomes the 500 below.
            if (!names) fs::create_directories(ctx_.music_dir);
            return Response::json(ordered_json{{"files", names.value_or(std::vector<std::string>{})}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا: ") + e.what());
        }
    });

    router.post(
        "/api/music/upload", [this](Request& req) { return folder_.upload(req); },
        MediaFolder::upload_options([this](Request& req) -> std::optional<Response> {
            if (!require_permission(req, "action.music.upload")) return forbidden();
            return std::nullopt;
        }));

    router.get("/api/music/cover-art/<path:filename>", [this](Request& req) {
        const std::string name = last_path_component(req.param("filename"));
        // The picture is read from the file's real path: a link may not lead out of the folder.
        std::string found_name = name;
        auto real = common::confined_file(ctx_.music_dir, name);
        // Second try when the exact name gave nothing: the folder is scanned for a name equal
        // apart from letter case, so a request for "Song.MP3" can find "song.mp3". An exact match
        // is tried first, so the scan cannot replace it with a variant.
        if (!real && !name.empty()) {
            const std::string wanted = common::to_lower(name);
            std::error_code ec;
            // With `ec` given, a folder that cannot be opened yields an empty range, and the
            // request ends as 404 instead of an exception.
            for (const auto& entry : fs::directory_iterator(ctx_.music_dir, ec)) {
                const std::string n = entry.path().filename().string();
                if (common::to_lower(n) != wanted) continue;
                // A name that matches but does not pass confined_file is skipped and the scan goes
                // on, since another entry may differ only in case. found_name is set together with
                // `real`, so the extension test below looks at the entry that was accepted.
                if ((real = common::confined_file(ctx_.music_dir, n))) {
                    found_name = n;
                    break;
                }
            }
        }
        if (!real)
            return Response::json(
                ordered_json{{"error", "File not found"}, {"path", (ctx_.music_dir / name).string()}}, 404);
        // Tested after the lookup, so a missing "a.flac" answers 404 and an existing one 400. The
        // test uses the entry's name in the music folder, not the name of the real path it
        // resolves to.
        if (!common::to_lower(found_name).ends_with(".mp3"))
            return error_json(400, "Only MP3 files supported for cover art");
        const auto art = audio::read_cover_art(real->string());
        switch (art.result) {
            case audio::CoverArt::Result::NoTag:
                return error_json(404, "No ID3 tags found");
            case audio::CoverArt::Result::NoPicture:
                return error_json(404, "No cover art found");
            case audio::CoverArt::Result::ReadError:
                return error_json(500, "Could not extract cover art: " + art.error);
            case audio::CoverArt::Result::Found:
                break;
        }
        // The picture bytes go out as the body unchanged. A tag that names no type is served as
        // image/jpeg.
        return Response::text(art.data, 200, art.mime.empty() ? "image/jpeg" : art.mime);
    });

    router.add("DELETE", "/api/music/delete", [this](Request& req) {
        if (!require_permission(req, "action.music.delete")) return forbidden();
        std::vector<std::string> removed;
        auto answer = folder_.remove(req, &removed);
        // Playlists are touched only when files were really removed. A failure here is logged and
        // the delete answer stands, because the files are already gone and an error would tell the
        // page otherwise.
        if (!removed.empty()) {
            try {
                _purge_files_from_playlists(removed);
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ playlists not purged of deleted files: ") + e.what());
            }
        }
        return answer;
    });
}

void MusicRoutes::_purge_files_from_playlists(const std::vector<std::string>& removed) {
    // Takes the same lock as the playlist editing routes, so a purge cannot run between another
    // request's load and save. The reload notice posted below waits until this lock is released.
    auto lk = outbox_.hold(playlists_mu_);
    std::error_code ec;
    if (!fs::exists(playlists_file(), ec)) return;
    // The notice goes out only when purge_files() reports true, so deleting a song that is in no
    // playlist need not make listeners reload.
    if (library()->purge_files(removed)) publish_playlist_reload();
}

// ---------------------------------------------------------------- playlists

void MusicRoutes::register_playlist_routes(core::Router& router) {
    // Runs `action` on a fresh library under the playlists lock; PlaylistError and failures of
    // reading answer 500 with `prefix`.
    const auto guarded = [this](const char* prefix, auto action) {
        // The returned handler keeps `prefix` as a bare pointer, so it must be a string literal or
        // something else that lives as long as the router. The action is stored by value, with its
        // own captures.
        return [this, prefix, action](Request& req) {
            if (!require_login(req)) return login_required();
            try {
                // The lock is taken after the login test and held until the action has built its
                // answer, so loading, checking and saving form one step. Messages the action posts
                // wait for the release, and an exception also releases the lock before the 500 is
                // built.
                auto lk = outbox_.hold(playlists_mu_);
                return action(req);
            } catch (const std::exception& e) {
                return error_json(500, prefix + std::string(e.what()));
            }
        };
    };
    // The stored map, or an exception naming why it could not be read.
    const auto stored = [this] {
        ordered_json doc;
        std::string error;
        switch (read_object(playlists_file(), doc, error)) {
            case Read::Missing:
                return ordered_json::object();
            case Read::Damaged:
                throw std::runtime_error(error);
            case Read::Ok:
                break;
        }
        const auto it = doc.find("playlists");
        // Two layouts are accepted. {"playlists": {"p1": {}}} gives the inner map; a file without
        // that key, such as {"p1": {}}, is itself taken as the map.
        if (it == doc.end()) return doc;
        if (!it->is_object()) throw std::runtime_error("playlists is not an object");
        return *it;
    };
    // Separates "no files given" from "an empty list given". A missing or null field is nullopt,
    // while [] is a list with no entries. The update route hands that difference on to the
    // library.
    const auto optional_files = [](const ordered_json& body) -> std::optional<std::vector<std::string>> {
        const auto it = body.find("files");
        if (it == body.end() || it->is_null()) return std::nullopt;
        return text_list(*it);
    };

    router.get("/api/music/playlists", [this, stored](Request&) {
        try {
            auto map = stored();
            const std::string own = console_identity();
            // `record` refers to the entry inside `map`, so the missing server_id is filled in for
            // the answer. `map` is a copy of what was read, and the file is not written.
            for (auto& [id, record] : map.items())
                if (record.is_object() && !record.contains("server_id")) record["server_id"] = own;
            return Response::json(ordered_json{{"success", true}, {"playlists", map}, {"server_id", own}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در دریافت لیست پلیلیستها: ") + e.what());
        }
    });

    router.post("/api/music/playlists",
                guarded("خطا در ساخت پلیلیست: ", [this, optional_files](Request& req) {
                    const auto body = given_body(req);
                    // The order of these tests matters: `body` is const, and operator[] on a const
                    // object needs the key to exist, so contains() has to come before it. Null is
                    // refused separately, before the value is turned into text.
                    if (!body || !body->is_object() || !body->contains("name") || (*body)["name"].is_null() ||
                        common::json_text((*body)["name"]).empty())
                        return error_json(400, "نام پلیلیست ارسال نشده است");
                    const auto files = optional_files(*body).value_or(std::vector<std::string>{});
                    if (files.size() > audio::MusicLibrary::PLAYLIST_MAX_FILES)
                        return error_json(400, kPlaylistLimit);
                    const auto lib = library();
                    const std::string id = lib->create_playlist(common::json_text((*body)["name"]), files);
                    // Posted after the library call has returned, so a failed create throws past
                    // this line and no listener is told to reload.
                    publish_playlist_reload();
                    return Response::json(ordered_json{{"success", true},
                                                       {"playlist_id", id},
                                                       {"server_id", console_identity()},
                                                       {"message", "پلیلیست با موفقیت ساخته شد"}});
                }));

    router.get("/api/music/playlists/<playlist_id>", [stored](Request& req) {
        try {
            const auto map = stored();
            const auto it = map.find(req.param("playlist_id"));
            if (it == map.end()) return error_json(404, kPlaylistMissing);
            return Response::json(ordered_json{{"success", true}, {"playlist", *it}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در دریافت پلیلیست: ") + e.what());
        }
    });

    router.add("PUT", "/api/music/playlists/<playlist_id>",
               guarded("خطا در بهروزرسانی پلیلیست: ", [this, optional_files](Request& req) {
                   const auto body = given_body(req);
                   if (!body || !body->is_object()) return error_json(400, kNoData);
                   const std::string id = req.param("playlist_id");
                   const auto lib = library();
                   // The library starts without loaded data, so this must come before playlists()
                   // is asked. Throwing here makes an unreadable file a 500 with its reason;
                   // carrying on would report an existing playlist as 404.
                   if (!lib->load_playlists()) throw std::runtime_error("playlists.json is unreadable");
                   if (!lib->playlists().contains(id)) return error_json(404, kPlaylistMissing);
                   const auto files = optional_files(*body);
                   if (files && files->size() > audio::MusicLibrary::PLAYLIST_MAX_FILES)
                       return error_json(400, kPlaylistLimit);
                   // A missing or null name stays nullopt, so a request may change the files
                   // alone. An empty text is different: it is passed on as a given name.
                   std::optional<std::string> name;
                   if (body->contains("name") && !(*body)["name"].is_null())
                       name = common::json_text((*body)["name"]);
                   lib->update_playlist(id, name, files, true);
                   publish_playlist_reload();
                   return Response::json(ordered_json{{"success", true},
                                                      {"server_id", console_identity()},
                                                      {"message", "پلیلیست با موفقیت بهروزرسانی شد"}});
               }));

    router.add("DELETE", "/api/music/playlists/<playlist_id>",
               guarded("خطا در حذف پلیلیست: ", [this](Request& req) {
                   const std::string id = req.param("playlist_id");
                   const auto lib = library();
                   if (!lib->load_playlists()) throw std::runtime_error("playlists.json is unreadable");
                   // Checked under the lock held by guarded(), so the playlist cannot be removed
                   // by another of these routes between this test and the delete.
                   if (!lib->playlists().contains(id)) return error_json(404, kPlaylistMissing);
                   lib->delete_playlist(id);
                   publish_playlist_reload();
                   return Response::json(ordered_json{{"success", true},
                                                      {"server_id", console_identity()},
                                                      {"message", "پلیلیست با موفقیت حذف شد"}});
               }));

    router.post("/api/music/playlists/<playlist_id>/files",
                guarded("خطا در اضافه کردن فایل: ", [this](Request& req) {
                    const auto body = given_body(req);
                    if (!body || !body->is_object() || !body->contains("file") ||
                        common::json_text((*body)["file"]).empty())
                        return error_json(400, "نام فایل ارسال نشده است");
                    const std::string id = req.param("playlist_id");
                    const std::string file = common::json_text((*body)["file"]);
                    const auto lib = library();
                    if (!lib->load_playlists()) throw std::runtime_error("playlists.json is unreadable");
                    if (!lib->playlists().contains(id)) return error_json(404, kPlaylistMissing);
                    const auto files = lib->get_playlist_files(id);
                    // Adding a song that is already listed is a success with no write and no
                    // notice. The test comes before the limit, so sending a listed song again to a
                    // full playlist does not answer 400.
                    if (std::find(files.begin(), files.end(), file) == files.end()) {
                        // Uses >= because one song is about to be added: with the list at the
                        // limit, one more would exceed it. Create and update compare with > since
                        // they receive the whole list.
                        if (files.size() >= audio::MusicLibrary::PLAYLIST_MAX_FILES)
                            return error_json(400, kPlaylistLimit);
                        lib->add_file_to_playlist(id, file);
                        publish_playlist_reload();
                    }
                    return Response::json(
                        ordered_json{{"success", true}, {"message", "فایل با موفقیت به پلیلیست اضافه شد"}});
                }));

    router.add("DELETE", "/api/music/playlists/<playlist_id>/files/<path:file_name>",
               guarded("خطا در حذف فایل: ", [this](Request& req) {
                   const std::string id = req.param("playlist_id");
                   const std::string file = req.param("file_name");
                   const auto lib = library();
                   if (!lib->load_playlists()) throw std::runtime_error("playlists.json is unreadable");
                   if (!lib->playlists().contains(id)) return error_json(404, kPlaylistMissing);
                   const auto files = lib->get_playlist_files(id);
                   // Removing a song that is not listed answers success too, so a repeated request
                   // does no harm. The write and the notice are skipped in that case.
                   if (std::find(files.begin(), files.end(), file) != files.end()) {
                       lib->remove_file_from_playlist(id, file);
                       publish_playlist_reload();
                   }
                   return Response::json(
                       ordered_json{{"success", true}, {"message", "فایل با موفقیت از پلیلیست حذف شد"}});
               }));
}

// ---------------------------------------------------------------- timed play

void MusicRoutes::register_schedule_routes(core::Router& router) {
    const auto file = [this] { return support_dir() / "time_music.txt"; };
    const auto read_stored = [file] {
        ordered_json doc = ordered_json::object();
        std::string error;
        // A missing file leaves `doc` as the empty object set above. A damaged one throws, which
        // stops the single-entry update before it could write over what the file still holds.
        if (read_object(file(), doc, error) == Read::Damaged) throw std::runtime_error(error);
        return doc;
    };

    router.get("/api/music/scheduled", [this, read_stored](Request& req) {
        if (ctx_.music_guards) ctx_.music_guards->ensure_localhost_session(req);
        try {
            const auto stored = read_stored();
            // The merged form goes into the answer only; the stored file stays as it was.
            const auto schedules = audio::merge_music_schedules(stored);
            return Response::json(ordered_json{{"success", true}, {"schedules", schedules}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در دریافت زمانبندیها: ") + e.what());
        }
    });

    // Replaces the whole file with the body, so an entry left out of the request is gone
    // afterwards. The pattern of the next route also fits this path, with "all" as its id.
    router.add("PUT", "/api/music/scheduled/all", [this, file](Request& req) {
        if (!require_login(req)) return login_required();
        try {
            const auto body = given_body(req);
            if (!body) return error_json(400, kNoData);
            // A plain lock is enough for the schedule routes because they publish nothing and so
            // have no messages to hold back until the release.
            std::lock_guard lk(schedule_mu_);
            std::string error;
            if (!write_json(file(), *body, 2, &error)) throw std::runtime_error(error);
            return Response::json(ordered_json{{"success", true}, {"message", "همه زمانبندیها ذخیره شدند"}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در ذخیره زمانبندیها: ") + e.what());
        }
    });

    router.add("PUT", "/api/music/scheduled/<schedule_id>", [this, file, read_stored](Request& req) {
        if (!require_login(req)) return login_required();
        try {
            const auto body = given_body(req);
            if (!body || !body->is_object()) return error_json(400, kNoData);
            // Held from the read to the write. Without it two updates could start from the same
            // file, and the later write would drop the change of the earlier one.
            std::lock_guard lk(schedule_mu_);
            auto stored = read_stored();
            // Creates the entry when the id is new, and an entry that is not an object is replaced
            // by an empty one. The merge is per field: {"time": 1, "on": true} updated with {"on":
            // false} keeps "time". Nested objects are replaced whole, not merged.
            auto& slot = stored[req.param("schedule_id")];
            if (!slot.is_object()) slot = ordered_json::object();
            for (const auto& [k, v] : body->items()) slot[k] = v;
            std::string error;
            if (!write_json(file(), stored, 2, &error)) throw std::runtime_error(error);
            return Response::json(ordered_json{{"success", true}, {"message", "زمانبندی بروزرسانی شد"}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در بروزرسانی زمانبندی: ") + e.what());
        }
    });
}

// ---------------------------------------------------------------- player blocks

ordered_json MusicRoutes::load_player_blocks() {
    const fs::path file = support_dir() / "player_blocks.json";
    const ordered_json empty = {{"blocks", ordered_json::array()}, {"updated_at", nullptr}};
    // Keeps just the two known fields; other top-level keys are dropped. Blocks of the wrong type
    // become an empty array and a missing time becomes null.
    const auto record_of = [](const ordered_json& doc) {
        const auto blocks = doc.find("blocks");
        const auto updated = doc.find("updated_at");
        return ordered_json{
            {"blocks", blocks != doc.end() && blocks->is_array() ? *blocks : ordered_json::array()},
            {"updated_at", updated != doc.end() ? *updated : ordered_json(nullptr)}};
    };
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        std::string error;
        // Failing to create the file is logged only; the caller still gets the empty record and
        // can go on.
        if (!write_json(file, empty, 2, &error))
            common::log("⚠️ player_blocks.json not created: " + error);
        return empty;
    }
    const std::string text = common::read_file(file).value_or("");
    if (auto doc = common::parse_json(text); doc && doc->is_object()) return record_of(*doc);

    // What a damaged file still holds at its start is kept.
    ordered_json first;
    try {
        // Reading from a stream stops after the first complete JSON value, where the parse above
        // needs the whole text to be valid. Text such as {"blocks":[]}{"blo is therefore refused
        // above but gives its first object here.
        std::istringstream in(text);
        in >> first;
    } catch (const std::exception&) {
        first = nullptr;
    }
    std::string error;
    // A file with valid JSON of another type, such as [1], also gets this far. It parses again but
    // is not an object, so it takes the path below that sets the file aside.
    if (first.is_object()) {
        auto record = record_of(first);
        if (!write_json(file, record, 2, &error))
            common::log("⚠️ player_blocks.json not repaired: " + error);
        common::log("⚠️ player_blocks.json repaired from its first JSON value");
        return record;
    }
    // The clock's whole seconds make the suffix: 1700000000.9 gives ".corrupted.1700000000". The
    // copy is written before the reset below, because the reset replaces the only other place
    // where the damaged text exists.
    const fs::path aside =
        file.string() + ".corrupted." + std::to_string(static_cast<long long>(clock_->wall_seconds()));
    if (!common::atomic_write(aside, text, &error))
        common::log("⚠️ damaged player_blocks.json not kept: " + error);
    if (!write_json(file, empty, 2, &error)) common::log("⚠️ player_blocks.json not reset: " + error);
    common::log("⚠️ player_blocks.json was damaged; copied to " + aside.filename().string() +
                " and reset");
    return empty;
}

// Sends the block list as the file now holds it. It reads the file again instead of taking the
// caller's data, so it has to be called after a successful save and under the same lock. It
// catches its own exceptions, so a change already saved is not answered with a 500 because the
// notice failed.
void MusicRoutes::publish_player_blocks_snapshot() {
    try {
        ordered_json data = {{"blocks", ordered_json::array()}, {"updated_at", nullptr}};
        ordered_json doc;
        std::string error;
        // Uses read_object and not load_player_blocks, so nothing is repaired or created here. A
        // missing or damaged file goes out as an empty list.
        if (read_object(support_dir() / "player_blocks.json", doc, error) == Read::Ok) {
            if (doc.contains("blocks") && doc["blocks"].is_array()) data["blocks"] = doc["blocks"];
            if (doc.contains("updated_at")) data["updated_at"] = doc["updated_at"];
        }
        // The empty fallback means server_id and console_name may be empty texts here, unlike the
        // name from console_identity().
        const std::string name = sp_name("");
        const ordered_json snapshot = {
            {"success", true},      {"blocks", data["blocks"]}, {"updated_at", data["updated_at"]},
            {"server_id", name},    {"console_name", name},     {"timestamp", clock_->wall_seconds()},
            {"source", "local_web"}};
        publish("music/player_blocks_response", snapshot.dump(), false);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ player blocks snapshot not published: ") + e.what());
    }
}

void MusicRoutes::register_player_block_routes(core::Router& router) {
    router.add("GET,POST,DELETE", "/api/music/player-blocks", [this](Request& req) {
        if (req.method != "GET" && !require_login(req)) return login_required();
        try {
            WebCaller caller = ctx_.music_guards ? ctx_.music_guards->caller(req) : WebCaller{};
            // A caller without an id or name gets a fixed one, so the ownership test and the new
            // block's owner fields have a value to work with.
            if (caller.user_id.empty()) caller.user_id = "anonymous";
            if (caller.username.empty()) caller.username = "anonymous";
            const bool see_all = caller.is_admin || caller.is_localhost;
            // Either the id or the name is enough to own a block. The empty() tests keep a block
            // with blank owner fields from matching on a blank value.
            const auto owns = [&](const ordered_json& b) {
                const std::string id = common::json_text(b.value("owner_id", ordered_json(nullptr)));
                const std::string name = common::json_text(b.value("owner_username", ordered_json(nullptr)));
                return (!id.empty() && id == caller.user_id) || (!name.empty() && name == caller.username);
            };
            const auto shared = [](const ordered_json& b) {
                return common::json_text(b.value("owner_id", ordered_json(nullptr))) == kSharedOwner ||
                       common::json_text(b.value("owner_username", ordered_json(nullptr))) == kSharedOwner;
            };

            // Covers the whole read, change and save. It is taken for GET as well, since loading
            // may repair the file.
            auto lk = outbox_.hold(blocks_mu_);
            auto data = load_player_blocks();
            // This reference stays valid through save() because data already has "updated_at". An
            // ordered_json object keeps its members in a vector, and adding a new key could move
            // them and leave `blocks` dangling.
            auto& blocks = data["blocks"];

            if (req.method == "GET") {
                ordered_json visible = ordered_json::array();
                // Admins and localhost get every block that is an object. Others get their own,
                // without those marked as shared, even if the other owner field matches them.
                for (const auto& b : blocks)
                    if (b.is_object() && (see_all || (owns(b) && !shared(b)))) visible.push_back(b);
                return Response::json(ordered_json{{"success", true},
                                                   {"blocks", visible},
                                                   {"can_see_all", see_all},
                                                   {"current_user_id", caller.user_id},
                                                   {"max_blocks", kMaxBlocksPerOwner}});
            }

            const auto body = req.json_body().value_or(ordered_json::object());
            // Returns a pointer into the array, or null. It is good only until the array gains or
            // loses an element, so use it before push_back or erase.
            const auto find = [&](const std::string& id) -> ordered_json* {
                for (auto& b : blocks)
                    if (b.is_object() && common::json_text(b.value("id", ordered_json(nullptr))) == id)
                        return &b;
                return nullptr;
            };
            // Stamps the file's time and writes it. An empty result means saved; a Response is the
            // error to return at once. After a failure the changed `data` is simply dropped, since
            // it is local to this request.
            const auto save = [&]() -> std::optional<Response> {
                data["updated_at"] = iso_local_now(*clock_);
                std::string error;
                if (!write_json(support_dir() / "player_blocks.json", data, 2, &error))
                    return failure(500, "خطا در ذخیره player_blocks.json");
                return std::nullopt;
            };
            // The id decides what a POST does: with one it edits that block, without one it
            // creates a new block.
            const std::string id =
                body.is_object() && body.contains("id") ? common::json_text(body["id"]) : std::string();

            if (req.method == "DELETE") {
                if (id.empty()) return failure(400, "Block ID required");
                auto* block = find(id);
                if (!block) return failure(404, "Block not found");
                if (!see_all && !owns(*block)) return forbidden();
                // The elements lie in one run of memory, so the pointer's distance from the first
                // gives the index: the third block gives 2 and begin() + 2 is erased. find()
                // succeeded, so the array has a first element.
                blocks.erase(blocks.begin() + (block - &blocks[0]));
                if (auto refused = save()) return *refused;
                publish_player_blocks_snapshot();
                return Response::json(ordered_json{{"success", true}});
            }

            const std::string now = iso_local_now(*clock_);
            if (!id.empty()) {
                auto* block = find(id);
                if (!block) return failure(404, "Block not found");
                if (!see_all && !owns(*block)) return forbidden();
                // The fields a request may edit. The id, owner, is_playing and created_at are not
                // in the list, so sending them has no effect. A key that is present is copied even
                // when its value is null.
                for (const char* key :
                     {"name", "playlist_id", "speaker", "volume", "play_mode", "current_file"})
                    if (body.contains(key)) (*block)[key] = body[key];
                (*block)["updated_at"] = now;
                const ordered_json answer = *block;
                if (auto refused = save()) return *refused;
                publish_player_blocks_snapshot();
                return Response::json(ordered_json{{"success", true}, {"block", answer}});
            }

            std::size_t owned = 0;
            // Counts by owner_id alone, so a block matched only by user name does not use up a
            // place. The limit applies to admins as well: with 9 owned a tenth is created, with 10
            // the request is refused.
            for (const auto& b : blocks)
                if (b.is_object() &&
                    common::json_text(b.value("owner_id", ordered_json(nullptr))) == caller.user_id)
                    ++owned;
            if (owned >= kMaxBlocksPerOwner) return failure(400, "حداکثر 10 بلوک مجاز است");
            // The fallback is used only when the key is absent; a null sent by the page is stored
            // as null. A body that is not an object gives a block made wholly of defaults.
            const auto given = [&](const char* key, ordered_json fallback) {
                return body.is_object() && body.contains(key) ? body[key] : fallback;
            };
            ordered_json block = {{"id", common::uuid4()},
                                  {"owner_id", caller.user_id},
                                  {"owner_username", caller.username},
                                  {"name", given("name", "پخشکننده " + std::to_string(owned + 1))},
                                  {"playlist_id", given("playlist_id", "")},
                                  {"speaker", given("speaker", "")},
                                  {"volume", given("volume", 80)},
                                  {"play_mode", given("play_mode", "off")},
                                  {"current_file", nullptr},
                                  {"is_playing", false},
                                  {"created_at", now},
                                  {"updated_at", now}};
            // The array takes a copy, so `block` is still whole for the answer below.
            blocks.push_back(block);
            if (auto refused = save()) return *refused;
            publish_player_blocks_snapshot();
            return Response::json(ordered_json{{"success", true}, {"block", block}});
        } catch (const std::exception& e) {
            return failure(500, e.what());
        }
    });
}

// ---------------------------------------------------------------- equalizer

void MusicRoutes::register_equalizer_routes(core::Router& router) {
    const auto file = [this] { return support_dir() / "equalizer.json"; };
    const auto allowed = [this](Request& req) {
        return ctx_.music_guards && ctx_.music_guards->logged_in(req);
    };

    router.get("/api/equalizer", [this, file, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        const std::string flat = audio::DEFAULT_EQ_BANDS;
        try {
            // The values in effect come from the media object. The file adds the preset name and
            // the remembered manual setting, with the current values standing in for missing
            // manual ones.
            const auto [preamp, bands] = media_.get_equalizer_settings();
            ordered_json stored = ordered_json::object();
            std::string error;
            // The result is ignored because both failures end in the fallbacks. A missing file
            // leaves the empty object, and find() on JSON that is not an object gives end().
            read_object(file(), stored, error);
            const auto field = [&](const char* key, const std::string& fallback) {
                const auto it = stored.find(key);
                return it == stored.end() ? fallback : eq_value_text(*it);
            };
            return Response::json(ordered_json{{"success", true},
                                               {"preamp", preamp},
                                               {"bands", bands},
                                               {"preset", field("preset", "Flat")},
                                               {"manual_preamp", field("manual_preamp", preamp)},
                                               {"manual_bands", field("manual_bands", bands)}});
        } catch (const std::exception& e) {
            // A failure is logged and answered with the flat defaults and success true, so the
            // page still has values to show. Look in the log, not in the status, to notice it.
            common::log(std::string("⚠️ equalizer not read: ") + e.what());
            return Response::json(ordered_json{{"success", true},
                                               {"preamp", audio::DEFAULT_EQ_PREAMP},
                                               {"bands", flat},
                                               {"preset", "Flat"},
                                               {"manual_preamp", audio::DEFAULT_EQ_PREAMP},
                                               {"manual_bands", flat}});
        }
    });

    router.post("/api/equalizer", [this, file, allowed](Request& req) {
        if (!allowed(req)) return login_required();
        try {
            const auto body = req.json_body().value_or(ordered_json::object());
            // Null counts as not given, so {"preamp": null} takes the default preamp just as {}
            // does.
            const auto given = [&](const char* key) -> std::optional<ordered_json> {
                if (!body.is_object()) return std::nullopt;
                const auto it = body.find(key);
                if (it == body.end() || it->is_null()) return std::nullopt;
                return *it;
            };
            const std::string preamp_in =
                given("preamp") ? common::json_text(*given("preamp")) : audio::DEFAULT_EQ_PREAMP;
            const std::string bands_in =
                given("bands") ? eq_value_text(*given("bands")) : audio::DEFAULT_EQ_BANDS;
            const std::string preset = given("preset") ? common::json_text(*given("preset")) : "Flat";
            // From here on the cleaned texts are used for storing and publishing, not the raw
            // input. Invalid input is refused before the lock is taken and before the file is
            // touched.
            const auto clean = audio::sanitize_eq(preamp_in, bands_in);
            if (!clean)
                return failure(400,
                               "مقادیر اکولایزر نامعتبر است (preamp عدد، bands دقیقاً ۱۰ عدد بین -20 و 20)");
            // These names refer into `clean`, which must stay alive until the message below is
            // built.
            const auto& [preamp, bands] = *clean;

            // Holds the read of the old manual values and the write of the new record together, so
            // two saves cannot mix. The message posted below is sent after the release.
            auto lk = outbox_.hold(eq_mu_);
            std::string manual_preamp = preamp;
            std::string manual_bands = bands;
            ordered_json stored;
            std::string error;
            // Choosing a preset must not lose the user's manual setting. With manual_preamp "5"
            // stored, posting preset "Rock" with preamp "2" writes preamp "2" and keeps
            // manual_preamp "5". For "Manual" the file is not read and the posted values become
            // the manual ones; the same happens when the file is missing or damaged.
            if (preset != "Manual" && read_object(file(), stored, error) == Read::Ok) {
                if (stored.contains("manual_preamp") && stored.contains("manual_bands")) {
                    manual_preamp = eq_value_text(stored["manual_preamp"]);
                    manual_bands = eq_value_text(stored["manual_bands"]);
                } else {
                    // Without both manual keys, the values last in effect are taken over as the
                    // manual setting. The two fields are handled separately, so one that is absent
                    // keeps the posted value.
                    if (stored.contains("preamp")) manual_preamp = eq_value_text(stored["preamp"]);
                    if (stored.contains("bands")) manual_bands = eq_value_text(stored["bands"]);
                }
            }
            const ordered_json record = {{"preamp", preamp},
                                         {"bands", bands},
                                         {"preset", preset},
                                         {"manual_preamp", manual_preamp},
                                         {"manual_bands", manual_bands}};
            if (!write_json(file(), record, 2, &error)) return failure(500, error);
            // Sent retained, unlike the other messages here, so a subscriber that connects later
            // still receives the current setting. It is posted only after the file was written,
            // and it carries the values in effect without the preset or the manual ones.
            publish("smartpanel/equalizer", ordered_json{{"preamp", preamp}, {"bands", bands}}.dump(), true);
            return Response::json(ordered_json{{"success", true}});
        } catch (const std::exception& e) {
            return failure(500, e.what());
        }
    });
}

}  // namespace qiv::web::media
