/*
 * Builds and takes apart the underscore-joined session ids of online-music and Bluetooth captures.
 * The builders cut the speaker value at "#" first, and site ids pass through make_site_id so that
 * equal numbers give equal ids. The parsers check the prefix and return empty parts for other ids.
 */
#include "audio/client_ids.hpp"

#include <charconv>

#include "common/text.hpp"

namespace qiv::audio {

bool is_all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string speaker_of(std::string_view speaker_value) {
    return common::trim(speaker_value.substr(0, speaker_value.find('#')));
}

SiteId make_site_id(std::string_view text) {
    const std::string t = common::trim(text);
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The sign is removed beforehand because from_chars rejects "+". A number too large for long
    // long fails to parse and is kept as text, untrimmed. Negating cannot overflow, since value is
    // never negative.
    long long value = 0;
    if (is_all_digits(digits)) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size())
            return {std::to_string(negative ? -value : value), true};
    }
    return {std::string(text), false};
}

std::string make_online_music_client_id(std::string_view speaker_value, std::string_view server_id,
                                        const std::optional<SiteId>& site) {
    std::string id = "online_music_" + speaker_of(speaker_value) + "_" + std::string(server_id);
    if (site && !site->text.empty()) id += "_site" + make_site_id(site->text).text;
    return id;
}

std::string make_bluetooth_client_id(std::string_view speaker_value, std::string_view server_id) {
    std::string id = "bluetooth_" + speaker_of(speaker_value);
    if (!server_id.empty()) id += "_" + std::string(server_id);
    return id;
}

OnlineMusicIdParts parse_online_music_client_id(std::string_view client_id) {
    OnlineMusicIdParts out;
    std::string_view base = client_id;
    std::optional<SiteId> site;
    // The last "_site" is cut off before splitting: "online_music_105_main_2_site7" leaves speaker
    // "105", and the remaining parts are rejoined as server "main_2". The site reaches out only
    // after the prefix test.
    if (auto pos = client_id.rfind("_site"); pos != std::string_view::npos) {
        const std::string_view site_text = client_id.substr(pos + 5);
        site = is_all_digits(site_text) ? make_site_id(site_text) : SiteId{std::string(site_text), false};
        base = client_id.substr(0, pos);
    }
    if (!base.starts_with("online_music_")) return out;
    out.site = std::move(site);
    const auto parts = common::split(base, '_');
    if (parts.size() >= 3) {
        out.speaker = parts[2];
        std::vector<std::string> rest(parts.begin() + 3, parts.end());
        out.server = common::join(rest, "_");
    }
    return out;
}

BluetoothIdParts parse_bluetooth_client_id(std::string_view client_id) {
    BluetoothIdParts out;
    if (!client_id.starts_with("bluetooth_")) return out;
    std::string_view rest = client_id.substr(10);
    const auto sep = rest.find('_');
    // Only the first underscore separates, so "bluetooth_105_main_2" gives server "main_2".
    // Without one, sep is npos and substr takes the whole rest as the speaker.
    out.speaker = std::string(rest.substr(0, sep));
    if (sep != std::string_view::npos) out.server = std::string(rest.substr(sep + 1));
    return out;
}

}  // namespace qiv::audio
