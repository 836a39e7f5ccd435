/*
 * Keeps the place, azan and city settings in small files and serves them over HTTP, together with
 * prayer times, the azan's status and stop, and the current weather. Saving a place has the widest
 * effect: location_config.json is written first, azan.txt and weather_pref.json follow from it,
 * then the system time zone is set and a weather refresh published. Reading the azan settings lays
 * the stored place over azan.txt, so the place file wins. Locks nest in the order location_mu_,
 * azan_mu_, lat_long_mu_; the reverse order could deadlock. write_json throws on failure, and its
 * callers choose between an error answer, a log line and carrying on.
 */
#include "web/devices/place_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/music_command.hpp"
#include "audio/prayer_times/interop.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/devices/place_names.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

// The fallback place, used where a stored or posted setting gives no city, country or coordinates.
// The numbers match Tehran's row in the city tables and should change together with them.
const char* const kTehran = "تهران";
const char* const kIran = "ایران";
constexpr double kTehranLat = 35.6892;
constexpr double kTehranLon = 51.389;
// Limits each clock command by itself, so setting the zone and then the hardware clock can take
// about twice this long.
constexpr auto kClockTimeout = std::chrono::seconds(5);

// The accepted values of calculation_method, in lower case because normalize_azan_config lowers
// the text before comparing.
const char* const kMethods[] = {"mwl",     "isna",    "egypt",        "makkah",   "karachi",   "tehran",
                                "jafari",  "gulf",    "kuwait",       "qatar",    "singapore", "france",
                                "turkey",  "russia",  "moonsighting", "dubai",    "jakim",     "tunisia",
                                "algeria", "kemenag", "morocco",      "portugal", "jordan",    "custom"};

// The azan page's cities, written as lat_long.txt when it is missing or empty.
const char* const kLatLongDefault =
    "تهران\t35.6892\t51.3890\nمشهد\t36.3172\t59.6080\nاصفهان\t32.6551\t51.6690\n"
    "شیراز\t29.5918\t52.5836\nتبریز\t38.0962\t46.2738\nاهواز\t31.3206\t48.6915\n"
    "کرمان\t30.2832\t57.0787\nیزد\t31.8974\t54.3644\nقزوین\t36.1980\t49.9921\n"
    "رشت\t37.2760\t49.5860\nکرج\t35.9934\t50.5802\nقم\t34.6399\t50.8760\n"
    "زاهدان\t29.4810\t60.8658\nبندرعباس\t27.1892\t56.2520\nاراک\t34.0867\t49.6890\n"
    "اردبیل\t38.2500\t48.2900\nسنندج\t35.3209\t46.9983\nساری\t36.5649\t53.0584\n"
    "گرگان\t36.8660\t54.4447\nکرمانشاه\t34.3308\t47.0699";

Response error_json(int status, const std::string& error) {
    return Response::json(ordered_json{{"error", error}}, status);
}

Response login_required() {
    return error_json(401, "لطفاً ابتدا وارد شوید");
}

// Wall-clock seconds since the epoch with a fraction, for timestamps in files and messages. The
// value can jump when the clock is set, so it does not suit measuring durations.
double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The whole trimmed text has to be one finite number: "35.69" passes, while "35.69 N", "+35.69",
// "nan" and an empty text give no value. from_chars ignores the locale, so the decimal sign is a
// point on any system.
std::optional<double> parse_double(const std::string& text) {
    const std::string t = common::trim(text);
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A number, or a text that is one.
std::optional<double> number_of(const ordered_json& v) {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) return parse_double(v.get<std::string>());
    return std::nullopt;
}

// No value covers both a missing member and one that is not a number, so callers can use one
// fallback for the two cases.
std::optional<double> member_number(const ordered_json& obj, const char* key) {
    const auto* v = common::json_field(obj, key);
    return v ? number_of(*v) : std::nullopt;
}

// Returns an empty text for a missing member and for one of another type; a number is not
// converted.
std::string member_text(const ordered_json& obj, const char* key) {
    const auto* v = common::json_field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_method(const std::string& m) {
    return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* k) { return m == k; });
}

// Builds the flat member names of azan.txt: key(3, "_vol") is "azan3_vol".
std::string key(int n, const char* field) {
    return "azan" + std::to_string(n) + field;
}

