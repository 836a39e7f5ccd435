/*
 * Manages SIP extensions and paging groups on an outside PBX over REST, the same kind of groups in
 * the local Group.txt, and first-generation speakers found with arp-scan, and can put the console
 * back to factory settings. PBX functions log in anew on each call and send the token with the
 * requests that follow. Group.txt edits go through one locked read, change and save. The speaker
 * scan joins the parts: it reads each speaker's SIP account, then looks it up among the PBX's
 * extensions and groups. Group entries share one set of keys, so table rows, the file and the PBX
 * calls exchange them through the same helpers.
 */
#include "telephony/legacy_tools.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "common/device_url.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/password_hash.hpp"
#include "common/proc.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/network_info.hpp"
#include "runtime/stores.hpp"
#include "telephony/speaker_gen1_client.hpp"

namespace qiv::telephony::legacy {

using nlohmann::ordered_json;

namespace {

// Given to the login and to each request after it, so an action made of two requests can take
// about 20 s.
constexpr auto kPbxTimeout = std::chrono::seconds(10);
constexpr double kSpeakerTimeout = 2.0;
constexpr auto kArpScanTimeout = std::chrono::seconds(60);
constexpr auto kSystemTimeout = std::chrono::seconds(20);

// ---- PBX session ----

// One login's Bearer token; every call of the client starts with one.
class PbxSession {
public:
    // A failed login does not throw: it is logged and leaves the token empty, so callers check
    // ok() before their first request.
    explicit PbxSession(const PbxServer& server) : server_(server) {
        // `this->` is needed because the local variable hides the method of the same name. The
        // method reads server_, which the initialiser has already bound.
        const auto url = this->url("/authenticate");
        if (!url) {
            common::log("❌ PBX: not a host address");
            return;
        }
        common::HttpOptions opts;
        opts.timeout = kPbxTimeout;
        const auto r = common::http_post(*url,
                                         "user=" + common::percent_encode(server.user) +
                                             "&password=" + common::percent_encode(server.password),
                                         "application/x-www-form-urlencoded", opts);
        const auto answer = r.json();
        // A successful status is not enough: the token is looked up only in a JSON object, so an
        // HTML page or a bare list counts as a failed login.
        if (!r.ok() || !answer || !answer->is_object()) {
            common::log("❌ PBX login failed: " +
                        (r.error.empty() ? "http " + std::to_string(r.status) : r.error));
            return;
        }
        token_ = common::field_text(*answer, "access_token");
        if (token_.empty()) common::log("❌ PBX login failed: no access token");
    }

    bool ok() const { return !token_.empty(); }

    // https://<host>/pbxapi<path>
    std::optional<std::string> url(const std::string& path) const {
        return common::device_url(server_.host, "/pbxapi" + path, 0, "https");
    }

    common::HttpOptions options() const {
        common::HttpOptions opts;
        opts.timeout = kPbxTimeout;
        opts.headers.emplace_back("Authorization", "Bearer " + token_);
        return opts;
    }

