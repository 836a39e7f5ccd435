/*
 * Speaks a Modbus-style binary protocol over UDP to find sensors on the local network and to read,
 * edit, write back and restart them. Each exchange sends a datagram from the last socket in the
 * list (discovery uses them all), then drains replies from every socket until a fitting one
 * arrives or a deadline passes. A valid reply becomes a DeviceConfig holding the raw block, which
 * the field table decodes on demand. To change a sensor, read its configuration, derive a new one
 * with replace() and pass that to write_config(). Once the sockets are closed, the exchanges
 * return empty or failed results.
 */
#include "telephony/fosensor_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "telephony/lan_interfaces.hpp"

namespace qiv::telephony::fosensor {

// No FoSensorClient method takes this lock, so the user must hold it before constructing a client.
// It is not recursive: locking it again on the same thread is an error.
std::mutex CLIENT_LOCK;

namespace {

constexpr const char* kPortBusyText =
    "UDP port 10000 is already in use - close the NetModeSet/FoSensor configurator and retry";
// A full reply is 4 + 1022 + 2 = 1028 bytes, so it fits with room to spare.
constexpr std::size_t kReadBuffer = 1500;

using Clock = std::chrono::steady_clock;

// The steady clock keeps a wait unaffected by changes to the system time. A negative wait counts
// as zero, and 1.5 seconds becomes 1,500,000 microseconds.
Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(std::max(0.0, seconds) * 1e6));
}

// The CRC goes on low byte first, so 0x1234 is appended as 34 12. crc_matches() reads it back in
// the same order.
std::string with_crc(std::string frame) {
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<char>(crc & 0xFF));
    frame.push_back(static_cast<char>(crc >> 8));
    return frame;
}

// Three bytes is the least that holds one byte of content and a CRC. The casts through an unsigned
// byte stop values of 0x80 and above from being sign-extended into the other half.
bool crc_matches(std::string_view frame) {
    if (frame.size() < 3) return false;
    const auto n = frame.size();
    const std::uint16_t got = static_cast<std::uint8_t>(frame[n - 2]) |
                              static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame[n - 1]) << 8);
    return crc16(frame.substr(0, n - 2)) == got;
}

std::uint8_t byte_at(const std::string& block, std::size_t i) {
    return static_cast<std::uint8_t>(block[i]);
}

// Settings typed larger than this are refused, not cut.
constexpr long long kWholeLimit = 9'000'000'000'000'000;

// The returned pointer refers into the constant table, so callers may keep it without owning it.
// Names are matched exactly, case included.
const ConfigField* find_field(std::string_view name) {
    for (const auto& f : CONFIG_FIELDS)
        if (name == f.name) return &f;
    return nullptr;
}

// Accepts dashes and colons, even mixed, and octets of one or two digits: "0:1A-2b:3:4:5" gives 00
// 1A 2B 03 04 05.
std::optional<std::array<std::uint8_t, 6>> parse_mac_octets(const std::string& text) {
    std::string s = text;
    std::replace(s.begin(), s.end(), '-', ':');
    const auto parts = common::split(s, ':');
    if (parts.size() != 6) return std::nullopt;
    std::array<std::uint8_t, 6> out{};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string p = common::trim(parts[i]);
        // Checking length and digits first means stoi cannot throw here and the result fits a
        // byte.
        if (p.empty() || p.size() > 2 ||
            !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(std::stoi(p, nullptr, 16));
    }
    return out;
}

// Text of a value as the block stores it.
std::string value_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A whole float is written without its fraction, so 8080.0 becomes "8080" and not
        // "8080.0". The 9e15 bound stays below 2^53, where doubles still hold every integer
        // exactly.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
            return std::to_string(static_cast<long long>(d));
    }
    return v.dump();
}

