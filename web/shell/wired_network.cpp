/*
 * Reads the host's wired IPv4 settings and changes them, through NetworkManager when it runs and
 * through the interfaces file otherwise. A request body is first parsed into a change record;
 * applying it reads the current settings again to settle the interface and connection, then takes
 * one of the two ways, with a second, direct attempt if the NetworkManager one fails. Reading
 * prefers NetworkManager's data and falls back to system calls, command-line tools and files.
 * Failures come back as a JSON object with an `error` field, and the two public functions that
 * return JSON also turn a std::exception into one.
 */
#include "web/shell/wired_network.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <chrono>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"
#include "runtime/network_info.hpp"

namespace qiv::web::shell {

namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kApplied = "تنظیمات شبکه با موفقیت اعمال شد. لطفاً منتظر بمانید تا تغییرات اعمال شود.";
constexpr const char* kNoInterface = "هیچ رابط شبکه فعالی یافت نشد";

// Reading tools run without sudo, the default, while the calls here that change the network pass
// true. The timeout bounds how long a hung tool can hold up the caller.
common::RunResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                           bool sudo = false) {
    common::RunOptions o;
    o.timeout = timeout;
    o.sudo = sudo;
    return common::run(argv, o);
}

// Picks the most telling text in order: the start failure, the timeout, then stderr, and stdout
// only when stderr is blank.
std::string failure_text(const common::RunResult& r) {
    if (!r.started) return r.err.empty() ? "not started" : r.err;
    if (r.timed_out) return "timed out";
    std::string t = common::trim(r.err);
    return t.empty() ? common::trim(r.out) : t;
}

std::string dotted(const runtime::Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// Strict "a.b.c.d" with 0..255 and no leading garbage.
bool is_dotted_quad(const std::string& text) {
    in_addr a{};
    return !text.empty() && text.size() <= 15 && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

struct HostAddress {
    std::string name, address, mask;
};

// Gives one entry per IPv4 address, so an interface with two addresses appears twice. When
// getifaddrs fails the list is empty, which get_network_info() reports as no interface found.
std::vector<HostAddress> host_ipv4() {
    std::vector<HostAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* it = list; it; it = it->ifa_next) {
        // An interface without an address can have a null `ifa_addr`. The family test is also what
        // makes the cast to sockaddr_in below valid.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char a[INET_ADDRSTRLEN] = {}, m[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, a, sizeof(a));
        if (it->ifa_netmask)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr, m,
                        sizeof(m));
        out.push_back({it->ifa_name, a, m});
    }
    ::freeifaddrs(list);
    return out;
}

bool host_has_interface(const std::string& name) {
    // Index 0 means that there is no such interface; a device that exists but is down still counts
    // as present.
    return ::if_nametoindex(name.c_str()) != 0;
}

bool network_manager_active() {
    const auto r = run_tool({"systemctl", "is-active", "NetworkManager"}, 5s);
    // `is-active` exits non-zero for a stopped unit, so the text is compared and not the exit
    // status. The whole word must match, because "inactive" contains "active".
    return r.started && common::trim(r.out) == "active";
}

// The first word of the first line of the active connections that names `interface`.
std::string active_connection_of(const std::string& interface) {
    const auto r = run_tool({"nmcli", "connection", "show", "--active"}, 10s);
    if (!r.ok()) return "";
    for (const auto& line : common::split(r.out, '\n')) {
        if (line.find(interface) == std::string::npos) continue;
        const auto t = common::trim(line);
        return t.substr(0, t.find_first_of(" \t"));
    }
    return "";
}

std::string gateway_from_routes() {
    const auto r = run_tool({"ip", "route", "show"}, 5s);
    if (!r.ok()) return "";
    const auto at = r.out.find("default via ");
    if (at == std::string::npos) return "";
    const auto start = at + 12;
    return r.out.substr(start, r.out.find_first_of(" \n", start) - start);
}

std::string dns_from_resolv_conf() {
    const auto text = common::read_file(runtime::system_path("/etc/resolv.conf"));
    if (!text) return "";
    for (const auto& line : common::split(*text, '\n')) {
        const auto t = common::trim(line);
        // The first nameserver line wins; 10 is the length of the keyword, and the trim takes off
        // the blanks after it.
        if (t.rfind("nameserver", 0) == 0) return common::trim(t.substr(10));
    }
    return "";
}

