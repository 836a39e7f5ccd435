// The speaker group routes. Group.txt keeps no names: they live on the retained
// `smartpanel/group_names`, read back before each change and merged with the names the change
// gives.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "audio/call_topic.hpp"
#include "common/outbox.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "runtime/local_broker.hpp"
#include "web/core/http.hpp"
#include "web/media/speaker_routes.hpp"

namespace qiv::web::media {

namespace {

using core::Request;
using core::Response;
using ordered_json = nlohmann::ordered_json;

// read_group_names filters incoming messages by this topic and change publishes the merged names
// to it, so both must go on using the same one.
constexpr const char* kNamesTopic = "smartpanel/group_names";

// A whole number as JSON gives it or as text ("612", " -3 "); nothing for anything else.
std::optional<long long> whole(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        // A fraction is refused rather than rounded: 612.0 gives 612, while 612.5 gives nothing.
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d)) && d > -1e15 && d < 1e15)
            return static_cast<long long>(d);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string t = common::trim(v.get<std::string>());
    // One sign is taken off before the digits are tested, so "+612" gives 612, while "--3" and a
    // bare "-" give nothing.
    const bool negative = t.starts_with('-');
    if (negative || t.starts_with('+')) t.erase(0, 1);
    // Fifteen digits at most keep std::stoll from overflowing, and the digits-only test keeps it
    // from throwing on other text.
    if (t.empty() || t.size() > 15 || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long long n = std::stoll(t);
    return negative ? -n : n;
}

// The members as the file keeps them: those that read as whole numbers. A text is a list
// separated by "#" or ",".
ordered_json member_numbers(const ordered_json& given) {
    // A text is first turned into a list, so both forms pass the same filter below: "101,102#x"
    // becomes "101", "102" and "x", and the result is [101, 102]. An item that is no whole number
    // is dropped without refusing the rest, and a value that is neither text nor list gives an
    // empty list.
    ordered_json items = given;
    if (given.is_string()) {
        items = ordered_json::array();
        std::string t = given.get<std::string>();
        std::replace(t.begin(), t.end(), ',', '#');
        for (const auto& part : common::split(t, '#')) items.push_back(part);
    }
    ordered_json out = ordered_json::array();
    if (!items.is_array()) return out;
    for (const auto& m : items)
        if (const auto n = whole(m)) out.push_back(*n);
    return out;
}

// Member texts of an entry's `Extension.List`.
ordered_json member_texts(const ordered_json& list) {
    // Serves the answers, not the file, so unlike member_numbers it keeps members that are no
    // numbers. A single text is cut at "#" or ",", and its blank parts are dropped: "101##102,"
    // gives "101" and "102".
    ordered_json out = ordered_json::array();
    if (list.is_array()) {
        for (const auto& m : list) out.push_back(common::json_text(m));
        return out;
    }
    std::string t = common::json_text(list);
    std::replace(t.begin(), t.end(), ',', '#');
    for (const auto& part : common::split(t, '#')) {
        const std::string p = common::trim(part);
        if (!p.empty()) out.push_back(p);
    }
    return out;
}

// An empty result means the entry carries no name of its own; change then looks for one among the
// retained names.
std::string stored_name(const ordered_json& entry) {
    const auto it = entry.find("G.Name");
    return it == entry.end() ? "" : common::json_text(*it);
}

// The name is passed in rather than read from the entry, because change may have found it in the
// retained names. A missing busy or duplex value shows as 0 and a missing Del as "False".
ordered_json group_view(const ordered_json& entry, const std::string& name) {
    return {{"name", name},
            {"number", common::json_text(entry.value("G.No", ordered_json()))},
            {"busy_extensions", entry.value("Busy.Extensions", ordered_json(0))},
            {"duplex", entry.value("Duplex", ordered_json(0))},
            {"members", member_texts(entry.value("Extension.List", ordered_json()))},
            {"del", entry.value("Del", ordered_json("False"))}};
}

// Tells an absent list from an unusable one. A missing or blank file is an empty list, so a first
// group can be created. Content that cannot be read, or is no list, gives nullopt with `error`
// set, and change then stops instead of writing over it.
std::optional<ordered_json> read_groups(const std::filesystem::path& file, std::string& error) {
    const auto text = common::read_file(file);
    if (!text) {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return ordered_json::array();
        error = "Group.txt could not be read";
        return std::nullopt;
    }
    if (common::trim(*text).empty()) return ordered_json::array();
    auto parsed = common::parse_json(*text);
    if (!parsed || !parsed->is_array()) {
        error = "Group.txt is not a JSON list";
        return std::nullopt;
    }
    return parsed;
}

