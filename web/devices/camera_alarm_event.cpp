/*
 * Turns what cameras report, pushed over HTTP or polled as messages, into flat JSON records with a
 * fixed set of keys. A pushed body goes through split_alarm_body, which separates the JSON from
 * the picture, and pushed_record then reads the event and its first detection region. A polled
 * message goes through polled_message and parse_polled_time, and polled_record puts the parts
 * together. The functions keep no state between calls and take the current time as an argument.
 * Missing members become defaults, so an alarm without usable JSON still gives a complete record.
 */
#include "web/devices/camera_alarm_event.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;

namespace {

// `IMAGE_EVENT_TYPES`.
constexpr std::array<std::string_view, 29> kImageEventTypes = {"motiondetection",
                                                               "facedetection",
                                                               "linecrossing",
                                                               "areaintrusion",
                                                               "peds",
                                                               "vehc",
                                                               "bycy",
                                                               "lpr",
                                                               "regionentrance",
                                                               "regionexiting",
                                                               "fastmoving",
                                                               "unattendedobject",
                                                               "objectmissing",
                                                               "loiteringdetection",
                                                               "gatheringdetection",
                                                               "parkingdetection",
                                                               "scenechange",
                                                               "pedmotiondetection",
                                                               "pedlinecrossing",
                                                               "pedareaintrusion",
                                                               "pedregionentrance",
                                                               "pedregionexiting",
                                                               "vehcmotiondetection",
                                                               "vehclinecrossing",
                                                               "vehcareaintrusion",
                                                               "vehcregionentrance",
                                                               "vehcregionexiting",
                                                               "FaceCmp",
                                                               "lprCmp"};

// A picture must be larger than this: 1000 bytes are dropped, 1001 are kept.
constexpr std::size_t kMinPictureBytes = 1000;

// Removes the suffix at most once and only shortens the view; the bytes behind it stay untouched.
void cut_suffix(std::string_view& s, std::string_view suffix) {
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

// The boundary parameter: the text after "boundary=", without its quotes (and, unquoted, without
// any parameter that follows).
std::string boundary_of(std::string_view content_type) {
    // Lower case serves only to find the parameter name; the value is cut from the original text,
    // because a boundary is case-sensitive. The 9 is the length of "boundary=".
    const auto at = common::to_lower(content_type).find("boundary=");
    if (at == std::string::npos) return {};
    std::string b = common::trim(content_type.substr(at + 9));
    if (!b.empty() && b.front() == '"') {
        // Inside quotes a semicolon belongs to the value: "a;b"; charset=x gives a;b, while the
        // unquoted abc; charset=x gives abc. Without a closing quote the rest of the text is
        // taken.
        const auto close = b.find('"', 1);
        return b.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return common::trim(b.substr(0, b.find(';')));
}

void read_parts(std::string_view body, const std::string& boundary, PushedAlarm& out) {
    const std::string delimiter = "--" + boundary;
    std::size_t start = 0;
    // Each pass handles the piece up to the next delimiter. When there is none, the rest is the
    // last piece and start becomes size + 1, which ends the loop; a start equal to the size is
    // still allowed and gives an empty piece.
    while (start <= body.size()) {
        const auto next = body.find(delimiter, start);
        std::string_view piece =
            body.substr(start, next == std::string_view::npos ? body.size() - start : next - start);
        start = next == std::string_view::npos ? body.size() + 1 : next + delimiter.size();
        // Skips the empty text before the first delimiter and the "--" with its line break after
        // the closing one.
        if (piece.size() < 10) continue;
        // A blank line ends the part's headers; a piece without one has no content to read.
        const auto head_end = piece.find("\r\n\r\n");
        if (head_end == std::string_view::npos) continue;
        const std::string head = common::to_lower(piece.substr(0, head_end));
        std::string_view content = piece.substr(head_end + 4);
        // The order of the three cuts matters. Normally only the line break before the delimiter
        // goes. If the body puts two more dashes in front of its boundary than the header
        // announces, the piece ends in a line break and "--": the first cut finds nothing, the
        // second takes the dashes and the third the line break, leaving the bare content.
        cut_suffix(content, "\r\n");
        cut_suffix(content, "--");
        cut_suffix(content, "\r\n");
        const auto has = [&head](std::string_view text) { return head.find(text) != std::string::npos; };
        // The JSON test comes first: a form field that mentions neither an image nor a file name
        // is tried as JSON even without a content type. The bytes FF D8, which start a JPEG,
        // decide only for parts whose headers matched nothing else.
        if (has("application/json") || (has("content-disposition") && !has("image") && !has("filename="))) {
            // A part that does not parse leaves an earlier result in place; of several that parse,
            // the last one counts.
            if (auto parsed = common::parse_json(content)) out.json = std::move(*parsed);
        } else if (has("image/") || has("filename=") || content.starts_with("\xFF\xD8")) {
            // Copied into a string of its own, because content is only a view into the request
            // body. Of several large enough pictures the last one is kept.
            if (content.size() > kMinPictureBytes) out.picture = std::string(content);
        }
    }
}

// One static object, so that event_of and region_of can return a reference that stays valid when
// they find nothing.
const ordered_json& empty_object() {
    static const ordered_json empty = ordered_json::object();
    return empty;
}

// The member, or `fallback` when it is missing.
ordered_json member_or(const ordered_json& obj, const char* key, ordered_json fallback) {
    // A member that is present but null is returned as null; first_given, in contrast, passes over
    // nulls.
    const auto it = obj.find(key);
    return it == obj.end() ? std::move(fallback) : *it;
}

std::string two(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// Digits only, exactly `text.size()` of them.
std::optional<int> digits(std::string_view text) {
    // Signs and spaces are refused as well. There is no overflow check, so the text must stay
    // short; the callers here pass two or four characters.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int n = 0;
    for (char c : text) n = n * 10 + (c - '0');
    return n;
}

}  // namespace

// The comparison is exact, including case: FaceCmp is found, facecmp is not.
bool is_image_event_type(std::string_view type) {
    return std::find(kImageEventTypes.begin(), kImageEventTypes.end(), type) != kImageEventTypes.end();
}

PushedAlarm split_alarm_body(std::string_view content_type, std::string_view body) {
    PushedAlarm out;
    if (common::to_lower(content_type).find("multipart") != std::string::npos) {
        if (const std::string boundary = boundary_of(content_type); !boundary.empty())
            read_parts(body, boundary, out);
    }
    // Covers a plain JSON body as well as a multipart one without a boundary or a readable JSON
    // part. If this fails too, json stays empty and the record functions work with an empty event.
    if (!out.json) out.json = common::parse_json(body);
    return out;
}

DateAndTime trigger_date_time(const std::string& trigger_time) {
    // Exactly one T is required to split date from time; anything else gives two empty texts. The
    // pieces are not checked further.
    if (std::count(trigger_time.begin(), trigger_time.end(), 'T') != 1) return {};
    const auto t = trigger_time.find('T');
    std::string time = trigger_time.substr(t + 1);
    // The offset is cut off, not applied, so the time stays as the camera wrote it:
    // 2024-05-01T08:30:15+07:00 gives 2024-05-01 and 08:30:15. The date is already gone here, so a
    // minus can only start an offset.
    if (const auto plus = time.find('+'); plus != std::string::npos) {
        time.resize(plus);
    } else if (const auto minus = time.find('-', 1); minus != std::string::npos) {
        time.resize(minus);
    }
    return {trigger_time.substr(0, t), time};
}

std::optional<DateAndTime> parse_polled_time(const std::string& text) {
    std::string s;
    // Brings both spellings to one form: 2024-05-01T08:30:15.250Z loses its z, gets a space for
    // the t and, below, loses the fraction, leaving 2024-05-01 08:30:15. No time zone is applied.
    for (char c : common::to_lower(text)) {
        if (c == 'z') continue;
        s += c == 't' ? ' ' : c;
    }
    s = common::trim(s);
    if (const auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
    // The length is tested first, which makes the fixed positions here and the substr calls below
    // valid. A text with an offset such as +07:00 is longer than 19 characters and is refused.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const std::string_view v(s);
    const auto y = digits(v.substr(0, 4)), mo = digits(v.substr(5, 2)), d = digits(v.substr(8, 2));
    const auto h = digits(v.substr(11, 2)), mi = digits(v.substr(14, 2)), sec = digits(v.substr(17, 2));
    if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y),
                                          std::chrono::month(static_cast<unsigned>(*mo)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // Month and day are checked together with the year, so 2024-02-29 passes and 2023-02-29 does
    // not.
    if (!ymd.ok()) return std::nullopt;
    return DateAndTime{s.substr(0, 10), two(*h) + ":" + two(*mi) + ":" + two(*sec)};
}

// Drops the separators and joins the halves: 2024-05-01 and 08:30:15 become 20240501_083015. Empty
// parts leave just the underscore.
std::string file_stamp(const DateAndTime& at) {
    std::string out;
    for (char c : at.date)
        if (c != '-') out += c;
    out += '_';
    for (char c : at.time)
        if (c != ':') out += c;
    return out;
}

// Uses the same two layouts as parse_polled_time, so file_stamp gives the same form for either
// source.
DateAndTime local_date_time(std::chrono::system_clock::time_point t) {
    return {common::format_local(t, "%Y-%m-%d"), common::format_local(t, "%H:%M:%S")};
}

std::string file_safe_type(std::string_view type) {
    std::string out;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const auto c = static_cast<unsigned char>(type[i]);
        // Only the first byte of a UTF-8 character yields an underscore, so a character of several
        // bytes becomes one and not several: "a/é" turns into "a__".
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        out += kept ? static_cast<char>(c) : '_';
    }
    return out;
}

namespace {

// Some bodies wrap the event in EventNotificationAlert, others are the event themselves; both end
// up as one object. The reference points into alarm, which must outlive its use.
const ordered_json& event_of(const PushedAlarm& alarm) {
    if (!alarm.json || !alarm.json->is_object()) return empty_object();
    const ordered_json* inner = common::json_field(*alarm.json, "EventNotificationAlert");
    if (inner && inner->is_object()) return *inner;
    return *alarm.json;
}

const ordered_json& region_of(const ordered_json& event) {
    const ordered_json* list = common::json_field(event, "DetectionRegionList");
    const ordered_json* entry = list ? common::json_field(*list, "DetectionRegionEntry") : nullptr;
    // The entry may be a single object or an array of them; of an array only the first region is
    // used. If the chain breaks anywhere, the result is the empty object, so callers need no check
    // of their own.
    if (entry && entry->is_array() && !entry->empty()) entry = &entry->front();
    return entry && entry->is_object() ? *entry : empty_object();
}

// The first of the two objects that has `key` (not null); `fallback` when neither has.
ordered_json first_given(const ordered_json& a, const ordered_json& b, const char* key,
                         ordered_json fallback) {
    if (const ordered_json* v = common::json_field(a, key)) return *v;
    if (const ordered_json* v = common::json_field(b, key)) return *v;
    return fallback;
}

}  // namespace

ordered_json pushed_target_rect(const PushedAlarm& alarm) {
    const ordered_json& event = event_of(alarm);
    // The region's own rectangle goes before the one on the event; null when neither has one.
    // pushed_record applies the same rule to target_rect.
    return first_given(region_of(event), event, "TargetRect", nullptr);
}

ordered_json pushed_record(const PushedAlarm& alarm, const std::string& peer,
                           std::chrono::system_clock::time_point now) {
    const ordered_json& event = event_of(alarm);
    const ordered_json& region = region_of(event);
    const std::string trigger = common::field_text(event, "trigger_time");
    const DateAndTime at = trigger_date_time(trigger);
    // An address stated in the event wins over the peer address of the connection, which serves
    // only when the event names none.
    const std::string claimed_ip = common::field_text(event, "ip_address");
    // Members taken over with member_or keep the JSON type the camera sent. has_image tells only
    // that a picture was accepted from the body; both paths start as null because nothing has been
    // stored at this point. trigger_time keeps the full text beside its split date and time.
    return {{"timestamp", common::iso_local_micros(now)},
            {"camera_ip", claimed_ip.empty() ? peer : claimed_ip},
            {"mac_address", member_or(event, "mac_address", "")},
            {"channel_id", member_or(event, "channel_id", 1)},
            {"osd_name", member_or(event, "osd_name", "")},
            {"event_type", member_or(event, "event_type", "unknown")},
            {"event_state", member_or(event, "event_state", "active")},
            {"event_description", member_or(event, "event_description", "")},
            {"trigger_time", trigger},
            {"event_date", at.date},
            {"event_time", at.time},
            {"detection_target", first_given(region, event, "detection_target", "")},
            {"object_id", member_or(region, "object_id", "")},
            {"target_rect", first_given(region, event, "TargetRect", nullptr)},
            {"has_image", alarm.picture.has_value()},
            {"image_path", nullptr},
            {"face_path", nullptr}};
}

PolledMessage polled_message(const ordered_json& message) {
    // Null counts as missing here, so both get the fallback. The four results are returned by
    // position: type, time, channel, action.
    const auto text_or = [&message](const char* key, const char* fallback) {
        return common::json_field(message, key) ? common::field_text(message, key) : std::string(fallback);
    };
    return {text_or("type", "unknown"), text_or("time", ""), text_or("chan", "1"),
            text_or("action", "occur")};
}

ordered_json polled_record(const PolledMessage& m, const DateAndTime& at, const std::string& camera_ip,
                           const std::string& camera_name, const std::optional<std::string>& image,
                           std::chrono::system_clock::time_point now) {
    // The date and time come from the caller, while trigger_time keeps the camera's own text, so
    // the two may differ. Without an image has_image is false and image_path is null.
    return {{"timestamp", common::iso_local_micros(now)},
            {"event_date", at.date},
            {"event_time", at.time},
            {"camera_ip", camera_ip},
            {"camera_name", camera_name},
            {"channel_id", m.channel},
            {"event_type", m.type},
            {"action", m.action},
            {"trigger_time", m.time},
            {"has_image", image.has_value()},
            {"image_path", image ? ordered_json(*image) : ordered_json(nullptr)}};
}

// Reduces a record to the few members of a notice and takes the camera's name from osd_name, where
// pushed_record puts it. The defaults are JSON values on purpose: a plain "" would make value()
// convert to a string and throw for a member of another type. The record must be an object, since
// value() throws for anything else.
ordered_json camera_alarm_notice(const ordered_json& record) {
    return {{"type", "camera_alarm"},
            {"timestamp", record.value("timestamp", ordered_json(""))},
            {"camera_ip", record.value("camera_ip", ordered_json(""))},
            {"camera_name", record.value("osd_name", ordered_json(""))},
            {"event_type", record.value("event_type", ordered_json(""))},
            {"event_description", record.value("event_description", ordered_json(""))},
            {"detection_target", record.value("detection_target", ordered_json(""))}};
}

}  // namespace qiv::web::devices