// Stores the Persian name with both of its derived forms, so a reader of the file can pick a
// language without converting the name itself.
ordered_json names_i18n(const std::string& fa) {
    return {{"fa", fa}, {"en", localize_place_name(fa, "en")}, {"ar", localize_place_name(fa, "ar")}};
}

// Checks only that the three texts are there, not that they belong to the current city;
// save_location_config therefore derives them anew on each save.
bool i18n_complete(const ordered_json& record, const char* field) {
    const auto* v = common::json_field(record, field);
    if (!v || !v->is_object()) return false;
    for (const char* lang : {"fa", "en", "ar"})
        if (!v->contains(lang) || !(*v)[lang].is_string()) return false;
    return true;
}

// The body of a JSON request; an empty object when it is none.
ordered_json body_object(const Request& req) {
    auto body = req.json_body();
    return body && body->is_object() ? std::move(*body) : ordered_json::object();
}

// Throws std::runtime_error when the write fails. The result of creating the directory is ignored
// because a missing directory makes the write itself fail.
void write_json(const fs::path& path, const ordered_json& value) {
    std::string err;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!common::atomic_write(path, common::dumps(value, common::JsonStyle::Indent2), &err))
        throw std::runtime_error(err);
}

// Has three outcomes: no value for a missing or blank file, the parsed value, or a discarded value
// for broken JSON, since parsing is told not to throw. Callers must therefore test is_object() as
// well as the optional.
std::optional<ordered_json> read_json(const fs::path& path) {
    const auto text = common::read_file(path);
    if (!text || common::trim(*text).empty()) return std::nullopt;
    return ordered_json::parse(*text, nullptr, false);
}

}  // namespace

// Accepts the loose forms a page may send: true gives 1, 3.9 gives 3, and " +7 " gives 7. The text
// "3.5" gives no value, because a text has to be a whole number to its last character.
std::optional<long long> whole_number(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Casting a double outside the range of long long is undefined, so large values stop here.
        // The limit also lies below 2^53, up to which a double holds each whole number exactly.
        if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string t = common::trim(v.get<std::string>());
    long long out = 0;
    // from_chars does not take a leading plus sign, so it is skipped by hand.
    const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(begin, t.data() + t.size(), out);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return out;
}

// Accepts a name only if it is a file below the zone directory, such as "Asia/Tehran". The text is
// checked before the path is built from it.
bool is_zone_name(const std::string& zone, const fs::path& zoneinfo_dir) {
    // Joining an absolute path would replace zoneinfo_dir altogether, and ".." could lead out of
    // it.
    if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string::npos) return false;
    for (const unsigned char c : zone)
        if (!(std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+')) return false;
    std::error_code ec;
    // A directory such as "Asia" is no zone and fails here. With the error code given, a failed
    // lookup returns false instead of throwing.
    return fs::is_regular_file(zoneinfo_dir / zone, ec);
}

// azan_files_ and weather_ are built from ctx_, not from the parameter, which has been moved from
// by then. Members are initialized in the order of their declaration, so ctx_ must stay declared
// before both.
PlaceSettings::PlaceSettings(PlaceContext ctx)
    : ctx_(std::move(ctx)), azan_files_(ctx_.azan_dir, "Azan"), weather_(ctx_.weather) {}

std::string PlaceSettings::language() const {
    return ctx_.language ? ctx_.language() : "fa";
}

// ---------------------------------------------------------------- city list

void PlaceSettings::ensure_lat_long_file() {
    // The lock covers the check and the write together, so two requests cannot both find the file
    // empty and write it.
    std::lock_guard lk(lat_long_mu_);
    const auto path = file("lat_long.txt");
    const auto text = common::read_file(path);
    // Any content other than blanks is kept, even when no line in it is a valid city.
    if (text && !common::trim(*text).empty()) return;
    std::error_code ec;
    fs::create_directories(ctx_.support_dir, ec);
    std::string err;
    // A failed write is only logged; load_city_data then goes on with whatever it can read, in the
    // worst case an empty list.
    if (!common::atomic_write(path, kLatLongDefault, &err))
        common::log("⚠️ Error writing lat_long.txt: " + err);
}

// Reads lat_long.txt anew on each call, so edits to the file take effect without a restart. Lines
// that do not give a name and two numbers are left out silently.
ordered_json PlaceSettings::load_city_data() {
    ensure_lat_long_file();
    std::string text;
    {
        // Only the read is locked; the parsing below works on its own copy of the text.
        std::lock_guard lk(lat_long_mu_);
        text = common::read_file(file("lat_long.txt")).value_or("");
    }
    std::vector<std::tuple<std::string, double, double>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = common::trim(line);
        if (line.empty()) continue;
        std::vector<std::string> fields = common::split(line, '\t');
        // A line without enough tabs is split at blanks, the last two words being the coordinates
        // and the rest the name: "New Town 35.5 51.2" gives "New Town", 35.5 and 51.2. Fewer than
        // three words cannot form a row.
        if (fields.size() < 3) {
            std::istringstream words(line);
            std::vector<std::string> tokens;
            for (std::string w; words >> w;) tokens.push_back(w);
            if (tokens.size() < 3) continue;
            std::string name;
            for (std::size_t i = 0; i + 2 < tokens.size(); ++i) name += (i ? " " : "") + tokens[i];
            fields = {name, tokens[tokens.size() - 2], tokens.back()};
        }
        const auto lat = parse_double(fields[1]);
        const auto lon = parse_double(fields[2]);
        if (!lat || !lon) continue;
        rows.emplace_back(common::trim(fields[0]), *lat, *lon);
    }
    // Orders by UTF-8 bytes, which is code point order and not the Persian alphabet: پ comes after
    // م. The sort is stable, so of two rows with one name the earlier line stays first, and
    // normalize_azan_config uses that one.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    ordered_json out = ordered_json::array();
    for (const auto& [name, lat, lon] : rows)
        out.push_back({{"name", name}, {"latitude", lat}, {"longitude", lon}});
    return out;
}

