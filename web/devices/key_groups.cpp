// The legacy key groups of the panels (Support/key_config.json) with their sync message, and the
// serials of the devices found on the network.
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/lan_setup.hpp"
#include "web/devices/smart_home.hpp"
#include "web/devices/smart_home_files.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

// Used when neither the request nor, on a rename, the old group gives a color.
constexpr const char* kDefaultColor = "#36dfcf";
constexpr const char* kSyncTopic = "/QIV/console/key_group_sync";
constexpr const char* kNoSuchGroup = "گروه یافت نشد";

// These bodies carry "error" without a "success" field, unlike the one of forbidden().
Response error_json(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

Response forbidden() {
    return Response::json(ordered_json{{"success", false}, {"error", "forbidden"}}, 403);
}

// `key_config_manager`: the groups by name, each {description, keys, icon, color}. A save
// replaces the file; a restored file may name the groups `key_groups`.
class KeyConfigStore {
public:
    // Handlers build a new store for each request, so an edit of the file on disk is seen by the
    // next one. load_config() has to run before a change, because save() writes the whole document
    // held here.
    explicit KeyConfigStore(fs::path file) : file_(std::move(file)) {}

    // Throws when the file cannot be read or holds no object.
    void load_config() {
        const auto stored = read_json_or(file_, ordered_json::object());
        if (!stored.is_object()) throw std::runtime_error("key_config.json holds no object");
        doc_ = stored;
        // "groups" wins when both names exist; "key_groups" is used only when it stands alone;
        // with neither, "groups" is created. The file keeps the name it came with when it is
        // saved.
        const char* key = doc_.contains("groups") || !doc_.contains("key_groups") ? "groups" : "key_groups";
        // A missing or wrongly shaped entry becomes an empty object, so that groups can be looked
        // up and added by name.
        if (!doc_.contains(key) || !doc_[key].is_object()) doc_[key] = ordered_json::object();
        key_ = key;
    }
    const ordered_json& get_all_key_groups() const { return doc_[key_]; }
    // Null stands for "no such group", which the routes test with is_null(); a group stored as
    // null looks the same.
    ordered_json get_key_group(const std::string& name) const {
        const auto& groups = doc_[key_];
        return groups.contains(name) ? groups[name] : ordered_json();
    }
    // Never overwrites: an empty or taken name gives false, and so does a failed write. The caller
    // cannot tell these apart.
    bool add_key_group(const std::string& name, const std::string& description, const ordered_json& keys,
                       const std::string& icon, const std::string& color) {
        if (name.empty() || doc_[key_].contains(name)) return false;
        doc_[key_][name] = {{"description", description}, {"keys", keys}, {"icon", icon}, {"color", color}};
        return save();
    }
    // Merges field by field: {"icon": "lamp"} changes the icon and leaves description, keys and
    // color. Values are stored as they come, null included.
    bool update_key_group(const std::string& name, const ordered_json& fields) {
        if (!doc_[key_].contains(name)) return false;
        for (const auto& [k, v] : fields.items()) doc_[key_][name][k] = v;
        return save();
    }
    bool remove_key_group(const std::string& name) {
        if (!doc_[key_].contains(name)) return false;
        doc_[key_].erase(name);
        return save();
    }

private:
    // Writes the whole document, so top-level fields other than the groups survive. After a
    // failure the change remains in memory only and goes with the store.
    bool save() {
        std::string error;
        if (write_json_indented(file_, doc_, &error)) return true;
        common::log("⚠️ key_config.json not written: " + error);
        return false;
    }

    fs::path file_;
    ordered_json doc_ = ordered_json::object();
    // The field of doc_ that holds the groups, chosen by load_config().
    std::string key_ = "groups";
};

// `send_key_group_sync_mqtt`: one message through the web's one publisher, the request never
// waiting on the broker; failures are only logged (by the publisher).
void send_key_group_sync_mqtt(const SmartHomeContext& ctx, const std::string& action, const std::string& name,
                              const ordered_json& data) {
    // Without a publisher the message is dropped and the request still succeeds.
    if (!ctx.publish_async) return;
    const ordered_json message = {
        {"action", action}, {"group_name", name}, {"data", data}, {"timestamp", smart_home_now()}};
    ctx.publish_async(kSyncTopic, common::dumps(message), false);
}

// Calls can be nested to form a chain: on a rename the text comes from the request, else from the
// old group, else from the default.
std::string text_or(const ordered_json& obj, const char* key, const std::string& fallback) {
    const auto* v = common::json_field(obj, key);
    return v ? common::json_text(*v) : fallback;
}

// A rename is an add under the new name followed by a removal of the old one; anything else is a
// merge into the existing group. The body is taken by value because "new_name" is cut out of it.
Response update_group(const SmartHomeContext& ctx, KeyConfigStore& store, const std::string& name,
                      ordered_json body) {
    std::string new_name;
    if (body.contains("new_name")) {
        new_name = common::json_text(body["new_name"]);
        // "new_name" is an instruction, not a field of the group; left in, a plain update would
        // store it and send it out.
        body.erase("new_name");
    }
    // An empty new name, or one equal to the current name, falls through to the plain update.
    if (!new_name.empty() && new_name != name) {
        // Keys come from the request, else from the old group, else they are an empty array. A
        // rename that sends only "new_name" therefore keeps the keys.
        const auto old = store.get_key_group(name);
        const ordered_json keys = body.contains("keys")                     ? body["keys"]
                                  : old.is_object() && old.contains("keys") ? old["keys"]
                                                                            : ordered_json::array();
        const ordered_json data = {
            {"description", text_or(body, "description", text_or(old, "description", ""))},
            {"keys", keys},
            {"icon", text_or(body, "icon", text_or(old, "icon", "default"))},
            {"color", text_or(body, "color", text_or(old, "color", kDefaultColor))}};
        // The new group is saved before the old one is touched. If the name is taken or the write
        // fails, the old group is still there and no message goes out.
        if (!store.add_key_group(new_name, data["description"], keys, data["icon"], data["color"]))
            return error_json(500, "خطا در تغییر نام گروه");
        store.remove_key_group(name);
        // Listeners get a rename as two messages, the old name's deletion first, so they need no
        // rename action of their own.
        send_key_group_sync_mqtt(ctx, "delete", name, nullptr);
        send_key_group_sync_mqtt(ctx, "add", new_name, data);
        return Response::json(ordered_json{{"success", "نام گروه بهروزرسانی شد"}, {"group_name", new_name}});
    }
    if (!store.update_key_group(name, body)) return error_json(500, "خطا در بهروزرسانی گروه");
    send_key_group_sync_mqtt(ctx, "update", name, body);
    return Response::json(ordered_json{{"success", "گروه کلید با موفقیت بهروزرسانی شد"}});
}

}  // namespace