    // When no URL can be built from the host, a default response is returned and no request is
    // made. The other three verbs do the same.
    common::HttpResponse get(const std::string& path) const {
        const auto u = url(path);
        return u ? common::http_get(*u, options()) : common::HttpResponse{};
    }
    common::HttpResponse post(const std::string& path, const ordered_json& body) const {
        const auto u = url(path);
        return u ? common::http_post_json(*u, body, options()) : common::HttpResponse{};
    }
    common::HttpResponse put(const std::string& path, const ordered_json& body) const {
        const auto u = url(path);
        return u ? common::http_put_json(*u, body, options()) : common::HttpResponse{};
    }
    common::HttpResponse del(const std::string& path) const {
        const auto u = url(path);
        return u ? common::http_delete(*u, options()) : common::HttpResponse{};
    }

private:
    // Held by reference, so the session must not outlive the caller's PbxServer; here each session
    // is a local of a function that takes the server as a parameter.
    const PbxServer& server_;
    std::string token_;
};

// "/<segment>" for a number placed in a request path; nullopt for one that would step elsewhere.
std::optional<std::string> path_segment(std::string_view text) {
    const std::string t = common::trim(text);
    // An empty number would leave a path that names no entry, and a dot segment can be folded away
    // by URL resolution so that the request reaches a parent path.
    if (t.empty() || t == "." || t == "..") return std::nullopt;
    return "/" + common::percent_encode(t);
}

// The answer's `results` list (empty when there is none).
ordered_json results_of(const common::HttpResponse& r) {
    // A failed request, a body that is not JSON and an answer without a list all give an empty
    // array, so callers can loop without a check but cannot tell these cases from an empty PBX.
    const auto answer = r.ok() ? r.json() : std::nullopt;
    if (answer && answer->is_object()) {
        if (const auto* list = common::json_field(*answer, "results"); list && list->is_array()) return *list;
    }
    return ordered_json::array();
}

// Reads text, not JSON: a trimmed decimal int.
std::optional<int> whole_number(std::string_view text) {
    const std::string t = common::trim(text);
    int v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end check refuses trailing text such as "12a", and `ec` reports a value too large for
    // int. Leading zeros are accepted: "0600" gives 600.
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Going through the text form lets a value stored as "2" count like the number 2. Anything else
// reads as 0, which the text helpers turn into "skip" for busy and "no" for duplex.
int number_or_zero(const ordered_json& value) {
    return whole_number(common::json_text(value)).value_or(0);
}

// Members of a Group.txt entry's or the PBX's list: a list, or a text split at "," or "#".
std::vector<std::string> member_list(const ordered_json& value) {
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& m : value)
            if (auto t = common::trim(common::json_text(m)); !t.empty()) out.push_back(t);
        return out;
    }
    std::string text = common::json_text(value);
    // With one separator left a single split is enough: "101#102,,103" gives 101, 102 and 103, as
    // empty parts are dropped.
    std::replace(text.begin(), text.end(), '#', ',');
    for (const auto& part : common::split(text, ','))
        if (auto t = common::trim(part); !t.empty()) out.push_back(t);
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        // The separator depends on text already being there, so an empty first item would leave no
        // trace. Callers pass items that are not empty.
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// A table row [name, number, busy, duplex, members, deleted] as a Group.txt entry.
std::optional<ordered_json> entry_from_row(const std::vector<std::string>& row) {
    // This check is what makes the six indexes below valid; cells after the sixth are ignored.
    // Number and deleted mark stay text here, while busy and duplex become ints, with 0 for text
    // that is not a whole number.
    if (row.size() < 6) return std::nullopt;
    return ordered_json{{"G.Name", row[0]},
                        {"G.No", row[1]},
                        {"Busy.Extensions", whole_number(row[2]).value_or(0)},
                        {"Duplex", whole_number(row[3]).value_or(0)},
                        {"Extension.List", row[4]},
                        {"Del", row[5]}};
}

// ---- Group.txt ----

std::filesystem::path group_file(std::string_view base) {
    return std::filesystem::path(std::string(base)) / "Support" / "Group.txt";
}

// The entries, or nullopt when the file exists but does not hold a list (an edit then leaves it as
// it is rather than replacing it). `last_good`: a file emptied or cut short gives the last whole
// copy this process read, as the other readers of the store do.
std::optional<ordered_json> read_groups(std::string_view base, bool last_good = false) {
    const auto file = group_file(base);
    std::error_code ec;
    // A missing file counts as an empty list, so the first edit can create it; only a file that
    // exists and cannot be used gives nullopt.
    if (!std::filesystem::exists(file, ec)) return ordered_json::array();
    const auto text = last_good ? runtime::read_store(file) : common::read_file(file);
    const auto list = text ? common::parse_json(*text) : std::nullopt;
    if (!list || !list->is_array()) return std::nullopt;
    return *list;
}

constexpr const char* kUnreadableGroups = "Group.txt could not be read: left unchanged";

// Reads, changes and saves the entries under the store's lock, which the backend and the web
// console's writers of Group.txt take too.
std::string change_groups(std::string_view base, const std::function<void(ordered_json& groups)>& change) {
    const auto file = group_file(base);
    // The Support folder is made first, so that a first edit has somewhere to write.
    if (!common::ensure_dir(file.parent_path()))
        return "Group.txt could not be written: " + file.parent_path().string();
    std::string result = "Ok";
    std::string error;
    const bool saved = common::update_store(
        file,
        [&](const std::optional<std::string>&) -> std::optional<std::string> {
            // The entries are read inside the callback, so the change applies to what the file
            // holds under the lock and not to an earlier copy. `last_good` stays off, since saving
            // an edit of a remembered copy would overwrite the file's present content.
            auto groups = read_groups(base);
            if (!groups) {
                // The callback can only say that there is nothing to write, so the reason travels
                // out through `result`.
                result = kUnreadableGroups;
                return std::nullopt;
            }
            change(*groups);
            return common::dumps(*groups, common::JsonStyle::Spaced);
        },
        &error);
    if (!saved) return "Group.txt could not be written: " + error;
    return result;
}

// ---- LAN scan ----

// The speakers arp-scan finds in `mask`; nullopt when nothing ran or it failed.
std::optional<std::vector<std::pair<std::string, std::string>>> scan_gen1(std::string_view mask) {
    // The text becomes an argument of a command run through sudo, so anything that is not an
    // address with a prefix stops here.
    if (!is_ipv4_network(mask)) {
        common::log("⚠️ Speaker scan: not a network address: " + common::utf8_sanitize(mask));
        return std::nullopt;
    }
    common::RunOptions opts;
    opts.timeout = kArpScanTimeout;
    opts.sudo = true;
    const auto r = common::run({"arp-scan", std::string(mask)}, opts);
    if (!r.ok()) {
        common::log("⚠️ Speaker scan: arp-scan failed: " +
                    common::trim(r.err.empty() ? std::string(r.timed_out ? "timed out" : "not run") : r.err));
        return std::nullopt;
    }
    return gen1_speakers_in(r.out);
}

// Starting row for a speaker, with the number and secret taken from places 1 and 2 of its account.
// find_speakers returns it as it is, group number 600 included; Device_List_Info overwrites the
// group, name and registration cells.
ordered_json speaker_row(const std::string& ip, const std::string& mac, const SipInfo& sip) {
    return ordered_json{{"IP", ip},
                        {"Name", ""},
                        {"Mac", mac},
                        {"SIP.No", sip.account[1]},
                        {"SIP.Pass", sip.account[2]},
                        {"Group.Name", ""},
                        {"Group.No", 600},
                        {"Reg", false},
                        {"info", sip.info}};
}

// Gives exactly "Ok" on success, the text factory_reset compares with. Otherwise the same reason
// is logged and returned, for example "reboot failed: exit 1".
std::string system_command(const char* program) {
    common::RunOptions opts;
    opts.timeout = kSystemTimeout;
    opts.sudo = true;
    const auto r = common::run({program}, opts);
    if (r.ok()) return "Ok";
    const std::string why =
        r.started ? (r.timed_out ? "timed out" : "exit " + std::to_string(r.exit_code)) : "not run";
    common::log(std::string("❌ ") + program + " failed: " + why);
    return std::string(program) + " failed: " + why;
}

}  // namespace

// ---- Outside PBX REST client ----

PbxServer pbx_server(const ordered_json& sip_account) {
    // Reads the account by position: host, user, password. Missing places become empty text, and a
    // value that is not a list leaves the server at its defaults. Only the host is trimmed,
    // because blanks may belong to a login.
    PbxServer s;
    if (!sip_account.is_array()) return s;
    const auto at = [&](std::size_t i) {
        return i < sip_account.size() ? common::json_text(sip_account[i]) : "";
    };
    s.host = common::trim(at(0));
    s.user = at(1);
    s.password = at(2);
    return s;
}

// Maps each extension number to the list [name, secret], which Device_List_Info reads by index. A
// number listed twice keeps its last entry, and a failed login gives an empty object.
ordered_json Get_SiP_Extensions(const PbxServer& server) {
    ordered_json out = ordered_json::object();
    PbxSession pbx(server);
    if (!pbx.ok()) return out;
    for (const auto& e : results_of(pbx.get("/extensions"))) {
        if (!e.is_object()) continue;
        const std::string ext = common::trim(common::field_text(e, "extension"));
        if (!ext.empty()) out[ext] = {common::field_text(e, "name"), common::field_text(e, "secret")};
    }
    return out;
}

// Returns the HTTP status, or 0 when the login failed. Device_List_Info takes 201 as the sign that
// the extension was created.
int Add_SiP_Extensions(const PbxServer& server, const PbxExtension& ext) {
    PbxSession pbx(server);
    if (!pbx.ok()) return 0;
    return pbx.post("/extensions", {{"extension", ext.number}, {"name", ext.name}, {"secret", ext.secret}})
        .status;
}

std::string Edit_SiP_Extensions(const PbxServer& server, const PbxExtension& ext) {
    // Checked before the session is made, so an unusable number costs no login. The empty text
    // returned then is the same as for a failed login.
    const auto segment = path_segment(ext.number);
    if (!segment) return "";
    PbxSession pbx(server);
    if (!pbx.ok()) return "";
    return pbx.put("/extensions" + *segment, {{"name", ext.name}, {"secret", ext.secret}}).body;
}

std::string Del_Extensions(const PbxServer& server, std::string_view number) {
    const auto segment = path_segment(number);
    if (!segment) return "";
    PbxSession pbx(server);
    if (!pbx.ok()) return "";
    return pbx.del("/extensions" + *segment).body;
}

// Inverse of busy_mode_number for 0, 1 and 2. Any other number becomes "skip", which reads back as
// 0.
std::string busy_mode_text(int busy) {
    return busy == 1 ? "force" : busy == 2 ? "whisper" : "skip";
}

int busy_mode_number(std::string_view mode) {
    return mode == "force" ? 1 : mode == "whisper" ? 2 : 0;
}

std::string duplex_text(int duplex) {
    return duplex == 1 ? "yes" : "no";
}

int duplex_number(std::string_view duplex) {
    return duplex == "yes" ? 1 : 0;
}

PagingGroups Get_SiP_Group(const PbxServer& server) {
    PagingGroups out{ordered_json::object(), ordered_json::array()};
    PbxSession pbx(server);
    if (!pbx.ok()) return out;
    for (const auto& g : results_of(pbx.get("/paging"))) {
        if (!g.is_object()) continue;
        // The number is parsed so that both results use one form: "0600" is filed under "600" and
        // stored as 600. A group without a whole number is left out of both.
        const auto number = whole_number(common::field_text(g, "extension"));
        if (!number) continue;
        const auto members = member_list(g.value("extension_list", ordered_json()));
        const std::string name = common::field_text(g, "name");
        const std::string busy = common::field_text(g, "busy_extensions");
        const std::string duplex = common::field_text(g, "duplex");
        // This map keeps the PBX's own words for busy and duplex and the members as a list. The
        // entries below hold the same group in Group.txt form, with numbers and comma-joined
        // members.
        out.by_number[std::to_string(*number)] = {name, members, busy, duplex};
        out.entries.push_back({{"G.Name", name},
                               {"G.No", *number},
                               {"Busy.Extensions", busy_mode_number(busy)},
                               {"Duplex", duplex_number(duplex)},
                               {"Extension.List", join(members, ",")},
                               {"Del", false}});
    }
    return out;
}

// Sends every group through one login and returns the statuses as text, such as "[200, 0, 204]".
// An unusable group number puts a 0 in its place, while an item that is not an object adds
// nothing. A failed login gives "[]".
std::string Edit_SiP_Group(const PbxServer& server, const ordered_json& groups) {
    PbxSession pbx(server);
    std::vector<std::string> statuses;
    if (pbx.ok() && groups.is_array()) {
        for (const auto& g : groups) {
            if (!g.is_object()) continue;
            const auto segment = path_segment(common::field_text(g, "G.No"));
            if (!segment) {
                statuses.push_back("0");
                continue;
            }
            // The deleted mark picks the request: DELETE needs only the path, while PUT sends the
            // whole entry, translated back from Group.txt numbers to the PBX's words and a member
            // list.
            const auto r =
                audio::group_entry_deleted(g)
                    ? pbx.del("/paging" + *segment)
                    : pbx.put("/paging" + *segment,
                              {{"name", common::field_text(g, "G.Name")},
                               {"busy_extensions",
                                busy_mode_text(number_or_zero(g.value("Busy.Extensions", ordered_json())))},
                               {"duplex", duplex_text(number_or_zero(g.value("Duplex", ordered_json())))},
                               {"extension_list", member_list(g.value("Extension.List", ordered_json()))}});
            statuses.push_back(std::to_string(r.status));
        }
    }
    return "[" + join(statuses, ", ") + "]";
}

std::string Edit_SiP_Group_UI(const PbxServer& server, const std::vector<std::vector<std::string>>& rows) {
    ordered_json groups = ordered_json::array();
    // Rows with fewer than six cells are dropped, so the statuses line up with the usable rows and
    // not with the table.
    for (const auto& row : rows)
        if (auto entry = entry_from_row(row)) groups.push_back(std::move(*entry));
    return Edit_SiP_Group(server, groups);
}

// Returns the status as text, with "0" for a failed login. Only the number is sent; name, members
// and modes are set through Edit_SiP_Group.
std::string Add_SiP_Group(const PbxServer& server, std::string_view number) {
    PbxSession pbx(server);
    if (!pbx.ok()) return "0";
    return std::to_string(pbx.post("/paging", {{"extension", common::trim(number)}}).status);
}

// ---- First-generation speakers ----

SipInfo get_SIP_Info(const std::string& ip) {
    SipInfo out;
    out.info = "";
    Gen1Client speaker(ip, runtime::speaker_gen1_user(), runtime::speaker_gen1_password(), 80,
                       kSpeakerTimeout);
    // When the speaker cannot be read, the result goes back with empty info and its account
    // untouched, so callers see that case as an empty extension.
    const auto info = speaker.read_info();
    if (!info) return out;
    out.info = *info;
    ordered_json account = info->value("Element 4", ordered_json());
    // The account may arrive as a JSON list or as text holding one, so text is parsed first. Text
    // that does not parse becomes null and skips the copy below.
    if (account.is_string())
        account = common::parse_json(account.get<std::string>()).value_or(ordered_json());
    if (account.is_array())
        for (std::size_t i = 0; i < 3 && i < account.size(); ++i)
            out.account[i] = common::json_text(account[i]);
    return out;
}

bool is_ipv4_network(std::string_view mask) {
    const auto slash = mask.find('/');
    if (slash == std::string_view::npos) return false;
    const auto prefix = mask.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    // The length limit refuses padded prefixes such as "024", and the end check refuses leftovers
    // such as "2x".
    if (prefix.empty() || prefix.size() > 2 || ec != std::errc{} || end != prefix.data() + prefix.size() ||
        bits < 0 || bits > 32)
        return false;
    // parse_ipv4 alone would take blanks or signs around an octet.
    const auto address = mask.substr(0, slash);
    for (char c : address)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return runtime::parse_ipv4(address).has_value();
}

std::vector<std::pair<std::string, std::string>> gen1_speakers_in(std::string_view output) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    for (const auto& line : common::split(output, '\n')) {
        auto fields = common::split(line, '\t');
        // arp-scan prints a host as address, MAC and vendor with tabs between; its header and
        // summary lines do not split into three fields and drop out here.
        if (fields.size() != 3) continue;
        const std::string ip = common::trim(fields[0]);
        const std::string mac = common::to_lower(common::trim(fields[1]));
        // The prefix is tested first, so a line from some other device does not use up its address
        // in `seen`.
        if (!mac.starts_with(GEN1_MAC_PREFIX) || !seen.insert(ip).second) continue;  // duplicates: one row
        out.emplace_back(ip, mac);
    }
    return out;
}

