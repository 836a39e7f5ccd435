/*
 * Turns the console's PBX settings, one JSON document, into the text of five Asterisk
 * configuration files, and can read pjsip and dialplan text back into such a document.
 * pbx_generate runs the gen_ functions, which work around bad data: a faulty value gives way to a
 * default or is left out, and a faulty record is skipped. pbx_invalid_field tests a document with
 * the same helpers but names the first bad field instead. pbx_default_config sets the document's
 * shape, which pbx_with_defaults and pbx_import build on. Files are neither read nor written here;
 * texts go in and out as strings.
 */
#include "telephony/asterisk_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::telephony {

namespace {

using common::json_text;
using common::trim;

// Codec names an extension may list. extension_fault refuses a record that holds another one,
// while default_codecs just leaves unknown names out.
const std::set<std::string> kKnownCodecs = {"g722",  "alaw", "ulaw", "opus", "g729",  "gsm",
                                            "speex", "g726", "h264", "vp8",  "h263p", "h263"};

// Letters and digits mean ASCII alone, whatever the locale. An empty string passes, so callers
// that need a value test for it themselves.
bool all_of_chars(std::string_view s, std::string_view extra) {
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// An empty code passes: pbx_invalid_field accepts a blank feature code, and gen_extensions tests
// for blank before it writes one.
bool dial_code(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; });
}
bool context_name(std::string_view s) {
    return !s.empty() && all_of_chars(s, "_-");
}
// Allows '/' on top of the context_name characters, so "custom/welcome" is a sound but no context.
// Dots fail, so "welcome.wav" is refused.
bool sound_name(std::string_view s) {
    return !s.empty() && all_of_chars(s, "_/-");
}
bool one_word(std::string_view s) {
    return !s.empty() && all_of_chars(s, "");
}

// Brackets around an address are taken off first, so "[::1]" and "::1" both pass. The 16 bytes of
// buf hold an address of either family.
bool ip_literal(const std::string& s) {
    unsigned char buf[16];
    std::string v = s;
    if (v.size() > 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
    return ::inet_pton(AF_INET, v.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v.c_str(), buf) == 1;
}
bool host_name(const std::string& s) {
    if (ip_literal(s)) return true;
    // 253 characters is the longest DNS name in text form. IP addresses have returned above, so
    // the colons of IPv6 do not reach this test.
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.' || !all_of_chars(s, ".-"))
        return false;
    return s.find("..") == std::string::npos;
}
bool cidr(const std::string& s) {
    const auto slash = s.find('/');
    if (slash == std::string::npos) return false;
    const std::string addr = s.substr(0, slash), mask = s.substr(slash + 1);
    unsigned char buf[16];
    const bool v4 = ::inet_pton(AF_INET, addr.c_str(), buf) == 1;
    const bool v6 = !v4 && ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
    if (!v4 && !v6) return false;
    // The limit of three digits keeps stoi in range. A longer run of digits goes on to the mask
    // test and fails there.
    if (digits(mask) && mask.size() <= 3) return std::stoi(mask) <= (v4 ? 32 : 128);
    return v4 && ::inet_pton(AF_INET, mask.c_str(), buf) == 1;
}
// Absolute, without "." or ".." parts, and only characters a dialplan argument may hold.
bool clean_folder(const std::string& s) {
    if (s.empty() || s.front() != '/' || !all_of_chars(s, "/_.-")) return false;
    // Parts are compared whole, so "/rec/../x" fails while "/rec/..x" passes.
    for (const auto& part : common::split(s, '/'))
        if (part == "." || part == "..") return false;
    return s.find("//") == std::string::npos;
}

// Reads 5060, 5060.0 and " 5060 " as 5060; 5060.5, "12a", true and null give nothing. Text may
// have at most 11 characters, sign included, which fits a long long with room to spare.
std::optional<long long> whole(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string t = trim(v.get<std::string>());
        if (digits(t) && t.size() < 12) return std::stoll(t);
        if (t.size() > 1 && t[0] == '-' && digits(t.substr(1)) && t.size() < 12) return std::stoll(t);
    }
    return std::nullopt;
}
std::optional<long long> whole_field(const ordered_json& o, const char* key) {
    if (!o.is_object() || !o.contains(key)) return std::nullopt;
    return whole(o[key]);
}

// A missing or mistyped section reads as an empty object, so callers need no checks of their own.
// The result refers into cfg or to the static object, so cfg must outlive it.
const ordered_json& section(const ordered_json& cfg, const char* key) {
    static const ordered_json empty = ordered_json::object();
    if (cfg.is_object() && cfg.contains(key) && cfg[key].is_object()) return cfg[key];
    return empty;
}
const ordered_json& list_of(const ordered_json& obj, const char* key) {
    static const ordered_json empty = ordered_json::array();
    if (obj.is_object() && obj.contains(key) && obj[key].is_array()) return obj[key];
    return empty;
}
// A null counts as absent and gives the fallback, so a setting that defaults to on is turned off
// only by a stored value.
bool flag(const ordered_json& obj, const char* key, bool fallback = false) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
    return common::flag_value(obj[key]);
}
// A value as one line: line breaks dropped.
std::string line_text(const ordered_json& v) {
    // The generated files are read line by line, so a break within a value would start a line of
    // its own.
    std::string s = v.is_null() ? std::string() : json_text(v);
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
    return s;
}
std::string field(const ordered_json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return {};
    return line_text(obj[key]);
}
// The dropped characters carry meaning where names are written: angle brackets and quotes in
// callerid, the comma in a voicemail line, and ';' as the start of a comment. "Desk, 2nd floor"
// becomes "Desk 2nd floor".
std::string clean_name(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(),
                           [](char c) { return c == '<' || c == '>' || c == '"' || c == ',' || c == ';'; }),
            s.end());
    return trim(s);
}
// Blank and null entries stay in the list as empty strings. Among members or codecs such an entry
// then fails its test, while the localnet loops step over it.
std::vector<std::string> text_list(const ordered_json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v) out.push_back(trim(line_text(e)));
    return out;
}

