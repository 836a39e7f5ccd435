/*
 * Turns the machine's hardware into a cloud login: a serial from /proc/cpuinfo, or else a network
 * adapter's MAC, is reduced to a device id, and an HMAC of that id under the cloud secret gives
 * the password. The id is worked out on first use and kept for the life of the process, so later
 * changes to its sources have no effect on it. The node MAC and the secret are looked up again on
 * each call.
 */
#include "runtime/cloud_identity.hpp"

#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace qiv::runtime {

namespace {

// Provisioned with the build; must equal the cloud service's. QIV_CLOUD_SECRET overrides it.
constexpr const char* kBuiltinCloudSecret = "QivCl0udDev1";

// Takes an unsigned char because std::isalnum is undefined for negative values.
bool keep_char(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c >= 0x80;
}

// The MAC of the first network adapter that is not loopback and not all zeros, in name order.
std::string primary_mac() {
    std::error_code ec;
    std::vector<std::filesystem::path> ifaces;
    for (std::filesystem::directory_iterator it(system_path("/sys/class/net"), ec), end; !ec && it != end;
         it.increment(ec))
        ifaces.push_back(it->path());
    // Directory order is unspecified; sorting makes the choice repeatable, so eth0 is tried before
    // wlan0.
    std::sort(ifaces.begin(), ifaces.end());
    for (const auto& p : ifaces) {
        if (p.filename() == "lo") continue;
        auto mac = common::read_file(p / "address");
        if (!mac) continue;
        const std::string trimmed = common::trim(*mac);
        const std::string m = common::to_lower(trimmed);
        // Six hex pairs and five separators make 17 characters; an address of another length is
        // passed over.
        if (m.size() == 17 && m != "00:00:00:00:00:00") return m;
    }
    static const std::string no_mac = "00:00:00:00:00:00";
    return no_mac;
}

}  // namespace

std::string normalize_serial_for_cloud(std::string_view serial) {
    std::string trimmed = common::trim(serial);
    if (trimmed.empty()) return "";
    std::string out;
    for (unsigned char c : trimmed) {
        if (c == ' ')
            out.push_back('_');
        else if (keep_char(c))
            out.push_back(static_cast<char>(c));
    }
    // Bytes of non-ASCII letters were kept whole above; drop any that do not form valid text.
    out = common::utf8_sanitize(out);
    // "AB 12/3" gives "AB_123"; "***" loses all its characters and comes back unchanged.
    return out.empty() ? trimmed : out;
}

std::string serial_from_cpuinfo(std::string_view cpuinfo) {
    for (const auto& line : common::split(cpuinfo, '\n')) {
        if (line.find("Serial") == std::string::npos) continue;
        auto colon = line.find(':');
        // The first line that contains "Serial" decides: without a colon the search ends here and
        // get_device_serial falls back to the MAC.
        if (colon == std::string::npos) return "";
        return common::trim(std::string_view(line).substr(colon + 1));
    }
    return "";
}

std::string get_device_serial() {
    static std::once_flag once;
    static std::string serial;
    std::call_once(once, [] {
        std::string raw;
        if (auto info = common::read_file("/proc/cpuinfo")) raw = serial_from_cpuinfo(*info);
        if (raw.empty()) raw = primary_mac();
        std::string n = normalize_serial_for_cloud(raw);
        // Normalising drops colons, so a MAC fallback of "aa:bb:cc:dd:ee:ff" becomes the id
        // "aabbccddeeff", unlike the result of cloud_node_mac.
        serial = n.empty() ? raw : n;
    });
    return serial;
}

std::string get_cloud_device_uuid() {
    return get_device_serial();
}

std::string cloud_node_mac() {
    return primary_mac();
}

std::string cloud_device_secret() {
    return common::env_str("QIV_CLOUD_SECRET", kBuiltinCloudSecret);
}

std::string derive_cloud_password(std::string_view device_id, std::string_view secret) {
    if (device_id.empty()) return "";
    return common::hmac_sha256_hex(secret, device_id).substr(0, 48);
}

std::string derive_cloud_password(std::string_view device_id) {
    return derive_cloud_password(device_id, cloud_device_secret());
}

std::pair<std::string, std::string> cloud_credentials_from_hardware() {
    std::string id = get_device_serial();
    if (id.empty() || id == "Error") return {"", ""};
    return {id, derive_cloud_password(id)};
}

}  // namespace qiv::runtime
