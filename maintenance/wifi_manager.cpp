/*
 * Drives NetworkManager through nmcli, with help from iptables, iw, rfkill and systemctl, to
 * report WiFi state and to join networks, run an access point and set route priority. Public
 * operations start from probe(), which yields a capability snapshot; an unsupported one ends the
 * call with an error object or a neutral value. They then read profiles and device state with
 * nm_read, alter them with nm_change, and call state_changed() so that later reads don't see old
 * data. Cached snapshots, scans and the NAT result share mu_, which isn't held while those tools
 * run for a probe or scan.
 */
#include "maintenance/wifi_manager.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/network_info.hpp"

namespace qiv::maintenance {

using nlohmann::ordered_json;
using std::chrono::seconds;

namespace {

// A capability snapshot is reused for less than 30 seconds unless state_changed() drops it earlier
// or the caller forces a new probe.
constexpr auto kCapKeep = seconds(30);
// The NAT result outlives the snapshot: neither a forced probe nor state_changed() clears it, so
// the firewall is touched at most about once per five minutes in sequential use.
constexpr auto kNatKeep = std::chrono::minutes(5);
constexpr auto kScanKeep = seconds(5);
// Extra time connect() allows for the device to reach a connected state after nmcli has already
// reported success.
constexpr auto kJoinWait = seconds(10);
constexpr const char* kUnavailable = "WiFi is not available on this device";
constexpr const char* kShareProtected = "org.freedesktop.NetworkManager.wifi.share.protected";
// All of these must read exactly "yes" for direct use of nmcli; otherwise probe() tries sudo.
constexpr std::array kDirectPerms = {"org.freedesktop.NetworkManager.settings.modify.system",
                                     "org.freedesktop.NetworkManager.network-control",
                                     "org.freedesktop.NetworkManager.enable-disable-wifi"};

// One row per preference, holding the literal nmcli values that set_internet_priority() writes to
// each client profile. They stay text because they are passed straight through as arguments.
struct Priority {
    const char* name;
    const char* route_metric;
    const char* never_default;
    const char* dns_priority;
};
// Metric -1 leaves the choice to NetworkManager, while 50 ranks WiFi ahead of a wired link at its
// usual 100. For DNS priority a lower number is preferred too. priority_of() recognises the rows
// by never-default "yes" and by a metric below 100, so a change to these values must keep both
// tests true.
constexpr std::array kPriorities = {Priority{"auto", "-1", "no", "0"},
                                    Priority{"ethernet", "-1", "yes", "200"},
                                    Priority{"wifi", "50", "no", "50"}};

ordered_json ok_result() {
    return ordered_json{{"ok", true}, {"code", "ok"}};
}

ordered_json fail(const std::string& code, const std::string& message) {
    return ordered_json{{"ok", false}, {"code", code}, {"message", message}};
}

// Splits nmcli -t output into fields, dropping blank lines and rows shorter than min_fields.
// Callers can therefore index up to min_fields - 1 without checking, so that argument must cover
// the highest index they use.
std::vector<std::vector<std::string>> terse_rows(const std::string& out, std::size_t min_fields) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : common::split(out, '\n')) {
        if (common::trim(line).empty()) continue;
        auto f = runtime::nmcli_terse_split(line);
        if (f.size() >= min_fields) rows.push_back(std::move(f));
    }
    return rows;
}

// Accepts only a whole number after trimming: " 72 " gives 72, while "72%", "+5", an empty string
// and a value too big for int give nullopt. Negative numbers pass, which priority_of() needs for a
// metric of -1.
std::optional<int> to_int(std::string_view s) {
    const auto t = common::trim(s);
    int v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops quietly at the first non-digit, so the end pointer is compared as well to
    // refuse trailing text.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::size_t indent_of(const std::string& line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

// `iw list`: some valid interface combination allows an access point and a managed interface
// together (each with a count of 1 to 9).
bool iw_allows_ap_with_station(const std::string& text) {
    const auto lines = common::split(text, '\n');
    // One string per combination. iw wraps long combinations over several lines, so each is joined
    // back together before its groups are examined.
    std::vector<std::string> combos;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("valid interface combinations") == std::string::npos) continue;
        const std::size_t head = indent_of(lines[i]);
        for (std::size_t k = i + 1; k < lines.size(); ++k) {
            const auto t = common::trim(lines[k]);
            if (t.empty()) continue;
            // The block ends at the first line indented no deeper than its heading, which is where
            // the next section of the iw output starts.
            if (indent_of(lines[k]) <= head) break;
            if (t.starts_with("*") || combos.empty()) {
                combos.push_back(t);
            } else {
                combos.back() += " " + t;
            }
        }
        break;
    }
    for (const auto& combo : combos) {
        bool ap = false, managed = false;
        // Walks the groups of one combination. For "#{ managed } <= 1, #{ AP } <= 1" the first
        // pass sets managed, the second sets ap, and the combination is accepted.
        for (std::size_t pos = combo.find("#{"); pos != std::string::npos; pos = combo.find("#{", pos + 2)) {
            const auto close = combo.find('}', pos);
            // The limit is looked for after the closing brace, so that it belongs to this group
            // and not to earlier text.
            const auto le = combo.find("<=", close == std::string::npos ? pos : close);
            if (close == std::string::npos || le == std::string::npos) break;
            std::size_t e = le + 2;
            while (e < combo.size() && combo[e] == ' ') ++e;
            std::size_t d = e;
            while (d < combo.size() && std::isdigit(static_cast<unsigned char>(combo[d]))) ++d;
            const auto n = to_int(std::string_view(combo).substr(e, d - e)).value_or(0);
            // A missing or unreadable limit became 0 above, so such a group is skipped along with
            // limits over 9.
            if (n < 1 || n > 9) continue;
            for (const auto& kind : common::split(combo.substr(pos + 2, close - pos - 2), ',')) {
                const auto k = common::trim(kind);
                ap = ap || k == "AP";
                managed = managed || k == "managed";
            }
        }
        // Both kinds must come from the same combination; finding them in two different ones
        // doesn't mean that they can run together.
        if (ap && managed) return true;
    }
    return false;
}