// The first bad field of one record kind; empty when sound.
std::string extension_fault(const ordered_json& e) {
    // The enabled flag is not looked at. The generators pass over disabled records before they
    // ask, but pbx_invalid_field asks for each record, so a disabled extension with a bad number
    // is still reported there.
    if (!e.is_object()) return "extension";
    if (!digits(trim(field(e, "number")))) return "number";
    if (const auto pin = trim(field(e, "vm_pin")); !pin.empty() && !digits(pin)) return "vm_pin";
    if (const auto ctx = trim(field(e, "context")); !ctx.empty() && !context_name(ctx)) return "context";
    if (e.contains("codecs") && !e["codecs"].is_null()) {
        if (!e["codecs"].is_array()) return "codecs";
        for (const auto& c : text_list(e["codecs"]))
            if (!kKnownCodecs.count(c)) return "codecs";
    }
    if (e.contains("max_contacts") && !e["max_contacts"].is_null() && !whole(e["max_contacts"]))
        return "max_contacts";
    return {};
}
std::string members_fault(const ordered_json& g) {
    // Missing or null members are no fault; the generator then leaves the group out, as there is
    // nobody to dial.
    if (g.contains("members") && !g["members"].is_null()) {
        if (!g["members"].is_array()) return "members";
        for (const auto& m : text_list(g["members"]))
            if (!digits(m)) return "members";
    }
    return {};
}
// `timeout`: a timeout that is no whole number is a fault (the routes refuse it; generation
// writes 30 for it).
std::string group_fault(const ordered_json& g, bool ring, bool timeout = false) {
    if (!g.is_object()) return "group";
    if (!digits(trim(field(g, "number")))) return "number";
    if (auto f = members_fault(g); !f.empty()) return f;
    // Paging groups pass ring as false, so a fallback or timeout stored in one is not looked at.
    if (ring) {
        if (const auto fb = trim(field(g, "fallback")); !fb.empty() && !digits(fb)) return "fallback";
        if (timeout && g.contains("timeout") && !g["timeout"].is_null() && !whole(g["timeout"]))
            return "timeout";
    }
    return {};
}
std::string announcement_fault(const ordered_json& a) {
    if (!a.is_object()) return "announcement";
    if (!digits(trim(field(a, "number")))) return "number";
    if (const auto s = trim(field(a, "sound")); !s.empty() && !sound_name(s)) return "sound";
    return {};
}

void skipped(const std::string& what, const ordered_json& record, const std::string& fault) {
    common::log("⚠️ asterisk: " + what + " " + field(record, "number") + " skipped: invalid " + fault);
}

