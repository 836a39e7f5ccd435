#pragma once
// Which topics cross the cloud bridge, and how: the cloud namespace under the device id, the
// two allow-lists, the leader-gated and always-retained sets, realtime and user-activity topics.
// Pure functions over the tables in cloud_topics.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {

// "<device_uuid>/" and the local topic without its leading "/".
std::string cloud_topic_for(std::string_view device_uuid, std::string_view local_topic);
// The local topic of a cloud topic ("QIV/..." gets its leading "/" back); nullopt when the
// topic is outside the device's namespace.
std::optional<std::string> local_topic_for(std::string_view device_uuid, std::string_view cloud_topic);
// Canonical form of the echo and skip-mirror maps: "QIV/..." gets a leading "/".
std::string normalize_local_mqtt_topic(std::string_view topic);

// Mirrored by the bridge holder only.
bool is_global_mirror_topic(std::string_view topic);
// The configuration topics the cloud mirror always keeps retained.
std::vector<std::string_view> cloud_retain_topics();
// Mirrored retained whatever the message says.
bool is_always_retained_mirror_topic(std::string_view topic);
// Per-channel relay firmware topics; they never cross the bridge.
bool is_legacy_relay_topic(std::string_view topic);
// `/QIV/relay<name>/out/string` in any case: coalesced and sent with QoS 0.
bool is_relay_bitmap_topic(std::string_view topic);
bool is_local_cloud_mirror_allowed_topic(std::string_view topic);
bool is_cloud_inject_allowed_topic(std::string_view topic);
bool is_cloud_user_activity_topic(std::string_view topic);
bool is_cloud_realtime_topic(std::string_view topic);
// Mirrored even while no cloud user is active.
bool is_mirrored_without_user(std::string_view topic);
// Whether a message that is not retained may reach the cloud while no user is active: a forced
// retain or one of the topics above. Allocation-free: it runs for every local message.
bool may_mirror_without_user(std::string_view topic);

// How one local message goes to the cloud, decided from the topic and the bridge's state.
struct MirrorPlan {
    enum Action { Drop, NotLeader, Coalesce, Publish, PublishTwice };
    Action action = Drop;
    int qos = 0;
    bool retain = false;
};
MirrorPlan plan_cloud_mirror(std::string_view topic, int qos, bool retain, bool leader, bool user_active,
                             bool from_coalescer);

}  // namespace qiv::runtime