// Stores the low 16 bits, low byte first: 298 becomes 2A 01. Higher bits are dropped, so 70000 is
// stored as 4464.
void put_word(std::string& block, std::size_t offset, long long value) {
    block[offset] = static_cast<char>(value & 0xFF);
    block[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

}  // namespace

// Each entry starts where the one before it ends, up to byte 1020. The order also sets the order
// of the text keys in to_dict(), and replace() repeats the offsets of year, month and day as
// literals, so a change here must be carried over there.
const std::vector<ConfigField> CONFIG_FIELDS = {
    {"ip", 0, 20, FieldKind::Text},
    {"gateway", 20, 20, FieldKind::Text},
    {"netmask", 40, 20, FieldKind::Text},
    {"dns", 60, 20, FieldKind::Text},
    {"dhcp", 80, 1, FieldKind::Flag},
    {"reserved_81", 81, 1, FieldKind::Byte},
    {"mac", 82, 6, FieldKind::Mac},
    {"product_model", 88, 20, FieldKind::Text},
    {"software_version_raw", 108, 2, FieldKind::Word},
    {"year", 110, 2, FieldKind::Word},
    {"month", 112, 2, FieldKind::Word},
    {"day", 114, 2, FieldKind::Word},
    {"broker_domain", 116, 100, FieldKind::Text},
    {"broker_port", 216, 100, FieldKind::Text},
    {"client_id", 316, 100, FieldKind::Text},
    {"username", 416, 100, FieldKind::Text},
    {"password", 516, 100, FieldKind::Text},
    {"subscribe_topic", 616, 100, FieldKind::Text},
    {"publish_topic1", 716, 100, FieldKind::Text},
    {"publish_topic2", 816, 100, FieldKind::Text},
    {"device_sn", 916, 100, FieldKind::Text},
    {"publish_interval", 1016, 2, FieldKind::Word},
    {"work_mode", 1018, 2, FieldKind::Word},
};

PortBusyError::PortBusyError()
    : std::system_error(std::make_error_code(std::errc::address_in_use), kPortBusyText) {}

// Returns the bare text, because the what() of std::system_error would normally add the
// description of the error code.
const char* PortBusyError::what() const noexcept {
    return kPortBusyText;
}

// Empty input gives the start value 0xFFFF, and the usual check string "123456789" gives 0x4B37.
std::uint16_t crc16(std::string_view data) {
    std::uint16_t crc = 0xFFFF;
    for (const char c : data) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// The braces build the string from a list of characters, so the zero bytes are kept instead of
// ending it. The frame is 8 bytes with its CRC.
std::string build_read_request(int unit) {
    return with_crc({static_cast<char>(unit), 0x03, 0x00, 0x00, static_cast<char>(0xFF), 0x01});
}

// DeviceConfig keeps its block at exactly kBlockSize, so the size test passes for blocks taken
// from one. The frame comes to 7 + 1022 + 2 = 1031 bytes.
std::string build_write_request(std::string_view block, int unit) {
    if (block.size() != kBlockSize) return {};
    std::string frame = {static_cast<char>(unit), 0x10, 0x00, 0x00, static_cast<char>(0xFF), 0x01,
                         static_cast<char>(0xFE)};
    frame.append(block);
    // The last two block bytes are cleared in the frame, not in the caller's block, and before the
    // CRC is added, since the CRC must cover the bytes as sent.
    frame[frame.size() - 1] = 0;
    frame[frame.size() - 2] = 0;
    return with_crc(std::move(frame));
}

// A Modbus error reply has the top bit of the function byte set (0x90), so it does not count as an
// acknowledgement.
bool is_write_ack(std::string_view frame) {
    return frame.size() >= 4 && frame[0] == 1 && frame[1] == 0x10 && crc_matches(frame);
}

std::optional<DeviceConfig> parse_config_reply(std::string_view frame, const std::string& source_ip,
                                               bool strict) {
    if (frame.size() < kMinReplySize || !crc_matches(frame)) return std::nullopt;
    if (strict && (frame[0] != 1 || frame[1] != 0x03)) return std::nullopt;
    // The size test above keeps the subtraction from wrapping. A 122-byte frame yields 116 block
    // bytes and a 1028-byte frame all 1022.
    const auto block = frame.substr(kHeaderSize, std::min(frame.size() - kHeaderSize - 2, kBlockSize));
    return DeviceConfig(block, source_ip, block.size());
}

// Padding to the full size lets every table offset be read without a bounds check, while received_
// remembers where the real data ends.
DeviceConfig::DeviceConfig(std::string_view block, std::string source_ip, std::optional<std::size_t> received)
    : block_(block.substr(0, std::min(block.size(), kBlockSize))),
      source_ip_(std::move(source_ip)),
      received_(std::min(received.value_or(kBlockSize), kBlockSize)) {
    block_.resize(kBlockSize, '\0');
}

ordered_json DeviceConfig::field(std::string_view name) const {
    const ConfigField* f = find_field(name);
    // After a minimal reply of 116 block bytes, "day" (114 + 2) is still readable but
    // "broker_domain" (116 + 100) is null. Null thus tells missing data apart from a genuine zero.
    if (!f || f->offset + f->size > received_) return nullptr;
    switch (f->kind) {
        case FieldKind::Text: {
            // Text ends at the first zero byte. With none in the slot, find() returns npos and the
            // whole slot is taken.
            const std::string raw = block_.substr(f->offset, f->size);
            return common::trim(common::utf8_sanitize(raw.substr(0, raw.find('\0'))));
        }
        case FieldKind::Flag:
            return byte_at(block_, f->offset) != 0;
        case FieldKind::Byte:
            return byte_at(block_, f->offset);
        case FieldKind::Word:
            return byte_at(block_, f->offset) | (byte_at(block_, f->offset + 1) << 8);
        case FieldKind::Mac: {
            std::string out;
            char hex[4];
            for (std::size_t i = 0; i < f->size; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", byte_at(block_, f->offset + i));
                out += (i ? "-" : "") + std::string(hex);
            }
            return out;
        }
    }
    return nullptr;
}

// The result is for display, not for feeding back whole: replace() rejects "source_ip" and
// "software_version", which are not in the field table.
ordered_json DeviceConfig::to_dict() const {
    ordered_json d = ordered_json::object();
    if (!source_ip_.empty()) d["source_ip"] = source_ip_;
    d["mac"] = field("mac");
    for (const auto& f : CONFIG_FIELDS)
        if (f.kind == FieldKind::Text) d[f.name] = field(f.name);
    d["dhcp"] = field("dhcp");
    const auto raw = field("software_version_raw");
    // The raw word counts tenths, so 123 is shown as 12.3.
    d["software_version"] = raw.is_null() ? ordered_json() : ordered_json(raw.get<int>() / 10.0);
    const auto y = field("year"), m = field("month"), day = field("day");
    // The date is given only when all three words arrived; 2024, 3 and 5 become "2024/03/05". Even
    // three values of 65535 fit the buffer.
    if (y.is_null() || m.is_null() || day.is_null()) {
        d["publish_date"] = nullptr;
    } else {
        char date[32];
        std::snprintf(date, sizeof date, "%d/%02d/%02d", y.get<int>(), m.get<int>(), day.get<int>());
        d["publish_date"] = date;
    }
    d["publish_interval"] = field("publish_interval");
    d["work_mode"] = field("work_mode");
    if (!complete()) d["_partial_payload_bytes"] = received_;
    return d;
}

// Edits go into a copy, and the first bad entry abandons it, so this object stays unchanged and no
// half-applied result escapes. `error` is written only on failure.
std::optional<DeviceConfig> DeviceConfig::replace(const ordered_json& changes, std::string* error) const {
    const auto fail = [error](const std::string& why) -> std::optional<DeviceConfig> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::string block = block_;
    if (!changes.is_object()) return fail("changes must be an object");
    for (const auto& [name, value] : changes.items()) {
        if (value.is_null()) continue;
        // Not a table field but a combined name for three words: "2024-03-05" puts 2024, 3 and 5
        // at offsets 110, 112 and 114.
        if (name == "publish_date") {
            std::string s = value_text(value);
            std::replace(s.begin(), s.end(), '-', '/');
            const auto parts = common::split(s, '/');
            std::vector<long long> ymd;
            for (const auto& p : parts)
                if (auto n = common::lenient_whole(ordered_json(common::trim(p)), -kWholeLimit, kWholeLimit))
                    ymd.push_back(*n);
            // Both counts matter: "2024/3/x" has three parts but only two numbers.
            if (parts.size() != 3 || ymd.size() != 3) return fail("publish_date must be Y/M/D");
            put_word(block, 110, ymd[0]);
            put_word(block, 112, ymd[1]);
            put_word(block, 114, ymd[2]);
            continue;
        }
        const ConfigField* f = find_field(name);
        if (!f) return fail("unknown configuration field '" + name + "'");
        switch (f->kind) {
            case FieldKind::Text: {
                std::string text = value_text(value);
                // The port is stored with a leading colon, so 1883 becomes ":1883" and ":1883"
                // stays as it is.
                if (name == "broker_port" && (text.empty() || text.front() != ':')) text = ":" + text;
                // One byte is kept for the closing zero, so a 20-byte slot takes at most 19 bytes.
                // Length is counted in bytes, not characters.
                if (text.size() >= f->size)
                    return fail("'" + name + "' needs " + std::to_string(text.size()) +
                                " bytes, slot holds " + std::to_string(f->size - 1));
                // Clearing the slot first keeps the tail of a longer old value from remaining
                // behind a shorter new one.
                std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(f->offset), f->size, '\0');
                std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(f->offset));
                break;
            }
            case FieldKind::Mac: {
                const auto octets =
                    value.is_string() ? parse_mac_octets(value.get<std::string>()) : std::nullopt;
                if (!octets) return fail("mac must have 6 octets");
                std::copy(octets->begin(), octets->end(),
                          block.begin() + static_cast<std::ptrdiff_t>(f->offset));
                break;
            }
            case FieldKind::Flag:
                block[f->offset] = common::truthy(value) ? 1 : 0;
                break;
            case FieldKind::Byte:
            case FieldKind::Word: {
                const auto n = common::lenient_whole(value, -kWholeLimit, kWholeLimit);
                if (!n) return fail("'" + name + "' must be a whole number");
                if (f->kind == FieldKind::Byte)
                    block[f->offset] = static_cast<char>(*n & 0xFF);
                else
                    put_word(block, f->offset, *n);
                break;
            }
        }
    }
    // No received count is passed, so the result reports complete(), and bytes that did not arrive
    // read as zero.
    return DeviceConfig(block, source_ip_);
}