// ---------------------------------------------------------------- azan.txt

ordered_json PlaceSettings::normalize_azan_config(ordered_json config) {
    // Makes a complete configuration out of anything, including a value that is not an object.
    // Members it does not know are kept as they are.
    if (!config.is_object()) config = ordered_json::object();
    std::string city = common::trim(member_text(config, "city"));
    if (city.empty()) city = kTehran;
    config["city"] = city;
    // A text that is a number counts as present and stays a text, so later readers go through
    // member_number.
    const bool lat_ok = member_number(config, "latitude").has_value();
    const bool lon_ok = member_number(config, "longitude").has_value();
    if (!lat_ok || !lon_ok) {
        // Fills only the coordinate that is missing or unusable, from the row with exactly this
        // city name. A city outside the list leaves the members as they were, so callers still
        // need a fallback.
        for (const auto& row : load_city_data()) {
            if (row["name"] != city) continue;
            if (!lat_ok) config["latitude"] = row["latitude"];
            if (!lon_ok) config["longitude"] = row["longitude"];
            break;
        }
    }
    // Adds missing members of the five azans but does not check the values that are there.
    for (int n = 1; n <= 5; ++n) {
        if (!config.contains(key(n, "_active"))) config[key(n, "_active")] = false;
        if (!config.contains(key(n, "_No"))) config[key(n, "_No")] = 0;
        if (!config.contains(key(n, "_moazen"))) config[key(n, "_moazen")] = "";
        if (!config.contains(key(n, "_vol"))) config[key(n, "_vol")] = 5;
    }
    // " MWL " becomes "mwl" and is kept; an empty or unknown method becomes "tehran".
    std::string method = common::to_lower(common::trim(member_text(config, "calculation_method")));
    config["calculation_method"] = is_method(method) ? method : "tehran";
    return config;
}