// Asks NetworkManager, else the interfaces file, else the kernel's address flags. The first source
// that is present decides alone, and whatever does not clearly say DHCP counts as static.
std::string linux_mode(const std::string& interface) {
    if (network_manager_active()) {
        const auto conn = active_connection_of(interface);
        if (conn.empty()) return "static";
        const auto r = run_tool({"nmcli", "connection", "show", conn}, 10s);
        // The text has to match nmcli's column padding to the space; with other spacing the mode
        // would read as static.
        return r.out.find("ipv4.method:                            auto") != std::string::npos ? "dhcp"
                                                                                               : "static";
    }
    if (const auto file = common::read_file(runtime::system_path("/etc/network/interfaces")))
        return file->find("iface " + interface + " inet dhcp") != std::string::npos ? "dhcp" : "static";
    const auto r = run_tool({"ip", "addr", "show", interface}, 5s);
    // `ip` prints "dynamic" for an address with a limited lifetime, as a DHCP lease gives it.
    return r.out.find("dynamic") != std::string::npos ? "dhcp" : "static";
}

// Both ways of reading start from this record, so the answer has the same keys in the same order
// even where a value stays empty.
ordered_json info_record() {
    return ordered_json{{"ip_address", ""}, {"subnet_mask", ""}, {"mode", "static"}, {"gateway", ""},
                        {"dns", ""},        {"interface", ""},   {"connection", ""}, {"type", ""}};
}

// NetworkManager's view of the device, when it has one with an address.
std::optional<ordered_json> from_network_manager(const std::string& interface, ordered_json* error) {
    const auto devices = runtime::Get_ac_dev();
    // Points into `devices`, which must stay alive while `dev` is used. An empty `interface` takes
    // the first device of the list.
    const runtime::ActiveDevice* dev = nullptr;
    for (const auto& d : devices)
        if (interface.empty() || d.device == interface) {
            dev = &d;
            break;
        }
    // A nullopt result has two meanings, told apart by `error`: it is set when the named interface
    // is not among the active devices, which ends the query, and left alone when there is simply
    // no usable data, which sends get_network_info() to its fallback.
    if (!interface.empty() && !dev) {
        *error = ordered_json{{"error", "رابط شبکه " + interface + " فعال نیست"}};
        return std::nullopt;
    }
    if (!dev) return std::nullopt;
    const auto net = runtime::Get_IP(dev->device);
    if (net.ip == runtime::Ipv4{0, 0, 0, 0}) return std::nullopt;
    auto info = info_record();
    info["ip_address"] = dotted(net.ip);
    info["subnet_mask"] = dotted(net.mask);
    info["gateway"] = dotted(net.gateway);
    info["dns"] = net.dns == runtime::Ipv4{0, 0, 0, 0} ? runtime::PUBLIC_DNS_TEXT : dotted(net.dns);
    info["interface"] = dev->device;
    info["connection"] = dev->connection;
    info["type"] = dev->type;
    info["mode"] = runtime::dhcp_method(dev->connection) == "auto" ? "dhcp" : "static";
    return info;
}

}  // namespace

int mask_prefix_length(const std::string& mask) {
    const auto octets = runtime::parse_ipv4(mask);
    if (!octets) return 24;
    int n = 0;
    for (const int o : *octets) n += std::popcount(static_cast<unsigned>(o));
    return n;
}

ordered_json get_network_info(const std::string& interface) {
    try {
        ordered_json error;
        if (auto info = from_network_manager(interface, &error)) return *info;
        if (!error.is_null()) return error;
        auto info = info_record();
        for (const auto& h : host_ipv4()) {
            if (h.address == "127.0.0.1" || (!interface.empty() && h.name != interface)) continue;
            info["ip_address"] = h.address;
            info["subnet_mask"] = h.mask;
            info["interface"] = h.name;
            break;
        }
        const std::string dev = info["interface"];
        if (dev.empty()) return ordered_json{{"error", kNoInterface}};
        if (info["gateway"] == "") info["gateway"] = gateway_from_routes();
        info["dns"] = dns_from_resolv_conf();
        info["mode"] = linux_mode(dev);
        if (info["dns"] == "") info["dns"] = runtime::PUBLIC_DNS_TEXT;
        if (info["gateway"] == "" || info["gateway"] == "0.0.0.0") {
            const std::string ip = info["ip_address"];
            const auto last = ip.rfind('.');
            info["gateway"] = last == std::string::npos ? "192.168.1.1" : ip.substr(0, last) + ".1";
        }
        return info;
    } catch (const std::exception& e) {
        return ordered_json{{"error", e.what()}};
    }
}