SpeakerScan find_speakers(std::string_view mask) {
    SpeakerScan out{false, ordered_json::array(), ordered_json::object()};
    const auto found = scan_gen1(mask);
    // `done` stays false when the scan could not run, which sets that apart from a scan that found
    // no speakers.
    if (!found) return out;
    out.done = true;
    for (const auto& [ip, mac] : *found) {
        const auto sip = get_SIP_Info(ip);
        out.rows.push_back(speaker_row(ip, mac, sip));
        // The extension list is built from the speakers' own accounts, under the fixed name
        // "test"; the PBX is not asked.
        if (!sip.account[1].empty()) out.extensions[sip.account[1]] = {"test", sip.account[2]};
    }
    return out;
}

SpeakerScan Device_List_Info(std::string_view mask, const PbxServer& server) {
    SpeakerScan out{false, ordered_json::array(), ordered_json::object()};
    const auto found = scan_gen1(mask);
    if (!found) return out;
    // Both lists are fetched once before the loop, each with its own login, and then serve every
    // speaker. If the PBX cannot be reached they are empty, and the scan still returns its rows.
    out.extensions = Get_SiP_Extensions(server);
    const auto groups = Get_SiP_Group(server);
    for (const auto& [ip, mac] : *found) {
        const auto sip = get_SIP_Info(ip);
        auto row = speaker_row(ip, mac, sip);
        const std::string& ext = sip.account[1];
        // Replaces the starting 600, so 0 means that no group lists this speaker.
        row["Group.No"] = 0;
        for (const auto& g : groups.entries) {
            const auto members = member_list(g["Extension.List"]);
            // Members are compared as whole items, so extension 10 does not match a group that
            // lists 101. The first group in PBX order wins.
            if (!ext.empty() && std::find(members.begin(), members.end(), ext) != members.end()) {
                row["Group.Name"] = g["G.Name"];
                row["Group.No"] = g["G.No"];
                break;
            }
        }
        // For a known extension the PBX's name and secret replace what the speaker reported.
        if (!ext.empty() && out.extensions.contains(ext)) {
            row["Name"] = out.extensions[ext][0];
            row["SIP.Pass"] = out.extensions[ext][1];
            row["Reg"] = true;
        } else if (!ext.empty() && Add_SiP_Extensions(server, {ext, "QIV" + ext, sip.account[2]}) == 201) {
            row["Name"] = "QIV" + ext;
            row["Reg"] = true;
        } else {
            // An unreadable speaker has no extension to add.
            row["Name"] = "";
            // An add answered with anything but 201 ends here as well, so the number read from the
            // speaker is replaced by 0.
            row["SIP.No"] = 0;
            row["Reg"] = false;
        }
        out.rows.push_back(std::move(row));
    }
    out.done = true;
    return out;
}