ordered_json PlaceSettings::load_azan_config() {
    std::lock_guard lk(azan_mu_);
    std::optional<ordered_json> place;
    try {
        if (auto loc = read_json(file("location_config.json")); loc && loc->is_object())
            place = std::move(*loc);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error reading location_config.json: ") + e.what());
    }
    auto stored = read_json(file("azan.txt"));
    ordered_json config;
    // A missing, blank or broken azan.txt is replaced on disk by the defaults. If that write
    // fails, the caller still gets them.
    if (!stored || !stored->is_object()) {
        config = normalize_azan_config(ordered_json::object());
        try {
            write_json(file("azan.txt"), config);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Error writing azan.txt: ") + e.what());
        }
    } else {
        // What normalizing adds to a readable file is returned but not written back; it reaches
        // the disk with the next save.
        config = normalize_azan_config(std::move(*stored));
    }
    // Comes after normalizing, so the place's values win over those of azan.txt and over the city
    // list's coordinates. A field absent from the place file keeps its azan value.
    if (place) {
        for (const char* field : {"city", "latitude", "longitude"})
            if (const auto* v = common::json_field(*place, field)) config[field] = *v;
    }
    return config;
}

// Returns the normalized form that was written, which can differ from the one passed in. A failed
// write throws to the caller.
ordered_json PlaceSettings::save_azan_config(ordered_json config) {
    std::lock_guard lk(azan_mu_);
    config = normalize_azan_config(std::move(config));
    write_json(file("azan.txt"), config);
    return config;
}

// Lays the posted form over the stored settings. Members that neither the form nor normalizing
// touches survive a save.
Response PlaceSettings::api_save_azan_config(Request& req) {
    try {
        const ordered_json body = body_object(req);
        ordered_json config = load_azan_config();
        for (int n = 1; n <= 5; ++n) {
            // An absent switch means off, and an absent moazen or number is reset to empty or 0.
            // The volume differs: without a usable whole number the stored one stays.
            const auto* active = common::json_field(body, key(n, "_active").c_str());
            config[key(n, "_active")] = active && common::truthy(*active);
            const auto* moazen = common::json_field(body, key(n, "_moazen").c_str());
            config[key(n, "_moazen")] = moazen ? common::trim(common::json_text(*moazen)) : std::string();
            const auto* no = common::json_field(body, key(n, "_No").c_str());
            config[key(n, "_No")] = no ? whole_number(*no).value_or(0) : 0;
            if (const auto* vol = common::json_field(body, key(n, "_vol").c_str()))
                if (const auto v = whole_number(*vol)) config[key(n, "_vol")] = *v;
        }
        // An empty city falls back to the stored one. A city of blanks passes this test, is
        // trimmed to nothing and becomes Tehran in normalize_azan_config.
        std::string city = member_text(body, "city");
        if (city.empty()) city = member_text(config, "city");
        if (city.empty()) city = kTehran;
        config["city"] = common::trim(city);
        // Copied unchecked, because save_azan_config normalizes afterwards: an unknown method
        // becomes "tehran", and an unusable coordinate is taken from the city's row if there is
        // one.
        for (const char* field : {"latitude", "longitude", "calculation_method"})
            if (body.contains(field)) config[field] = body[field];
        return Response::json(
            ordered_json{{"success", true}, {"config", save_azan_config(std::move(config))}});
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error saving azan settings: ") + e.what());
        return error_json(500, "خطا در ذخیره تنظیمات");
    }
}

Response PlaceSettings::api_get_prayer_times(Request& req) {
    const ordered_json body = body_object(req);
    const auto* lat_v = common::json_field(body, "latitude");
    const auto* lon_v = common::json_field(body, "longitude");
    const auto lat = lat_v ? number_of(*lat_v) : std::nullopt;
    const auto lon = lon_v ? number_of(*lon_v) : std::nullopt;
    // The coordinates must come with the request; the stored place is not used in their stead.
    // Numeric texts such as "35.69" are accepted.
    if (!lat || !lon) return error_json(400, "مختصات نامعتبر است");
    try {
        // The method comes from the request, then from the stored settings, then is "tehran". It
        // is lowered but not checked against kMethods, so an unknown name reaches the calculator
        // as it is.
        std::string method = member_text(body, "method");
        if (method.empty()) method = member_text(load_azan_config(), "calculation_method");
        if (method.empty()) method = "tehran";
        method = common::to_lower(method);
        std::string date = member_text(body, "date");
        // Without a date, today in the system's local time is meant. "2024-03-20" takes 10
        // characters and the terminator, so 16 bytes are enough.
        if (date.empty()) {
            const std::time_t t = std::time(nullptr);
            std::tm local{};
            localtime_r(&t, &local);
            char buf[16];
            std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
            date = buf;
        }
        const audio::prayer_times::PrayerTimesCalculator calc(*lat, *lon, method, date);
        ordered_json times = ordered_json::object();
        const auto computed = calc.fetch_prayer_times();
        for (const auto& [name, value] : computed.items()) {
            std::string k = name;
            // Answers with capitalized names, so "fajr" becomes "Fajr". The date is the exception:
            // "date" is capitalized with the others and then set back to lower case.
            if (!k.empty() && k[0] >= 'a' && k[0] <= 'z') k[0] = static_cast<char>(k[0] - 32);
            times[k == "Date" ? "date" : k] = value;
        }
        return Response::json(ordered_json{{"success", true}, {"times", times}});
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error computing prayer times: ") + e.what());
        return error_json(500, "خطا در محاسبه اوقات شرعی");
    }
}

