#pragma once
// The console's identity towards the cloud: the hardware serial, its normalised form (the
// device id, `device_uuid`) and the device token derived from it. The backend's cloud bridge
// and the web console use this one implementation, so both always agree.
#include <string>
#include <string_view>
#include <utility>

namespace qiv::runtime {

// Trimmed; blanks become "_"; only letters, digits, "-" and "_" kept; when nothing is left,
// the trimmed input.
std::string normalize_serial_for_cloud(std::string_view serial);

// The hardware serial ("Serial" line of /proc/cpuinfo, else the primary network adapter's MAC
// as six lower-case hex pairs, else "00:00:00:00:00:00"), normalised; computed once per process.
std::string get_device_serial();
std::string get_cloud_device_uuid();  // the device id: the device serial

// The host's node number: the primary network adapter's MAC as six lower-case hex pairs, or
// "00:00:00:00:00:00" when there is none.
std::string cloud_node_mac();

// The cloud device secret: QIV_CLOUD_SECRET, else the built-in value provisioned with the build.
std::string cloud_device_secret();

// First 48 lower-case hex characters of HMAC-SHA256(secret, device id); empty for an empty id.
std::string derive_cloud_password(std::string_view device_id);
std::string derive_cloud_password(std::string_view device_id, std::string_view secret);

// (device id, device token), or two empty texts when the serial is empty or "Error".
std::pair<std::string, std::string> cloud_credentials_from_hardware();

// Parts of get_device_serial, for tests: the serial of a cpuinfo text ("" when none).
std::string serial_from_cpuinfo(std::string_view cpuinfo);

}  // namespace qiv::runtime