FoSensorClient::FoSensorClient() : FoSensorClient(Options{}) {}

// Opening order matters: the socket on the wanted port goes in last because primary() takes the
// back of the list. Interfaces whose socket cannot be opened are skipped.
FoSensorClient::FoSensorClient(const Options& options) {
    const auto addresses = iface_addresses();
    if (options.per_interface) {
        for (const auto& a : addresses)
            if (auto s = UdpSocket::open(a.address, 0)) sockets_.push_back(std::move(*s));
    }
    auto primary = UdpSocket::open("0.0.0.0", options.local_port);
    if (!primary) {
        if (options.require_port) {
            // The destructor does not run when a constructor throws, so the sockets opened so far
            // are dropped here.
            close();
            throw PortBusyError();
        }
        fallback_ = true;
        common::log("ℹ️ FoSensor: UDP port " + std::to_string(options.local_port) +
                    " is taken - listening on an ephemeral port; sensors may not be heard");
        primary = UdpSocket::open("0.0.0.0", 0);
    }
    // If even the ephemeral port fails, the last interface socket serves as primary().
    if (primary) sockets_.push_back(std::move(*primary));
    if (sockets_.empty())
        throw std::system_error(std::make_error_code(std::errc::address_not_available),
                                "could not bind any local UDP socket");
    targets_ = broadcast_targets(addresses);
}