// ---------------------------------------------------------------- azan status and stop

Response PlaceSettings::api_azan_status() {
    // A missing status file means that nothing is playing and is no error; a file that does not
    // hold a JSON object is answered with 500.
    std::error_code ec;
    const auto path = file("azan_status.json");
    if (!fs::exists(path, ec))
        return Response::json(ordered_json{{"success", true}, {"playing", false}, {"status", "idle"}});
    const auto text = common::read_file(path);
    const auto status = text ? ordered_json::parse(*text, nullptr, false) : ordered_json();
    if (!status.is_object())
        return Response::json(
            ordered_json{
                {"success", false}, {"playing", false}, {"error", "azan_status.json could not be read"}},
            500);
    const auto* playing_v = common::json_field(status, "playing");
    // Either sign is enough: a record with "playing" false but "status" set to "playing" still
    // counts as playing. The answer's own status is derived from this result.
    const bool playing = (playing_v && playing_v->is_boolean() && playing_v->get<bool>()) ||
                         member_text(status, "status") == "playing";
    ordered_json out{{"success", true}, {"playing", playing}, {"status", playing ? "playing" : "idle"}};
    // Absent fields are sent as null, so the page finds the same members in each successful answer
    // read from the file.
    for (const char* field : {"client_id", "file_name", "azan_index", "speaker", "updated_at"})
        out[field] = status.contains(field) ? status[field] : ordered_json();
    return Response::json(out);
}

// Ends the call to prayer alone: the backend's azan sender by its client id. Other ffmpeg
// senders (SOS, paging, music) keep running.
Response PlaceSettings::api_stop_azan() {
    try {
        const auto status = read_json(file("azan_status.json"));
        const std::string client_id =
            status && status->is_object() ? common::field_text(*status, "client_id") : "";
        // Without a client id there is no sender to address, so no command goes out and only the
        // status file is reset.
        if (!client_id.empty()) {
            const ordered_json stop =
                audio::MusicRequest{.command = "stop", .client_id = client_id, .timestamp = now_seconds()};
            // A stop that could not be published is logged, yet the file is still set to idle and
            // the request succeeds.
            if (!ctx_.publish || !ctx_.publish("music/command", stop.dump(), false))
                common::log("⚠️ Azan stop: the stop command for " + client_id + " was not published");
        }
        // Replaces the whole record, so client_id and the file's name are gone after a stop. A
        // failed write here is ignored on purpose of the answer, which stays a success.
        const ordered_json idle{{"playing", false}, {"status", "idle"}, {"updated_at", now_seconds()}};
        try {
            write_json(file("azan_status.json"), idle);
        } catch (const std::exception&) {
        }
        return Response::json(ordered_json{{"success", true}});
    } catch (const std::exception& e) {
        return error_json(500, e.what());
    }
}

// ---------------------------------------------------------------- place

ordered_json PlaceSettings::default_location() {
    // Used when no place is stored: the city and coordinates come from the azan settings, the
    // country is Iran. Nothing is written here.
    const auto azan = load_azan_config();
    std::string city = member_text(azan, "city");
    if (city.empty()) city = kTehran;
    return {{"country", kIran},
            {"city", city},
            {"latitude", member_number(azan, "latitude").value_or(kTehranLat)},
            {"longitude", member_number(azan, "longitude").value_or(kTehranLon)},
            {"timezone", get_timezone_from_city(city, kIran)},
            {"city_i18n", names_i18n(city)},
            {"country_i18n", names_i18n(kIran)}};
}