// Returns the message to show, or nullopt when the name is acceptable. The order matters for the
// message: encoding is checked before length.
std::optional<std::string> ssid_problem(const std::string& ssid) {
    if (ssid.empty()) return "SSID is required";
    if (!common::utf8_valid(ssid)) return "SSID encoding is not supported";
    // The limit is in bytes, not characters: eleven characters of three bytes each make 33 bytes
    // and are refused.
    if (ssid.size() > 32) return "SSID must be 1 to 32 bytes (got " + std::to_string(ssid.size()) + ")";
    // It becomes an nmcli argument: a line break or control character is refused.
    if (common::contains_control(ssid)) return "SSID must not contain line breaks or control characters";
    return std::nullopt;
}

// Here required only selects the message for an empty password, since an empty one also fails the
// length check. A caller with an optional password must therefore skip this call when there is
// none, as connect() does.
std::optional<std::string> psk_problem(const std::string& psk, bool required) {
    if (psk.empty() && required) return "Password is required";
    // Length is counted in characters, so a multi-byte character counts once here, unlike in the
    // SSID check.
    const auto n = common::utf8_length(psk);
    if (n < 8 || n > 63) return "Password must be 8 to 63 characters";
    if (common::contains_control(psk)) return "Password must not contain line breaks or control characters";
    return std::nullopt;
}

// Channel text: nullopt for automatic, else 1 to 13; the error message when invalid.
struct Channel {
    std::optional<int> number;
    std::optional<std::string> problem;
};
// " Auto ", "0" and absent text leave both members empty; "6" gives number 6; "14" and "six" give
// a problem. Callers must look at problem first, because an empty number alone means automatic.
Channel parse_channel(const std::optional<std::string>& channel) {
    const std::string t = common::to_lower(common::trim(channel.value_or("")));
    if (t.empty() || t == "0" || t == "auto") return {};
    const auto n = to_int(t);
    if (!n) return {std::nullopt, "Channel must be a number"};
    if (*n < 1 || *n > 13) return {std::nullopt, "Channel must be between 1 and 13"};
    return {n, std::nullopt};
}

// Tool text with every occurrence of the password masked.
std::string scrubbed(std::string text, const std::optional<std::string>& secret) {
    if (!secret || secret->empty()) return text;
    // The search resumes after the three characters just inserted. Without that step a short
    // secret made of asterisks would match its own mask again and the loop would not end.
    for (auto pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos + 3)) {
        text.replace(pos, secret->size(), "***");
    }
    return text;
}

}  // namespace

// Result of one probe. The defaults describe an unusable device, so probe() can stop at any stage
// and leave the later fields at their "no" values. It is shared as a pointer to const once
// published, so an operation can keep its snapshot while another replaces cap_.
struct WifiManager::Cap {
    bool supported = false;
    // Machine-readable cause when supported is false, also used by unsupported() as the error
    // code; empty after a full probe.
    std::string reason;
    std::string device;
    bool has_ap = false;
    std::vector<std::string> bands;
    // One of "none", "direct" or "sudo". nm_change() compares it with "sudo" to decide how to run
    // nmcli.
    std::string privilege = "none";
    ordered_json perms = ordered_json::object();
    bool ap_permitted = false;
    bool concurrent_ap_sta = false;
    bool nat_available = false;

    ordered_json to_json() const {
        return ordered_json{{"supported", supported},
                            {"reason", reason},
                            {"device", device},
                            {"has_ap", has_ap},
                            {"bands", bands},
                            {"privilege", privilege},
                            {"perms", perms},
                            {"ap_permitted", ap_permitted},
                            {"concurrent_ap_sta", concurrent_ap_sta},
                            {"nat_available", nat_available},
                            {"ap_subnet", AP_SUBNET},
                            {"ap_address", AP_ADDRESS}};
    }
};

// Maps nmcli error text to a stable code by searching for lower-case fragments. Rules are tried
// from top to bottom and the first hit wins: text with both "not found" and "timed out" gives
// ssid_not_found. Empty or unknown text gives connect_failed.
std::string connect_failure_code(const std::string& text) {
    struct Rule {
        std::vector<const char*> needles;
        const char* code;
    };
    // Needles must be written in lower case, because only the incoming text is lowered before the
    // search.
    static const std::vector<Rule> rules = {
        {{"secrets were required", "no secrets", "invalid password"}, "bad_password"},
        {{"not found", "no network with ssid"}, "ssid_not_found"},
        {{"timeout", "timed out"}, "timeout"},
        {{"sae", "wpa3"}, "wpa3_unsupported"},
    };
    const auto lower = common::to_lower(text);
    for (const auto& r : rules) {
        for (const auto* n : r.needles) {
            if (lower.find(n) != std::string::npos) return r.code;
        }
    }
    return "connect_failed";
}

namespace {
// Fills in the system clock when the caller supplied none, so the expiry checks and waits can use
// opts_.clock without a null check.
WifiOptions with_clock(WifiOptions opts) {
    if (!opts.clock) opts.clock = common::system_clock();
    return opts;
}
}  // namespace

// tools_ reads opts_.clock, so opts_ must be declared before tools_ in the class: members are
// initialised in declaration order, whatever order is written here.
WifiManager::WifiManager(WifiOptions opts) : opts_(with_clock(std::move(opts))), tools_(opts_.clock, mu_) {}

// Reads never ask for elevated rights, whatever the snapshot says; this also lets probe() call it
// before the privilege is known.
ToolResult WifiManager::nm_read(const std::vector<std::string>& args, seconds timeout, bool keep) {
    return tools_.nmcli(args, timeout, false, keep);
}

// Takes the caller's snapshot instead of probing again, so the steps of one operation keep the
// same privilege even after state_changed() has cleared the cache.
ToolResult WifiManager::nm_change(const Cap& cap, const std::vector<std::string>& args, seconds timeout) {
    return tools_.nmcli(args, timeout, cap.privilege == "sudo");
}

