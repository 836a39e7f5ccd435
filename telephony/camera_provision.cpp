/*
 * Finds cameras through two LAN searches and builds RTSP addresses. discover_cameras() runs the
 * ZORVAN scan, keeps the replies is_camera_reply() accepts, then sends the ONVIF probe and folds
 * its answers into the same rows by IP address. Rows carry the same keys whichever search produced
 * them, so readers need no special cases. A scan that cannot run is reported in scan_error and the
 * ONVIF search still goes ahead. build_rtsp() stands apart from discovery and works only on its
 * arguments.
 */
#include "telephony/camera_provision.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "telephony/lan_interfaces.hpp"
#include "telephony/lan_udp.hpp"
#include "telephony/zorvan_scan.hpp"

namespace qiv::telephony {

namespace {

constexpr const char* kWsdGroup = "239.255.255.250";
constexpr int kWsdPort = 3702;
constexpr std::size_t kWsdBuffer = 65535;

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&text](const char* w) { return text.find(w) != std::string::npos; });
}

// The whole number in a reply field (a number or digits as text).
long long number_field(const ordered_json& obj, const char* key, long long fallback) {
    const std::string text = common::trim(common::field_text(obj, key));
    // Digits only, and nine at most, so stoll cannot throw. "-1" and "80.5" both give the
    // fallback.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    return std::stoll(text);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two characters after it, or with two that do not decode to one byte, is
        // copied as it stands: "Front%20Door" becomes "Front Door" and "50%" is unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            if (auto byte = common::from_hex(text.substr(i + 1, 2)); byte && byte->size() == 1) {
                out += *byte;
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The text of the first element whose name ends in `local` ("XAddrs" matches "d:XAddrs").
std::string element_text(std::string_view xml, std::string_view local) {
    // This is a text scan, not an XML parse: closing and self-closing tags are skipped, and the
    // text ends at the next '<', so content inside nested elements is not collected. Entities are
    // left undecoded.
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        const auto close = xml.find('>', at);
        if (close == std::string_view::npos) return {};
        std::string_view tag = xml.substr(at + 1, close - at - 1);
        if (tag.empty() || tag[0] == '/' || tag.back() == '/') continue;
        // Attributes are cut off before the namespace prefix, so a colon inside an attribute value
        // cannot be mistaken for the prefix separator.
        tag = tag.substr(0, tag.find_first_of(" \t\r\n"));
        const auto colon = tag.find(':');
        if ((colon == std::string_view::npos ? tag : tag.substr(colon + 1)) != local) continue;
        const auto end = xml.find('<', close);
        return common::trim(xml.substr(close + 1, end == std::string_view::npos ? end : end - close - 1));
    }
    return {};
}

// The value of an ONVIF scope ("onvif://www.onvif.org/<key>/<value>") anywhere in the text.
std::string scope_value(std::string_view text, std::string_view key) {
    const std::string marker = "onvif://www.onvif.org/" + std::string(key) + "/";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return {};
    const auto start = at + marker.size();
    // Scopes are separated by whitespace and the last one is followed by a tag, so either ends the
    // value. A value of "IPC_200%2B" comes out as "IPC 200+".
    const auto end = text.find_first_of(" \t\r\n<", start);
    std::string value = percent_decode(text.substr(start, end == std::string_view::npos ? end : end - start));
    std::replace(value.begin(), value.end(), '_', ' ');
    return common::trim(value);
}

// Splits an address into numbers for sorting, so one ending in .9 comes before one ending in .10,
// which a text comparison would reverse. Missing or non-numeric parts stay 0.
std::array<int, 4> octets(const std::string& ip) {
    std::array<int, 4> out{};
    const auto parts = common::split(ip, '.');
    for (std::size_t i = 0; i < parts.size() && i < 4; ++i)
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), out[i]);
    return out;
}

// Turns a scan reply into a row. An onvif_port of 0 means the reply gave no usable one, and
// "onvif" stays false until discover_cameras() sees the same address answer the probe.
ordered_json zorvan_row(const std::string& ip, const ordered_json& reply) {
    std::string model = common::field_text(reply, "device_mode");
    if (model.empty()) model = common::field_text(reply, "description");
    return {{"ip", ip},
            {"mac", common::field_text(reply, "mac")},
            {"model", model},
            {"version", common::field_text(reply, "version")},
            {"web_port", number_field(reply, "web_port", 80)},
            {"onvif_port", number_field(reply, "onvif_port", 0)},
            {"oem", common::field_text(reply, "oem")},
            {"source", "zorvan"},
            {"onvif", false},
            {"suggested_type", suggested_camera_type(reply)}};
}

}  // namespace

