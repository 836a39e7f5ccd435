/*
 * Reads how the machine is connected and changes saved IPv4 settings, on Linux through nmcli and
 * kernel files, with a separate reader for Windows ipconfig output. Get_ac_dev lists the connected
 * devices; Get_wired_dev picks from that list, and dhcp_method and Get_IP take its first entry
 * when no name is given. Get_IP fills a record from the kernel and then lets nmcli's answers
 * replace parts of it. The Windows half cuts the text into adapter sections and reads each by its
 * labels. Failed reads leave results empty or partly filled, while Change_IP returns a status
 * code.
 */
#include "runtime/network_info.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

namespace qiv::runtime {

using common::ordered_json;

// Both spellings are needed: nmcli says ethernet for a device and 802-3-ethernet for a connection
// profile. Entries must be lower case, because dev_type_rank lowers its input before comparing.
const std::vector<std::string_view> WIRED_DEV_TYPES = {"ethernet", "802-3-ethernet", "bond", "bridge",
                                                       "vlan"};
const std::vector<std::string_view> WIFI_DEV_TYPES = {"wifi", "802-11-wireless"};

namespace {

constexpr auto kNmcliTimeout = std::chrono::seconds(10);
constexpr auto kChangeTimeout = std::chrono::seconds(20);

common::RunOptions with_timeout(std::chrono::milliseconds timeout, bool sudo = false) {
    common::RunOptions opts;
    opts.timeout = timeout;
    opts.sudo = sudo;
    return opts;
}

// "error output, else standard output, else the exit status" of a failed run.
std::string run_error(const common::RunResult& r) {
    if (!r.started) return "could not run";
    if (r.timed_out) return "timed out";
    std::string text = common::trim(r.err);
    if (text.empty()) text = common::trim(r.out);
    if (text.empty()) text = "exit status " + std::to_string(r.exit_code);
    return text;
}

// Value of "Key: value" lines (nmcli's multi-line output): the first line starting with key.
std::optional<std::string> line_value(std::string_view text, std::string_view key) {
    for (const auto& line : common::split(text, '\n')) {
        // Callers pass the key with its colon, so a longer name with the same beginning does not
        // match. The padding after the colon is trimmed, and an empty value is still a hit, unlike
        // nullopt.
        if (line.starts_with(key)) return common::trim(std::string_view(line).substr(key.size()));
    }
    return std::nullopt;
}

// Every IPv4 address in a text, in order.
std::vector<std::string> ipv4_in(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto is_part = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
        if (!is_part(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_part(text[j])) ++j;
        const auto token = text.substr(i, j - i);
        if (parse_ipv4(token)) out.emplace_back(token);
        i = j;
    }
    return out;
}

int count_one_bits(const std::string& mask) {
    const auto octets = parse_ipv4(mask);
    if (!octets) return 0;
    int n = 0;
    for (const int o : *octets) n += std::popcount(static_cast<unsigned>(o));
    return n;
}

// Address and netmask of one interface from the system's table.
void read_interface(const std::string& dev, NetRecord& rec) {
    ifaddrs* list = nullptr;
    if (dev.empty() || ::getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // getifaddrs lists an interface once per address, of any family, and ifa_addr may be null,
        // so that test comes first. The cast below holds only for AF_INET entries.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || dev != it->ifa_name) continue;
        char buf[INET_ADDRSTRLEN] = {};
        const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf))) {
            if (auto ip = parse_ipv4(buf)) rec.ip = *ip;
        }
        if (it->ifa_netmask) {
            const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
            if (inet_ntop(AF_INET, &m->sin_addr, buf, sizeof(buf))) {
                if (auto mask = parse_ipv4(buf)) {
                    rec.mask = *mask;
                    rec.prefix = count_one_bits(buf);
                }
            }
        }
        // Takes the first IPv4 address only; a return here would skip freeifaddrs and leak the
        // list.
        break;
    }
    ::freeifaddrs(list);
    // Outside the loop, so an interface with no IPv4 address still reports its MAC. The kernel
    // file ends in a newline, hence the trim.
    if (auto mac = common::read_file(system_path("/sys/class/net/" + dev + "/address"))) {
        const std::string m = common::trim(*mac);
        if (!m.empty()) rec.mac = m;
    }
}

