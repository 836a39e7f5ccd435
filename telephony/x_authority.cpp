/*
 * Builds and reads the Xauthority file that holds one cookie per display. Writing is a full cycle:
 * the file is decoded into entries, those of the display are replaced by a fresh one, and the
 * whole is encoded again and written. Reading a cookie back uses the same decoder and the same
 * reduction of the display name to its number, so both sides agree on the key.
 */
#include "telephony/x_authority.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "runtime/layout.hpp"

namespace qiv::telephony {

namespace {

constexpr std::uint16_t kFamilyWild = 0xFFFF;  // any host: the displays are reached locally only
constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

// One record of the Xauthority format: family, then four length-prefixed fields.
struct Entry {
    std::uint16_t family = kFamilyWild;
    std::string address, number, name, data;
};

// The length goes first as two bytes, high byte first: "21" becomes 00 02 32 31. A field must
// therefore stay below 65536 bytes.
void put_field(std::string& out, const std::string& field) {
    out.push_back(static_cast<char>((field.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(field.size() & 0xFF));
    out += field;
}

std::string encode(const std::vector<Entry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out.push_back(static_cast<char>(e.family >> 8));
        out.push_back(static_cast<char>(e.family & 0xFF));
        for (const auto* f : {&e.address, &e.number, &e.name, &e.data}) put_field(out, *f);
    }
    return out;
}

// The entries of a file; a truncated tail is dropped.
std::vector<Entry> decode(const std::string& bytes) {
    std::vector<Entry> out;
    std::size_t at = 0;
    auto u16 = [&](std::uint16_t& v) {
        if (at + 2 > bytes.size()) return false;
        v = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                       static_cast<unsigned char>(bytes[at + 1]));
        at += 2;
        return true;
    };
    auto field = [&](std::string& f) {
        std::uint16_t n = 0;
        // The length is checked against what is left before the copy, since substr would quietly
        // return a shorter field.
        if (!u16(n) || at + n > bytes.size()) return false;
        f = bytes.substr(at, n);
        at += n;
        return true;
    };
    while (at < bytes.size()) {
        Entry e;
        if (!u16(e.family) || !field(e.address) || !field(e.number) || !field(e.name) || !field(e.data))
            break;
        out.push_back(std::move(e));
    }
    return out;
}

// Reduces a display name to the number stored in an entry: ":21", ":21.0" and "21" all give "21".
// With no dot, find returns npos and the whole rest is kept.
std::string display_number(const std::string& display) {
    const auto colon = display.rfind(':');
    std::string n = colon == std::string::npos ? display : display.substr(colon + 1);
    return n.substr(0, n.find('.'));
}

}  // namespace

std::string sip_video_xauthority(const std::string& support_dir) {
    const std::string dir = support_dir.empty() ? runtime::resolve_support_dir() : support_dir;
    return (std::filesystem::path(dir) / "sip_video.xauth").string();
}

bool new_display_cookie(const std::string& file, const std::string& display, std::string* error) {
    const std::string number = display_number(display);
    std::vector<Entry> kept;
    // Entries of this number go whatever their family or protocol name, so repeated calls leave
    // one entry per display instead of piling up old cookies.
    for (auto& e : decode(common::read_file(file).value_or("")))
        if (e.number != number) kept.push_back(std::move(e));
    Entry fresh;
    fresh.number = number;
    fresh.name = kCookieName;
    fresh.data = common::random_bytes(16);
    kept.push_back(std::move(fresh));
    return common::atomic_write_mode(file, encode(kept), 0600, error);
}

std::string display_cookie(const std::string& file, const std::string& display) {
    const std::string number = display_number(display);
    // A missing file decodes as no entries and ends in the empty result.
    for (const auto& e : decode(common::read_file(file).value_or("")))
        if (e.number == number && e.name == kCookieName) return common::to_hex(e.data);
    return {};
}

}  // namespace qiv::telephony