// ---- Support/Group.txt ----

ordered_json Get_console_Group(std::string_view base) {
    // Reading for display may fall back on the last whole copy, unlike the edits, which need the
    // file's present content. With neither available the list is empty.
    return read_groups(base, true).value_or(ordered_json::array());
}

std::string Edit_console_Group_UI(const std::vector<std::vector<std::string>>& rows, std::string_view base) {
    // Only the first row is used. A valid entry also proves that the row has six cells, which the
    // direct index below relies on.
    const auto entry = rows.empty() ? std::nullopt : entry_from_row(rows.front());
    if (!entry) return "no group row";
    const std::string number = common::trim(rows.front()[1]);
    const bool drop = audio::group_entry_deleted(*entry);
    return change_groups(base, [&](ordered_json& groups) {
        ordered_json kept = ordered_json::array();
        bool placed = false;
        for (auto& g : groups) {
            // Compared as trimmed text, so 600 stored as a number matches "600" from the table.
            if (g.is_object() && common::trim(common::field_text(g, "G.No")) == number) {
                // The number is the key: later duplicates go with the first.
                if (!drop && !placed) kept.push_back(*entry);
                placed = true;
                continue;
            }
            // Moving out of `groups` is fine because the whole list is replaced below. Items that
            // are not objects are carried over too.
            kept.push_back(std::move(g));
        }
        // A number not in the list yet is appended, unless the row asks for its deletion.
        if (!drop && !placed) kept.push_back(*entry);
        groups = std::move(kept);
    });
}