// The default IPv4 gateway from the kernel's routing table.
std::optional<Ipv4> default_gateway() {
    const auto table = common::read_file("/proc/net/route");
    if (!table) return std::nullopt;
    for (const auto& line : common::split(*table, '\n')) {
        char iface[64] = {};
        unsigned dest = 0, gw = 0, flags = 0;
        // Also drops the heading line: %x reads the "De" of "Destination" and the next one stops
        // at the "s", so fewer than four items are read.
        if (std::sscanf(line.c_str(), "%63s %x %x %x", iface, &dest, &gw, &flags) != 4) continue;
        // Destination 0 marks the default route, and a zero gateway means a route straight onto
        // the link. A gateway column of 0101A8C0 gives, from the lowest byte up, 192, 168, 1, 1.
        // The first such route in the table wins.
        if (dest != 0 || gw == 0) continue;
        // The table holds the address in host (little-endian) order of its network bytes.
        return Ipv4{static_cast<int>(gw & 0xff), static_cast<int>((gw >> 8) & 0xff),
                    static_cast<int>((gw >> 16) & 0xff), static_cast<int>((gw >> 24) & 0xff)};
    }
    return std::nullopt;
}

}  // namespace

ordered_json NetRecord::to_json() const {
    return ordered_json{{"IP", ip},   {"Subnet mask", mask}, {"Gateway", gateway},
                        {"DNS", dns}, {"Mask", prefix},      {"MAC", mac}};
}

ordered_json WindowsAdapter::to_json() const {
    // The key here is "Subnet Mask", while NetRecord writes "Subnet mask"; JSON keys are
    // case-sensitive, so readers have to tell the two records apart.
    return ordered_json{{"IP", ip},       {"Subnet Mask", mask}, {"Gateway", gateway}, {"DNS", dns},
                        {"Mask", prefix}, {"MAC", mac},          {"Type", type},       {"DHCP", dhcp}};
}