// Call this after changing NetworkManager, on failure paths too, because a failed command may
// follow others that took effect. Snapshots already held by callers stay valid through their
// shared pointers.
void WifiManager::state_changed() {
    std::lock_guard lock(mu_);
    cap_.reset();
    scan_.reset();
    tools_.drop_reads();
}

// Guard for the public operations: a value is the finished error reply to return, nullopt means
// carry on.
std::optional<ordered_json> WifiManager::unsupported(const Cap& cap) {
    if (cap.supported) return std::nullopt;
    return fail(cap.reason.empty() ? "unsupported" : cap.reason, kUnavailable);
}

// Finds out whether masquerading works by inserting a real rule into the nat table and deleting it
// again. Asking the kernel this way covers missing tools, missing modules and missing rights with
// one exit code.
bool WifiManager::probe_nat(bool privileged) {
    {
        std::lock_guard lock(mu_);
        if (nat_ && opts_.clock->now() - nat_at_ < kNatKeep) return *nat_;
    }
    // The source range is one reserved for documentation, so ordinary traffic shouldn't match the
    // rule while it exists. Insert and delete share this list because iptables deletes by matching
    // the same specification.
    const std::vector<std::string> rule = {"POSTROUTING", "--source", "198.51.100.0/24", "--jump",
                                           "MASQUERADE"};
    std::vector<std::string> insert = {"--table", "nat", "--insert"};
    insert.insert(insert.end(), rule.begin(), rule.end());
    const bool ok = tools_.run("iptables", insert, seconds(10), privileged).code == 0;
    // Deletion is attempted only after a successful insert; otherwise it could hit an equal rule
    // that this call didn't add.
    if (ok) {
        std::vector<std::string> remove = {"--table", "nat", "--delete"};
        remove.insert(remove.end(), rule.begin(), rule.end());
        tools_.run("iptables", remove, seconds(10), privileged);
    }
    std::lock_guard lock(mu_);
    nat_ = ok;
    nat_at_ = opts_.clock->now();
    return ok;
}

// Builds the snapshot in stages, each depending on the one before: nmcli, a running
// NetworkManager, a WiFi device, its bands, then privilege. The first missing requirement sets
// reason and ends the probe.
std::shared_ptr<const WifiManager::Cap> WifiManager::probe(bool force) {
    {
        std::lock_guard lock(mu_);
        if (!force && cap_ && opts_.clock->now() - cap_at_ < kCapKeep) return cap_;
    }
    auto cap = std::make_shared<Cap>();
    // Every exit after the cache check goes through here, so negative results are cached as well
    // and a device without WiFi isn't probed again on each call.
    const auto done = [&]() -> std::shared_ptr<const Cap> {
        std::lock_guard lock(mu_);
        cap_ = cap;
        cap_at_ = opts_.clock->now();
        return cap;
    };
    if (!tools_.find("nmcli")) {
        cap->reason = "no_nmcli";
        return done();
    }
    const auto active = tools_.run("systemctl", {"is-active", "NetworkManager"}, seconds(6));
    bool running = active.code == 0 && common::trim(active.out) == "active";
    // systemctl may be absent or not know the service, so NetworkManager itself is asked before
    // giving up.
    if (!running)
        running = common::trim(nm_read({"-t", "-f", "RUNNING", "general"}, seconds(6)).out) == "running";
    if (!running) {
        cap->reason = "no_networkmanager";
        return done();
    }
    for (const auto& f : terse_rows(nm_read({"-t", "-f", "DEVICE,TYPE", "device"}, seconds(8)).out, 2)) {
        // Wi-Fi Direct helper devices are passed over, and the first remaining WiFi device is used
        // for everything that follows.
        if (f[1] == "wifi" && !f[0].starts_with("p2p-")) {
            cap->device = f[0];
            break;
        }
    }
    if (cap->device.empty()) {
        cap->reason = "no_wifi_device";
        return done();
    }
    bool g2 = false, g5 = false;
    for (const auto& f : terse_rows(
             nm_read({"-t", "-f", "WIFI-PROPERTIES", "device", "show", cap->device}, seconds(8)).out, 2)) {
        // Reduces a dotted property name to its last part in lower case, so "WIFI-PROPERTIES.2GHZ"
        // becomes "2ghz"; a name without a dot is used whole.
        const auto dot = f[0].rfind('.');
        const auto key = common::to_lower(dot == std::string::npos ? f[0] : f[0].substr(dot + 1));
        const bool yes = common::trim(f[1]) == "yes";
        if (key == "ap") cap->has_ap = yes;
        if (key == "2ghz") g2 = yes;
        if (key == "5ghz") g5 = yes;
    }
    // Falls back to 2.4 GHz when neither band is reported, so bands is never empty past this
    // point. Only 5 GHz gives ["a"], both give ["bg", "a"], neither gives ["bg"].
    if (g2 || !g5) cap->bands.push_back("bg");
    if (g5) cap->bands.push_back("a");

    for (const auto& f :
         terse_rows(nm_read({"-t", "-f", "PERMISSION,VALUE", "general", "permissions"}, seconds(8)).out, 2)) {
        cap->perms[f[0]] = common::trim(f[1]);
    }
    const auto perm = [&](const char* name) { return cap->perms.value(name, std::string()); };
    // Direct use needs each listed permission to be "yes"; a value such as "auth" would need an
    // interactive prompt and doesn't count. Otherwise sudo is tried with -n, which fails instead
    // of waiting for a password. A supplied sudo_probe replaces that test.
    if (std::all_of(kDirectPerms.begin(), kDirectPerms.end(),
                    [&](const char* p) { return perm(p) == "yes"; })) {
        cap->privilege = "direct";
    } else if (opts_.sudo_probe ? opts_.sudo_probe()
                                : tools_.run("sudo", {"-n", "true"}, seconds(6)).code == 0) {
        cap->privilege = "sudo";
    } else {
        cap->privilege = "none";
        cap->reason = "no_privilege";
        return done();
    }
    // Sharing has its own permission, so a device can be supported for client use and still be
    // refused by start_ap().
    cap->ap_permitted = cap->privilege == "sudo" || perm(kShareProtected) == "yes";
    cap->concurrent_ap_sta = iw_allows_ap_with_station(tools_.run("iw", {"list"}, seconds(10)).out);
    cap->nat_available = probe_nat(cap->privilege == "sudo");
    cap->supported = true;
    return done();
}