// Appends a group named after its number, "Q_601" for 601, with no members and duplex on. The list
// is not searched for the number first, so the caller picks an unused one.
std::string Add_console_Group(int number, std::string_view base) {
    return change_groups(base, [&](ordered_json& groups) {
        groups.push_back({{"G.Name", "Q_" + std::to_string(number)},
                          {"G.No", number},
                          {"Busy.Extensions", 0},
                          {"Duplex", 1},
                          {"Extension.List", ""},
                          {"Del", false}});
    });
}

// ---- System ----

std::string reboot() {
    return system_command("reboot");
}

std::string halt() {
    return system_command("halt");
}

std::string factory_reset_dns() {
    return common::env_str("QIV_FACTORY_RESET_DNS", runtime::PUBLIC_DNS_TEXT);
}

// Resets the network, then the login and SIP account, and reboots last, once the settings are
// written. True means the reboot command succeeded; after a false the network may already have
// changed.
bool factory_reset(ordered_json& settings, std::string_view base) {
    if (const auto wired = runtime::Get_wired_dev(); !wired) {
        common::log("factory_reset: no active wired device -- skipping network reset");
    } else {
        const std::pair<const char*, std::string> changes[] = {
            {"address", "192.168.226.203/24"}, {"gateway", "192.168.226.1"}, {"dns", factory_reset_dns()}};
        for (const auto& [key, value] : changes) {
            // Each setting is tried on its own: a failure is logged, and the remaining ones and
            // the settings reset still go ahead.
            if (runtime::Change_IP(wired->device, wired->connection, key, value) != 0)
                common::log(std::string("factory_reset: failed to set ") + key + " on " + wired->connection);
        }
    }
    // The legacy login is stored only as a hash, as the web console writes it.
    const std::string hash = common::_mk_hash(runtime::factory_web_password());
    // Checked before `settings` is touched, so a failed hash leaves the old login in place.
    if (hash.empty()) {
        common::log("factory_reset: could not hash the default password -- settings left unchanged");
        return false;
    }
    // Setting a key on a list or a plain value would throw, so those are replaced. In an object,
    // keys other than the three below are kept.
    if (!settings.is_object()) settings = ordered_json::object();
    settings["user"] = runtime::factory_web_user();
    settings["pass"] = hash;
    // Same order as pbx_server reads: host, user, password.
    settings["sip_account"] = {"Sip_Host", "Sip_User", ""};
    std::string error;
    // A failed write skips the reboot, but the caller's `settings` object already holds the
    // factory values by then.
    if (!runtime::WriteFile(settings, base, &error)) {
        common::log("factory_reset: could not write the settings: " + error);
        return false;
    }
    return reboot() == "Ok";
}

}  // namespace qiv::telephony::legacy