std::vector<std::string> nmcli_terse_split(std::string_view line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Terse nmcli output puts a backslash before a colon or backslash inside a value, so the
        // next character is taken as it is: wlan0:wifi:connected:Cafe\:5G gives four fields, the
        // last being Cafe:5G. A lone backslash at the end of the line is kept.
        if (c == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Lower sorts first: wired 0, other types 1, Wi-Fi 2. Get_wired_dev relies on 0 meaning wired and
// nothing else.
int dev_type_rank(std::string_view type) {
    const std::string t = common::to_lower(common::trim(type));
    if (std::find(WIRED_DEV_TYPES.begin(), WIRED_DEV_TYPES.end(), t) != WIRED_DEV_TYPES.end()) return 0;
    if (std::find(WIFI_DEV_TYPES.begin(), WIFI_DEV_TYPES.end(), t) != WIFI_DEV_TYPES.end()) return 2;
    return 1;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    const auto parts = common::split(common::trim(text), '.');
    if (parts.size() != 4) return std::nullopt;
    Ipv4 out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = parts[i];
        int v = -1;
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        // from_chars must use up the whole part, so 1a fails, and 256 fails by range. Leading
        // zeros are read as decimal: 010 is 10, not octal 8.
        if (p.empty() || p.size() > 3 || ec != std::errc() || end != p.data() + p.size() || v < 0 ||
            v > 255) {
            return std::nullopt;
        }
        out[i] = v;
    }
    return out;
}

std::vector<ActiveDevice> Get_ac_dev(std::string_view prefer) {
    const auto r = common::run({"nmcli", "-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "dev", "status"},
                               with_timeout(kNmcliTimeout));
    if (!r.ok()) {
        common::log("Get_ac_dev failed: " + run_error(r));
        return {};
    }
    std::vector<ActiveDevice> out;
    for (const auto& line : common::split(r.out, '\n')) {
        if (common::trim(line).empty()) continue;
        const auto f = nmcli_terse_split(line);
        if (f.size() < 4) continue;
        const std::string& device = f[0];
        std::string connection = f[3];
        while (!connection.empty() && (connection.back() == ' ' || connection.back() == '\t' ||
                                       connection.back() == '\r' || connection.back() == '\n')) {
            connection.pop_back();
        }
        // starts_with lets "connected (externally)" through yet refuses "connecting" and
        // "disconnected". Loopback and devices without a profile are left out, so each entry
        // carries a connection name that dhcp_method can look up.
        if (!f[2].starts_with("connected") || device == "lo" || connection.empty()) continue;
        out.push_back({device, connection, f[1]});
    }
    if (prefer == "ethernet") {
        // Stable, so devices of one rank keep nmcli's order: wlan0, eth1, eth0 becomes eth1, eth0,
        // wlan0.
        std::stable_sort(out.begin(), out.end(), [](const ActiveDevice& a, const ActiveDevice& b) {
            return dev_type_rank(a.type) < dev_type_rank(b.type);
        });
    }
    return out;
}

std::optional<ActiveDevice> Get_wired_dev() {
    for (auto& d : Get_ac_dev()) {
        if (dev_type_rank(d.type) == 0) return d;
    }
    return std::nullopt;
}

std::string dhcp_method(std::string_view connection) {
    std::string conn(connection);
    if (conn.empty()) {
        const auto devs = Get_ac_dev();
        if (devs.empty()) return "";
        conn = devs.front().connection;
    }
    const auto r = common::run({"nmcli", "connection", "show", conn}, with_timeout(kNmcliTimeout));
    if (!r.ok()) return "";
    const auto value = line_value(r.out, "ipv4.method:");
    // Other methods, such as shared or link-local, give the same empty string as a failed command,
    // so callers must read empty as "neither known".
    if (value && (*value == "auto" || *value == "manual")) return *value;
    return "";
}

// Kernel values go in first, so the record still holds something when nmcli fails; nmcli then
// overwrites only the fields it has a usable value for. DNS comes from nmcli alone. With no device
// at all, just the gateway can be filled in.
NetRecord Get_IP(std::string_view dev) {
    NetRecord rec;
    std::string device(dev);
    if (device.empty()) {
        const auto devs = Get_ac_dev();
        if (!devs.empty()) device = devs.front().device;
    }
    read_interface(device, rec);
    if (auto gw = default_gateway()) rec.gateway = *gw;
    if (!device.empty()) {
        const auto r = common::run({"nmcli", "device", "show", device}, with_timeout(kNmcliTimeout));
        if (r.ok()) {
            if (auto addr = line_value(r.out, "IP4.ADDRESS[1]:")) {
                const auto slash = addr->find('/');
                if (auto ip = parse_ipv4(addr->substr(0, slash))) rec.ip = *ip;
                if (slash != std::string::npos) {
                    int prefix = -1;
                    const std::string p = addr->substr(slash + 1);
                    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
                    if (ec == std::errc() && end == p.data() + p.size() && prefix >= 0 && prefix <= 32) {
                        rec.prefix = prefix;
                    }
                }
            }
            if (auto dns = line_value(r.out, "IP4.DNS[1]:")) {
                if (auto ip = parse_ipv4(*dns)) rec.dns = *ip;
            }
            // nmcli prints "--" for a value it lacks, which must not replace the MAC read from the
            // kernel.
            if (auto mac = line_value(r.out, "GENERAL.HWADDR:"); mac && !mac->empty() && *mac != "--") {
                rec.mac = *mac;
            }
        }
    }
    common::log("Get_IP: " + common::dumps(rec.to_json()));
    return rec;
}

std::vector<WindowsAdapter> parse_ipconfig_all(std::string_view text) {
    std::string norm;
    norm.reserve(text.size());
    for (const char c : text) {
        if (c != '\r') norm += c;
    }
    // Sections start at a line that begins with a non-blank character after a blank line.
    std::vector<std::vector<std::string>> sections(1);
    bool prev_blank = true;
    for (const auto& line : common::split(norm, '\n')) {
        const bool blank = common::trim(line).empty();
        // ipconfig leaves a blank line between an adapter's heading and its entries; the entries
        // are indented, so they stay in the heading's section. A line that is not blank has a
        // first character, which front() needs. The last test avoids an empty first section.
        if (!blank && prev_blank && !std::isspace(static_cast<unsigned char>(line.front())) &&
            !sections.back().empty()) {
            sections.emplace_back();
        }
        sections.back().push_back(line);
        prev_blank = blank;
    }

    std::vector<WindowsAdapter> out;
    for (const auto& lines : sections) {
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return !common::trim(l).empty(); });
        if (first == lines.end()) continue;
        const std::string name = common::trim(*first);
        const auto at = name.find(" adapter ");
        if (at == std::string::npos || name.back() != ':') continue;
        // Index of the line holding `key` and the text after its ":".
        const auto find_key =
            [&lines](std::string_view key) -> std::optional<std::pair<std::size_t, std::string>> {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // The label may stand anywhere in the line, so "Autoconfiguration IPv4 Address" is
                // found too. The first colon after it ends the dotted padding; later colons, as in
                // an IPv6 address, stay in the value.
                const auto k = lines[i].find(key);
                if (k == std::string::npos) continue;
                const auto colon = lines[i].find(':', k + key.size());
                if (colon == std::string::npos) continue;
                return std::make_pair(i, common::trim(std::string_view(lines[i]).substr(colon + 1)));
            }
            return std::nullopt;
        };
        const auto is_continuation = [&lines](std::size_t i) {
            // A labelled entry has " : " before its value. IPv6 addresses hold colons without
            // blanks around them, so they still count as continuation lines. The bound lets
            // callers ask about the line after the last one.
            return i < lines.size() && !common::trim(lines[i]).empty() &&
                   lines[i].find(" : ") == std::string::npos;
        };
        const auto ipv4 = find_key("IPv4 Address");
        // An adapter without an IPv4 address, such as an unplugged one, is left out of the result.
        if (!ipv4) continue;
        const auto ip = ipv4_in(ipv4->second);
        if (ip.empty()) continue;

        WindowsAdapter a;
        // " adapter " is 9 characters long. "Ethernet adapter LAN:" has at = 8 and size 21, so
        // substr(17, 3) gives LAN. The length cannot wrap below zero, because the closing colon
        // lies beyond those 9 characters.
        a.type = name.substr(at + 9, name.size() - 1 - (at + 9));
        a.ip = ip.front();
        if (const auto dhcp = find_key("DHCP Enabled")) a.dhcp = dhcp->second == "Yes" ? "auto" : "manual";
        if (const auto gw = find_key("Default Gateway")) {
            auto found = ipv4_in(gw->second);
            // An IPv6 gateway may come first, with the IPv4 one on the line below it.
            if (found.empty() && is_continuation(gw->first + 1)) found = ipv4_in(lines[gw->first + 1]);
            if (!found.empty()) a.gateway = found.front();
        }
        if (const auto mask = find_key("Subnet Mask")) {
            const auto found = ipv4_in(mask->second);
            if (!found.empty()) {
                a.mask = found.front();
                a.prefix = count_one_bits(a.mask);
            }
        }
        if (const auto dns = find_key("DNS Servers")) {
            std::vector<std::string> found = ipv4_in(dns->second);
            // Further servers stand on lines of their own until the next labelled entry or blank
            // line; IPv6 ones add nothing to the list.
            for (std::size_t i = dns->first + 1; is_continuation(i); ++i) {
                for (auto& s : ipv4_in(lines[i])) found.push_back(std::move(s));
            }
            if (!found.empty()) a.dns = std::move(found);
        }
        if (const auto mac = find_key("Physical Address"); mac && !mac->second.empty()) {
            a.mac = mac->second;
            std::replace(a.mac.begin(), a.mac.end(), '-', ':');
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<WindowsAdapter> read_windows_adapters() {
    const auto r = common::run({"ipconfig", "/all"}, with_timeout(kNmcliTimeout));
    // Callers get the same empty list for a failed command as for a machine without IPv4 adapters.
    if (!r.ok()) return {};
    return parse_ipconfig_all(r.out);
}

// Changes one property of the saved profile; a running connection takes it up when it is activated
// again. NetworkManager checks the profile at each change and refuses method manual while it has
// no address, so callers must set the address before the method. Returns 0 on success and a
// positive code on failure.
int Change_IP(std::string_view /*interface*/, std::string_view connection, std::string_view key,
              std::string_view value) {
    // Only the four IPv4 keys, and names and values that cannot smuggle in another line or
    // argument of the configuration.
    std::string nm_key;
    if (key == "address") {
        nm_key = "addresses";
    } else if (key == "gateway" || key == "dns" || key == "method") {
        nm_key = std::string(key);
    } else {
        common::log("Change_IP error: unsupported key '" + common::utf8_sanitize(key) + "'");
        return 1;
    }
    // Has to come before the log line and the command, which both use the two texts unchanged.
    if (common::trim(connection).empty() || common::contains_control(connection) ||
        common::contains_control(value) || !common::utf8_valid(connection) || !common::utf8_valid(value)) {
        common::log("Change_IP error: invalid connection or value");
        return 1;
    }
    const std::string conn(connection);
    const std::string val(value);
    common::log("📡 Network config: nmcli connection modify " + conn + " ipv4." + nm_key + " " + val);
    const auto r = common::run({"nmcli", "connection", "modify", conn, "ipv4." + nm_key, val},
                               with_timeout(kChangeTimeout, true));
    if (!r.started || r.timed_out) {
        common::log("Change_IP error: " + run_error(r));
        return 1;
    }
    if (r.exit_code != 0) {
        std::string detail = common::trim(r.err);
        if (detail.empty()) detail = common::trim(r.out);
        common::log("Change_IP failed (rc=" + std::to_string(r.exit_code) + "): " + detail);
        // nmcli's own code goes back to the caller, such as 10 for an unknown connection; a
        // negative one becomes 1.
        return r.exit_code < 0 ? 1 : r.exit_code;
    }
    return 0;
}

}  // namespace qiv::runtime