// Returns the stored place with its gaps filled, or the default place when the file is missing or
// broken. Holding location_mu_ while default_location takes azan_mu_ follows the lock order.
ordered_json PlaceSettings::load_location_config() {
    std::lock_guard lk(location_mu_);
    auto stored = read_json(file("location_config.json"));
    if (!stored || !stored->is_object()) return default_location();
    ordered_json& rec = *stored;
    std::string country = member_text(rec, "country");
    if (country.empty()) country = kIran;
    std::string city = member_text(rec, "city");
    // A filled-in zone alone does not cause a write; it reaches the file only together with
    // repaired names or with the next save.
    if (common::trim(member_text(rec, "timezone")).empty())
        rec["timezone"] = get_timezone_from_city(city, country);
    bool repaired = false;
    // Records without all three name forms get them derived from the Persian city and country,
    // with Tehran standing in for an empty city.
    if (!i18n_complete(rec, "city_i18n")) {
        rec["city_i18n"] = names_i18n(city.empty() ? kTehran : city);
        repaired = true;
    }
    if (!i18n_complete(rec, "country_i18n")) {
        rec["country_i18n"] = names_i18n(country);
        repaired = true;
    }
    if (repaired) {
        try {
            // A failed write is ignored because the caller gets the repaired record anyway, and
            // the next load repairs the file again.
            write_json(file("location_config.json"), rec);
        } catch (const std::exception&) {
        }
    }
    return rec;
}

// Completes and writes the place, then carries it over to the azan and weather files. The returned
// record is the one written, so callers should use its zone and coordinates and not those they
// passed in.
ordered_json PlaceSettings::save_location_config(ordered_json config) {
    std::lock_guard lk(location_mu_);
    const std::string city = member_text(config, "city");
    const std::string country = member_text(config, "country");
    const auto* row = find_country(country);
    // For a country of the table its zone replaces any given one, and a listed city replaces the
    // given coordinates: رشت in Iran yields 37.276, 49.586 and "Asia/Tehran". An unlisted city
    // keeps the coordinates it came with.
    if (!city.empty() && row) {
        for (const auto& c : row->cities) {
            if (city != c.name) continue;
            config["latitude"] = c.latitude;
            config["longitude"] = c.longitude;
            break;
        }
        config["timezone"] = row->timezone;
    } else if (common::trim(member_text(config, "timezone")).empty()) {
        config["timezone"] = get_timezone_from_city(city, country.empty() ? kIran : country);
    }
    config["city_i18n"] = names_i18n(city);
    config["country_i18n"] = names_i18n(country);
    config["updated_at"] = static_cast<long long>(now_seconds());
    // Written before the other two files. If it fails, the exception leaves them untouched; it
    // also has to precede load_azan_config below, which reads this file back.
    write_json(file("location_config.json"), config);

    {
        // Held across load and save so that no other azan save falls between them. Both calls lock
        // azan_mu_ again, so it has to be a recursive mutex.
        std::lock_guard azan_lk(azan_mu_);
        auto azan = load_azan_config();
        // A missing coordinate becomes null, which normalizing treats as unusable and tries to
        // fill from the city list.
        for (const char* field : {"city", "latitude", "longitude"})
            azan[field] = config.contains(field) ? config[field] : ordered_json();
        save_azan_config(std::move(azan));
    }

    const ordered_json pref{{"city", city.empty() ? kTehran : city},
                            {"latitude", member_number(config, "latitude").value_or(kTehranLat)},
                            {"longitude", member_number(config, "longitude").value_or(kTehranLon)}};
    // The place and azan files are already written at this point, so a failure here is logged and
    // the save still succeeds.
    try {
        write_json(file("weather_pref.json"), pref);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error writing weather_pref.json: ") + e.what());
    }
    return config;
}

