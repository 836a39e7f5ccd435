/*
 * Carries out the two clock requests, setting a given time and synchronising with a time server.
 * for_this_console parses the payload, drops messages for other consoles and calls the handler's
 * own step, which runs the system program with sudo. When that succeeds, hwclock copies the system
 * time to the hardware clock. A handler's result says that the request was taken up, not that the
 * clock changed.
 */
#include "maintenance/clock_commands.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace qiv::maintenance {

using namespace std::chrono_literals;

namespace {

// [name, value] of a clock message; false when it is no such array.
bool parse_pair(const std::string& payload, std::string& name, nlohmann::json& value) {
    // With exceptions turned off, bad JSON yields a discarded value that fails the array test. A
    // null name is accepted as empty, which addresses any console, a name of another type such as
    // 5 is refused, and elements after the second are ignored.
    const auto doc = nlohmann::json::parse(payload, nullptr, false);
    if (!doc.is_array() || doc.size() < 2) return false;
    name = doc[0].is_string() ? doc[0].get<std::string>() : "";
    value = doc[1];
    return doc[0].is_string() || doc[0].is_null();
}

common::RunResult privileged(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    common::RunOptions o;
    o.sudo = true;
    o.timeout = timeout;
    return common::run(argv, o);
}

std::string failure_text(const common::RunResult& r) {
    // A program that never started or ran out of time is reported as such. Otherwise its error
    // output is used, or its normal output when that is empty.
    if (!r.started) return r.err.empty() ? std::string("could not be run") : common::trim(r.err);
    if (r.timed_out) return "timed out";
    return common::trim(r.err.empty() ? r.out : r.err);
}

}  // namespace

// Checks the shape only, from left to right: "2024-3-5T7:05" passes, "2024-03-05 07:05:" fails
// because no digit follows the last colon. Month 13 also passes, so the range is left to the date
// program.
bool valid_datetime_text(std::string_view text) {
    std::size_t at = 0;
    // Between `min` and `max` digits at the current place.
    auto digits = [&](std::size_t min, std::size_t max) {
        // Stops after max digits, so in "2024-123-01 10:00" the third month digit meets the
        // separator test and fails it.
        std::size_t n = 0;
        while (at < text.size() && n < max && text[at] >= '0' && text[at] <= '9') ++at, ++n;
        return n >= min;
    };
    auto one_of = [&](std::string_view chars) {
        if (at >= text.size() || chars.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    };
    if (!digits(4, 4) || !one_of("-/") || !digits(1, 2) || !one_of("-/") || !digits(1, 2) || !one_of(" T") ||
        !digits(1, 2) || !one_of(":") || !digits(1, 2))
        return false;
    if (at < text.size() && (!one_of(":") || !digits(1, 2))) return false;
    return at == text.size();
}

bool clock_message_for_us(std::string_view name, std::string_view own_name) {
    return name.empty() || name == "Console" || name == own_name;
}

std::string ntp_server() {
    return common::env_str("QIV_NTP_SERVER", "pool.ntp.org");
}

namespace {

// Runs `act` with the message's value when it names this console; failures are logged under
// the topic's name.
bool for_this_console(const std::string& payload, const std::string& own_name, const char* topic,
                      const std::function<void()>& after,
                      const std::function<bool(const nlohmann::json&)>& act) {
    try {
        std::string name;
        nlohmann::json value;
        if (!parse_pair(payload, name, value) || !clock_message_for_us(name, own_name)) return false;
        if (!act(value)) return false;
        // Reached whenever the step returned true, even if its program failed. An exception from
        // the callback is logged and turns the result into false.
        if (after) after();
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("Error handling ") + topic + ": " + e.what());
        return false;
    }
}

}  // namespace

bool handle_datetime_set(const std::string& payload, const std::string& own_name,
                         const std::function<void()>& after) {
    return for_this_console(payload, own_name, "qiv/datetime/set", after, [](const nlohmann::json& value) {
        // A value that is not a string becomes empty text, which the check below refuses.
        const std::string text = value.is_string() ? value.get<std::string>() : "";
        if (!valid_datetime_text(text)) {
            common::log("❌ Error setting datetime: not a date and time: " + common::utf8_cut(text, 64));
            return false;
        }
        common::log("🕐 Setting datetime: " + text);
        // The text is one argument of the list, so the blank between date and time needs no
        // quoting.
        const auto set = privileged({"date", "-s", text}, 10s);
        if (!set.ok()) {
            common::log("❌ Error setting datetime: " + failure_text(set));
        } else {
            // Run only after a successful set, so a failed one does not touch the hardware clock.
            // Its own result is not looked at.
            privileged({"hwclock", "--systohc"}, 10s);
            common::log("✅ DateTime set to: " + text);
        }
        return true;
    });
}

bool handle_datetime_sync(const std::string& payload, const std::string& own_name,
                          const std::function<void()>& after) {
    return for_this_console(payload, own_name, "qiv/datetime/sync", after, [](const nlohmann::json&) {
        common::log("🕐 Syncing datetime with internet...");
        // The server is read from the environment on each request, and the network gets 30 seconds
        // instead of the 10 of the local programs.
        const auto sync = privileged({"ntpdate", "-u", ntp_server()}, 30s);
        if (sync.ok()) {
            common::log("✅ DateTime synced with internet (Linux)");
            privileged({"hwclock", "--systohc"}, 10s);
        } else {
            common::log("❌ Error syncing datetime: " + failure_text(sync));
        }
        return true;
    });
}

}  // namespace qiv::maintenance