// Asterisk rings devices joined by '&' together: 101 and 102 give "PJSIP/101&PJSIP/102".
std::string group_dial(const std::vector<std::string>& members) {
    std::vector<std::string> parts;
    for (const auto& m : members) parts.push_back("PJSIP/" + m);
    return common::join(parts, "&");
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// An application missing from the map counts as not available. With an empty map the dialplan has
// no recording, voicemail, playback or echo test lines, and paging falls back to Dial.
bool has_app(const PbxApps& apps, const std::string& name) {
    const auto it = apps.find(name);
    return it != apps.end() && it->second;
}

// Numbers a custom dialplan defines at priority 1 ("exten => NUMBER,1,...").
std::set<std::string> overridden_numbers(const std::string& custom) {
    std::set<std::string> out;
    for (const auto& raw : common::split(custom, '\n')) {
        // Both "exten =>" and "exten =" are accepted. "exten => 101,1,Answer()" adds 101; a "same"
        // line, or another priority as in "101,n,Hangup()", adds nothing.
        std::string line = trim(raw);
        if (line.rfind("exten", 0) != 0) continue;
        line = trim(line.substr(5));
        if (line.rfind("=>", 0) == 0)
            line = line.substr(2);
        else if (!line.empty() && line[0] == '=')
            line = line.substr(1);
        else
            continue;
        const auto parts = common::split(line, ',');
        if (parts.size() >= 2 && trim(parts[1]) == "1") out.insert(trim(parts[0]));
    }
    return out;
}

std::vector<std::string> default_codecs(const ordered_json& defaults) {
    std::vector<std::string> out;
    for (const auto& c : text_list(list_of(defaults, "codecs")))
        if (kKnownCodecs.count(c)) out.push_back(c);
    return out;
}

std::string gen_pjsip(const ordered_json& cfg) {
    const auto& net = section(cfg, "network");
    const auto& defs = section(cfg, "defaults");
    const auto& msg = section(cfg, "messaging");
    std::vector<std::string> l = {std::string(kPbxHeader), "", "[global]", "type=global",
                                  "user_agent=QIV-Console"};
    // A missing, zero, negative or unreadable max_calls writes no [general] section, so no limit
    // is set.
    if (const auto mc = whole_field(net, "max_calls"); mc && *mc > 0)
        l.insert(l.end(), {"", "[general]", "maxcalls=" + std::to_string(*mc)});
    std::string bind = trim(field(net, "bind_address"));
    if (!host_name(bind)) bind = "0.0.0.0";
    // A port outside 1 to 65535 falls back to 5060, so 0, 70000 and "abc" each give 5060.
    const auto port_of = [&](const char* key) {
        const auto p = whole_field(net, key);
        return std::to_string(p && *p > 0 && *p < 65536 ? *p : 5060);
    };
    l.insert(l.end(), {"", "[transport-udp]", "type=transport", "protocol=udp",
                       "bind=" + bind + ":" + port_of("udp_port")});
    // An entry that is no valid network is left out, and the remaining ones are still written.
    for (const auto& n : text_list(list_of(net, "localnet")))
        if (!n.empty() && cidr(n)) l.push_back("local_net=" + n);
    for (const char* key : {"external_media_address", "external_signaling_address"})
        if (const auto v = trim(field(net, key)); !v.empty() && host_name(v))
            l.push_back(std::string(key) + "=" + v);
    l.push_back("");
    if (flag(net, "tcp_enabled"))
        l.insert(l.end(), {"[transport-tcp]", "type=transport", "protocol=tcp",
                           "bind=" + bind + ":" + port_of("tcp_port"), ""});
    const std::string def_ctx =
        context_name(trim(field(defs, "context"))) ? trim(field(defs, "context")) : "default";
    const std::string msg_ctx = trim(field(msg, "context"));
    // gen_extensions opens the messaging context under the same two conditions. Keep them alike,
    // or message_context would name a context that the dialplan does not have.
    const bool messaging = flag(msg, "enabled") && context_name(msg_ctx);
    for (const auto& e : list_of(cfg, "extensions")) {
        // Disabled and unnumbered records are passed over silently. A faulty one is logged here,
        // and the other generators then skip it without a second log line.
        if (!e.is_object() || !flag(e, "enabled", true) || trim(field(e, "number")).empty()) continue;
        if (const auto f = extension_fault(e); !f.empty()) {
            skipped("extension", e, f);
            continue;
        }
        const std::string n = trim(field(e, "number"));
        const std::string ctx = trim(field(e, "context"));
        auto codecs = text_list(list_of(e, "codecs"));
        if (codecs.empty()) codecs = default_codecs(defs);
        // The endpoint and its aor both use the extension number as section name and are told
        // apart by type, while the auth section adds "-auth". Extension 101 thus gives [101],
        // [101-auth] and [101] again; pbx_import falls back on the same names when an endpoint
        // does not give them.
        l.insert(l.end(), {"[" + n + "]", "type=endpoint", "context=" + (ctx.empty() ? def_ctx : ctx)});
        if (messaging) l.push_back("message_context=" + msg_ctx);
        l.insert(l.end(),
                 {"disallow=all", "allow=" + common::join(codecs, ","), "auth=" + n + "-auth", "aors=" + n,
                  std::string("direct_media=") + (flag(e, "direct_media") ? "yes" : "no")});
        // These three help with phones behind NAT, and a missing setting counts as on.
        if (flag(net, "rewrite_contact", true)) l.push_back("rewrite_contact=yes");
        if (flag(net, "rtp_symmetric", true)) l.push_back("rtp_symmetric=yes");
        if (flag(net, "force_rport", true)) l.push_back("force_rport=yes");
        if (const auto name = clean_name(field(e, "name")); !name.empty())
            l.push_back("callerid=" + name + " <" + n + ">");
        if (flag(e, "voicemail")) l.push_back("mailboxes=" + n + "@default");
        l.push_back("");
        // Line breaks are dropped again after decoding: field saw just the encoded text, and a
        // break inside the decoded password would split the line.
        l.insert(l.end(), {"[" + n + "-auth]", "type=auth", "auth_type=userpass", "username=" + n,
                           "password=" + line_text(decode_secret(field(e, "password"))), ""});
        // A missing, unreadable or smaller value gives one contact. With remove_existing a new
        // registration then replaces the old one instead of being refused.
        const auto mc = whole_field(e, "max_contacts");
        l.insert(l.end(),
                 {"[" + n + "]", "type=aor", "max_contacts=" + std::to_string(mc && *mc > 1 ? *mc : 1),
                  "remove_existing=yes", ""});
    }
    return joined(l);
}

std::string gen_extensions(const ordered_json& cfg, const PbxApps& apps) {
    const auto& feat = section(cfg, "features");
    const auto& rec = section(cfg, "recording");
    const auto& msg = section(cfg, "messaging");
    const std::string custom = cfg.is_object() && cfg.contains("features") &&
                                       feat.contains("custom_dialplan") && feat["custom_dialplan"].is_string()
                                   ? feat["custom_dialplan"].get<std::string>()
                                   : std::string();
    // Numbers that the custom dialplan defines itself are left out of the generated lines. The
    // custom text joins the same [default] context, where a second priority 1 for a number would
    // clash with the first.
    const auto overridden = overridden_numbers(custom);
    std::vector<std::string> l = {std::string(kPbxHeader), "", "[default]"};

    // Trailing slashes go because the file name below brings its own, so "/rec/" and "/rec" give
    // the same folder.
    std::string rec_path = trim(field(rec, "path"));
    while (rec_path.size() > 1 && rec_path.back() == '/') rec_path.pop_back();
    const std::string rec_format = trim(field(rec, "format"));
    // Path and format are pasted into the arguments of MixMonitor, where a comma or a parenthesis
    // would change the call. If either fails its test, extensions are still dialled, but without
    // recording.
    const bool rec_ok = clean_folder(rec_path) && one_word(rec_format);
    if (!rec_ok) common::log("⚠️ asterisk: recording path or format invalid: recordings off");
    for (const auto& e : list_of(cfg, "extensions")) {
        if (!e.is_object() || !flag(e, "enabled", true) || trim(field(e, "number")).empty()) continue;
        if (!extension_fault(e).empty()) continue;  // logged with pjsip.conf
        const std::string n = trim(field(e, "number"));
        if (overridden.count(n)) continue;
        // Either the global switch or the extension's own turns recording on. MixMonitor takes
        // priority 1 so that it is running before Dial connects the call, and Dial moves to the
        // next priority. With the format wav, a call from 102 to 101 gets a file name ending in
        // "-102-101.wav".
        if ((flag(rec, "enabled") || flag(e, "recording")) && rec_ok && has_app(apps, "MixMonitor")) {
            l.push_back("exten => " + n + ",1,MixMonitor(" + rec_path +
                        "/${STRFTIME(${EPOCH},,%Y%m%d-%H%M%S)}-${CALLERID(num)}-" + n + "." + rec_format +
                        ")");
            l.push_back(" same => n,Dial(PJSIP/" + n + ",30)");
        } else {
            l.push_back("exten => " + n + ",1,Dial(PJSIP/" + n + ",30)");
        }
        // The dialplan gets this far when Dial ends without an answer, for example after its 30
        // seconds. The option u plays the unavailable greeting.
        if (flag(e, "voicemail") && has_app(apps, "VoiceMail"))
            l.push_back(" same => n,VoiceMail(" + n + "@default,u)");
        l.push_back(" same => n,Hangup()");
    }
    l.push_back("");

    const auto title = [](const ordered_json& g, const std::string& n) {
        const auto name = trim(field(g, "name"));
        return name.empty() ? n : name;
    };
    for (const auto& g : list_of(feat, "ring_groups")) {
        const std::string n = trim(field(g, "number"));
        if (n.empty() || !g.is_object()) continue;
        if (const auto f = group_fault(g, true); !f.empty()) {
            skipped("ring group", g, f);
            continue;
        }
        const auto members = text_list(list_of(g, "members"));
        // Without members Dial would have nothing to ring, so such a group gets no lines.
        if (members.empty() || overridden.count(n)) continue;
        // A missing or unreadable timeout gives 30. The group and its fallback each ring for this
        // long, so with 20 a caller may wait 40 seconds before the hangup.
        const auto t = whole_field(g, "timeout");
        const std::string timeout = std::to_string(t ? *t : 30);
        l.push_back("; ring group: " + title(g, n));
        l.push_back("exten => " + n + ",1,Dial(" + group_dial(members) + "," + timeout + ")");
        if (const auto fb = trim(field(g, "fallback")); !fb.empty())
            l.push_back(" same => n,Dial(PJSIP/" + fb + "," + timeout + ")");
        l.insert(l.end(), {" same => n,Hangup()", ""});
    }
    for (const auto& g : list_of(feat, "paging_groups")) {
        const std::string n = trim(field(g, "number"));
        if (n.empty() || !g.is_object()) continue;
        if (const auto f = group_fault(g, false); !f.empty()) {
            skipped("paging group", g, f);
            continue;
        }
        const auto members = text_list(list_of(g, "members"));
        if (members.empty() || overridden.count(n)) continue;
        l.push_back("; paging group: " + title(g, n));
        // Without the Page application a plain Dial rings the members, with headers that ask the
        // phones to answer by themselves.
        if (has_app(apps, "Page")) {
            l.push_back("exten => " + n + ",1,Page(" + group_dial(members) + "," +
                        (flag(g, "duplex") ? "d" : "") + ")");
        } else {
            // The file has to read "\;" here, since a bare ';' would start a comment and cut the
            // rest of the line off.
            l.push_back("exten => " + n +
                        ",1,Set(PJSIP_HEADER(add,Call-Info)=<sip:localhost>\\;answer-after=0)");
            l.push_back(" same => n,Set(PJSIP_HEADER(add,Alert-Info)=Ring Answer)");
            l.push_back(" same => n,Dial(" + group_dial(members) + ",30)");
        }
        l.insert(l.end(), {" same => n,Hangup()", ""});
    }
    for (const auto& a : list_of(feat, "announcements")) {
        const std::string n = trim(field(a, "number"));
        const std::string sound = trim(field(a, "sound"));
        if (n.empty() || sound.empty() || !a.is_object()) continue;
        if (const auto f = announcement_fault(a); !f.empty()) {
            skipped("announcement", a, f);
            continue;
        }
        if (overridden.count(n)) continue;
        l.insert(l.end(), {"; announcement: " + title(a, n), "exten => " + n + ",1,Answer()"});
        // Without Playback the number still answers, then hangs up at once.
        if (has_app(apps, "Playback")) l.push_back(" same => n,Playback(" + sound + ")");
        l.insert(l.end(), {" same => n,Hangup()", ""});
    }
    // The retrieval code opens the mailbox named after the caller's own number, in the [default]
    // voicemail context that gen_voicemail fills.
    const std::string vm_code = trim(field(feat, "vm_retrieve_code"));
    if (flag(feat, "voicemail_enabled") && !vm_code.empty() && dial_code(vm_code) &&
        has_app(apps, "VoiceMailMain"))
        l.insert(l.end(), {"exten => " + vm_code + ",1,VoiceMailMain(${CALLERID(num)}@default)",
                           " same => n,Hangup()", ""});
    const std::string echo = trim(field(feat, "echo_test_code"));
    if (!echo.empty() && dial_code(echo) && has_app(apps, "Echo"))
        l.insert(l.end(),
                 {"exten => " + echo + ",1,Answer()", " same => n,Echo()", " same => n,Hangup()", ""});
    // The custom text goes in as it stands. It has to stay ahead of the messaging section, because
    // lines after that header would belong to the messaging context and no longer to [default].
    if (!custom.empty())
        l.insert(l.end(), {"; ==== دیالپلن سفارشی کاربر — این بخش دستنخورده حفظ میشود ====", custom, ""});

    const std::string ctx = trim(field(msg, "context"));
    if (flag(msg, "enabled") && context_name(ctx)) {
        std::string event = trim(field(msg, "ami_event"));
        if (!context_name(event)) event = "QivMessage";
        // Three steps shared by both extensions below; the first still lacks its "exten => NUMBER"
        // start. For a sender "<sip:101@host>" the inner CUT leaves "<sip:101" and the outer one
        // "101". The body travels as base64, so commas and line breaks in it cannot break up the
        // event. AsteriskAMI::dispatch reads the fields by these names, so a renamed field must
        // change there too.
        const std::vector<std::string> head = {
            ",1,NoOp(QIV MSG ${MESSAGE(from)} -> ${EXTEN})",
            " same => n,Set(QIVFROM=${CUT(CUT(MESSAGE(from),@,1),:,2)})",
            " same => n,UserEvent(" + event +
                ",From: ${QIVFROM},To: ${EXTEN},Body64: ${BASE64_ENCODE(${MESSAGE(body)})},Epoch: ${EPOCH})"};
        l.insert(l.end(), {"; ==== QIV text messaging (SIP MESSAGE) — generated ====", "[" + ctx + "]"});
        const std::string console_ext = trim(field(msg, "console_extension"));
        // Texts to the console's own number end with the event. Asterisk prefers an exact number
        // to a pattern, so they do not reach the _X. lines below, which raise the event as well
        // and then pass the message on to the phone.
        if (digits(console_ext))
            l.insert(l.end(),
                     {"exten => " + console_ext + head[0], head[1], head[2], " same => n,Hangup()", ""});
        l.insert(
            l.end(),
            {"exten => _X." + head[0], head[1], head[2], " same => n,MessageSend(pjsip:${EXTEN},${QIVFROM})",
             " same => n,NoOp(MESSAGE_SEND_STATUS=${MESSAGE_SEND_STATUS})", " same => n,Hangup()", ""});
    }
    return joined(l);
}

std::string gen_voicemail(const ordered_json& cfg) {
    std::vector<std::string> l = {std::string(kPbxHeader),
                                  "",
                                  "[general]",
                                  "format=wav49|gsm|wav",
                                  "attach=no",
                                  "maxmsg=100",
                                  "",
                                  "[default]"};
    // The switch governs the mailboxes alone; [general] and an empty [default] are written either
    // way.
    if (flag(section(cfg, "features"), "voicemail_enabled"))
        for (const auto& e : list_of(cfg, "extensions")) {
            const std::string n = trim(field(e, "number"));
            if (!e.is_object() || n.empty() || !flag(e, "enabled", true) || !flag(e, "voicemail")) continue;
            if (!extension_fault(e).empty()) continue;
            const std::string pin = trim(field(e, "vm_pin"));
            const std::string name = clean_name(field(e, "name"));
            // Without a PIN the number serves as the PIN, and without a name it serves as the
            // name: extension 101 with neither gives "101 => 101,101".
            l.push_back(n + " => " + (pin.empty() ? n : pin) + "," + (name.empty() ? n : name));
        }
    l.push_back("");
    return joined(l);
}

std::string gen_rtp(const ordered_json& cfg) {
    const auto& net = section(cfg, "network");
    const bool has_start = net.contains("rtp_start") && !net["rtp_start"].is_null();
    const bool has_end = net.contains("rtp_end") && !net["rtp_end"].is_null();
    auto start = has_start ? whole(net["rtp_start"]) : std::optional<long long>(0);
    auto end = has_end ? whole(net["rtp_end"]) : std::optional<long long>(0);
    long long s = 10000, e = 20000;
    // A missing, null or zero value takes the default for its own end of the range. A value that
    // is no whole number sets both ends back: start 12000 with end "x" gives 10000 to 20000.
    if (start && end) {
        s = *start ? *start : 10000;
        e = *end ? *end : 20000;
    }
    // Keeps the end above the start: a start of 30000 with no end first pairs with 20000 and then
    // becomes 30000 to 31000.
    if (e <= s) e = s + 1000;
    return joined({std::string(kPbxHeader), "[general]", "rtpstart=" + std::to_string(s),
                   "rtpend=" + std::to_string(e)});
}

std::string gen_manager(const ordered_json& cfg) {
    const auto& ami = section(cfg, "ami");
    if (!flag(ami, "enabled", true))
        return joined({std::string(kPbxHeader), "", "[general]", "enabled = no"});
    const auto port = whole_field(ami, "port");
    std::string user = trim(field(ami, "username"));
    // The fallback equals the default username in AsteriskAMI::Options, so a client left at its
    // defaults still finds its account.
    if (!context_name(user)) user = "qivconsole";
    // The account may connect from loopback alone, reads the user class and writes the message
    // class. A further event or action in AsteriskAMI may need wider rights here. The secret is
    // written as stored and does not pass through decode_secret, unlike the extension passwords.
    return joined({std::string(kPbxHeader),
                   "",
                   "[general]",
                   "enabled = yes",
                   "webenabled = no",
                   "bindaddr = 127.0.0.1",
                   "port = " + std::to_string(port && *port > 0 ? *port : 5038),
                   "displayconnects = no",
                   "timestampevents = no",
                   "",
                   "; Loopback only, and deliberately narrow: the console needs to hear",
                   "; UserEvent and to send MessageSend, nothing else.",
                   "[" + user + "]",
                   "secret = " + trim(field(ami, "secret")),
                   "deny = 0.0.0.0/0.0.0.0",
                   "permit = 127.0.0.1/255.255.255.255",
                   "read = user",
                   "write = message",
                   "eventfilter = Event: UserEvent",
                   "writetimeout = 1000"});
}

// Other spellings, "on" and "y" among them, count as no, and so does an empty value.
bool yes(const std::string& v) {
    const auto t = common::to_lower(trim(v));
    return t == "yes" || t == "true" || t == "1";
}

}  // namespace

