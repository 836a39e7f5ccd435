/*
 * Answers who takes a topic, what the hub subscribes to and how large a payload may be, all from
 * constant tables. find_route looks up an incoming topic among the dispatched rows through
 * route_matches, while find_route_for_filter looks up a subscription filter among rows of every
 * kind through row_covers_filter. The first hit ends a lookup, so row order is part of the
 * behaviour: a narrow pattern has to stand above a wider one that also takes its topics. The
 * tables are constant, so returned pointers, references and spans stay valid.
 */
#include "runtime/mqtt_routes.hpp"

#include <array>
#include <cctype>

#include "common/mqtt.hpp"

namespace qiv::runtime {

namespace {

using M = RouteMatch;
using V = RouteVia;
using namespace route;

// Order matters: the first matching dispatched row wins. Handler names without a built-in are
// filled by the subsystems that own them (the app wires them in; the hub names at its first
// connect any it lacks). Rows of other kinds, after the dispatched ones, say who else takes a
// topic; the dispatcher skips them.
constexpr RouteRow kRoutes[] = {
    // The cloud bridge's own topics come before the cloud mirror sees them.
    {M::Exact, "qiv/cloud_bridge/injected", kCloudInjected, V::TableFirst},
    {M::Prefix, "qiv/cloud_bridge/claim/", kCloudClaim, V::TableFirst},
    {M::Prefix, "qiv/cloud_bridge/", kCloudOwn, V::TableFirst},
    {M::Exact, "ZEM_Alarm", "_handle_zem_alarm"},
    {M::Exact, "ZEM_topic", "_handle_zem_topic"},
    {M::Exact, "music/command", kMusicCommand},
    {M::Exact, "music/playlist_update", kMusicPlaylistUpdate},
    {M::Exact, "music/airplay_status", kMusicAirplayStatus},
    {M::Exact, "smartpanel/equalizer", kMusicEqualizer},
    {M::Prefix, "qiv/rtp/lease/", kMusicRtpLease},
    {M::Exact, "call_topic", kCallTopic},
    {M::Prefix, "qiv/spk/health/", "_handle_spk_health"},
    {M::Exact, "qiv/speaker/event", "_handle_spk_event"},
    {M::Exact, "qiv/sip/call", "_handle_sip_call"},
    {M::Exact, "qiv/sip/music", "_handle_sip_music"},
    {M::Exact, "qiv/sip/door_unlock", "_handle_fanvil_door_unlock"},
    {M::Exact, "qiv/sip/p2p_call", "_handle_sip_p2p_call"},
    {M::Exact, "qiv/sip/door_quick_open", "_handle_door_quick_open"},
    {M::Exact, "qiv/sip/settings", kSipSettings},
    {M::Exact, "qiv/sip/ring_volume", kRingVolume},
    {M::Exact, "qiv/sip/message_send", "_handle_sip_message_send"},
    {M::Exact, "qiv/asterisk/reload", "_handle_asterisk_reload"},
    {M::Exact, "qiv/fanvil/reload", "_reload_fanvil"},
    {M::Exact, "qiv/factory_reset/prepare", kFactoryReset},
    {M::Exact, "smartpanel/chipids", "_on_smartpanel_chipids_message"},
    {M::Exact, "qiv/smartpanel/background/reload", "_schedule_smartpanel_background_publish"},
    {M::Exact, "music/onlinemusic", "_handle_online_music"},
    {M::Exact, "music/speaker_mute", "_handle_speaker_mute_command"},
    {M::Exact, "qiv/weather/refresh", kWeatherRefresh},
    {M::Exact, "qiv/datetime/set", "_handle_datetime_set"},
    {M::Exact, "qiv/datetime/sync", "_handle_datetime_sync"},
    {M::Exact, "qiv/speaker-groups/update", "_handle_speaker_groups_update"},
    {M::Exact, "smartpanel/group_names", "_handle_group_names_update"},
    {M::Exact, "smartpanel/speaker_groups", "_handle_speaker_groups_config"},
    {M::Exact, "speaker/status", "_handle_speaker_status"},
    {M::Exact, "speaker/info", "_handle_speaker_info"},
    {M::Exact, "console_topic", "_handle_console_topic"},
    {M::Exact, "qiv/mc_stream/start", "_handle_mc_stream_start"},
    {M::Exact, "qiv/mc_stream/stop", "_handle_mc_stream_stop"},
    {M::Exact, "qiv/rtp/port_release", "_handle_rtp_port_release"},
    {M::Exact, "qiv/bluetooth/name", "_handle_bluetooth_name"},
    {M::Exact, "qiv/console/update/notify", "_handle_console_update_notify"},
    {M::Exact, "smartpanel/speaker_no", "_handle_speaker_list_get_list_request"},
    {M::Exact, "smartpanel/speaker_no/request", "_handle_speaker_list_get_list_request"},
    {M::Prefix, "smartpanel/status/", kStatusCache},
    {M::AcState, "ac/", kAcCache},
    {M::Prefix, "smartpanel/config/", kConfigCache},
    {M::Exact, "smartpanel/push/subscribe", kPushSubscribe},
    {M::Exact, "smartpanel/push/unsubscribe", kPushUnsubscribe},
    {M::Exact, "smartpanel/notification", kNotificationSend},
    {M::Exact, "qiv/notifications/reload", kNotificationsReload},
    {M::MacAddress, "", "_handle_speaker_volume"},  // what the "+" subscription is for

    // Steps of the dispatcher that look at every message, ahead of the rows above.
    {M::Exact, "v1/devices/me/rpc/responsemain/newmessage", "gilsa_bridge", V::Step},
    {M::Prefix, "v1/devices/me/rpc/response/", "gilsa_bridge", V::Step},
    {M::Filter, "+/system", "burglar_panels", V::Step},
    {M::Filter, "+/status", "burglar_panels", V::Step},
    {M::Filter, "+/partition/+/state", "burglar_panels", V::Step},
    // Subscribed for the cloud mirror (or for nothing); no handler takes them.
    {M::Exact, "smartpanel/remotes", "cloud_mirror", V::Step},
    {M::Exact, "smartpanel/ir_remote_discovered", "cloud_mirror", V::Step},
    {M::Exact, "smartpanel/brand", "cloud_mirror", V::Step},
    {M::Exact, "smartpanel/thermostat_schedule_status", "cloud_mirror", V::Step},
    {M::Exact, "smartpanel/cloud_permissions", "cloud_mirror", V::Step},
    {M::Exact, "console_type", "cloud_mirror", V::Step},
    {M::Exact, "Console_GetConfig", "cloud_mirror", V::Step},
    {M::Exact, "ZEM_topic2", "cloud_mirror", V::Step},
    {M::Exact, "qiv/language/refresh", "cloud_mirror", V::Step},

    // Filter callbacks on the hub's client: their owners take these before the dispatcher.
    {M::Exact, "smartpanel/ping", "cloud_app_ping", V::HubCallback},
    {M::Exact, "smartpanel/logs_request", "log_queries", V::HubCallback},
    {M::Exact, "smartpanel/logs_stats_request", "log_queries", V::HubCallback},
    {M::Exact, "smartpanel/rouls", "scenario_engine.rules", V::HubCallback},
    {M::Filter, "energymon/#", "scenario_engine.energy_meters", V::HubCallback},
    {M::Filter, "/QIV/+/out/string", "scenario_engine.relays", V::HubCallback},
    {M::Filter, "/QIV/relayGroup_key/in/+", "scenario_engine.virtual_keys", V::HubCallback},
    {M::Filter, "/QIV/#", "scenario_engine.device_bus", V::HubCallback},
    {M::Exact, "smartpanel/thermostat_schedules", "thermostat_bridge", V::HubCallback},
    {M::Exact, "qiv/thermostat/reload", "thermostat_bridge", V::HubCallback},
    {M::Exact, "smartpanel/groupkeys", "home_modes", V::HubCallback},
    {M::Exact, "smartpanel/home_modes", "home_modes", V::HubCallback},
    {M::Exact, "smartpanel/home_modes/registry", "home_modes", V::HubCallback},
    {M::Exact, "smartpanel/home_modes/config", "home_modes", V::HubCallback},
    {M::Exact, "smartpanel/home_modes/select", "home_modes", V::HubCallback},
    {M::Exact, "smartpanel/home_modes/active", "home_modes", V::HubCallback},
    {M::Exact, "smartpanel/curtains", "home_modes", V::HubCallback},
    {M::Exact, "qiv/talkback/invite", "notifications.talkback", V::HubCallback},
    {M::Filter, "paging/talkback/+/data", "notifications.talkback", V::HubCallback},
    {M::Filter, "paging/talkback/+/end", "notifications.talkback", V::HubCallback},

    // Modules with a broker connection of their own. Not listed: one-shot scans (the factory
    // reset's retained scan of "#"), the air sensor's topic from the settings, and the cloud
    // bridge's "<console id>/#" on the cloud broker.
    {M::Filter, "paging/mic/+/start", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "paging/mic/+/data", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "paging/mic/+/stop", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "paging/talkback/+/ready", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "paging/talkback/+/reply", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "paging/talkback/+/bye", "web_media.paging_bridge", V::OwnConnection},
    {M::Exact, "qiv/mc_stream/stop", "web_media.paging_bridge", V::OwnConnection},
    {M::Exact, "qiv/rtp/web_release", "web_media.paging_bridge", V::OwnConnection},
    {M::Exact, "smartpanel/equalizer", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "qiv/rtp/lease/+", "web_media.paging_bridge", V::OwnConnection},
    {M::Filter, "+/system", "web_devices.burglar_feed", V::OwnConnection},
    {M::Filter, "+/status", "web_devices.burglar_feed", V::OwnConnection},
    {M::Filter, "+/partition/+/state", "web_devices.burglar_feed", V::OwnConnection},
    {M::Exact, "ZEM_Alarm", "web_devices.red_status", V::OwnConnection},
    {M::Filter, "/QIV/+", "web_devices.red_status", V::OwnConnection},
    {M::Filter, "/QIV/+/out/+", "web_devices.red_status", V::OwnConnection},
    {M::Exact, "smartpanel/group_names", "web_media.speaker_groups", V::OwnConnection},
    {M::Exact, "music/active_clients_response", "music_port_arbitration", V::OwnConnection},
};

using S = SubStep;
using F = SubFailure;

// The steps named in a row are tied to its place: the burglar flush sits on the third panel
// filter, so that all three are subscribed before it starts. A repeated filter replaces the
// earlier subscription at the broker, so ZEM_topic ends with QoS 1. "+" takes topics of a single
// level only; a topic with a slash needs a row of its own. A row here only asks the broker for
// messages; a handler is found only if kRoutes has a dispatched row too.
constexpr SubscriptionRow kSubscriptions[] = {
    {"ZEM_topic", 0},  // raised to QoS 1 further down
    {"console_topic", 0},
    {"call_topic", 0, S::None, S::SpeakerSyncStart},
    {"qiv/spk/health/+", 0},
    {"qiv/speaker/event", 0},
    {"ZEM_Alarm", 0},
    {"music/onlinemusic", 1},
    {"music/speaker_mute", 1},
    {"console_type", 0},
    {"Console_GetConfig", 0},
    {"/QIV/#", 0},
    {"ZEM_topic2", 0},
    {"smartpanel/groupkeys", 1},
    {"smartpanel/remotes", 1},
    {"smartpanel/ir_remote_discovered", 1},
    {"smartpanel/config/+", 1, S::None, S::ConfigReplay},
    {"smartpanel/status/+", 1},
    {"+/system", 1, S::None, S::None, F::Burglar},
    {"+/status", 1, S::None, S::None, F::Burglar},
    {"+/partition/+/state", 1, S::None, S::BurglarFlush, F::Burglar},
    {"smartpanel/brand", 1, S::None, S::Brand},
    {"ac/+/state", 1},
    {"smartpanel/thermostat_schedules", 1},
    {"smartpanel/thermostat_schedule_status", 0},
    {"/QIV/relayGroup_key/in/+", 1},
    {"qiv/sip/call", 1},
    {"qiv/sip/music", 1},
    {"qiv/sip/door_unlock", 1},
    {"qiv/sip/p2p_call", 1},
    {"qiv/sip/door_quick_open", 1},
    {"qiv/fanvil/reload", 1},
    {"qiv/factory_reset/prepare", 1},
    {"smartpanel/chipids", 1, S::None, S::ChipIds},
    {"qiv/smartpanel/background/reload", 1},
    {"qiv/bluetooth/name", 1},
    {"qiv/datetime/set", 1},
    {"qiv/datetime/sync", 1},
    {"qiv/speaker-groups/update", 1},
    {"smartpanel/group_names", 1},
    {"smartpanel/speaker_groups", 1},
    {"smartpanel/speaker_no", 1},
    {"smartpanel/speaker_no/request", 1},
    {"speaker/status", 1},
    {"speaker/info", 1},
    {"smartpanel/push/subscribe", 1},
    {"smartpanel/push/unsubscribe", 1},
    {"smartpanel/notification", 1},
    {"qiv/notifications/reload", 1, S::None, S::Notifications},
    {"ZEM_topic", 1},
    {"qiv/sip/settings", 1},
    {"qiv/sip/ring_volume", 1},
    {"qiv/sip/message_send", 1},
    {"qiv/asterisk/reload", 1},
    {"qiv/weather/refresh", 1},
    {"qiv/language/refresh", 1},
    {"qiv/mc_stream/start", 1},
    {"qiv/mc_stream/stop", 1},
    {"qiv/rtp/port_release", 1},
    {"smartpanel/ping", 1, S::OwnPing},
    {"qiv/console/update/notify", 1},
    {"smartpanel/cloud_permissions", 1},
    {"smartpanel/logs_request", 1, S::OwnLogs},
    {"smartpanel/logs_stats_request", 1, S::OwnLogsStats},
    {"qiv/cloud_bridge/claim/+", 1},
    {"qiv/cloud_bridge/claim/+/+", 1},
    {"qiv/cloud_bridge/injected", 1},
    {"+", 1, S::None, S::AfterConnect, F::Wildcard},
    // The music backend subscribes these again with its own QoS right after.
    {"music/command", 1},
    {"music/playlist_update", 1},
    {"smartpanel/equalizer", 1},
    {"qiv/rtp/lease/+", 1},
};

bool is_hex(char c) {
    // isxdigit is undefined for negative values and char may be signed, so a topic byte above 0x7F
    // has to pass through unsigned char first.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Commands and status records are a few KB; panel images are at most 231680 bytes encoded,
// cover art 92160 bytes as a data URL; a playlist list holds every file name of every list.
constexpr std::size_t kKiB = 1024;
// The empty prefix fits every topic, so it must stay last, or the rows below it would never be
// reached. The exact music/playlists row does not take music/playlists_response, which is why both
// are listed. smartpanel/background gets 512 * 1024 = 524288 bytes, more than twice the 231680 of
// the largest panel image, while music/command falls through to 256 * 1024 = 262144.
constexpr PayloadLimit kPayloadLimits[] = {
    {M::Exact, "smartpanel/background", "image", 512 * kKiB},
    {M::Exact, "smartpanel/weather/icon", "image", 512 * kKiB},
    {M::Prefix, "smartpanel/home_modes/icon/", "image", 512 * kKiB},
    {M::Prefix, "music/album_art/", "image", 512 * kKiB},
    {M::Exact, "music/playlists", "playlist", 1024 * kKiB},
    {M::Exact, "music/playlists_response", "playlist", 1024 * kKiB},
    {M::Prefix, "", "command/status", 256 * kKiB},
};

}  // namespace

std::span<const PayloadLimit> mqtt_payload_limits() {
    return kPayloadLimits;
}

// Falls from the specific rows to the catch-all, so an empty or unknown topic gets a limit too and
// the caller has no null to test for.
const PayloadLimit& payload_limit_for(std::string_view topic) {
    for (const auto& row : kPayloadLimits) {
        // Whatever is not Exact is compared as a prefix, so an MQTT filter in this table would be
        // matched by its literal characters. music/album_art/kitchen gets 524288 bytes;
        // music/album_art, without the last slash, goes on to the catch-all.
        if (row.match == M::Exact ? topic == row.pattern : topic.starts_with(row.pattern)) return row;
    }
    // Not reached while the last row is the empty prefix; it names that same row, so unknown
    // topics have one limit.
    return kPayloadLimits[std::size(kPayloadLimits) - 1];
}

std::span<const RouteRow> mqtt_routes() {
    return kRoutes;
}
std::span<const SubscriptionRow> mqtt_subscriptions() {
    return kSubscriptions;
}

// Checks a shape that neither a prefix nor an MQTT filter can express. A0:b1:C2:d3:E4:f5 passes,
// while ZEM_topic, which the same "+" subscription also covers, fails on its length.
bool is_mac_address_topic(std::string_view topic) {
    // Six pairs of digits and five separators make 6 * 2 + 5 = 17 characters.
    if (topic.size() != 17) return false;
    for (std::size_t i = 0; i < topic.size(); ++i) {
        const char c = topic[i];
        // Positions 2, 5, 8, 11 and 14 must hold a separator, the other twelve a hex digit. Each
        // separator is judged alone, so colons and hyphens may be mixed in one address.
        if (i % 3 == 2) {
            if (c != ':' && c != '-') return false;
        } else if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

bool route_matches(const RouteRow& row, std::string_view topic) {
    switch (row.match) {
        case M::Exact:
            return topic == row.pattern;
        case M::Prefix:
            return topic.starts_with(row.pattern);
        case M::AcState:
            // ac/1234/state fits, ac/1234/set does not. The levels in between are not counted
            // here; the subscription to ac/+/state is what asks for exactly one.
            return topic.starts_with(row.pattern) && topic.ends_with("/state");
        case M::MacAddress:
            return is_mac_address_topic(topic);
        case M::Filter:
            return common::mqtt_topic_matches(row.pattern, topic);
    }
    return false;
}

// qiv/cloud_bridge/claim/7 ends at the claim row, while qiv/cloud_bridge/state passes it and ends
// at the general one; in reverse order the general prefix would swallow both. A topic with rows of
// other kinds only, such as smartpanel/remotes, gives null.
const RouteRow* find_route(std::string_view topic) {
    for (const auto& row : kRoutes) {
        // One topic can fit rows of several kinds: speaker/status also fits the "+/status" row of
        // the burglar step. Such a row names a module, not a key of the handler map, so it must
        // not be returned.
        if (is_dispatched(row) && route_matches(row, topic)) return &row;
    }
    return nullptr;
}

namespace {

// True when every topic `filter` matches is one `row` stands for (a "+" level in the filter is
// matched as a level of its own).
bool row_covers_filter(const RouteRow& row, std::string_view filter) {
    // Equal text settles it for a plain topic on an Exact row and for a Filter row's own
    // wildcards, such as energymon/#.
    if (filter == row.pattern) return true;
    switch (row.match) {
        case M::Exact:
            return false;
        case M::Prefix:
            // smartpanel/config/+ begins with the prefix, so whatever it matches does too. A "#"
            // is refused because it also matches the parent level: qiv/spk/health/# takes
            // qiv/spk/health, which lacks the prefix's last slash. An empty prefix would claim
            // every filter without a "#", hence the first test.
            return !row.pattern.empty() && filter.starts_with(row.pattern) &&
                   filter.find('#') == std::string_view::npos;
        case M::AcState:
            // Compared as text, since a wider filter such as ac/# would also bring topics without
            // the /state ending.
            return filter == "ac/+/state";
        case M::MacAddress:
            // MQTT wildcards stand for whole levels, so no filter can ask for MAC addresses alone.
            // The row is given the one-level wildcard, and is_mac_address_topic sorts the topics
            // as they arrive.
            return filter == "+";
        case M::Filter:
            // The filter is passed where a topic is expected, so its "+" counts as the plain text
            // of a level: energymon/+/power fits under energymon/#.
            return common::mqtt_topic_matches(row.pattern, filter);
    }
    return false;
}

}  // namespace

// Rows of other kinds count as well, since a subscription such as smartpanel/ping may serve a
// filter callback alone. Dispatched rows come first in the table, so smartpanel/equalizer gives
// the music_equalizer row and not the paging bridge's. Null means that no row accounts for the
// subscription.
const RouteRow* find_route_for_filter(std::string_view filter) {
    for (const auto& row : kRoutes) {
        if (row_covers_filter(row, filter)) return &row;
    }
    return nullptr;
}

}  // namespace qiv::runtime