// Reports problems only in the log, so a zone that cannot be set does not undo or fail the saved
// place.
void PlaceSettings::apply_timezone(const std::string& zone) {
    if (!is_zone_name(zone, ctx_.zoneinfo_dir)) {
        common::log("⚠️ Time zone not applied: \"" + zone + "\" is no zone of the system");
        return;
    }
    common::RunOptions o;
    o.timeout = kClockTimeout;
    o.sudo = true;
    const auto set = common::run({"timedatectl", "set-timezone", zone}, o);
    if (!set.ok()) {
        common::log("⚠️ timedatectl set-timezone " + zone + " failed: " + common::trim(set.err));
        return;
    }
    common::log("✅ System time zone set to " + zone);
    // Copies the system time to the hardware clock, and only after the zone was set; a failure
    // leaves the new zone in force.
    const auto hw = common::run({"hwclock", "--systohc"}, o);
    if (!hw.ok()) common::log("⚠️ hwclock --systohc failed: " + common::trim(hw.err));
}

Response PlaceSettings::api_save_location_config(Request& req) {
    try {
        const ordered_json body = body_object(req);
        // Starts from the stored record, so members the form does not send are kept.
        ordered_json config = load_location_config();
        std::string country = common::trim(member_text(body, "country"));
        std::string city = common::trim(member_text(body, "city"));
        // An absent country or city falls back to Iran or Tehran here, not to the stored value.
        config["country"] = country.empty() ? kIran : country;
        config["city"] = city.empty() ? kTehran : city;
        // An unusable number leaves the stored coordinate in place; a numeric text is stored as a
        // number.
        for (const char* field : {"latitude", "longitude"})
            if (const auto* v = common::json_field(body, field))
                if (const auto d = number_of(*v)) config[field] = *d;
        // A posted zone matters for countries outside the table; for the others
        // save_location_config sets the table's zone over it.
        if (const std::string zone = common::trim(member_text(body, "timezone")); !zone.empty())
            config["timezone"] = zone;
        if (common::trim(member_text(config, "timezone")).empty())
            config["timezone"] = get_timezone_from_city(config["city"], config["country"]);
        config = save_location_config(std::move(config));

        // Runs after the save and takes the zone from its result, because the table may have
        // replaced the posted one. The weather is cleared and its refresh announced only once the
        // new place is on disk.
        apply_timezone(member_text(config, "timezone"));
        weather_.clear();
        const ordered_json refresh{{"action", "location_change"}, {"ts", now_seconds()}};
        const bool refreshed = ctx_.publish && ctx_.publish("qiv/weather/refresh", refresh.dump(), false);
        if (!refreshed) common::log("⚠️ Weather refresh after the place change was not published");
        return Response::json(
            ordered_json{{"success", true}, {"config", config}, {"weather_refresh", refreshed}});
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error saving the place: ") + e.what());
        return error_json(500, "خطا در ذخیره تنظیمات");
    }
}

// Sends the Persian key as id beside the localized name; the page has to pass that id back to ask
// for the cities. Sorting is by the bytes of the localized name.
Response PlaceSettings::api_get_countries() {
    try {
        const std::string lang = language();
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& c : countries_cities_data())
            rows.emplace_back(localize_place_name(c.name, lang), c.name);
        std::stable_sort(rows.begin(), rows.end());
        ordered_json list = ordered_json::array();
        for (const auto& [name, id] : rows) list.push_back({{"id", id}, {"name", name}});
        return Response::json(ordered_json{{"success", true}, {"countries", list}, {"lang", lang}});
    } catch (const std::exception&) {
        return error_json(500, "خطا در دریافت لیست کشورها");
    }
}

Response PlaceSettings::api_get_cities(Request& req) {
    // Only the Persian key from the countries' list matches; a missing parameter becomes an empty
    // key and is answered with 400.
    const auto* country = find_country(req.query_param("country").value_or(""));
    if (!country) return error_json(400, "کشور نامعتبر است");
    try {
        const std::string lang = language();
        // The row pointers lead into the static table, so they stay valid while the answer is
        // built. Sorting compares the names alone and keeps table order for equal ones.
        std::vector<std::pair<std::string, const CityRow*>> rows;
        for (const auto& c : country->cities) rows.emplace_back(localize_place_name(c.name, lang), &c);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        ordered_json list = ordered_json::array();
        for (const auto& [name, c] : rows)
            list.push_back(
                {{"id", c->name}, {"name", name}, {"latitude", c->latitude}, {"longitude", c->longitude}});
        return Response::json(ordered_json{
            {"success", true}, {"cities", list}, {"timezone", country->timezone}, {"lang", lang}});
    } catch (const std::exception&) {
        return error_json(500, "خطا در دریافت لیست شهرها");
    }
}