// A setting added to one of the sections here also reaches stored documents that lack it, through
// pbx_with_defaults. The AMI secret starts empty and has to be filled in, because
// AsteriskAMI::start refuses to run without one.
ordered_json pbx_default_config() {
    return ordered_json{
        {"version", 1},
        {"network",
         {{"bind_address", "0.0.0.0"},
          {"udp_port", 5060},
          {"tcp_enabled", false},
          {"tcp_port", 5060},
          {"localnet", ordered_json::array()},
          {"external_media_address", ""},
          {"external_signaling_address", ""},
          {"rtp_symmetric", true},
          {"force_rport", true},
          {"rewrite_contact", true},
          {"max_calls", 10},
          {"rtp_start", 10000},
          {"rtp_end", 20000}}},
        {"defaults",
         {{"codecs", {"g722", "alaw", "ulaw", "h264", "vp8"}},
          {"context", "default"},
          {"max_contacts", 1},
          {"direct_media", false}}},
        {"extensions", ordered_json::array()},
        {"messaging",
         {{"enabled", true},
          {"context", "qiv-message"},
          {"console_extension", "199"},
          {"ami_event", "QivMessage"}}},
        {"ami",
         {{"enabled", true},
          {"username", "qivconsole"},
          {"secret", ""},
          {"host", "127.0.0.1"},
          {"port", 5038}}},
        {"features",
         {{"ring_groups", ordered_json::array()},
          {"paging_groups", ordered_json::array()},
          {"announcements", ordered_json::array()},
          {"voicemail_enabled", false},
          {"vm_retrieve_code", "*97"},
          {"echo_test_code", ""},
          {"custom_dialplan", ""}}},
        {"recording", {{"enabled", false}, {"path", "/var/spool/asterisk/monitor"}, {"format", "wav"}}}};
}

