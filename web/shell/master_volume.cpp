/*
 * Reads and sets the system mixer volume by running command-line tools and parsing the percentage
 * they print. Reading walks down a chain of tools and ends at the value saved in the type config.
 * Setting uses the PulseAudio control alone, waits, reads the level back and saves what was read,
 * so the saved value is what the mixer reported, and it answers later reads when none of the tools
 * succeeds.
 */
#include "web/shell/master_volume.hpp"
#include "common/pattern.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "web/shell/type_config.hpp"

namespace qiv::web::shell {

namespace {

constexpr int kUnknownVolume = 50;

common::RunResult run_mixer(const std::vector<std::string>& argv) {
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(5);
    return common::run(argv, opts);
}

int clamp_percent(long long v) {
    return static_cast<int>(std::clamp<long long>(v, 0, 100));
}

// The first "[NN%]" of amixer's answer.
std::optional<int> bracket_percent(const std::string& text) {
    // Six digits at most are matched, so std::stoll cannot overflow; an amplified "[153%]" comes
    // out as 100.
    static const common::Pattern re(R"(\[(\d{1,6})%\])");
    const auto m = re.search(text);
    if (!m) return std::nullopt;
    return clamp_percent(std::stoll(m->str(1)));
}

// The first "NN%" on a line of pactl's answer that has "Volume:".
std::optional<int> pactl_percent(const std::string& text) {
    static const common::Pattern re(R"((\d{1,6})%)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // In "Volume: front-left: 42598 / 65%" the raw 42598 has no % right after it, so the match
        // is 65, the first channel on that line.
        if (line.find("Volume:") == std::string::npos) continue;
        if (const auto m = re.search(line)) return clamp_percent(std::stoll(m->str(1)));
    }
    return std::nullopt;
}

std::vector<std::string> pulse_master(const char* verb) {
    return {fixed_amixer_path(), "-D", "pulse", verb, "Master"};
}

// The nested console_config value wins over the top-level console_volume; a value clamped_percent
// rejects falls through to the next source.
int stored_volume() {
    const ordered_json record = read_type_config_raw();
    if (!record.is_object()) return kUnknownVolume;
    const auto config = record.find("console_config");
    if (config != record.end() && config->is_object() && config->contains("volume")) {
        if (auto v = clamped_percent((*config)["volume"])) return *v;
    }
    if (record.contains("console_volume")) {
        if (auto v = clamped_percent(record["console_volume"])) return *v;
    }
    return kUnknownVolume;
}

void store_volume(int volume) {
    ordered_json record = read_type_config_raw();
    // An empty or non-object record is left alone, so type.txt is never written with nothing but a
    // volume in it.
    if (!record.is_object() || record.empty()) return;
    // operator[] adds a missing key as null, so one test covers both an absent and a malformed
    // console_config.
    if (!record["console_config"].is_object()) record["console_config"] = ordered_json::object();
    record["console_config"]["volume"] = volume;
    record.erase("console_volume");
    std::string error;
    if (!write_type_config_raw(record, &error)) common::log("⚠️ volume not stored in type.txt: " + error);
}

}  // namespace

std::string fixed_amixer_path() {
    return common::env_str("QIV_AMIXER_PATH", "/usr/bin/amixer");
}

int get_volume() {
    try {
        // Only a failed run moves on to the next tool. One that succeeds without printing a
        // percentage settles the answer at 50.
        if (const auto r = run_mixer(pulse_master("sget")); r.ok())
            return bracket_percent(r.out).value_or(kUnknownVolume);
        if (const auto r = run_mixer({"pactl", "list", "sinks"}); r.ok())
            return pactl_percent(r.out).value_or(kUnknownVolume);
        if (const auto r = run_mixer({"amixer", "sget", "Master"}); r.ok())
            return bracket_percent(r.out).value_or(kUnknownVolume);
        return stored_volume();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ get_volume error: ") + e.what());
        return kUnknownVolume;
    }
}

bool set_volume(double value, std::string* error) {
    const auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    try {
        // Must precede the cast: NaN passes through std::clamp unchanged, and converting it to an
        // integer is undefined.
        if (!std::isfinite(value)) return fail("volume is not a number");
        const int wanted = clamp_percent(static_cast<long long>(std::clamp(value, 0.0, 100.0)));
        auto argv = pulse_master("sset");
        argv.push_back(std::to_string(wanted) + "%");
        const auto r = run_mixer(argv);
        if (!r.ok()) return fail("amixer sset failed: " + (r.err.empty() ? r.out : r.err));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto back = run_mixer(pulse_master("sget"));
        const auto read = back.ok() ? bracket_percent(back.out) : std::nullopt;
        if (!read) return fail("mixer volume could not be read back");
        // Stored before the tolerance check, so a refused result is kept too: with 42 wanted and
        // 45 read back, 45 is saved and the call returns false.
        store_volume(*read);
        if (std::abs(*read - wanted) > 2)
            return fail("mixer reads back " + std::to_string(*read) + " for " + std::to_string(wanted));
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace qiv::web::shell