// The retained names, read by a client of our own. Nothing when the broker could not be reached
// or refused the subscription: the names live nowhere else, so they are then left alone. A
// broker that holds none within the wait gives an empty object.
std::optional<ordered_json> read_group_names(const SpeakerRoutesContext& ctx) {
    const auto broker = ctx.broker ? ctx.broker() : std::nullopt;
    if (!broker) {
        common::log("⚠️ group names not read: no broker address");
        return std::nullopt;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> payload;
    // Declared after what its callback touches: it is gone (callbacks ended) before them.
    common::MqttClient client(runtime::one_shot_options(*broker));
    client.set_message_callback([&](common::MqttClient&, const common::MqttMessage& m) {
        if (m.topic != kNamesTopic) return;
        std::lock_guard lk(mu);
        payload = m.payload;
        cv.notify_all();
    });
    const auto connected = client.connect(std::chrono::seconds(5));
    if (!connected.ok()) {
        common::log("⚠️ group names not read: " + connected.error());
        return std::nullopt;
    }
    // The subscription is what makes the broker send the retained message. It arrives through the
    // callback, possibly before the wait below has begun.
    const auto subscribed = client.subscribe(kNamesTopic, 1);
    if (!subscribed.wait(std::chrono::seconds(3))) {
        common::log("⚠️ group names not read: subscription refused " + subscribed.error());
        client.disconnect();
        return std::nullopt;
    }
    std::optional<std::string> got;
    {
        std::unique_lock lk(mu);
        // The predicate is tested before sleeping, so a message that came during the subscription
        // is not missed. Running out of time is no error and leaves `payload` unset.
        cv.wait_for(lk, ctx.names_wait, [&] { return payload.has_value(); });
        got = payload;
    }
    client.disconnect();
    ordered_json names = ordered_json::object();
    // No message, an empty one and text that yields no object all end as an empty object. The
    // caller treats that differently from nullopt: it may publish names after the first but not
    // after the second.
    if (got && !got->empty()) {
        auto parsed = common::lenient_parse(*got).value;
        if (parsed && parsed->is_object()) names = std::move(*parsed);
    }
    return names;
}

// What apply hands back to change. The positions in `names` count in the list as it stands after
// the edit, so change can look them up while walking that same list.
struct Edit {
    std::string error;                         // set: refused
    std::map<std::size_t, std::string> names;  // by position in the list: names this request gives
};

// A group number the list may take: whole, 600 to 699, not used by another entry (deleted ones
// included).
std::string check_number(const ordered_json& list, const ordered_json& given, long long& number,
                         std::optional<std::size_t> except = std::nullopt) {
    // Both sides are compared as whole numbers, so a stored "612" clashes with a given 612.
    // `except` is the entry being updated, which may keep its own number. `number` is written only
    // when the result is an empty text.
    const auto n = whole(given);
    if (!n) return "شماره گروه نامعتبر است";
    if (*n < 600 || *n > 699) return "شماره گروه باید بین 600 تا 699 باشد";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (except && *except == i) continue;
        // n holds a value here, so an entry whose number cannot be read compares unequal and does
        // not block the new one.
        if (list[i].is_object() && whole(list[i].value("G.No", ordered_json())) == n)
            return "این شماره گروه قبلاً استفاده شده است";
    }
    number = *n;
    return "";
}

// The index is a position in the stored list, not a group number. The sign is tested before the
// cast, since -1 would turn into a huge size. With three entries, 0 to 2 can be taken and 3 is
// refused.
std::optional<std::size_t> index_of(const ordered_json& list, const ordered_json& body) {
    const auto i = whole(body.value("index", ordered_json()));
    if (!i || *i < 0 || static_cast<std::size_t>(*i) >= list.size() || !list[*i].is_object())
        return std::nullopt;
    return static_cast<std::size_t>(*i);
}

// Busy.Extensions and Duplex take whole numbers only.
void set_whole(ordered_json& entry, const char* key, const ordered_json& body, const char* field) {
    // An absent field, or a value that is not whole, leaves the entry's present value without
    // reporting an error.
    if (const auto it = body.find(field); it != body.end())
        if (const auto n = whole(*it)) entry[key] = *n;
}