const std::vector<CameraType>& camera_types() {
    static const std::vector<CameraType> types = {{"qiv", "QIV / PUX"},
                                                  {"qualvision", "Qualvision"},
                                                  {"fanvil", "Fanvil"},
                                                  {"onvif", "ONVIF"},
                                                  {"manual", "Manual"}};
    return types;
}

ordered_json camera_types_json() {
    ordered_json out = ordered_json::array();
    for (const auto& t : camera_types()) out.push_back({{"id", t.id}, {"label", t.label}});
    return out;
}

std::string build_rtsp(std::string_view cam_type, const std::string& ip, const std::string& user,
                       const std::string& pw, int port, std::string_view stream) {
    const std::string family = common::to_lower(common::trim(cam_type));
    const std::string host = common::trim(ip);
    if (host.empty()) return {};
    const bool sub = stream == "sub";
    std::string path;
    // The family is compared trimmed and in lower case. "fanvil" has one path whichever stream is
    // asked for, while "onvif" and "manual", though offered by camera_types(), reach the last
    // branch and give an empty string.
    if (family == "qiv" || family == "pux")
        path = sub ? "/sub" : "/main";
    else if (family == "qual" || family == "qualvision" || family == "qv")
        path = sub ? "/mode=real&idc=1&ids=2" : "/mode=real&idc=1&ids=1";
    else if (family == "fanvil")
        path = "/h264/stream.live0";
    else
        return {};
    // Encoding keeps an '@' or ':' in the name or password from being read as a URL delimiter. A
    // password without a user name is dropped.
    const std::string cred =
        user.empty() ? "" : common::percent_encode(user) + ":" + common::percent_encode(pw) + "@";
    return "rtsp://" + cred + host + ":" + std::to_string(port > 0 ? port : kRtspPort) + path;
}

bool is_camera_reply(const ordered_json& reply) {
    if (!reply.is_object() || reply.empty()) return false;
    const std::string text = common::to_upper(common::field_text(reply, "device_mode") + " " +
                                              common::field_text(reply, "description"));
    // The exclusions must come first: a recorder may report an ONVIF port too, and the next test
    // would then accept it as a camera.
    if (contains_any(text, {"RB-", "XPW", "SPEAKER", "NVR", "DVR", "RE-", "VANTOREL"})) return false;
    if (number_field(reply, "onvif_port", 0) > 0) return true;
    // The space joined between the two fields lets a description starting with "Cam" match " CAM";
    // at the very start of device_mode it does not.
    return contains_any(text, {"IPC", "IPCAM", "CAMERA", " CAM", "RC-", "RD-", "QIV IP", "PUX IP"});
}

std::string suggested_camera_type(const ordered_json& fields) {
    std::string joined;
    // The keys cover both scan replies and ONVIF answers, so both searches can use this function.
    // The space after each field stops a match from running across two of them.
    for (const char* key : {"oem", "device_mode", "model", "description", "scopes"})
        joined += common::to_lower(common::field_text(fields, key)) + " ";
    return joined.find("fanvil") != std::string::npos ? "fanvil" : "qiv";
}

std::string wsd_probe_message() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
           R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
           R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
           R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header>)"
           "<w:MessageID>urn:uuid:" +
           common::uuid4() +
           "</w:MessageID>"
           R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
           R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
           "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
           "</e:Envelope>";
}

