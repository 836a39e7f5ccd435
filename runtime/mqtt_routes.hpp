#pragma once
// The local hub's tables as data: what it subscribes after each connect, in order, and every
// topic the console reacts to: where the dispatcher sends it (ordered rows, first match wins),
// or which module takes it on its own (a filter callback on the hub's client, a connection of
// its own).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qiv::runtime {

enum class RouteMatch {
    Exact,       // topic == pattern
    Prefix,      // topic starts with pattern
    AcState,     // "ac/<chip>/state"
    MacAddress,  // six hex pairs separated by ":" or "-", nothing else
    Filter       // an MQTT filter with "+" and "#"
};

// Who takes a row's topic.
enum class RouteVia {
    Table,          // the dispatcher calls the row's handler
    TableFirst,     // the same, ahead of the cloud mirror and the UTF-8 check
    Step,           // a dispatcher step that sees every message (touch-key bridge, cloud mirror,
                    // burglar panels); the row has no handler of its own
    HubCallback,    // its owner's filter callback on the hub's client: the dispatcher never sees it
    OwnConnection,  // its owner's own broker connection
};

struct RouteRow {
    RouteMatch match;
    std::string_view pattern;
    // Table rows: the name in the hub's handler map. Other rows: the module that takes the topic.
    std::string_view handler;
    RouteVia via = RouteVia::Table;
};

// True for the rows the dispatcher serves through the handler map.
constexpr bool is_dispatched(const RouteRow& row) {
    return row.via == RouteVia::Table || row.via == RouteVia::TableFirst;
}

// Handler names of the rows the hub serves itself (the app may replace them).
namespace route {
inline constexpr std::string_view kCloudInjected = "cloud_injected";
inline constexpr std::string_view kCloudClaim = "cloud_claim";
inline constexpr std::string_view kCloudOwn = "cloud_bridge_own";  // the bridge's own traffic: dropped
// The music backend's topics: the first four warn without a backend, the lease is silent.
inline constexpr std::string_view kMusicCommand = "music_command";
inline constexpr std::string_view kMusicPlaylistUpdate = "music_playlist_update";
inline constexpr std::string_view kMusicAirplayStatus = "music_airplay_status";
inline constexpr std::string_view kMusicEqualizer = "music_equalizer";
inline constexpr std::string_view kMusicRtpLease = "music_rtp_lease";
inline constexpr std::string_view kCallTopic = "call_topic";
inline constexpr std::string_view kSipSettings = "sip_settings";
inline constexpr std::string_view kRingVolume = "ring_volume";
inline constexpr std::string_view kFactoryReset = "factory_reset_prepare";
inline constexpr std::string_view kWeatherRefresh = "weather_refresh";
inline constexpr std::string_view kStatusCache = "smartpanel_status_cache";
inline constexpr std::string_view kAcCache = "midea_ac_state_cache";
inline constexpr std::string_view kConfigCache = "smartpanel_config_cache";
inline constexpr std::string_view kPushSubscribe = "push_subscribe";
inline constexpr std::string_view kPushUnsubscribe = "push_unsubscribe";
inline constexpr std::string_view kNotificationSend = "notification_send";
inline constexpr std::string_view kNotificationsReload = "notifications_reload";
}  // namespace route

std::span<const RouteRow> mqtt_routes();
bool route_matches(const RouteRow& row, std::string_view topic);
// The first dispatched row that takes `topic`, or null.
const RouteRow* find_route(std::string_view topic);
bool is_mac_address_topic(std::string_view topic);
// The first row, of any kind, that stands for a subscription to `filter`, or null.
const RouteRow* find_route_for_filter(std::string_view filter);

// Largest payload the hub takes on a topic, by family (first matching row wins; the last row,
// an empty prefix, holds every command and status topic). A bigger payload is dropped unread.
struct PayloadLimit {
    RouteMatch match;  // Exact or Prefix
    std::string_view pattern;
    std::string_view family;  // named in the drop's log line and its throttle
    std::size_t max_bytes;
};
std::span<const PayloadLimit> mqtt_payload_limits();
const PayloadLimit& payload_limit_for(std::string_view topic);

// Work done around one subscription of the after-connect sequence.
enum class SubStep {
    None,
    OwnPing,           // before: own callback for the cloud app's ping
    OwnLogs,           // before: own callback for device log requests
    OwnLogsStats,      // before: own callback for device log statistics
    SpeakerSyncStart,  // after: the speaker clock sync service, once
    ConfigReplay,      // after: opens the retained-replay window
    BurglarFlush,      // after: the burglar panel cache flush, 1.5 s later
    Brand,             // after: publishes the console's brand
    ChipIds,           // after: loads the chip id cache, once per process
    Notifications,     // after: loads notification settings; "connected again" notice
    AfterConnect,      // after: the after-connect work, 2.5 s later
};

enum class SubFailure {
    Quiet,
    Burglar,   // "⚠️ Burglar subscribe failed ..."
    Wildcard,  // "⚠️ Could not subscribe to + wildcard: ..."
};

struct SubscriptionRow {
    std::string_view filter;
    int qos;
    SubStep before = SubStep::None;
    SubStep after = SubStep::None;
    SubFailure failure = SubFailure::Quiet;
};

std::span<const SubscriptionRow> mqtt_subscriptions();

}  // namespace qiv::runtime
