/*
 * Writes call state as JSON text and finds the door station that a call belongs to. The two JSON
 * functions only format the record they are given, filling in a few derived values. The match runs
 * through DoorListCache, which reloads the door list from its file when needed and hands it to
 * match_fanvil_id, a function without state of its own. The cache's mutex covers both reload and
 * match.
 */
#include "telephony/sip_status.hpp"
#include "common/pattern.hpp"

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"

namespace qiv::telephony {

using common::ordered_json;

std::string sip_status_json(const SipStatus& s) {
    ordered_json j;
    j["console_name"] = s.console_name;
    j["sip_ext"] = s.sip_ext;
    j["registered"] = s.registered;
    j["in_call"] = s.in_call;
    j["call_info"] = s.call_info;
    j["peer_ip"] = s.peer_ip;
    j["codec"] = s.codec;
    j["is_hd"] = s.codec == "G722" || s.codec == "OPUS";
    j["music_playing"] = s.music_playing;
    j["fanvil_id"] = s.fanvil_id;
    return common::dumps(j);
}

std::string incoming_call_notice_json(const IncomingCallNotice& n) {
    const std::string caller = n.caller.empty() ? "Unknown" : n.caller;
    const std::string peer = n.peer_ip.empty() ? n.registrar : n.peer_ip;
    ordered_json j;
    j["console_name"] = n.console_name;
    j["sip_ext"] = n.sip_ext;
    j["caller"] = caller;
    j["peer_ip"] = peer;
    j["from"] = "sip:" + caller + "@" + peer;
    j["state"] = "INCOMING";
    return common::dumps(j);
}

namespace {

// Accepts a number as well as a string, so 101 and "101" compare alike; a missing key or other
// type gives an empty text.
std::string text_member(const ordered_json& dev, const char* key) {
    auto it = dev.find(key);
    if (it == dev.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

}  // namespace

std::string match_fanvil_id(const ordered_json& devices, std::string_view call_info,
                            std::string_view peer_ip) {
    if (!devices.is_array()) return {};
    std::string user, host;
    static const common::Pattern sip_uri(R"(sip:([^@\s<>]*)@([^\s>;:]+))");
    // Used only when no SIP URI is found. It takes the first run of one to six digits; a run of
    // seven or more does not match, not even in part.
    static const common::Pattern bare_number(R"((?:^|[^0-9])([0-9]{1,6})(?![0-9]))");
    if (const auto m = sip_uri.search(call_info)) {
        user = m->str(1);
        host = m->str(2);
    } else if (const auto n = bare_number.search(call_info)) {
        user = n->str(1);
    }
    for (const auto& dev : devices) {
        if (!dev.is_object()) continue;
        const std::string ext = text_member(dev, "sip_ext");
        const std::string ip = text_member(dev, "ip");
        // Empty fields never match, otherwise an entry without an extension would fit a call whose
        // user is unknown.
        const bool hit =
            (!ext.empty() && ext == user) || (!ip.empty() && ip == peer_ip) || (!ip.empty() && ip == host);
        if (!hit) continue;
        const std::string id = text_member(dev, "id");
        return id.empty() ? ip : id;
    }
    return {};
}

DoorListCache::DoorListCache(std::shared_ptr<common::Clock> clock)
    : clock_(std::move(clock)), devices_(std::make_unique<ordered_json>(ordered_json::array())) {}

DoorListCache::~DoorListCache() = default;

std::string DoorListCache::match(const std::filesystem::path& file, std::string_view call_info,
                                 std::string_view peer_ip) {
    std::lock_guard lk(mu_);
    const auto now = clock_->now();
    // A changed path reloads at once. A missing or invalid file also counts as read: it leaves an
    // empty list until the 5 s are over.
    if (!loaded_ || file != file_ || now - read_at_ >= std::chrono::seconds(5)) {
        ordered_json list = ordered_json::array();
        if (auto text = common::read_file(file)) {
            if (auto doc = common::parse_json(*text)) {
                if (doc->is_object() && doc->contains("devices") && (*doc)["devices"].is_array())
                    list = (*doc)["devices"];
                else if (doc->is_array())
                    list = *doc;
            }
        }
        *devices_ = std::move(list);
        file_ = file;
        read_at_ = now;
        loaded_ = true;
    }
    return match_fanvil_id(*devices_, call_info, peer_ip);
}

}  // namespace qiv::telephony