ordered_json pbx_with_defaults(const ordered_json& doc) {
    auto out = pbx_default_config();
    if (!doc.is_object()) return out;
    // Starting from the stored document keeps its values and its unknown keys. Filling goes two
    // levels deep: a missing "network" comes in whole and a missing "udp_port" is added alone, but
    // the records inside lists such as "extensions" stay as they are. A key that is present with
    // null is not replaced.
    ordered_json merged = doc;
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (!merged.contains(it.key())) {
            merged[it.key()] = it.value();
        } else if (it.value().is_object() && merged[it.key()].is_object()) {
            for (auto d = it.value().begin(); d != it.value().end(); ++d)
                if (!merged[it.key()].contains(d.key())) merged[it.key()][d.key()] = d.value();
        }
    }
    return merged;
}

std::string encode_secret(std::string_view plain) {
    return plain.empty() ? std::string() : common::base64_encode(plain);
}

// Accepts encoded and plain values alike. Text counts as encoded when it decodes to valid UTF-8
// and encoding the result gives the same text again. "MTIzNA==" comes back as "1234", while a
// plain "1234" decodes to bytes that are not UTF-8 and is returned unchanged.
std::string decode_secret(std::string_view stored) {
    if (stored.empty()) return {};
    const auto decoded = common::base64_decode(stored);
    if (decoded && common::utf8_valid(*decoded) && common::base64_encode(*decoded) == stored) return *decoded;
    return std::string(stored);
}