// ---------------------------------------------------------------- routes

void PlaceSettings::register_routes(core::Router& router) {
    // A context without the callback refuses the request, so a forgotten setting closes the routes
    // instead of opening them. The handlers keep this pointer, so the object must outlive the
    // router's use of them.
    const auto guard = [this](Request& req) -> std::optional<Response> {
        if (!ctx_.alert_access || !ctx_.alert_access(req)) return login_required();
        return std::nullopt;
    };
    // GET routes of the azan and location pages: the guard, then the answer or its error text.
    const auto guarded_get = [this, guard, &router](const char* path, std::function<Response()> answer) {
        // The handler owns copies of the guard and the answer, since both outlive this function;
        // the router reference is used only while registering.
        router.get(path, [guard, answer = std::move(answer)](Request& req) {
            if (auto refused = guard(req)) return std::move(*refused);
            return answer();
        });
    };

    guarded_get("/api/azan/config", [this] {
        try {
            return Response::json(ordered_json{{"success", true}, {"config", load_azan_config()}});
        } catch (const std::exception&) {
            return error_json(500, "خطا در دریافت تنظیمات");
        }
    });
    router.post("/api/azan/config", [this, guard](Request& req) {
        if (auto refused = guard(req)) return std::move(*refused);
        return api_save_azan_config(req);
    });
    guarded_get("/api/azan/cities", [this] {
        try {
            return Response::json(ordered_json{{"success", true}, {"cities", load_city_data()}});
        } catch (const std::exception&) {
            return error_json(500, "خطا در دریافت شهرها");
        }
    });
    router.post("/api/azan/prayer_times", [this, guard](Request& req) {
        if (auto refused = guard(req)) return std::move(*refused);
        return api_get_prayer_times(req);
    });
    router.get("/api/azan/files", [this](Request&) { return azan_files_.list(); });
    // Uploads get the guard through their options, not through a check inside the handler.
    router.post(
        "/api/azan/upload", [this](Request& req) { return azan_files_.upload(req); },
        media::MediaFolder::upload_options(guard));
    router.add("DELETE", "/api/azan/delete", [this, guard](Request& req) {
        if (auto refused = guard(req)) return std::move(*refused);
        return azan_files_.remove(req);
    });
    router.get("/api/azan/status", [this](Request&) { return api_azan_status(); });
    router.post("/api/azan/stop", [this, guard](Request& req) {
        if (auto refused = guard(req)) return std::move(*refused);
        return api_stop_azan();
    });

    guarded_get("/api/location/countries", [this] { return api_get_countries(); });
    router.get("/api/location/cities", [this, guard](Request& req) {
        if (auto refused = guard(req)) return std::move(*refused);
        return api_get_cities(req);
    });
    guarded_get("/api/location/config", [this] {
        try {
            return Response::json(ordered_json{{"success", true}, {"config", load_location_config()}});
        } catch (const std::exception&) {
            return error_json(500, "خطا در دریافت تنظیمات");
        }
    });
    // Runs timedatectl and hwclock for seconds: on the slow pool, never on a request worker.
    router.slow("POST", "/api/location/config", core::SlowRoute{.max_pending = 4}, [this](Request& req) {
        // Saving the place has its own check and needs a permission on top: 401 when access is
        // refused, 403 when the permission is missing.
        if (!ctx_.rbac_access || !ctx_.rbac_access(req)) return login_required();
        if (!ctx_.permitted || !ctx_.permitted(req, "action.location.save"))
            return Response::json(ordered_json{{"success", false}, {"error", "forbidden"}}, 403);
        return api_save_location_config(req);
    });

    // Asks the weather services for seconds on a miss: on the slow pool.
    router.slow("GET", "/api/weather/current", core::SlowRoute{.max_pending = 8}, [this](Request& req) {
        if (!ctx_.weather_access || !ctx_.weather_access(req)) return login_required();
        try {
            // The place is loaded for each request, so a newly saved one is used at once. An
            // exception is answered with its own text and status 500.
            return weather_.answer(load_location_config());
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"success", false}, {"error", e.what()}}, 500);
        }
    });
}

}  // namespace qiv::web::devices