FoSensorClient::~FoSensorClient() {
    close();
}

// May be called repeatedly. The other methods test for an empty list first, because primary() on
// an empty vector is undefined.
void FoSensorClient::close() {
    sockets_.clear();
}

std::vector<DeviceConfig> FoSensorClient::discover(double timeout, const std::vector<std::string>& targets,
                                                   int rounds) {
    std::vector<DeviceConfig> found;
    if (sockets_.empty()) return found;
    rounds = std::max(1, rounds);
    const auto& to = targets.empty() ? targets_ : targets;
    // The test for results runs only between passes, so a pass collects replies for its whole
    // window. With the defaults each pass gets 1.5 seconds.
    for (int pass = 0; pass < rounds && found.empty(); ++pass) {
        for (const auto& target : to)
            for (const auto& s : sockets_) s.send_to(target, kSensorPort, kProbe);
        const auto deadline = deadline_after(timeout / rounds);
        while (auto d = receive_any(sockets_, deadline, kReadBuffer)) {
            // A sensor may answer the probe of several sockets. Only parsed replies are recorded,
            // so a damaged one does not block a later good one from the same sender.
            const bool seen = std::any_of(found.begin(), found.end(),
                                          [&](const DeviceConfig& c) { return c.source_ip() == d->sender; });
            if (seen) continue;
            if (auto c = parse_config_reply(d->data, d->sender)) found.push_back(std::move(*c));
        }
    }
    return found;
}