// Entries ahead of the first section header are dropped. Repeated sections and keys are kept in
// file order, so the caller decides which one counts. Text behind the closing bracket is ignored:
// "[101](base)" is named 101.
std::vector<ConfSection> parse_conf(std::string_view text) {
    std::vector<ConfSection> out;
    for (const auto& raw : common::split(text, '\n')) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[' && line.find(']') != std::string::npos) {
            out.push_back({trim(line.substr(1, line.find(']') - 1)), {}});
            continue;
        }
        const auto eq = line.find('=');
        if (out.empty() || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (const auto semi = value.find(';'); semi != std::string::npos) value.resize(semi);
        out.back().items.emplace_back(trim(line.substr(0, eq)), trim(value));
    }
    return out;
}

ordered_json pbx_import(std::string_view pjsip_conf, std::string_view extensions_conf) {
    auto cfg = pbx_default_config();
    // Without pjsip.conf text the result is the plain defaults, and extensions_conf is not looked
    // at.
    if (trim(pjsip_conf).empty()) return cfg;
    using Items = std::vector<std::pair<std::string, std::string>>;
    // One map for each type, because an endpoint and its aor usually share a name and would
    // overwrite each other in a single one. A later section of the same type and name replaces the
    // earlier.
    std::map<std::string, Items> endpoints, auths, aors;
    // For a repeated key the first value counts.
    const auto get = [](const Items& items, const std::string& key) -> std::optional<std::string> {
        for (const auto& [k, v] : items)
            if (k == key) return v;
        return std::nullopt;
    };
    auto& net = cfg["network"];
    for (const auto& s : parse_conf(pjsip_conf)) {
        const std::string type = get(s.items, "type").value_or("");
        if (type == "endpoint") endpoints[s.name] = s.items;
        if (type == "auth") auths[s.name] = s.items;
        if (type == "aor") aors[s.name] = s.items;
        if (type == "transport") {
            if (const auto bind = get(s.items, "bind"); bind && bind->find(':') != std::string::npos) {
                const auto colon = bind->rfind(':');
                const std::string host = trim(bind->substr(0, colon)), port = trim(bind->substr(colon + 1));
                net["bind_address"] = host.empty() ? "0.0.0.0" : host;
                if (digits(port) && port.size() < 6) net["udp_port"] = std::stoi(port);
            }
        }
        if (type == "global")
            for (const char* k : {"rtp_symmetric", "force_rport", "rewrite_contact"})
                if (const auto v = get(s.items, k)) net[k] = yes(*v);
        if (s.name == "general")
            if (const auto mc = get(s.items, "maxcalls"); mc && digits(*mc) && mc->size() < 9)
                net["max_calls"] = std::stoi(*mc);
    }
    // Endpoints drive the import: an auth or aor section that none of them refers to is dropped,
    // and a missing one leaves an empty password or a single contact. The map orders names as
    // text, so 1000 comes before 101.
    for (const auto& [n, items] : endpoints) {
        const auto auth_name = get(items, "auth").value_or(n + "-auth");
        const auto aor_name = get(items, "aors").value_or(n);
        std::string password;
        if (auths.count(auth_name)) password = get(auths[auth_name], "password").value_or("");
        ordered_json codecs = ordered_json::array();
        if (const auto allow = get(items, "allow"))
            for (const auto& c : common::split(*allow, ','))
                if (!trim(c).empty()) codecs.push_back(trim(c));
        if (codecs.empty()) codecs = cfg["defaults"]["codecs"];
        int max_contacts = 1;
        if (aors.count(aor_name))
            if (const auto mc = get(aors[aor_name], "max_contacts"); mc && digits(*mc) && mc->size() < 6)
                max_contacts = std::max(1, std::stoi(*mc));
        const auto callerid = get(items, "callerid").value_or("");
        // The name is taken over unchecked, so an endpoint called "trunk" becomes an extension
        // that extension_fault reports for its number. Voicemail and recording are not read from
        // the endpoint and start switched off.
        cfg["extensions"].push_back({{"number", n},
                                     {"name", callerid.empty() ? n : callerid},
                                     {"password", encode_secret(password)},
                                     {"codecs", codecs},
                                     {"context", get(items, "context").value_or("default")},
                                     {"max_contacts", max_contacts},
                                     {"direct_media", yes(get(items, "direct_media").value_or(""))},
                                     {"voicemail", false},
                                     {"vm_pin", ""},
                                     {"recording", false},
                                     {"enabled", true}});
    }
    std::vector<std::string> kept;
    for (const auto& raw : common::split(extensions_conf, '\n')) {
        const std::string t = trim(raw);
        // Section headers are dropped because gen_extensions places the custom text inside
        // [default]; lines from several contexts therefore end up together.
        if (t.empty() || t[0] == ';' || t[0] == '[') continue;
        // "exten => N,1,Dial(PJSIP/N)" is what the generator would write anyway.
        if (t.rfind("exten", 0) == 0) {
            std::string rest = trim(t.substr(5));
            if (rest.rfind("=>", 0) == 0) {
                rest = trim(rest.substr(2));
                // The line must match exactly. "exten => 101,1,Dial(PJSIP/101)" is dropped, but
                // with a timeout added it is kept, and overridden_numbers then makes it stand in
                // for the generated lines of 101. Without a comma n stays empty and the line is
                // kept.
                const auto comma = rest.find(',');
                const std::string n = rest.substr(0, comma == std::string::npos ? 0 : comma);
                if (digits(n) && rest == n + ",1,Dial(PJSIP/" + n + ")") continue;
            }
        }
        std::string r = raw;
        while (!r.empty() && std::isspace(static_cast<unsigned char>(r.back()))) r.pop_back();
        kept.push_back(r);
    }
    cfg["features"]["custom_dialplan"] = trim(common::join(kept, "\n"));
    return cfg;
}