// Returns the change, or nullopt with a short code in `*error`, which must not be null. A missing
// or non-string field reads as empty, and text is trimmed before it is checked.
std::optional<WiredChange> parse_wired_change(const ordered_json& body, std::string* error) {
    auto text = [&](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? common::trim(it->get<std::string>()) : std::string();
    };
    auto fail = [&](const char* code) {
        *error = code;
        return std::nullopt;
    };
    if (!body.is_object()) return fail("invalid_request");
    WiredChange c;
    // Only "dhcp", in any letter case, selects DHCP; a missing or unknown mode means static and
    // therefore needs an address.
    c.dhcp = common::to_lower(text("mode")) == "dhcp";
    // An empty name passes the check below; configure_network() later fills in the interface it
    // finds.
    c.interface = text("interface");
    // Interface names are at most 15 bytes of letters, digits and a few marks.
    if (c.interface.size() > 15 ||
        c.interface.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789_.-@:") != std::string::npos)
        return fail("invalid_interface");
    c.ip_address = text("ip_address");
    c.gateway = text("gateway");
    const std::string mask = text("subnet_mask");
    // A mask with control characters is refused, while other text that is not a dotted quad is
    // replaced: "24" ends up as 255.255.255.0.
    if (common::contains_control(mask)) return fail("invalid_subnet_mask");
    c.subnet_mask = is_dotted_quad(mask) ? mask : "255.255.255.0";
    std::string dns = text("dns");
    for (char& ch : dns)
        if (ch == ',' || ch == ';' || ch == ' ' || ch == '\t') ch = ',';
    for (const auto& part : common::split(dns, ','))
        if (!part.empty()) c.dns.push_back(part);
    if (c.dhcp) return c;
    // Static mode needs an address; the gateway and the DNS servers may be left out here but must
    // be dotted quads when given.
    if (!is_dotted_quad(c.ip_address)) return fail("invalid_ip_address");
    if (!c.gateway.empty() && !is_dotted_quad(c.gateway)) return fail("invalid_gateway");
    for (const auto& d : c.dns)
        if (!is_dotted_quad(d)) return fail("invalid_dns");
    return c;
}

namespace {

bool nm_modify(const std::string& conn, const std::string& key, const std::string& value) {
    return run_tool({"nmcli", "connection", "modify", conn, key, value}, 20s, true).ok();
}

bool nm_connection(const std::string& verb, const std::string& conn, std::chrono::seconds timeout) {
    return run_tool({"nmcli", "connection", verb, conn}, timeout, true).ok();
}

std::string dns_list(const WiredChange& c) {
    return common::join(c.dns, ",");
}

// Leaves the connection down, so the caller must bring it up again. The results are not checked;
// the caller's "up" decides.
void autoconnect_and_cycle(const std::string& conn) {
    nm_modify(conn, "connection.autoconnect", "yes");
    nm_modify(conn, "connection.autoconnect-priority", "100");
    nm_connection("reload", conn, 20s);
    nm_connection("down", conn, 20s);
}

bool apply_with_network_manager(const WiredChange& c, const std::string& conn) {
    bool ok = true;
    if (c.dhcp) {
        // Once the method is automatic, the old static address, gateway and DNS are cleared,
        // because NetworkManager would otherwise keep using them beside the leased ones. A failed
        // clearing does not fail the change.
        ok = nm_modify(conn, "ipv4.method", "auto");
        if (ok)
            for (const char* key : {"ipv4.addresses", "ipv4.gateway", "ipv4.dns"}) nm_modify(conn, key, "");
    } else {
        const std::string cidr = c.ip_address + "/" + std::to_string(mask_prefix_length(c.subnet_mask));
        ok = runtime::Change_IP(c.interface, conn, "address", cidr) == 0;
        ok = ok && runtime::Change_IP(c.interface, conn, "gateway", c.gateway) == 0;
        ok = ok && runtime::Change_IP(c.interface, conn, "dns", dns_list(c)) == 0;
        ok = ok && runtime::Change_IP(c.interface, conn, "method", "manual") == 0;
        nm_modify(conn, "connection.autoconnect", "yes");
        nm_modify(conn, "connection.autoconnect-priority", "100");
    }
    if (!ok) return false;
    // Stored settings reach the running device only when the connection is activated again. The
    // first two results are ignored, so a connection that was already down is no failure; "up"
    // alone decides.
    nm_connection("reload", conn, 20s);
    nm_connection("down", conn, 20s);
    return nm_connection("up", conn, 40s);
}

// The second, direct attempt on the connection NetworkManager shows active for the interface.
ordered_json retry_directly(const WiredChange& c) {
    const auto conn = active_connection_of(c.interface);
    if (conn.empty()) return ordered_json{{"error", "Connection برای " + c.interface + " پیدا نشد"}};
    bool ok;
    if (c.dhcp) {
        ok = nm_modify(conn, "ipv4.method", "auto");
    } else {
        const std::string cidr = c.ip_address + "/" + std::to_string(mask_prefix_length(c.subnet_mask));
        ok = nm_modify(conn, "ipv4.method", "manual") && nm_modify(conn, "ipv4.addresses", cidr) &&
             nm_modify(conn, "ipv4.gateway", c.gateway) && nm_modify(conn, "ipv4.dns", dns_list(c));
    }
    // The connection is taken down only after the settings were accepted, so a failed write here
    // leaves the link as it was.
    if (ok) {
        autoconnect_and_cycle(conn);
        ok = nm_connection("up", conn, 40s);
    }
    if (!ok) return ordered_json{{"error", "خطا در تنظیم شبکه: nmcli failed for " + conn}};
    return ordered_json{{"success", true}, {"message", kApplied}};
}

ordered_json apply_with_interfaces_file(const WiredChange& c) {
    const auto file = runtime::system_path("/etc/network/interfaces");
    std::error_code ec;
    // The whole file is replaced below, so entries for other interfaces survive only in the .bak
    // copy, which the next run overwrites. A failed backup is logged and does not stop the change.
    if (std::filesystem::exists(file, ec)) {
        std::filesystem::copy_file(file, file + ".bak", std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec) common::log("⚠️ interfaces backup failed: " + ec.message());
    }
    const std::string& dev = c.interface;
    std::string text = "# Generated by QIV Console\nauto lo\niface lo inet loopback\n\nauto " + dev + "\n";
    if (c.dhcp) {
        text += "iface " + dev + " inet dhcp\n";
    } else {
        text += "iface " + dev + " inet static\n    address " + c.ip_address + "\n    netmask " +
                c.subnet_mask + "\n    gateway " + c.gateway + "\n    dns-nameservers " +
                common::join(c.dns, " ") + "\n";
    }
    std::string error;
    if (!common::atomic_write(file, text, &error))
        return ordered_json{{"error", "خطا در تنظیم شبکه لینوکس: " + error}};
    // Three ways are tried in turn, each only if the one before failed: the systemd unit, the
    // service command, then the link taken down and up. In the last, only the result of "up"
    // counts.
    auto restarted = run_tool({"systemctl", "restart", "networking"}, 60s, true);
    if (!restarted.ok()) restarted = run_tool({"service", "networking", "restart"}, 60s, true);
    if (!restarted.ok()) {
        run_tool({"ip", "link", "set", dev, "down"}, 10s, true);
        restarted = run_tool({"ip", "link", "set", dev, "up"}, 10s, true);
    }
    if (!restarted.ok())
        return ordered_json{{"error", "خطا در تنظیم شبکه لینوکس: " + failure_text(restarted)}};
    // Written after the restart, so it replaces whatever the restart put there. Without servers
    // the file is left alone, and a failed write is only logged because the interface change has
    // already gone through.
    if (!c.dns.empty()) {
        std::string resolv;
        for (const auto& d : c.dns) resolv += "nameserver " + d + "\n";
        if (!common::atomic_write(runtime::system_path("/etc/resolv.conf"), resolv, &error))
            common::log("⚠️ resolv.conf not written: " + error);
    }
    return ordered_json{{"success", true}, {"message", kApplied}};
}

}  // namespace

ordered_json configure_network(const WiredChange& requested) {
    try {
        const auto info = get_network_info(requested.interface);
        if (info.contains("error"))
            return ordered_json{
                {"error", "خطا در دریافت اطلاعات فعلی شبکه: " + info["error"].get<std::string>()}};
        // Works on a copy so that the interface found by get_network_info() can fill in an empty
        // one: a request without a name goes on with, say, "eth0".
        WiredChange c = requested;
        c.interface = info.value("interface", "");
        if (c.interface.empty()) return ordered_json{{"error", kNoInterface}};
        // Only a device this machine has reaches nmcli or the interfaces file.
        if (!host_has_interface(c.interface) && info.value("connection", "").empty())
            return ordered_json{{"error", "رابط شبکه " + c.interface + " فعال نیست"}};
        if (!network_manager_active()) return apply_with_interfaces_file(c);

        // The field is empty when the settings came from the fallback and not from NetworkManager;
        // the active devices are then searched by name.
        std::string conn = info.value("connection", "");
        if (conn.empty())
            for (const auto& d : runtime::Get_ac_dev())
                if (d.device == c.interface) conn = d.connection;
        if (conn.empty())
            return ordered_json{{"error", "connection فعالی برای رابط " + c.interface + " یافت نشد"}};
        if (apply_with_network_manager(c, conn))
            return ordered_json{{"success", true}, {"message", kApplied}};
        // The second attempt looks the connection up anew and runs nmcli for the static values
        // itself, not through runtime::Change_IP.
        common::log("⚠️ Network apply failed on " + conn + "; trying once more directly");
        return retry_directly(c);
    } catch (const std::exception& e) {
        return ordered_json{{"error", std::string("خطا در تنظیم شبکه: ") + e.what()}};
    }
}

}  // namespace qiv::web::shell