// The sender is not compared with `ip`, so read source_ip() of the result to learn who answered.
std::optional<DeviceConfig> FoSensorClient::probe(const std::string& ip, double timeout) {
    if (sockets_.empty()) return std::nullopt;
    primary().send_to(ip, kSensorPort, kProbe);
    const auto deadline = deadline_after(timeout);
    while (auto d = receive_any(sockets_, deadline, kReadBuffer))
        if (auto c = parse_config_reply(d->data, d->sender)) return c;
    return std::nullopt;
}

std::optional<DeviceConfig> FoSensorClient::read_config(const std::string& ip, double timeout, int unit,
                                                        std::string* error) {
    if (!sockets_.empty()) {
        primary().send_to(ip, kSensorPort, build_read_request(unit));
        const auto deadline = deadline_after(timeout);
        while (auto d = receive_any(sockets_, deadline, kReadBuffer)) {
            // This compares text, so `ip` must be written just as the sender address is reported;
            // a host name would not match.
            if (d->sender != ip) continue;
            if (auto c = parse_config_reply(d->data, d->sender)) return c;
        }
    }
    if (error) *error = "no valid configuration reply from " + ip;
    return std::nullopt;
}

// Other datagrams, such as a late read reply, are passed over until the deadline. False means no
// acknowledgement was seen, not that the block was refused, since UDP may lose the answer.
bool FoSensorClient::write_config(const std::string& ip, const DeviceConfig& config, double timeout,
                                  int unit) {
    if (sockets_.empty()) return false;
    primary().send_to(ip, kSensorPort, build_write_request(config.block(), unit));
    const auto deadline = deadline_after(timeout);
    while (auto d = receive_any(sockets_, deadline, kReadBuffer))
        if (d->sender == ip && is_write_ack(d->data)) return true;
    return false;
}

// Waits for no reply, so the caller gets no sign of whether the restart happened.
void FoSensorClient::reboot(const std::string& ip) {
    if (!sockets_.empty()) primary().send_to(ip, kSensorPort, kReboot);
}

}  // namespace qiv::telephony::fosensor