std::vector<std::pair<std::string, std::string>> pbx_generate(const ordered_json& cfg, const PbxApps& apps) {
    return {{"pjsip.conf", gen_pjsip(cfg)},
            {"extensions.conf", gen_extensions(cfg, apps)},
            {"voicemail.conf", gen_voicemail(cfg)},
            {"rtp.conf", gen_rtp(cfg)},
            {"manager.conf", gen_manager(cfg)}};
}

// Reports what generation would quietly replace or skip. The checks stop at the first fault and
// return the bare key, so "context" can come from the defaults, an extension or the messaging
// section.
std::string pbx_invalid_field(const ordered_json& cfg) {
    const auto& net = section(cfg, "network");
    for (const char* key : {"bind_address", "external_media_address", "external_signaling_address"}) {
        if (!net.contains(key) || net[key].is_null()) continue;
        const std::string v = trim(json_text(net[key]));
        // A blank bind_address is a fault, while the two external addresses may be blank, which
        // leaves them out of pjsip.conf.
        if ((!v.empty() || std::string(key) == "bind_address") && !host_name(v)) return key;
    }
    for (const char* key : {"udp_port", "tcp_port", "rtp_start", "rtp_end", "max_calls"})
        if (net.contains(key) && !net[key].is_null()) {
            const auto v = whole(net[key]);
            if (!v || *v < 0 || *v > 65535 * 100) return key;
        }
    if (net.contains("localnet") && !net["localnet"].is_null()) {
        if (!net["localnet"].is_array()) return "localnet";
        for (const auto& n : text_list(net["localnet"]))
            if (!n.empty() && !cidr(n)) return "localnet";
    }
    const auto& defs = section(cfg, "defaults");
    if (const auto ctx = trim(field(defs, "context")); !ctx.empty() && !context_name(ctx)) return "context";
    for (const auto& c : text_list(list_of(defs, "codecs")))
        if (!kKnownCodecs.count(c)) return "codecs";
    for (const auto& e : list_of(cfg, "extensions"))
        if (auto f = extension_fault(e); !f.empty()) return f;
    const auto& feat = section(cfg, "features");
    for (const auto& g : list_of(feat, "ring_groups"))
        if (auto f = group_fault(g, true, true); !f.empty()) return f;
    for (const auto& g : list_of(feat, "paging_groups"))
        if (auto f = group_fault(g, false); !f.empty()) return f;
    for (const auto& a : list_of(feat, "announcements"))
        if (auto f = announcement_fault(a); !f.empty()) return f;
    for (const char* key : {"vm_retrieve_code", "echo_test_code"})
        if (!dial_code(trim(field(feat, key)))) return key;
    const auto& msg = section(cfg, "messaging");
    if (const auto ctx = trim(field(msg, "context")); !ctx.empty() && !context_name(ctx)) return "context";
    if (const auto ce = trim(field(msg, "console_extension")); !ce.empty() && !digits(ce))
        return "console_extension";
    if (const auto ev = trim(field(msg, "ami_event")); !ev.empty() && !context_name(ev)) return "ami_event";
    const auto& ami = section(cfg, "ami");
    if (const auto u = trim(field(ami, "username")); !u.empty() && !context_name(u)) return "username";
    if (common::contains_control(field(ami, "secret"))) return "secret";
    const auto& rec = section(cfg, "recording");
    std::string path = trim(field(rec, "path"));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An absent path or format is accepted, but one that is present and blank is a fault, since
    // clean_folder and one_word refuse empty text.
    if (rec.contains("path") && !clean_folder(path)) return "path";
    if (rec.contains("format") && !one_word(trim(field(rec, "format")))) return "format";
    return {};
}