// Edits the list in memory only. A refusal comes back in `error`, and change then returns before
// the write, so the file keeps its content.
Edit apply(ordered_json& list, const ordered_json& body) {
    Edit edit;
    // Anything but "update" or "delete" ends in the create branch, as does a request without an
    // action.
    const std::string action = common::trim(common::json_text(body.value("action", ordered_json("create"))));
    // Absent, null and blank names all count as not given, so a request cannot blank a name;
    // update and create each choose their own fallback.
    const auto given_name = [&]() -> std::optional<std::string> {
        const auto it = body.find("name");
        if (it == body.end() || it->is_null()) return std::nullopt;
        const std::string n = common::trim(common::json_text(*it));
        return n.empty() ? std::nullopt : std::optional<std::string>(n);
    };
    if (action == "update") {
        const auto i = index_of(list, body);
        if (!i) return {"گروه پیدا نشد", {}};
        auto& entry = list[*i];
        if (body.contains("number")) {
            long long n = 0;
            // The number is checked before the entry is first assigned to, so a refused update
            // leaves it untouched. Passing *i lets the page send the group's present number again.
            if (auto e = check_number(list, body["number"], n, *i); !e.empty()) return {e, {}};
            entry["G.No"] = std::to_string(n);
        }
        // The member list is replaced, not merged, and a request without `members` keeps the old
        // one.
        if (body.contains("members")) entry["Extension.List"] = member_numbers(body["members"]);
        set_whole(entry, "Busy.Extensions", body, "busy_extensions");
        set_whole(entry, "Duplex", body, "duplex");
        // With no name given and none stored this is empty, which sends change to the retained
        // name.
        edit.names[*i] = given_name().value_or(stored_name(entry));
    } else if (action == "delete") {
        const auto i = index_of(list, body);
        if (!i) return {"گروه پیدا نشد", {}};
        // Erasing moves the later entries down by one. edit.names stays empty in this branch, so
        // no position in it can point at the wrong entry.
        list.erase(*i);
    } else {
        long long n = 0;
        // A missing number arrives as null, which whole refuses, so no group is made without one.
        if (auto e = check_number(list, body.value("number", ordered_json()), n); !e.empty()) return {e, {}};
        ordered_json entry{{"G.No", std::to_string(n)},
                           {"Busy.Extensions", 0},
                           {"Duplex", 0},
                           {"Extension.List", member_numbers(body.value("members", ordered_json::array()))},
                           {"Del", "False"}};
        set_whole(entry, "Busy.Extensions", body, "busy_extensions");
        set_whole(entry, "Duplex", body, "duplex");
        list.push_back(std::move(entry));
        // The new entry is the last one, so its position is taken after push_back, as size minus
        // one.
        edit.names[list.size() - 1] = given_name().value_or("گروه جدید");
    }
    return edit;
}

Response failure(const std::string& error) {
    return Response::json(ordered_json{{"success", false}, {"error", error}});
}

// Serves both group routes over one file. change holds mu_ from reading the file until its
// messages are queued, so changes cannot overwrite one another; list reads without that lock and
// writes nothing.
class GroupRoutes {
public:
    explicit GroupRoutes(std::shared_ptr<const SpeakerRoutesContext> ctx) : ctx_(std::move(ctx)) {}

    Response list() const {
        std::string error;
        const auto groups = read_groups(file(), error);
        if (!groups)
            return Response::json(
                ordered_json{{"success", false}, {"error", error}, {"groups", ordered_json::array()}});
        ordered_json views = ordered_json::array();
        // A name shows here only if the entry itself carries G.Name, because this route does not
        // ask the broker.
        for (const auto& g : *groups)
            if (g.is_object()) views.push_back(group_view(g, stored_name(g)));
        return Response::json(ordered_json{{"success", true}, {"groups", views}});
    }

