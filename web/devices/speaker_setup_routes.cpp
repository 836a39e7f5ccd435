// The speaker set-up routes: find the console family's speakers on the LAN, tell their
// generation, read one, and write its broker address, number, name and groups; after a
// renumbering the rows of the old number leave Speakers.txt and the backend republishes its list.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "audio/call_topic.hpp"
#include "audio/speakers_status.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "runtime/build_settings.hpp"
#include "telephony/sip_transport.hpp"
#include "telephony/speaker_provision.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/lan_setup.hpp"

namespace qiv::web::devices {

namespace {

using core::Request;
using core::Response;

constexpr const char* kPermission = "card.settings.speaker_setup";
// Upper bound on the threads of one discovery; fewer candidates start fewer threads.
constexpr int kClassifyWorkers = 8;

std::filesystem::path speakers_file(const LanSetupContext& ctx) {
    return ctx.support_dir / "Speakers.txt";
}

// Starts from an empty array, so callers can loop over the result even when the reader hands over
// no rows.
ordered_json read_rows(const LanSetupContext& ctx) {
    ordered_json rows = ordered_json::array();
    audio::read_speakers_file(speakers_file(ctx), [&rows](const ordered_json& r) { rows = r; });
    return rows;
}

// Gives a cell as text whatever its JSON type: the number 120 and the string "120" both come out
// as 120, while a null, a missing cell or a row that is no array gives an empty string.
std::string cell_text(const ordered_json& row, std::size_t i) {
    if (!row.is_array() || row.size() <= i) return {};
    const auto& c = row[i];
    return c.is_string() ? c.get<std::string>() : (c.is_null() ? std::string() : c.dump());
}

// The speaker number of a row: the digits of cell 2 before any "#".
std::optional<long long> row_number(const ordered_json& row) {
    // "120#Hall" is cut to "120"; without a "#", find returns npos and substr keeps the whole
    // cell.
    const std::string cell = cell_text(row, 2);
    return lan_whole_number(ordered_json(common::trim(cell.substr(0, cell.find('#')))));
}

// Rows whose cell 1 equals `except_ip` are left out, so a speaker can be written again under the
// number it already holds. An empty `except_ip` leaves out no row.
std::set<long long> used_numbers(const ordered_json& rows, const std::string& except_ip) {
    std::set<long long> used;
    for (const auto& row : rows) {
        if (!except_ip.empty() && common::trim(cell_text(row, 1)) == except_ip) continue;
        if (auto n = row_number(row)) used.insert(*n);
    }
    return used;
}

// Lower-cased, because classify_row looks a device up by its lower-cased MAC. Blank cells are
// dropped.
std::set<std::string> known_macs(const ordered_json& rows) {
    std::set<std::string> macs;
    for (const auto& row : rows)
        if (auto mac = common::to_lower(common::trim(cell_text(row, 10))); !mac.empty()) macs.insert(mac);
    return macs;
}

// Group numbers of the groups not marked deleted, sorted and distinct.
std::vector<long long> group_numbers(const LanSetupContext& ctx) {
    // The set does the sorting and drops duplicates. A missing or unparsable Group.txt leaves it
    // empty, so the caller gets an empty list and no error.
    std::set<long long> groups;
    const auto text = common::read_file(ctx.support_dir / "Group.txt");
    const auto list = text ? common::parse_json(*text) : std::nullopt;
    if (list && list->is_array()) {
        for (const auto& entry : *list) {
            if (!entry.is_object() || audio::group_entry_deleted(entry)) continue;
            if (auto n = lan_whole_number(entry.value("G.No", ordered_json()))) groups.insert(*n);
        }
    }
    return {groups.begin(), groups.end()};
}

// Counts up from 100 past each used number and past the whole block 600 to 699: with 100 and 101
// taken it returns 102.
long long next_free_number(const std::set<long long>& used) {
    long long n = 100;
    while (used.count(n) || (n >= 600 && n <= 699)) ++n;
    return n;
}

// `_spk_broker_for`: the console's own address toward the speaker, unless that is loopback.
std::string broker_for(const LanSetupContext& ctx, const std::string& ip) {
    // Asks which local address would be used to reach the speaker. No address, an empty one or one
    // starting with "127." falls through to the default broker, since a speaker could not reach
    // the console by a loopback address.
    const auto local = telephony::local_address_toward(ip, 80);
    if (local && !local->empty() && local->rfind("127.", 0) != 0) return *local;
    return default_broker_ip(ctx);
}

// `_spk_is_speaker`
bool is_speaker(const ordered_json& dev) {
    // One sign is enough: the word in the description, a model prefix or a MAC prefix. Case is
    // folded first, so "rb-20" matches "RB-"; rfind with position 0 tests the start of the string
    // only.
    const std::string mac = common::to_lower(common::field_string(dev, "mac"));
    const std::string mode = common::to_upper(common::field_string(dev, "device_mode"));
    return common::to_lower(common::field_string(dev, "description")).find("speaker") != std::string::npos ||
           mode.rfind("RB-", 0) == 0 || mode.rfind("XPW", 0) == 0 || mac.rfind("02:7a:c3", 0) == 0 ||
           mac.rfind("02:7a:c8", 0) == 0;
}

// `_spk_classify_row`
ordered_json classify_row(const ordered_json& dev, const std::set<std::string>& macs,
                          const std::string& gen2_password) {
    const std::string ip = common::field_string(dev, "ip");
    const std::string mac = common::field_string(dev, "mac");
    // This contacts the device itself. An empty family means it was not recognised: read answers
    // that with a 504, whereas discover still lists the row.
    const auto [family, current] = telephony::classify(ip, gen2_password, 4.0);
    // A key that is absent or null takes the fallback, so the reply has the same set of keys
    // whatever the speaker reported.
    const auto cur = [&current](const char* key, ordered_json fallback) {
        return current.contains(key) && !current[key].is_null() ? current[key] : fallback;
    };
    return {{"ip", ip},
            {"mac", mac},
            {"model", dev.value("device_mode", ordered_json(""))},
            {"version", dev.value("version", ordered_json(""))},
            {"dhcp", dev.value("dhcp", ordered_json())},
            {"family", family},
            {"already_added", !mac.empty() && macs.count(common::to_lower(mac)) > 0},
            {"name", cur("name", "")},
            {"sp_no", cur("sp_no", nullptr)},
            {"group_no", cur("group_no", nullptr)},
            {"group_range", cur("group_range", "")},
            {"groups", cur("groups", ordered_json::array())},
            {"server_ip", cur("server_ip", "")}};
}

// A non-empty string in the request wins; a missing, empty or non-string password falls back to
// the build setting.
std::string gen2_password(const ordered_json& body) {
    const auto given = body.value("password", ordered_json());
    if (given.is_string() && !given.get<std::string>().empty()) return given.get<std::string>();
    return runtime::speaker_gen2_password();
}

std::vector<int> ip_octets(const ordered_json& row) {
    std::vector<int> out;
    for (const auto& part : common::split(common::field_string(row, "ip"), '.'))
        out.push_back(lan_whole_number(ordered_json(part)).value_or(0));
    return out;
}

// A scan that could not have its port: 409 when another holds it.
Response scan_failure(const telephony::zorvan::ZorvanScan& scan) {
    const std::string& e = scan.error;
    // The scan reports its failure only as text, so a busy port is recognised by the Persian or
    // English wording or by the code 10048 in it. Other errors become a 500.
    const bool busy = e.find("در حال استفاده") != std::string::npos ||
                      e.find("in use") != std::string::npos || e.find("10048") != std::string::npos;
    return lan_error(busy ? 409 : 500, e);
}

// Why `ip` is not asked with the speakers' logins: the host must first answer the discovery
// probes, which carry no credentials, as a speaker. nullopt when it did.
std::optional<Response> not_a_speaker(const std::string& ip) {
    telephony::zorvan::ZorvanScan scan;
    {
        // The same lock as in discover, so the two never use the discovery client at once. It is
        // released as soon as the answer is in.
        std::lock_guard lock(telephony::zorvan::CLIENT_LOCK);
        scan = telephony::zorvan::zorvan_ask(ip);
    }
    if (!scan.ok) return scan_failure(scan);
    const auto it = scan.devices.find(ip);
    // Devices are keyed by the address that answered, so a reply from another host does not vouch
    // for this one.
    if (it == scan.devices.end() || !is_speaker(*it)) return lan_error(504, "not_a_qiv_speaker_or_no_reply");
    return std::nullopt;
}

// Works in three steps: one scan under the client lock, then a query to each speaker found from a
// small pool of threads, then a sort by address. The lock is not held during the queries, which
// are the long part when there are many speakers.
Response discover(const LanSetupContext& ctx) {
    telephony::zorvan::ZorvanScan scan;
    {
        std::lock_guard lock(telephony::zorvan::CLIENT_LOCK);
        scan = telephony::zorvan::zorvan_discover(4.0, 2);
    }
    if (!scan.ok) return scan_failure(scan);
    // The sender's address is the one that answers; the record's own may be stale.
    std::vector<ordered_json> candidates;
    for (const auto& [sender, dev] : scan.devices.items()) {
        if (!is_speaker(dev)) continue;
        ordered_json d = dev;
        d["ip"] = sender;
        candidates.push_back(std::move(d));
    }
    const auto macs = known_macs(read_rows(ctx));
    const std::string password = runtime::speaker_gen2_password();
    // One slot per candidate. A worker writes only the slot whose index it drew, so the vector
    // needs no lock, and it must not be resized while they run. A slot still empty afterwards
    // marks a candidate whose query threw.
    std::vector<std::optional<ordered_json>> rows(candidates.size());
    std::atomic<std::size_t> next{0};
    {
        // The threads capture locals by reference. Leaving this block destroys the jthreads, which
        // joins them, so the rows are complete before they are read below.
        std::vector<std::jthread> workers;
        const auto count = std::min<std::size_t>(kClassifyWorkers, candidates.size());
        for (std::size_t w = 0; w < count; ++w) {
            workers.emplace_back([&] {
                common::name_this_thread("speaker-setup");
                // The atomic increment hands each index to exactly one worker: with 20 candidates,
                // 8 workers share the indices 0 to 19, and a slow speaker holds up only the thread
                // that drew it.
                for (std::size_t i = next++; i < candidates.size(); i = next++) {
                    // An exception leaving a thread function would end the whole process. Caught
                    // here, it costs only this one device its place in the list.
                    try {
                        rows[i] = classify_row(candidates[i], macs, password);
                    } catch (const std::exception& e) {
                        common::log("⚠️ speaker_setup classify " +
                                    common::field_string(candidates[i], "ip") + ": " + e.what());
                    }
                }
            });
        }
    }
    ordered_json devices = ordered_json::array();
    std::vector<ordered_json> kept;
    for (auto& r : rows)
        if (r) kept.push_back(std::move(*r));
    std::stable_sort(kept.begin(), kept.end(), [](const ordered_json& a, const ordered_json& b) {
        return ip_octets(a) < ip_octets(b);
    });
    for (auto& r : kept) devices.push_back(std::move(r));
    // `total_seen` counts each device that answered the scan, speaker or not, so it can be larger
    // than the list.
    return Response::json(
        ordered_json{{"success", true}, {"devices", devices}, {"total_seen", scan.devices.size()}});
}

// The probe in not_a_speaker has to stay ahead of classify_row, which is given the password.
Response read(const LanSetupContext& ctx, Request& req) {
    const ordered_json body = lan_body(req);
    const auto ip = lan_ipv4(body.value("ip", ordered_json()));
    if (!ip) return lan_error(400, "invalid_ip");
    if (auto refused = not_a_speaker(*ip)) return std::move(*refused);
    const ordered_json mac = body.value("mac", ordered_json(""));
    // Only the address and MAC are known here, so model and version come back empty and dhcp null.
    // The MAC is the caller's and decides `already_added`; one that is not a string is treated as
    // empty.
    const ordered_json dev = {{"ip", *ip}, {"mac", mac.is_string() ? mac : ordered_json("")}};
    ordered_json row = classify_row(dev, known_macs(read_rows(ctx)), gen2_password(body));
    if (row["family"].get<std::string>().empty()) return lan_error(504, "not_a_qiv_speaker_or_no_reply");
    row["suggest_broker_ip"] = broker_for(ctx, *ip);
    return Response::json(ordered_json{{"success", true}, {"device", row}});
}

// The given group of a second-generation write, as text; empty when none was given.
std::string group_text(const ordered_json& v) {
    // Text is trimmed but not checked for being a number; a numeric 5 becomes "5", and null gives
    // the empty string.
    if (v.is_string()) return common::trim(v.get<std::string>());
    if (auto n = lan_whole_number(v)) return std::to_string(*n);
    return {};
}

// Drops each row that carries the given number, working inside the file's update callback so that
// reading and changing the rows are one operation.
void remove_rows_numbered(const LanSetupContext& ctx, long long number) {
    std::string error;
    const bool saved = audio::update_speakers_file(
        speakers_file(ctx),
        [number](ordered_json& rows, audio::SpeakersFileState state) {
            // In any other state there are no rows to filter, so the callback reports no change.
            if (state != audio::SpeakersFileState::Rows) return false;
            ordered_json kept = ordered_json::array();
            for (auto& row : rows)
                if (row_number(row) != number) kept.push_back(std::move(row));
            // Compared before `rows` is replaced. Moving elements out leaves the old array's
            // length as it was, so a shorter `kept` means something was removed. Rows without a
            // readable number compare unequal and are kept.
            const bool changed = kept.size() != rows.size();
            rows = std::move(kept);
            return changed;
        },
        &error);
    if (!saved) common::log("speaker_setup cleanup warn: " + error);
}

// Address, family, name, number and broker are checked before the speaker is contacted. Each
// family branch then reads the stored account, because the old number is lost once the new one is
// written. The cleanup of Speakers.txt follows only after a successful write.
Response write(const LanSetupContext& ctx, Request& req) {
    const ordered_json body = lan_body(req);
    const auto field = [&body](const char* key) { return body.value(key, ordered_json()); };
    const auto ip = lan_ipv4(field("ip"));
    if (!ip) return lan_error(400, "invalid_ip");
    const std::string family = common::field_string(body, "family");
    if (family != "gen1" && family != "gen2") return lan_error(400, "invalid_family");
    const std::string name = common::trim(common::field_string(body, "name"));
    // The limit counts characters, not bytes: 48 Persian letters pass although they take 96 bytes
    // in UTF-8.
    if (name.empty() || common::utf8_length(name) > 48 || name.find('#') != std::string::npos)
        return lan_error(400, "invalid_name");
    const auto sp_no = lan_whole_number(field("sp_no"));
    if (!sp_no || *sp_no < 1 || *sp_no > 599) return lan_error(400, "invalid_sp_no");
    // The rows of this very address are excluded, so changing only a speaker's name is not refused
    // for its own number.
    if (used_numbers(read_rows(ctx), *ip).count(*sp_no)) return lan_error(400, "sp_no_in_use");
    const std::string given_broker = common::trim(common::field_string(body, "broker_ip"));
    // A blank broker means the console picks one. Both the given and the picked value go through
    // the same IPv4 check, so an unusable default is refused as well.
    const auto broker_ip = lan_ipv4(given_broker.empty() ? broker_for(ctx, *ip) : given_broker);
    if (!broker_ip) return lan_error(400, "invalid_broker_ip");
    if (auto refused = not_a_speaker(*ip)) return std::move(*refused);

    // Stays null when the speaker reports no number; then no rows are removed and the reply
    // carries a null `old_no`.
    ordered_json old_no;
    std::pair<bool, std::string> result;
    if (family == "gen2") {
        telephony::Gen2Client client(*ip, telephony::kGen2User, gen2_password(body));
        const auto current = client.read_mqtt();
        if (!current) return lan_error(504, "no_reply");
        old_no = current->value("speaker_no", ordered_json());
        telephony::Gen2Client::MqttWrite w;
        w.server_ip = *broker_ip;
        w.speaker_no = static_cast<int>(*sp_no);
        w.name = name;
        w.group_no = group_text(field("group_no"));
        // The settings just read go along with the new ones, so the read above must succeed first.
        result = client.write_mqtt(w, &*current);
    } else {
        telephony::Gen1Client client(*ip, runtime::speaker_gen1_user(), runtime::speaker_gen1_password());
        const auto account = client.read_console_account();
        if (!account) return lan_error(504, "no_reply");
        old_no = account->value("Sp_No", ordered_json());
        const ordered_json given = field("groups");
        std::vector<int> groups;
        // Missing or null groups count as an empty list; any other value that is not an array is
        // refused. The speaker has only been read at this point, so a refusal leaves it unchanged.
        if (!given.is_null() && !given.is_array()) return lan_error(400, "invalid_groups");
        for (const auto& g : given.is_array() ? given : ordered_json::array()) {
            // Booleans are turned away before the number parser sees them. The upper bound also
            // keeps the cast to int below within range.
            const auto n = g.is_boolean() ? std::nullopt : lan_whole_number(g);
            if (!n || *n < 0 || *n > 1000000) return lan_error(400, "invalid_groups");
            groups.push_back(static_cast<int>(*n));
        }
        result = client.write_console_account(*broker_ip, name, static_cast<int>(*sp_no), groups);
    }
    if (!result.first) return lan_error(504, result.second);

    // The speaker may report its number in different JSON forms; parsing it makes the comparison
    // with the new number a numeric one.
    const auto old_number = lan_whole_number(old_no);
    // The speaker already has its new settings here, so an exception is logged and the reply still
    // reports success.
    try {
        // Going from 120 to 130 removes the rows numbered 120. When the number stays the same
        // nothing may be removed, or the speaker's own row would go.
        if (old_number && *old_number != *sp_no) remove_rows_numbered(ctx, *old_number);
        // The publisher is optional; without it the list request is simply not sent.
        if (ctx.publish_async)
            ctx.publish_async(
                "smartpanel/speaker_no/request",
                common::dumps(ordered_json{{"command", "get_list"}}, common::JsonStyle::Compact), false);
    } catch (const std::exception& e) {
        common::log(std::string("speaker_setup cleanup warn: ") + e.what());
    }
    return Response::json(ordered_json{{"success", true},
                                       {"old_no", old_number ? ordered_json(*old_number) : ordered_json()},
                                       {"sp_no", *sp_no},
                                       {"broker_ip", *broker_ip}});
}

Response defaults(const LanSetupContext& ctx) {
    return Response::json(ordered_json{{"success", true},
                                       {"broker_ip", default_broker_ip(ctx)},
                                       {"next_free_no", next_free_number(used_numbers(read_rows(ctx), ""))},
                                       {"groups", group_numbers(ctx)}});
}

}  // namespace

// The guards and handlers each hold a copy of the shared pointer, so the context lives as long as
// the routes do.
void register_speaker_setup_routes(core::Router& router, std::shared_ptr<const LanSetupContext> ctx) {
    // Reading the defaults needs only a login, while the routes that contact speakers need the
    // set-up permission.
    core::RouteOptions login;
    login.guard = [ctx](Request& req) { return lan_login_refusal(*ctx, req); };
    core::RouteOptions permitted;
    permitted.guard = [ctx](Request& req) { return lan_permission_refusal(*ctx, req, kPermission); };

    router.add(
        "GET", "/api/speaker_setup/defaults", [ctx](Request&) { return defaults(*ctx); }, login);
    // These three routes wait on network replies, so they are registered as slow routes with at
    // most 4 pending each; the defaults route contacts no speaker.
    router.slow(
        "POST", "/api/speaker_setup/discover", core::SlowRoute{.max_pending = 4}, [ctx](Request&) { return discover(*ctx); }, permitted);
    router.slow(
        "POST", "/api/speaker_setup/read", core::SlowRoute{.max_pending = 4}, [ctx](Request& req) { return read(*ctx, req); }, permitted);
    router.slow(
        "POST", "/api/speaker_setup/write", core::SlowRoute{.max_pending = 4}, [ctx](Request& req) { return write(*ctx, req); }, permitted);
}

}  // namespace qiv::web::devices
