/*
 * Decides from the topic text and a few flags passed by the caller whether and how a message
 * passes between the console and the cloud. plan_cloud_mirror handles the outward direction: it
 * applies the allow rule, the leader gate, the retain rule and the user rule in that order, then
 * settles QoS and action. For the inward direction, local_topic_for strips the device prefix and
 * is_cloud_inject_allowed_topic judges a local topic. The outward rule passes whatever it does not
 * refuse, while the inward rule refuses whatever it does not list. Nothing is remembered between
 * calls, so order matters only among the tests inside a function.
 */
#include "runtime/cloud_topics.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.hpp"

namespace qiv::runtime {

namespace {

// Leader-gated topics, exact and by prefix (case kept).
constexpr std::string_view kGlobalMirrorLeaderTopics[] = {
    "smartpanel/chipids",       "smartpanel/group_names",
    "smartpanel/speaker_no",    "smartpanel/speaker_status",
    "music/speaker_mute",       "smartpanel/speakers_detailed",
    "smartpanel/speaker_sipno", "call_topic",
};
// Plain starts-with matches with no separator check, so "smartpanel/curtains" also covers longer
// topics that merely begin with those characters.
constexpr std::string_view kGlobalMirrorLeaderPrefixes[] = {
    "smartpanel/groupkeys",
    "smartpanel/curtains",
    "smartpanel/curtain_groups",
    "smartpanel/home_modes",
    "smartpanel/home_modes/",
    "smartpanel/cloud_permissions",
    "smartpanel/rouls",
    "smartpanel/keyids",
    "smartpanel/relayids",
    "smartpanel/sensorids",
    "smartpanel/config/",
    "smartpanel/status/",
    "ac/",
    "smartpanel/thermostat_schedules",
    "smartpanel/thermostat_schedule_status",
    "energymon/",
    "burglar-",
};
// Compared with the topic exactly as it arrives: another case or a leading "/" does not match.
// Both is_always_retained_mirror_topic and may_mirror_without_user read this table, so a new entry
// changes the two together.
constexpr std::string_view kCloudRetainTopics[] = {
    "smartpanel/keyids",
    "smartpanel/home_modes/registry",
    "smartpanel/chipids",
    "smartpanel/home_modes/config",
    "smartpanel/relayids",
    "smartpanel/sensorids",
    "smartpanel/rouls",
    "smartpanel/group_names",
    "smartpanel/curtain_groups",
    "smartpanel/thermostat_schedule_status",
    "smartpanel/ir_remote_discovered",
    "smartpanel/thermostat_schedules",
    "smartpanel/remotes",
    "smartpanel/home_modes",
    "smartpanel/cloud_permissions",
    "smartpanel/home_modes/active",
    "smartpanel/groupkeys",
    "smartpanel/curtains",
};
// Commands and requests that only the cloud or the panels send: never mirrored.
constexpr std::string_view kMirrorRefusedExact[] = {
    "music/playlist_update",        "music/command",   "smartpanel/logs_stats_request",
    "smartpanel/home_modes/select", "smartpanel/ping", "smartpanel/logs_request",
};
// Status topics that only the console publishes: never injected.
constexpr std::string_view kInjectRefusedStatus[] = {
    "smartpanel/chipids",
    "smartpanel/logs_response",
    "smartpanel/speaker_no",
    "smartpanel/time",
    "music/playlist_update_response",
    "smartpanel/relayids",
    "music/config",
    "smartpanel/speaker_status",
    "music/speaker_mute",
    "smartpanel/home_modes/active",
    "qiv/sip/status",
    "music/playlists",
    "smartpanel/logs_stats_response",
    "smartpanel/speaker_sipno",
    "music/status",
    "smartpanel/keyids",
    "smartpanel/pong",
    "smartpanel/group_names",
    "smartpanel/timestamp",
    "music/list_response",
    "smartpanel/speakers_detailed",
    "music/active_clients_response",
    "call_topic",
};
// Tested against the lowered topic without its leading "/", so an entry containing a capital
// letter or starting with "/" could not match. The same holds for the other inject tables.
constexpr std::string_view kCloudInjectExactTopics[] = {
    "music/playlist_update",
    "smartpanel/cloud_presence",
    "qiv/datetime/set",
    "qiv/datetime/sync",
    "music/command",
    "qiv/weather/refresh",
    "smartpanel/speaker_no/request",
    "smartpanel/logs_stats_request",
    "smartpanel/equalizer",
    "smartpanel/home_modes/select",
    "console_topic",
    "smartpanel/ping",
    "smartpanel/logs_request",
    "qiv/speaker-groups/update",
    "music/airplay_status",
};
constexpr std::string_view kCloudInjectPrefixes[] = {"smartpanel/config/", "qiv/rtp/lease/", "paging/mic/"};
// Each entry is also in kCloudRetainTopics. The retained topics left out here are not writable
// from the cloud: some are in kInjectRefusedStatus, and others, such as "smartpanel/sensorids",
// simply match no allow rule.
constexpr std::string_view kCloudInjectRetainWritable[] = {
    "smartpanel/home_modes/registry",
    "smartpanel/home_modes/config",
    "smartpanel/rouls",
    "smartpanel/curtain_groups",
    "smartpanel/ir_remote_discovered",
    "smartpanel/remotes",
    "smartpanel/thermostat_schedules",
    "smartpanel/cloud_permissions",
    "smartpanel/groupkeys",
    "smartpanel/home_modes",
    "smartpanel/curtains",
};
// Channel names of the per-channel relay firmware topics: a word alone, or a word and digits.
constexpr std::string_view kLegacyChannelWords[] = {"relay_cnt", "input_cnt", "status", "ip", "sn", "mac"};
// The overlap of "relay" and "r" does no harm: for "relay3" the word "r" leaves "elay3", which is
// not all digits, while "relay" leaves "3".
constexpr std::string_view kLegacyChannelNumbered[] = {"relay", "input", "r", "i"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

template <std::size_t N>
bool begins_with_one_of(std::string_view s, const std::string_view (&set)[N]) {
    return std::any_of(std::begin(set), std::end(set), [&](std::string_view p) { return s.starts_with(p); });
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

std::string_view drop_slash(std::string_view s) {
    return s.starts_with('/') ? s.substr(1) : s;
}

// Lower case and without a leading "/", the form of the "any case" rules.
std::string any_case(std::string_view topic) {
    // to_lower's result lives until the end of this statement, so the view that drop_slash takes
    // of it must be copied into a string here. One "/" is removed at most.
    return std::string(drop_slash(common::to_lower(topic)));
}

bool all_digits(std::string_view s) {
    // An empty text is not a number, so a bare "relay" or "r" is no numbered channel. The unsigned
    // char parameter keeps bytes above 127 from reaching isdigit as negative values, which would
    // be undefined.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool all_hex(std::string_view s) {
    // An empty text passes, so the caller has to check the length first.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Case-insensitive tests on the topic without its leading "/", without copying it.
bool istarts_with(std::string_view s, std::string_view prefix) {
    // Only the topic's characters are lowered, so the prefix must be given in lower case; the same
    // goes for the suffix in iends_with.
    s = drop_slash(s);
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}
bool iends_with(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    const std::size_t off = s.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[off + i])) != suffix[i]) return false;
    return true;
}

// Accepts twelve hex digits, or six pairs joined by colons. In the 17-character form the colons
// belong at indexes 2, 5, 8, 11 and 14, the ones where i % 3 is 2; every other position must be a
// hex digit.
bool is_speaker_mac_topic(std::string_view t) {
    if (t.size() == 12) return all_hex(t);
    if (t.size() != 17) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? t[i] != ':' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

// Expects a topic that any_case has already lowered; it does no folding of its own.
bool is_ir_topic_ending(std::string_view low, std::string_view end) {
    return (low.starts_with("qiv/irtp") || low.starts_with("qiv/irrf")) && low.ends_with(end);
}

}  // namespace

std::string cloud_topic_for(std::string_view device_uuid, std::string_view local_topic) {
    return std::string(device_uuid) + "/" + std::string(drop_slash(local_topic));
}

std::optional<std::string> local_topic_for(std::string_view device_uuid, std::string_view cloud_topic) {
    const std::string prefix = std::string(device_uuid) + "/";
    // With an empty device id the prefix would be just "/", and any topic starting with a slash
    // would seem to belong to this device.
    if (device_uuid.empty() || !cloud_topic.starts_with(prefix)) return std::nullopt;
    std::string rest(cloud_topic.substr(prefix.size()));
    // Only "QIV/" topics get the slash back: "<id>/QIV/relay1/out/string" becomes
    // "/QIV/relay1/out/string", while "<id>/smartpanel/ping" becomes "smartpanel/ping". A slash
    // that cloud_topic_for removed from another topic is therefore not restored.
    return rest.starts_with("QIV/") ? "/" + rest : rest;
}

std::string normalize_local_mqtt_topic(std::string_view topic) {
    // A topic that already has its slash passes through unchanged, so normalizing twice gives the
    // same key as normalizing once.
    return topic.starts_with("QIV/") ? "/" + std::string(topic) : std::string(topic);
}

// Looser than the relay test in is_global_mirror_topic: case is ignored and the name may contain
// "/", as long as "/in/" appears nowhere.
bool is_relay_bitmap_topic(std::string_view topic) {
    const std::string low = any_case(topic);
    return low.starts_with("qiv/relay") && low.ends_with("/out/string") && !contains(low, "/in/");
}

bool is_global_mirror_topic(std::string_view topic) {
    // The view below points into this trimmed copy, so the copy has to stay a named local.
    const std::string trimmed = common::trim(topic);
    const std::string_view t = drop_slash(trimmed);
    if (one_of(t, kGlobalMirrorLeaderTopics) || begins_with_one_of(t, kGlobalMirrorLeaderPrefixes))
        return true;
    // QIV/relay<name>/out/string with a name free of "/".
    constexpr std::string_view head = "QIV/relay", tail = "/out/string";
    // Head and tail take 9 and 11 characters, so a 20-character topic has an empty name and is
    // refused; this also keeps the length computed below above zero.
    if (!t.starts_with(head) || !t.ends_with(tail) || t.size() <= head.size() + tail.size()) return false;
    return !contains(t.substr(head.size(), t.size() - head.size() - tail.size()), "/");
}

std::vector<std::string_view> cloud_retain_topics() {
    // The views point at string literals, so they stay valid for the life of the program.
    return {std::begin(kCloudRetainTopics), std::end(kCloudRetainTopics)};
}

bool is_always_retained_mirror_topic(std::string_view topic) {
    if (one_of(topic, kCloudRetainTopics)) return true;
    if (contains(topic, "/out/") || contains(topic, "smartpanel/status/") ||
        contains(topic, "smartpanel/config/"))
        return true;
    const std::string low = any_case(topic);
    return low.starts_with("ac/") && low.ends_with("/state");
}

// "/QIV/relay7/out/relay3" leaves "7/out/relay3" after the head, then "relay3" after the
// direction, and matches. "/QIV/relay7/out/string" leaves "string" and does not, which is what
// lets the bitmap topic through the mirror rule. The test is case-sensitive, so callers must pass
// the topic as it arrived, not lowered.
bool is_legacy_relay_topic(std::string_view topic) {
    const std::string_view t = drop_slash(topic);
    if (!t.starts_with("QIV/relay")) return false;
    // 9 is the length of "QIV/relay" and must change with it.
    const std::string_view rest = t.substr(9);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    if (rest.substr(0, slash) == "Group_key") return false;
    std::string_view channel = rest.substr(slash + 1);
    if (channel.starts_with("in/") || channel.starts_with("out/"))
        channel = channel.substr(channel.find('/') + 1);
    else
        return false;
    if (one_of(channel, kLegacyChannelWords)) return true;
    for (std::string_view word : kLegacyChannelNumbered)
        if (channel.starts_with(word) && all_digits(channel.substr(word.size()))) return true;
    return false;
}

bool is_local_cloud_mirror_allowed_topic(std::string_view topic) {
    if (topic.empty() || topic.starts_with("qiv/cloud_bridge/")) return false;
    const std::string low = any_case(topic);
    if (low.starts_with("v1/devices/") || low.starts_with("v1/gateway/")) return false;
    if (is_legacy_relay_topic(topic)) return false;
    if (low.starts_with("qiv/relay") && contains(low, "/in/")) return false;
    if (low.starts_with("qiv/speaker/") || low.starts_with("qiv/spk/")) return false;
    // Topics ending in "/command" are accepted by is_cloud_inject_allowed_topic, so refusing them
    // here keeps an injected command from being mirrored back out.
    if (one_of(low, kMirrorRefusedExact) || low.ends_with("/command")) return false;
    if ((low.starts_with("ac/") && low.ends_with("/set")) ||
        (low.starts_with("burglar-") && low.ends_with("/cmd")))
        return false;
    if (low == "smartpanel/background" || low == "smartpanel/weather/icon" ||
        low.starts_with("smartpanel/home_modes/icon/") || low.starts_with("music/album_art/"))
        return false;
    if (low.starts_with("qiv/sip/message") || low == "qiv/sip/ring_volume") return false;
    return true;
}

bool is_cloud_inject_allowed_topic(std::string_view topic) {
    const std::string low = any_case(topic);
    if (low.empty() || low.starts_with("qiv/cloud_bridge/")) return false;
    // The refusals come before the broad allow rules, so a topic in this table stays out even if a
    // later prefix or suffix would let it in.
    if (one_of(low, kInjectRefusedStatus)) return false;
    if (low.starts_with("smartpanel/status/")) return true;
    if (low.starts_with("ac/") && (low.ends_with("/set") || low.ends_with("/state"))) return true;
    if (low.starts_with("speaker/status")) return false;
    // Must stay ahead of the "/in/string" test: a relay topic containing both "/out/" and
    // "/in/string" is refused.
    if (low.starts_with("qiv/relay") && contains(low, "/out/")) return false;
    if (low.starts_with("qiv/relay") && contains(low, "/in/string")) return true;
    if (low.starts_with("qiv/relaygroup_key/in/r")) return true;
    if (is_ir_topic_ending(low, "/cmd")) return true;
    if (low.starts_with("burglar-") && contains(low, "/partition/") && low.ends_with("/cmd")) return true;
    if (low.starts_with("paging/talkback/") &&
        (low.ends_with("/ready") || low.ends_with("/bye") || low.ends_with("/reply")))
        return true;
    if (one_of(low, kCloudInjectExactTopics) || low.ends_with("/command")) return true;
    if (begins_with_one_of(low, kCloudInjectPrefixes) || one_of(low, kCloudInjectRetainWritable)) return true;
    return is_speaker_mac_topic(low);
}

bool is_cloud_user_activity_topic(std::string_view topic) {
    const std::string low = any_case(topic);
    if (low == "smartpanel/cloud_presence" || low == "smartpanel/ping" || low == "music/command") return true;
    if (is_ir_topic_ending(low, "/cmd")) return true;
    if (low.starts_with("qiv/relay") && contains(low, "/in/string")) return true;
    if (low.starts_with("smartpanel/status/")) return true;
    if (low.starts_with("smartpanel/") && low.ends_with("/command")) return true;
    return low.starts_with("burglar-") && low.ends_with("/cmd");
}

bool is_cloud_realtime_topic(std::string_view topic) {
    const std::string low = any_case(topic);
    if (contains(low, "/out/") || low.starts_with("smartpanel/status/") || low.starts_with("qiv/sip/status"))
        return true;
    if (low.starts_with("ac/") && low.ends_with("/state")) return true;
    if (low == "music/active_clients_response" || low == "music/status") return true;
    if (is_ir_topic_ending(low, "/stat")) return true;
    return low.ends_with("/status") || contains(low, "/status/");
}

bool is_mirrored_without_user(std::string_view topic) {
    const std::string low = any_case(topic);
    return topic == "smartpanel/pong" || topic == "qiv/remote" || is_ir_topic_ending(low, "/stat");
}

// Has to give the same answer as is_always_retained_mirror_topic or is_mirrored_without_user
// together, but without building a lowered copy. A rule added to either of those and not here
// would let the two answers drift apart.
bool may_mirror_without_user(std::string_view topic) {
    if (topic == "smartpanel/pong" || topic == "qiv/remote" || one_of(topic, kCloudRetainTopics)) return true;
    if (contains(topic, "/out/") || contains(topic, "smartpanel/status/") ||
        contains(topic, "smartpanel/config/"))
        return true;
    if (istarts_with(topic, "ac/") && iends_with(topic, "/state")) return true;
    return (istarts_with(topic, "qiv/irtp") || istarts_with(topic, "qiv/irrf")) && iends_with(topic, "/stat");
}

MirrorPlan plan_cloud_mirror(std::string_view topic, int qos, bool retain, bool leader, bool user_active,
                             bool from_coalescer) {
    MirrorPlan plan;
    if (topic.starts_with("qiv/cloud_bridge/") || !is_local_cloud_mirror_allowed_topic(topic)) return plan;
    // Comes before the user test, so a non-leader gets NotLeader for a gated topic even when no
    // cloud user is active and the message would otherwise be dropped.
    if (is_global_mirror_topic(topic) && !leader) {
        plan.action = MirrorPlan::NotLeader;
        return plan;
    }
    // Must precede the next test: a forced retain is what lets these topics through while nobody
    // is active.
    if (is_always_retained_mirror_topic(topic)) retain = true;
    if (!retain && !user_active && !is_mirrored_without_user(topic)) return plan;
    const bool bitmap = is_relay_bitmap_topic(topic);
    // A bitmap goes at QoS 0 whatever was asked. Other realtime topics are raised to at least 1
    // while a user is active, so QoS 0 becomes 1 and QoS 2 stays 2.
    if (bitmap)
        qos = 0;
    else if (user_active && is_cloud_realtime_topic(topic))
        qos = std::max(qos, 1);
    plan.qos = std::clamp(qos, 0, 2);
    plan.retain = retain;
    if (bitmap) {
        // The first pass answers Coalesce; when the coalescer asks again with from_coalescer set,
        // the answer is Publish, so the message does not circle back into it.
        plan.action = from_coalescer ? MirrorPlan::Publish : MirrorPlan::Coalesce;
        // Needed for a bitmap topic written in another case, such as "/qiv/relay1/OUT/string": the
        // forced-retain test looks for "/out/" as written and misses it.
        plan.retain = true;
        return plan;
    }
    // With an active user, a retained "music/status" sent at QoS 0 gets QoS 1 and PublishTwice;
    // unretained it gets a single Publish, and with no active user the unretained one is dropped.
    plan.action = user_active && retain && is_cloud_realtime_topic(topic) ? MirrorPlan::PublishTwice
                                                                          : MirrorPlan::Publish;
    return plan;
}

}  // namespace qiv::runtime