    Response change(const ordered_json& body) {
        // One change at a time: each is a read-modify-write of Group.txt. Its announcements
        // leave after the lock, in the order of the changes.
        auto lk = outbox_.hold(mu_);
        std::string error;
        auto groups = read_groups(file(), error);
        if (!groups) return failure(error);
        auto edit = apply(*groups, body);
        if (!edit.error.empty()) return failure(edit.error);

        // The names a group has for this change: given now, else stored with the entry.
        std::vector<std::string> own(groups->size());
        // Names are copied out before G.Name is erased: the file is written without them, but the
        // steps after the write still need them.
        for (std::size_t i = 0; i < groups->size(); ++i) {
            auto& entry = (*groups)[i];
            if (!entry.is_object()) continue;
            const auto given = edit.names.find(i);
            own[i] = given != edit.names.end() ? given->second : stored_name(entry);
            entry.erase("G.Name");
        }
        // The messages follow only a stored file, so a failed write announces nothing. An unset
        // writer counts as a failure.
        if (!ctx_->write_json || !ctx_->write_json(file(), *groups, 2, &error))
            return failure(error.empty() ? "Group.txt not written" : error);

        const auto read = read_group_names(*ctx_);
        ordered_json names = read.value_or(ordered_json::object());
        for (std::size_t i = 0; i < groups->size(); ++i) {
            const auto& entry = (*groups)[i];
            if (!entry.is_object() || audio::group_entry_deleted(entry)) continue;
            const auto n = whole(entry.value("G.No", ordered_json()));
            // The keys are group numbers as text, such as "612". An empty own name leaves the
            // retained one in place.
            if (n && *n >= 600 && !own[i].empty()) names[std::to_string(*n)] = own[i];
        }
        // Entries flagged as deleted remain in the list, so their names are dropped here by
        // number.
        for (const auto& entry : *groups) {
            if (!entry.is_object() || !audio::group_entry_deleted(entry)) continue;
            if (const auto n = whole(entry.value("G.No", ordered_json()))) names.erase(std::to_string(*n));
        }
        // A retained message replaces the one before it. When the old names could not be read, the
        // map holds only those this request knows, and publishing it would wipe the others.
        if (read && !names.empty()) publish(kNamesTopic, names, true);

        ordered_json announced = ordered_json::array();
        ordered_json views = ordered_json::array();
        for (std::size_t i = 0; i < groups->size(); ++i) {
            // A copy, so the G.Name added below goes into the announcement and leaves `groups` as
            // it was written.
            ordered_json entry = (*groups)[i];
            if (!entry.is_object()) continue;
            std::string name = own[i];
            if (name.empty()) {
                const auto n = whole(entry.value("G.No", ordered_json()));
                const auto it = n ? names.find(std::to_string(*n)) : names.end();
                if (it != names.end()) name = common::json_text(*it);
            }
            if (!name.empty()) entry["G.Name"] = name;
            views.push_back(group_view(entry, name));
            announced.push_back(std::move(entry));
        }
        // Retained, so a later subscriber still gets the whole list with its names. The reload
        // notice after it is not retained, as it concerns the moment of the change.
        publish("smartpanel/speaker_groups", announced, true);
        publish("qiv/speaker-groups/update",
                ordered_json::array({ctx_->console_name ? ctx_->console_name() : "", "reload"}), false);
        return Response::json(
            ordered_json{{"success", true}, {"message", "گروهها بروزرسانی شد"}, {"groups", views}});
    }

private:
    std::filesystem::path file() const { return ctx_->support_dir / "Group.txt"; }

    // The payload becomes text now and is sent later. The queued job holds its own reference to
    // the context, which therefore outlives the request; without a publisher the message is
    // dropped.
    void publish(const std::string& topic, const ordered_json& payload, bool retain) {
        if (!ctx_->publish) return;
        outbox_.add([ctx = ctx_, topic, text = common::dumps(payload, common::JsonStyle::Compact), retain] {
            ctx->publish(topic, text, retain);
        });
    }

    std::shared_ptr<const SpeakerRoutesContext> ctx_;
    std::mutex mu_;
    common::Outbox outbox_;
};

}  // namespace

void register_speaker_group_routes(core::Router& router,
                                   const std::shared_ptr<const SpeakerRoutesContext>& ctx) {
    // One object serves both routes and is kept alive by their handlers, so all changes meet the
    // same mutex and outbox.
    auto routes = std::make_shared<GroupRoutes>(ctx);
    router.get("/api/speaker-groups", [routes](Request&) {
        try {
            return routes->list();
        } catch (const std::exception& e) {
            return Response::json(
                ordered_json{{"success", false}, {"error", e.what()}, {"groups", ordered_json::array()}});
        }
    });
    router.post("/api/speaker-groups", [routes, ctx](Request& req) {
        if (!ctx->may_control || !ctx->may_control(req))
            return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
        try {
            const auto body = req.json_body();
            // A body that is no object becomes an empty one, which apply takes for a create
            // without a number and refuses.
            return routes->change(body && body->is_object() ? *body : ordered_json::object());
        } catch (const std::exception& e) {
            return failure(e.what());
        }
    });
}

}  // namespace qiv::web::media