// The handlers run long after this function has returned, so they capture the path and the context
// by value.
void register_key_group_routes(core::Router& router, const SmartHomeContext& ctx) {
    const fs::path file = ctx.support_dir / "key_config.json";

    router.get("/api/key_groups", [file](Request&) {
        KeyConfigStore store(file);
        try {
            store.load_config();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ key groups not loaded: ") + e.what());
        }
        return Response::json(ordered_json{{"success", true}, {"groups", store.get_all_key_groups()}});
    });
    router.post("/api/key_groups", [ctx, file](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        try {
            // A missing body becomes null, which the is_object() test turns into a 400. That test
            // stands first, so the fields are looked up only in an object.
            auto body = req.json_body().value_or(ordered_json());
            if (!body.is_object() || !common::json_field(body, "group_name") ||
                !common::json_field(body, "keys"))
                return error_json(400, "اطلاعات گروه ناقص است");
            KeyConfigStore store(file);
            store.load_config();
            const std::string name = common::json_text(body["group_name"]);
            if (!store.add_key_group(name, text_or(body, "description", ""), body["keys"],
                                     text_or(body, "icon", "default"), text_or(body, "color", kDefaultColor)))
                return error_json(500, "خطا در اضافه کردن گروه");
            // Sends the request body as received, "group_name" included; defaults filled in for
            // the stored group are not in it.
            send_key_group_sync_mqtt(ctx, "add", name, body);
            return Response::json(ordered_json{{"success", "گروه کلید با موفقیت اضافه شد"}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در اضافه کردن گروه: ") + e.what());
        }
    });
    router.add("PUT", "/api/key_groups/<group_name>", [ctx, file](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        try {
            const auto body = req.json_body().value_or(ordered_json());
            if (!body.is_object() || body.empty()) return error_json(400, "اطلاعات گروه ناقص است");
            KeyConfigStore store(file);
            store.load_config();
            // Checked first so that an unknown name gives 404. A false from the plain update can
            // then only mean that the file was not written.
            if (store.get_key_group(req.param("group_name")).is_null()) return error_json(404, kNoSuchGroup);
            return update_group(ctx, store, req.param("group_name"), body);
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در بهروزرسانی گروه: ") + e.what());
        }
    });
    router.add("DELETE", "/api/key_groups/<group_name>", [ctx, file](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        try {
            KeyConfigStore store(file);
            store.load_config();
            const std::string name = req.param("group_name");
            if (store.get_key_group(name).is_null()) return error_json(404, kNoSuchGroup);
            // The group is known to exist here, so false means a failed write.
            if (!store.remove_key_group(name)) return error_json(500, "خطا در حذف گروه");
            send_key_group_sync_mqtt(ctx, "delete", name, nullptr);
            return Response::json(ordered_json{{"success", "گروه کلید با موفقیت حذف شد"}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در حذف گروه: ") + e.what());
        }
    });
}

// ---------------------------------------------------------------- discovered serials

namespace {

std::string now_iso() {
    return common::iso_local_micros(std::chrono::system_clock::now());
}

// The shape of an empty file. `updated` is the current time when the file is really created, and
// empty when this only stands in for content that could not be had.
ordered_json fresh_serials(const std::string& updated) {
    return {{"relay_serials", ordered_json::array()},
            {"air_sensor_serials", ordered_json::array()},
            {"last_updated", updated}};
}

// dump() would put a string in quotes; this way both 4 and "4" read as 4 in the message.
std::string count_text(const ordered_json& count) {
    return count.is_string() ? count.get<std::string>() : count.dump();
}

// A new serial is appended and saved. A known one is saved again only for a relay that brings a
// channel count. A failed write throws, which the route answers with a 500.
Response add_serial(const fs::path& path, const ordered_json& body) {
    const std::string type = common::field_text(body, "type");
    const std::string serial = common::field_text(body, "serial");
    if (type.empty() || serial.empty()) return error_json(400, "اطلاعات ناقص است");
    auto data = read_json_or(path, fresh_serials(""));
    if (!data.is_object()) data = fresh_serials("");
    // The type picks the list: "relay" gives "relay_serials". A type not seen before gets a list
    // of its own. ordered_json keeps its fields in a vector, so adding a key to `data` can move
    // this list: do not use the reference after the lines below that add "relay_details" or
    // "last_updated".
    auto& list = data[type + "_serials"];
    if (!list.is_array()) list = ordered_json::array();
    const ordered_json count = body.value("relay_count", ordered_json());
    // Details are kept only for relays that report a count; other types can still have it shown in
    // the reply.
    const bool relay_count = type == "relay" && !count.is_null();
    std::string error;
    // Compares JSON values, so only an entry stored as a string matches. This is what keeps a
    // serial from being listed twice.
    if (std::find(list.begin(), list.end(), ordered_json(serial)) == list.end()) {
        list.push_back(serial);
        if (relay_count)
            data["relay_details"][serial] = {{"relay_count", count}, {"discovered_at", now_iso()}};
        data["last_updated"] = now_iso();
        if (!write_json_indented(path, data, &error)) throw std::runtime_error(error);
        std::string text = "سریال " + serial + " اضافه شد";
        // Only a count of zero is left out of the text. A count that yields no whole number is
        // taken as 1 here and so is shown as it was sent.
        if (!count.is_null() && lan_whole_number(count).value_or(1) != 0)
            text += " (" + count_text(count) + " channels)";
        return Response::json(ordered_json{{"success", text}});
    }
    if (relay_count) {
        auto& details = data["relay_details"][serial];
        // Must be worked out before the count is overwritten. is_object() comes first because
        // value() throws on the null that a relay without details has. With 4 stored, a reported 8
        // is a change; so is "4", being a string.
        const bool changed = !details.is_object() || details.value("relay_count", ordered_json()) != count;
        details["relay_count"] = count;
        // Set even when the count is the same, and saved, so it tells when the relay last
        // reported. "discovered_at" is not touched.
        details["last_updated"] = now_iso();
        if (!write_json_indented(path, data, &error)) throw std::runtime_error(error);
        if (changed)
            return Response::json(
                ordered_json{{"success", "تعداد کانالهای رله " + serial +
                                             " بهروزرسانی شد: " + count_text(count) + " کانال"}});
    }
    return Response::json(ordered_json{{"success", "سریال " + serial + " قبلاً موجود است"}});
}

}  // namespace

// This file lives under the install root, unlike the key groups, which are under the support
// directory.
void register_discovered_serial_routes(core::Router& router, const SmartHomeContext& ctx) {
    const fs::path path = ctx.install_root / "discovered_serials.json";
    router.get("/api/discovered_serials", [path](Request&) {
        try {
            std::error_code ec;
            // The first read creates the file, and the reply carries just what was written.
            if (!fs::exists(path, ec)) {
                const auto fresh = fresh_serials(now_iso());
                std::string error;
                if (!write_json_indented(path, fresh, &error)) throw std::runtime_error(error);
                return Response::json(ordered_json{{"success", true}, {"data", fresh}});
            }
            return Response::json(
                ordered_json{{"success", true}, {"data", read_json_or(path, fresh_serials(""))}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در بارگذاری سریالها: ") + e.what());
        }
    });
    router.post("/api/discovered_serials", [ctx, path](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        try {
            // A missing body becomes an empty object, so it ends as a 400 for the missing type and
            // serial.
            return add_serial(path, req.json_body().value_or(ordered_json::object()));
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در اضافه کردن سریال: ") + e.what());
        }
    });
    router.add("DELETE", "/api/discovered_serials", [ctx, path](Request& req) {
        if (!ctx.local_or_logged_in(req)) return forbidden();
        try {
            const auto body = req.json_body().value_or(ordered_json::object());
            const std::string type = common::field_text(body, "type");
            const std::string serial = common::field_text(body, "serial");
            if (type.empty() || serial.empty()) return error_json(400, "اطلاعات ناقص است");
            std::error_code ec;
            if (!fs::exists(path, ec)) return error_json(404, "فایل کانفیگ یافت نشد");
            auto data = read_json_or(path, ordered_json::object());
            // Indexing adds a null entry for an unknown type, but only in memory: the 404 below
            // returns before anything is written.
            auto* list = data.is_object() ? &data[type + "_serials"] : nullptr;
            // With no list there is nothing to search, and the iterator is only a placeholder. The
            // test below checks the list first, so the placeholder is never compared or erased.
            const auto it = list && list->is_array()
                                ? std::find(list->begin(), list->end(), ordered_json(serial))
                                : ordered_json::iterator();
            if (!list || !list->is_array() || it == list->end())
                return error_json(404, "سریال " + serial + " یافت نشد");
            // Removes one entry, which is enough because add_serial does not list a serial twice.
            list->erase(it);
            std::string error;
            if (!write_json_indented(path, data, &error)) throw std::runtime_error(error);
            return Response::json(ordered_json{{"success", "سریال " + serial + " حذف شد"}});
        } catch (const std::exception& e) {
            return error_json(500, std::string("خطا در حذف سریال: ") + e.what());
        }
    });
}

}  // namespace qiv::web::devices