std::string pbx_random_password() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // Rejected bytes can leave a draw of 16 short of 12 characters, and the outer loop then draws
    // again. The highest byte used is 247, and 247 % 62 = 61 picks the last character.
    while (out.size() < 12)
        for (unsigned char b : common::random_bytes(16))
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (b < 248 && out.size() < 12) out.push_back(kAlphabet[b % kAlphabet.size()]);
    return out;
}

std::string pbx_new_secret() {
    static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const std::string bytes = common::random_bytes(20);
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    // Bytes enter at the low end of buffer, and characters are taken from the top of the unread
    // bits. A first byte of 255 gives one character from its upper five bits (31, the last of the
    // alphabet) and leaves three bits for the next byte. At most 12 bits are unread at a time, so
    // it does not matter that older ones are shifted out of buffer.
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    return out;  // 160 bits: exactly 32 characters, no padding
}

std::string secret_from_manager_conf_text(std::string_view text, std::string_view username) {
    bool inside = false;
    for (const auto& raw : common::split(text, '\n')) {
        const std::string line = trim(raw);
        if (!line.empty() && line[0] == '[') {
            // The header must equal the bracketed name exactly; any other header ends the section.
            // An unknown user, or a section without a secret, gives an empty string.
            inside = line == "[" + std::string(username) + "]";
            continue;
        }
        if (inside && common::to_lower(line).rfind("secret", 0) == 0 && line.find('=') != std::string::npos)
            return trim(line.substr(line.find('=') + 1));
    }
    return {};
}

}  // namespace qiv::telephony