ordered_json WifiManager::capabilities(bool force) {
    return probe(force)->to_json();
}

// Lists the saved WiFi profiles in nmcli's order, or nothing when the command fails. That order
// matters to activate_first_client().
std::vector<WifiManager::Profile> WifiManager::profiles() {
    std::vector<Profile> out;
    const auto r = nm_read({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show"}, seconds(10), true);
    if (nmcli_failed(r)) return out;
    for (const auto& f : terse_rows(r.out, 4)) {
        if (f[2] != "802-11-wireless" && f[2] != "wifi") continue;
        // nmcli prints "--" for a profile that isn't active on a device; it is turned into an
        // empty string, which status() reads as inactive.
        Profile p{f[0], f[1], f[3] == "--" ? "" : f[3], f[0] == AP_PROFILE_NAME};
        // Catches access point profiles saved under another name. This costs one further settings
        // query per profile not already matched by name.
        if (!p.ap) p.ap = settings(p.uuid, "802-11-wireless")["802-11-wireless.mode"] == "ap";
        out.push_back(std::move(p));
    }
    return out;
}

// Returns one section of a profile as property and value pairs. A failed read gives an empty map,
// and callers index it with [], so a missing property reads as an empty string.
std::map<std::string, std::string> WifiManager::settings(const std::string& uuid,
                                                         const std::string& section) {
    std::map<std::string, std::string> out;
    const auto r = nm_read({"-t", "-f", section, "connection", "show", uuid}, seconds(8), true);
    if (nmcli_failed(r)) return out;
    for (auto f : terse_rows(r.out, 2)) {
        const auto key = f[0];
        // With the key removed, the remaining fields are joined again, so a value that contained
        // colons comes back whole: "k", "a", "b" gives "a:b".
        f.erase(f.begin());
        out[key] = common::join(f, ":");
    }
    return out;
}

// Looks for a client profile by name first and by stored SSID second. The full name pass comes
// first so that an exact name wins over an earlier profile with the same SSID, and often saves the
// settings queries.
std::optional<WifiManager::Profile> WifiManager::saved_profile(const std::string& ssid,
                                                               const std::vector<Profile>& all) {
    for (const auto& p : all) {
        if (!p.ap && p.name == ssid) return p;
    }
    for (const auto& p : all) {
        if (!p.ap && settings(p.uuid, "802-11-wireless")["802-11-wireless.ssid"] == ssid) return p;
    }
    return std::nullopt;
}

// A device that isn't listed gives an empty row, which mode_of() turns into "off".
WifiManager::DeviceRow WifiManager::device_row(const std::string& device) {
    for (const auto& f : terse_rows(
             nm_read({"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}, seconds(8)).out, 4)) {
        if (f[0] == device) return {f[2], f[3]};
    }
    return {};
}

std::string WifiManager::mode(const Cap& cap, const std::vector<Profile>& all) {
    return mode_of(device_row(cap.device), all);
}

// The prefix test accepts longer states such as "connected (externally)" but not "connecting". An
// access point is recognised by the fixed profile name or by a listed AP profile with the active
// connection's name; any other connection counts as client.
std::string WifiManager::mode_of(const DeviceRow& row, const std::vector<Profile>& all) {
    if (!row.state.starts_with("connected")) return "off";
    if (row.connection == AP_PROFILE_NAME) return "ap";
    for (const auto& p : all) {
        if (p.ap && p.name == row.connection) return "ap";
    }
    return "client";
}

// Counts lease lines in the first of two files that can be read. A readable but empty first file
// gives 0 and the second isn't consulted.
int WifiManager::lease_count(const std::string& device) {
    const auto root = opts_.state_root;
    // The right-hand parts have no leading slash on purpose: joining an absolute path would
    // discard root.
    const std::filesystem::path files[] = {
        root / "var/lib/NetworkManager" / ("dnsmasq-" + (device.empty() ? "wlan0" : device) + ".leases"),
        root / "var/lib/misc/dnsmasq.leases"};
    for (const auto& f : files) {
        const auto text = common::read_file(f);
        if (!text) continue;
        int n = 0;
        for (const auto& line : common::split(*text, '\n')) n += line.find("10.42.") != std::string::npos;
        return n;
    }
    return 0;
}

// Three outcomes: on, off, or nullopt when WiFi is unsupported, the read failed or the word is
// unknown. Callers must choose what unknown means for them.
std::optional<bool> WifiManager::radio_state() {
    if (!probe(false)->supported) return std::nullopt;
    const auto r = nm_read({"-t", "-f", "WIFI", "radio"}, seconds(6));
    if (nmcli_failed(r)) return std::nullopt;
    const auto v = common::trim(r.out);
    if (v == "enabled") return true;
    if (v == "disabled") return false;
    return std::nullopt;
}

ordered_json WifiManager::set_radio(bool on) {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    // A soft block would keep the radio down, so it is lifted before nmcli is asked. The result
    // isn't checked here; the nmcli reply decides success.
    if (on) tools_.run("rfkill", {"unblock", "wifi"}, seconds(8), cap->privilege == "sudo");
    const auto r = nm_change(*cap, {"radio", "wifi", on ? "on" : "off"}, seconds(12));
    state_changed();
    if (nmcli_failed(r)) {
        const auto text = tool_text(r);
        return fail("radio_failed", text.empty() ? "failed" : text);
    }
    auto res = ok_result();
    res["radio_on"] = on;
    return res;
}

std::optional<ordered_json> WifiManager::ensure_radio_on(const Cap&) {
    // Only a known "off" leads to a switch: an empty optional also compares unequal to false, so
    // an unknown state returns here and the caller goes ahead.
    if (radio_state() != false) return std::nullopt;
    auto r = set_radio(true);
    if (!r.value("ok", false)) return r;
    return std::nullopt;
}

// Applies to one group per call: ap_profiles true touches only access point profiles, false only
// client ones. The caller passes the list, so it must be recent enough to hold the wanted UUIDs.
void WifiManager::set_autoconnect(const Cap& cap, const std::vector<Profile>& all, bool ap_profiles,
                                  bool on) {
    for (const auto& p : all) {
        if (p.ap != ap_profiles) continue;
        nm_change(cap, {"connection", "modify", p.uuid, "connection.autoconnect", on ? "yes" : "no"},
                  seconds(15));
    }
}

// Tries a single profile, the first client in the list, and stops there even if it doesn't come
// up. nmcli waits up to 25 seconds itself; the outer 45 leave it time to report its own failure.
void WifiManager::activate_first_client(const Cap& cap, const std::vector<Profile>& all) {
    for (const auto& p : all) {
        if (p.ap) continue;
        nm_change(cap, {"-w", "25", "connection", "up", p.uuid}, seconds(45));
        return;
    }
}

// Fills a reply that has the same keys in every case. Defaults go in first, so an unsupported
// device returns early with a complete object.
ordered_json WifiManager::status() {
    const auto cap = probe(false);
    const auto c = cap->to_json();
    ordered_json rec;
    // Copies the snapshot's fields except perms; ordered_json keeps them in the order of this
    // list.
    for (const char* k : {"supported", "reason", "device", "has_ap", "ap_permitted", "nat_available", "bands",
                          "privilege", "concurrent_ap_sta", "ap_subnet", "ap_address"}) {
        rec[k] = c[k];
    }
    rec["radio_on"] = false;
    rec["rfkill_blocked"] = false;
    rec["mode"] = "off";
    rec["ssid"] = "";
    rec["signal"] = 0;
    rec["security"] = "";
    rec["ip"] = "";
    rec["saved"] = ordered_json::array();
    rec["ap"] = ordered_json{{"active", false}, {"ssid", ""}, {"channel", ""}, {"clients", 0}};
    rec["internet_priority"] = "auto";
    rec["scan_available"] = false;
    if (!cap->supported) return rec;

    const std::string& dev = cap->device;
    // An unknown radio state is shown as off, which also makes scan_available false.
    const bool radio_on = radio_state().value_or(false);
    rec["radio_on"] = radio_on;
    if (!radio_on) {
        const auto rf = tools_.run("rfkill", {"list", "wifi"}, seconds(6));
        rec["rfkill_blocked"] = rf.out.find("Soft blocked: yes") != std::string::npos;
    }
    const auto all = profiles();
    // One device row serves the mode, the SSID fallback and the address check, so these agree with
    // each other within a reply.
    const auto row = device_row(dev);
    const auto m = mode_of(row, all);
    rec["mode"] = m;
    if (m == "client") {
        const auto list =
            nm_read({"-t", "-f", "IN-USE,SSID,SIGNAL,SECURITY", "device", "wifi", "list", "ifname", dev},
                    seconds(12));
        for (const auto& f : terse_rows(list.out, 4)) {
            if (common::trim(f[0]) != "*") continue;
            rec["ssid"] = f[1];
            rec["signal"] = to_int(f[2]).value_or(0);
            rec["security"] = f[3];
            break;
        }
        // If no listed network is marked as in use, the connection name stands in for the SSID.
        if (rec["ssid"].get<std::string>().empty()) rec["ssid"] = row.connection;
    }
    if (row.state.starts_with("connected")) {
        for (const auto& f :
             terse_rows(nm_read({"-t", "-f", "IP4.ADDRESS", "device", "show", dev}, seconds(8)).out, 2)) {
            // Addresses come numbered, as in "IP4.ADDRESS[1]", hence the prefix test; the first
            // one is reported.
            if (f[0].starts_with("IP4.ADDRESS")) {
                rec["ip"] = common::trim(f[1]);
                break;
            }
        }
    }
    // Points into all, which must not change while this is in use. With several access point
    // profiles the last one is reported.
    const Profile* last_ap = nullptr;
    for (const auto& p : all) {
        if (p.ap) {
            last_ap = &p;
        } else {
            rec["saved"].push_back(
                ordered_json{{"ssid", p.name}, {"uuid", p.uuid}, {"active", !p.device.empty()}});
        }
    }
    // ordered_json keeps its members in a vector, so adding a new key to rec could invalidate this
    // reference. The keys assigned below already exist from the defaults.
    auto& ap = rec["ap"];
    ap["active"] = m == "ap";
    if (last_ap) {
        auto s = settings(last_ap->uuid, "802-11-wireless");
        ap["ssid"] = s["802-11-wireless.ssid"].empty() ? last_ap->name : s["802-11-wireless.ssid"];
        ap["channel"] = s["802-11-wireless.channel"];
    }
    if (m == "ap") ap["clients"] = lease_count(dev);
    rec["internet_priority"] = priority_of(all);
    rec["scan_available"] = m != "ap" && radio_on;
    return rec;
}

// rescan asks nmcli for a fresh radio scan, while force only bypasses the local cache. The access
// point check comes before the cache, so a list saved earlier isn't returned while the access
// point runs.
ordered_json WifiManager::scan(bool rescan, bool force) {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    const auto all = profiles();
    if (mode(*cap, all) == "ap") {
        auto res = fail("ap_active", "Scanning is disabled while the access point is running");
        res["scan_available"] = false;
        return res;
    }
    {
        std::lock_guard lock(mu_);
        if (!force && scan_ && opts_.clock->now() - scan_at_ < kScanKeep) {
            // Works on a copy: the stored object is const and keeps cached as false.
            auto res = *scan_;
            res["cached"] = true;
            return res;
        }
    }
    std::vector<std::string> args = {"-t",     "-f",       "IN-USE,SSID,BSSID,SIGNAL,SECURITY,FREQ,CHAN",
                                     "device", "wifi",     "list",
                                     "ifname", cap->device};
    if (rescan) args.insert(args.end(), {"--rescan", "yes"});
    const auto r = nm_read(args, seconds(25));
    if (nmcli_failed(r)) {
        const auto text = tool_text(r);
        return fail("scan_failed", text.empty() ? "scan failed" : text);
    }
    std::vector<ordered_json> nets;
    // Maps an SSID to its position in nets. A position stays right when push_back moves the
    // elements, where a pointer or reference would not.
    std::map<std::string, std::size_t> index;
    for (const auto& f : terse_rows(r.out, 7)) {
        // Networks that hide their name have nothing to be listed or joined by here, so they are
        // left out.
        if (f[1].empty()) continue;
        const bool in_use = common::trim(f[0]) == "*";
        const bool saved =
            std::any_of(all.begin(), all.end(), [&](const Profile& p) { return !p.ap && p.name == f[1]; });
        ordered_json e{{"ssid", f[1]},     {"bssid", f[2]}, {"signal", to_int(f[3]).value_or(0)},
                       {"security", f[4]}, {"freq", f[5]},  {"chan", f[6]},
                       {"in_use", in_use}, {"saved", saved}};
        const auto it = index.find(f[1]);
        if (it == index.end()) {
            index[f[1]] = nets.size();
            nets.push_back(std::move(e));
            continue;
        }
        auto& kept = nets[it->second];
        // Worked out before kept may be overwritten. With signal 40 in use and then 70 not in use
        // for one SSID, the entry keeps the data of the 70 station but stays marked as in use.
        const bool any_in_use = in_use || kept["in_use"].get<bool>();
        if (e["signal"].get<int>() > kept["signal"].get<int>()) kept = std::move(e);
        kept["in_use"] = any_in_use;
    }
    // The stable sort leaves networks of equal strength in the order nmcli gave them.
    std::stable_sort(nets.begin(), nets.end(), [](const ordered_json& a, const ordered_json& b) {
        return a["signal"].get<int>() > b["signal"].get<int>();
    });
    auto res = ok_result();
    res["networks"] = nets;
    res["cached"] = false;
    std::lock_guard lock(mu_);
    scan_ = std::make_shared<const ordered_json>(res);
    scan_at_ = opts_.clock->now();
    return res;
}

// Joins a network by activating its saved profile or by letting nmcli create one, then waits for
// the device to be connected. The input is checked before anything is changed.
ordered_json WifiManager::connect(const std::string& ssid, const std::optional<std::string>& psk_in,
                                  bool hidden) {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    // An empty password is treated as none, so a saved network keeps its stored one and a new
    // network is joined as open.
    const auto psk = psk_in && !psk_in->empty() ? psk_in : std::nullopt;
    if (auto p = ssid_problem(ssid)) return fail("invalid_ssid", *p);
    if (psk) {
        if (auto p = psk_problem(*psk, false)) return fail("invalid_psk", *p);
    }
    if (auto r = ensure_radio_on(*cap)) return *r;
    // Refers into the snapshot, which cap keeps alive even after ensure_radio_on() has caused the
    // cache to be cleared.
    const std::string& dev = cap->device;
    auto all = profiles();
    // The access point holds the same device, so it goes down first; autoconnect is turned off
    // beforehand so that it doesn't start again by itself.
    if (mode(*cap, all) == "ap") {
        for (const auto& p : all) {
            if (!p.ap) continue;
            nm_change(*cap, {"connection", "modify", p.uuid, "connection.autoconnect", "no"}, seconds(15));
            nm_change(*cap, {"connection", "down", p.uuid}, seconds(20));
        }
    }
    // Taken before the attempt, because the cleanup below must tell a profile that existed already
    // from one created by this call.
    const auto saved = saved_profile(ssid, all);
    std::string uuid;
    ToolResult r;
    if (saved) {
        uuid = saved->uuid;
        if (psk) {
            const auto m = nm_change(*cap,
                                     {"connection", "modify", uuid, "802-11-wireless-security.key-mgmt",
                                      "wpa-psk", "802-11-wireless-security.psk", *psk},
                                     seconds(15));
            // Stops before activation, so the network isn't tried with the old password after the
            // new one was refused. Tool text may echo arguments, hence the masking.
            if (nmcli_failed(m)) {
                state_changed();
                return fail("modify_failed", scrubbed(tool_text(m), psk));
            }
        }
        nm_change(*cap,
                  {"connection", "modify", uuid, "connection.autoconnect", "yes",
                   "802-11-wireless.cloned-mac-address", "permanent"},
                  seconds(15));
        r = nm_change(*cap, {"-w", "25", "connection", "up", uuid}, seconds(45));
    } else {
        std::vector<std::string> args = {"-w", "25", "device", "wifi", "connect", ssid, "ifname", dev};
        if (psk) args.insert(args.end(), {"password", *psk});
        if (hidden) args.insert(args.end(), {"hidden", "yes"});
        r = nm_change(*cap, args, seconds(50));
        if (!nmcli_failed(r)) {
            // nmcli names the new profile itself, so its UUID has to be looked up. If the lookup
            // finds nothing, the connection still counts and uuid is returned empty.
            if (const auto made = saved_profile(ssid, profiles())) {
                uuid = made->uuid;
                nm_change(*cap,
                          {"connection", "modify", uuid, "802-11-wireless.cloned-mac-address", "permanent"},
                          seconds(15));
            }
        }
    }
    bool failed = nmcli_failed(r);
    const std::string text = failed ? scrubbed(tool_text(r), psk) : "";
    if (!failed) {
        // The state is read at least once and then about every second. If time runs out text is
        // empty, so the reply has code connect_failed and the message "Connection failed".
        const auto deadline = opts_.clock->now() + kJoinWait;
        while (!device_row(dev).state.starts_with("connected")) {
            if (opts_.clock->now() >= deadline) {
                failed = true;
                break;
            }
            opts_.clock->sleep_for(seconds(1));
        }
    }
    if (failed) {
        // A new network that failed (a wrong password) must not stay saved.
        for (int attempt = 0; !saved && attempt < 3; ++attempt) {
            const auto left = saved_profile(ssid, profiles());
            if (!left) break;
            nm_change(*cap, {"connection", "delete", left->uuid}, seconds(20));
        }
        state_changed();
        return fail(connect_failure_code(text), text.empty() ? "Connection failed" : text);
    }
    // Keeps the access point from taking the device back on a later start; the list is read again
    // because the connection may have added a profile.
    set_autoconnect(*cap, profiles(), true, false);
    state_changed();
    auto res = ok_result();
    res["ssid"] = ssid;
    res["uuid"] = uuid;
    return res;
}

ordered_json WifiManager::disconnect() {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    const auto r = nm_change(*cap, {"device", "disconnect", cap->device}, seconds(25));
    state_changed();
    if (nmcli_failed(r)) return fail("disconnect_failed", tool_text(r));
    return ok_result();
}

// Removes one profile, the one saved_profile() picks. Access point profiles can't be reached this
// way, since that lookup skips them.
ordered_json WifiManager::forget(const std::string& ssid) {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    if (auto p = ssid_problem(ssid)) return fail("invalid_ssid", *p);
    const auto saved = saved_profile(ssid, profiles());
    if (!saved) return fail("not_found", "No saved network with that name");
    const auto r = nm_change(*cap, {"connection", "delete", saved->uuid}, seconds(20));
    state_changed();
    if (nmcli_failed(r)) return fail("forget_failed", tool_text(r));
    auto res = ok_result();
    res["ssid"] = ssid;
    return res;
}

// Undoes start_ap() after a failed activation: the access point goes down and stops autostarting,
// then client profiles get autoconnect back and the first is activated. The access point profile
// stays saved, and the next start_ap() deletes it.
void WifiManager::roll_back_ap(const Cap& cap, const std::string& ap_uuid) {
    nm_change(cap, {"connection", "down", ap_uuid}, seconds(20));
    nm_change(cap, {"connection", "modify", ap_uuid, "connection.autoconnect", "no"}, seconds(15));
    const auto all = profiles();
    set_autoconnect(cap, all, false, true);
    activate_first_client(cap, all);
}

// Replaces any access point profile with a new one, configures it, moves the device over and
// confirms the result. Checks that need no change come first, so bad input leaves the current
// connection alone.
ordered_json WifiManager::start_ap(const std::string& ssid, const std::string& psk_in,
                                   const std::optional<std::string>& channel) {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    if (!cap->has_ap) return fail("ap_unsupported", "This radio does not support AP mode");
    if (!cap->ap_permitted) return fail("no_privilege", "Not authorized to share a connection");
    if (auto p = ssid_problem(ssid)) return fail("invalid_ssid", *p);
    if (auto p = psk_problem(psk_in, true)) return fail("invalid_psk", *p);
    const auto ch = parse_channel(channel);
    if (ch.problem) return fail("invalid_channel", *ch.problem);
    const std::optional<std::string> psk = psk_in;
    if (auto r = ensure_radio_on(*cap)) return *r;
    const std::string& dev = cap->device;

    // Old access point profiles are removed first, so that the lookup by name below finds the
    // profile added next.
    for (const auto& p : profiles()) {
        if (p.ap) nm_change(*cap, {"connection", "delete", p.uuid}, seconds(15));
    }
    // Created with autoconnect off, because at this point the profile has neither its access point
    // mode nor its password.
    const auto add = nm_change(*cap,
                               {"connection", "add", "type", "wifi", "ifname", dev, "con-name",
                                AP_PROFILE_NAME, "autoconnect", "no", "ssid", ssid},
                               seconds(20));
    if (nmcli_failed(add)) {
        state_changed();
        return fail("ap_create_failed", scrubbed(tool_text(add), psk));
    }
    std::string uuid;
    for (const auto& p : profiles()) {
        if (p.name == AP_PROFILE_NAME) uuid = p.uuid;
    }
    if (uuid.empty()) {
        state_changed();
        return fail("ap_create_failed", "Profile was created but could not be found");
    }
    std::vector<std::string> modify = {"connection",
                                       "modify",
                                       uuid,
                                       "802-11-wireless.mode",
                                       "ap",
                                       "802-11-wireless.band",
                                       "bg",
                                       "802-11-wireless.cloned-mac-address",
                                       "permanent",
                                       "802-11-wireless-security.key-mgmt",
                                       "wpa-psk",
                                       "802-11-wireless-security.proto",
                                       "rsn",
                                       "802-11-wireless-security.pairwise",
                                       "ccmp",
                                       "802-11-wireless-security.group",
                                       "ccmp",
                                       "802-11-wireless-security.pmf",
                                       "1",
                                       "802-11-wireless-security.psk",
                                       psk_in,
                                       "ipv4.method",
                                       "shared",
                                       "ipv4.addresses",
                                       AP_ADDRESS_CIDR,
                                       "ipv6.method",
                                       "ignore",
                                       "connection.autoconnect",
                                       "no"};
    // Left unset for automatic. The accepted range of 1 to 13 fits the "bg" band fixed above.
    if (ch.number) modify.insert(modify.end(), {"802-11-wireless.channel", std::to_string(*ch.number)});
    const auto conf = nm_change(*cap, modify, seconds(25));
    if (nmcli_failed(conf)) {
        // A half-configured profile isn't kept. Client profiles haven't been touched yet, so
        // nothing else needs restoring.
        nm_change(*cap, {"connection", "delete", uuid}, seconds(15));
        state_changed();
        return fail("ap_config_failed", scrubbed(tool_text(conf), psk));
    }
    // Client autoconnect must be off before the disconnect; otherwise NetworkManager could join a
    // saved network and compete for the device.
    set_autoconnect(*cap, profiles(), false, false);
    nm_change(*cap, {"device", "disconnect", dev}, seconds(20));
    const auto up = nm_change(*cap, {"-w", "30", "connection", "up", uuid}, seconds(50));
    const bool up_failed = nmcli_failed(up);
    // A successful command isn't enough: the device must really be in access point mode. When only
    // this second test fails, text is empty and the general message is used.
    if (up_failed || mode(*cap, profiles()) != "ap") {
        roll_back_ap(*cap, uuid);
        state_changed();
        const auto text = up_failed ? scrubbed(tool_text(up), psk) : "";
        return fail("ap_start_failed", text.empty() ? "Access point did not come up" : text);
    }
    // Autostart is enabled only once the access point has been seen running, so a failing setup
    // isn't retried at each boot.
    nm_change(*cap, {"connection", "modify", uuid, "connection.autoconnect", "yes"}, seconds(15));
    state_changed();
    auto res = ok_result();
    res["ssid"] = ssid;
    res["uuid"] = uuid;
    res["subnet"] = AP_SUBNET;
    res["address"] = AP_ADDRESS;
    res["nat_available"] = cap->nat_available;
    return res;
}

// Turns the access point off but keeps its profile, then gives the device back to client use.
// Having no such profile is a success and changes nothing.
ordered_json WifiManager::stop_ap() {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    const auto all = profiles();
    auto res = ok_result();
    res["active"] = false;
    if (std::none_of(all.begin(), all.end(), [](const Profile& p) { return p.ap; })) return res;
    for (const auto& p : all) {
        if (!p.ap) continue;
        nm_change(*cap, {"connection", "down", p.uuid}, seconds(20));
        nm_change(*cap, {"connection", "modify", p.uuid, "connection.autoconnect", "no"}, seconds(15));
    }
    // Reverses what start_ap() did to client profiles; without it, saved networks would no longer
    // be joined automatically.
    set_autoconnect(*cap, all, false, true);
    activate_first_client(*cap, all);
    state_changed();
    return res;
}

// Deletes by UUID, including access point profiles recognised only by their mode. Finding none
// still counts as success.
ordered_json WifiManager::delete_ap() {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    for (const auto& p : profiles()) {
        if (p.ap) nm_change(*cap, {"connection", "delete", p.uuid}, seconds(15));
    }
    state_changed();
    return ok_result();
}

// Works the preference out from the profiles' IPv4 settings, since it isn't stored anywhere else
// here. No client profiles gives "auto".
std::string WifiManager::priority_of(const std::vector<Profile>& all) {
    std::vector<std::map<std::string, std::string>> ipv4;
    for (const auto& p : all) {
        if (!p.ap) ipv4.push_back(settings(p.uuid, "ipv4"));
    }
    // A complete pass of its own, so never-default in any profile wins: metric 50 in the first and
    // never-default "yes" in the second gives "ethernet".
    for (auto& s : ipv4) {
        if (s["ipv4.never-default"] == "yes") return "ethernet";
    }
    for (auto& s : ipv4) {
        const auto metric = to_int(s["ipv4.route-metric"]);
        // -1 is excluded because it means default, yet would pass the test for being below 100. So
        // 50 gives "wifi", while -1, 600 or unreadable text leaves "auto".
        if (metric && *metric != -1 && *metric < 100) return "wifi";
    }
    return "auto";
}

std::string WifiManager::get_internet_priority() {
    if (!probe(false)->supported) return "auto";
    return priority_of(profiles());
}

// Writes the chosen row to every client profile, not just the active one, so the preference also
// holds after a change of network.
ordered_json WifiManager::set_internet_priority(const std::string& pref) {
    const auto cap = probe(false);
    if (auto u = unsupported(*cap)) return *u;
    const auto row = std::find_if(kPriorities.begin(), kPriorities.end(),
                                  [&](const Priority& p) { return pref == p.name; });
    if (row == kPriorities.end()) return fail("invalid_priority", "Priority must be auto, ethernet or wifi");
    const auto all = profiles();
    // all_of is true for an empty list, so this covers both no profiles and access point profiles
    // only.
    if (std::all_of(all.begin(), all.end(), [](const Profile& p) { return p.ap; })) {
        return fail("no_wifi_profile", "No saved WiFi network to apply this to");
    }
    // A failure doesn't stop the loop; the remaining profiles are still updated and the messages
    // are returned together, separated by semicolons.
    std::vector<std::string> failures;
    for (const auto& p : all) {
        if (p.ap) continue;
        const auto r =
            nm_change(*cap,
                      {"connection", "modify", p.uuid, "ipv4.route-metric", row->route_metric,
                       "ipv4.never-default", row->never_default, "ipv4.dns-priority", row->dns_priority},
                      seconds(15));
        if (nmcli_failed(r)) failures.push_back(p.name + ": " + tool_text(r));
    }
    // A route metric takes effect only on re-activation; the wired link is never re-activated.
    if (mode(*cap, all) == "client") {
        for (const auto& p : all) {
            // Only the profile active on this device is brought up again; the others take the new
            // values when they are next activated.
            if (!p.ap && p.device == cap->device) {
                nm_change(*cap, {"-w", "25", "connection", "up", p.uuid}, seconds(45));
                break;
            }
        }
    }
    state_changed();
    if (!failures.empty()) return fail("priority_failed", common::join(failures, "; "));
    auto res = ok_result();
    res["internet_priority"] = pref;
    return res;
}

int wifi_status_main() {
    WifiManager wifi;
    // The forced probe refreshes the snapshot, which status() can then reuse while it is still
    // recent, so both printed objects normally describe the same probe.
    std::cout << common::dumps(wifi.capabilities(true), common::JsonStyle::Indent2) << "\n"
              << common::dumps(wifi.status(), common::JsonStyle::Indent2) << std::endl;
    return 0;
}

}  // namespace qiv::maintenance