ordered_json parse_wsd_answer(std::string_view text, const std::string& sender) {
    // Either marker is enough, which lets other multicast traffic be told apart with null before
    // any field is read.
    if (text.find("ProbeMatch") == std::string_view::npos && text.find("XAddrs") == std::string_view::npos)
        return nullptr;
    const std::string xaddrs = element_text(text, "XAddrs");
    // A device may list several service addresses separated by whitespace; the first is kept.
    const std::string first = xaddrs.substr(0, xaddrs.find_first_of(" \t\r\n"));
    std::string ip = sender;
    // The host in the service address replaces the sender only when it is an IPv4 literal. With a
    // host name or an unreadable address the row keeps the sender, so the merge by IP still has a
    // key.
    if (const auto url = common::parse_http_url(first); url && is_ipv4_text(url->host)) ip = url->host;
    const std::string scopes = element_text(text, "Scopes");
    std::string model = scope_value(text, "hardware");
    if (model.empty()) model = scope_value(text, "name");
    return {{"ip", ip}, {"xaddr", first}, {"model", model}, {"scopes", scopes}, {"source", "onvif"}};
}

// Opens one socket per local address, probes from each, then gathers answers from all of them
// together. An address whose socket cannot be opened is skipped.
ordered_json onvif_wsd_discover(double timeout) {
    ordered_json found = ordered_json::object();
    std::vector<UdpSocket> sockets;
    const auto prepare = [&sockets](const std::string& address, bool set_interface) {
        auto s = UdpSocket::open(address, 0);
        if (!s) return;
        // A multicast TTL of 2 lets the probe cross one router at most.
        const unsigned char ttl = 2;
        ::setsockopt(s->fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // Without a chosen interface the routing table would pick the way out, and the probes from
        // several sockets could all leave through the same network.
        if (set_interface) {
            in_addr a{};
            if (::inet_pton(AF_INET, address.c_str(), &a) == 1)
                ::setsockopt(s->fd(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
        }
        sockets.push_back(std::move(*s));
    };
    for (const auto& a : iface_addresses()) prepare(a.address, true);
    // With no usable local address, one wildcard socket leaves the choice of interface to the
    // system.
    if (sockets.empty()) prepare("0.0.0.0", false);
    const std::string probe = wsd_probe_message();
    for (const auto& s : sockets) s.send_to(kWsdGroup, kWsdPort, probe);
    // One deadline covers the whole loop, so answers do not extend the wait. A negative timeout
    // counts as zero.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout) * 1e6));
    while (auto d = receive_any(sockets, deadline, kWsdBuffer)) {
        ordered_json answer = parse_wsd_answer(d->data, d->sender);
        if (answer.is_null()) continue;
        const std::string ip = answer["ip"];
        // A camera can hear more than one of the probes and answer each; the first answer for an
        // address is kept.
        if (!found.contains(ip)) found[ip] = std::move(answer);
    }
    return found;
}

CameraDiscovery discover_cameras(double timeout, int rounds, const std::vector<std::string>& skip_ips) {
    CameraDiscovery out;
    std::vector<ordered_json> rows;
    const auto scan = zorvan::zorvan_discover(timeout, rounds, skip_ips);
    if (!scan.ok) {
        out.scan_error = scan.error;
    } else {
        for (const auto& [sender, reply] : scan.devices.items())
            if (is_camera_reply(reply)) rows.push_back(zorvan_row(sender, reply));
    }
    // The probe runs after the scan, so their durations add up. Its share is capped: a timeout of
    // 4 gives the scan 4 and the probe 3.
    const auto onvif = onvif_wsd_discover(std::min(timeout, 3.0));
    for (const auto& [ip, answer] : onvif.items()) {
        auto known =
            std::find_if(rows.begin(), rows.end(), [&ip](const ordered_json& r) { return r["ip"] == ip; });
        if (known != rows.end()) {
            (*known)["onvif"] = true;
            // The scan's model takes precedence and the ONVIF one only fills a gap. The row's
            // source and suggested type also stay as the scan set them.
            if ((*known)["model"].get<std::string>().empty()) (*known)["model"] = answer["model"];
            continue;
        }
        rows.push_back({{"ip", ip},
                        {"mac", ""},
                        {"model", answer["model"]},
                        {"version", ""},
                        {"web_port", 80},
                        {"onvif_port", 0},
                        {"oem", ""},
                        {"source", "onvif"},
                        {"onvif", true},
                        {"suggested_type", suggested_camera_type(answer)}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
        return octets(a["ip"]) < octets(b["ip"]);
    });
    // Starting from an explicit array makes an empty result serialise as [] and not as null.
    out.devices = ordered_json::array();
    for (auto& r : rows) out.devices.push_back(std::move(r));
    return out;
}

}  // namespace qiv::telephony
