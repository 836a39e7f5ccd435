#pragma once
// The local hub's tables as data: what it subscribes after each connect, in order, and where
// the dispatcher sends each topic (ordered rows, first match wins).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qiv::runtime {

enum class RouteMatch {
    Exact,      // topic == pattern
    Prefix,     // topic starts with pattern
    AcState,    // "ac/<chip>/state"
    MacAddress  // six hex pairs separated by ":" or "-", nothing else
};

struct RouteRow {
    RouteMatch match;
    std::string_view pattern;
    std::string_view handler;  // name of the handler in the hub's handler map
};

// Handler names of the rows the hub serves itself (the app may replace them).
namespace route {
inline constexpr std::string_view kMusic = "music_backend";             // warns without a backend
inline constexpr std::string_view kMusicLease = "music_backend_lease";  // silent without one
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
// The first row that takes `topic`, or null.
const RouteRow* find_route(std::string_view topic);
bool is_mac_address_topic(std::string_view topic);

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
