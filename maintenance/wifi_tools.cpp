/*
 * Locates command-line tools, runs them and reduces their output to a result the caller can judge.
 * An nmcli call first looks among the kept reads, then goes through run, which resolves the path
 * with find and hands the argument list to common::run. The path table and the kept reads share
 * the caller's lock, which this code does not take while a tool runs.
 */
#include "maintenance/wifi_tools.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/clock.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace qiv::maintenance {

namespace {

constexpr std::array kChangingVerbs = {"add",     "modify",     "delete", "clone", "up", "down",
                                       "connect", "disconnect", "reload", "on",    "off"};
constexpr std::array kSystemDirs = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                    "/usr/bin",        "/sbin",          "/bin"};
constexpr auto kReadKeep = std::chrono::seconds(2);
constexpr std::size_t kToolTextMax = 300;

bool executable(const std::string& p) {
    // access() also grants X_OK on a folder that may be entered, hence the second test.
    return ::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p);
}

std::optional<std::string> search(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        for (auto& d : common::split(path, ':')) {
            if (!d.empty()) dirs.push_back(std::move(d));
        }
    }
    // Appended after PATH, so a PATH without the sbin folders still leads to the tools there.
    dirs.insert(dirs.end(), kSystemDirs.begin(), kSystemDirs.end());
    for (const auto& d : dirs) {
        for (const auto& candidate : {d + "/" + name, d + "/" + name + ".exe"}) {
            if (executable(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

// Whole arguments are compared: {"radio", "wifi", "on"} counts as a change, {"radio", "wifi"} as a
// read. A network name equal to a verb also counts, which only costs the kept reads.
bool is_changing_call(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return std::find(kChangingVerbs.begin(), kChangingVerbs.end(), a) != kChangingVerbs.end();
    });
}

bool nmcli_failed(const ToolResult& r) {
    const auto has_error = [](const std::string& t) {
        return t.find("Error:") != std::string::npos || t.find("error:") != std::string::npos;
    };
    return r.code != 0 || has_error(r.out) || has_error(r.err);
}

std::string tool_text(const ToolResult& r) {
    const auto first_line = [](const std::string& t) {
        for (const auto& line : common::split(t, '\n')) {
            auto s = common::trim(line);
            if (!s.empty()) return s;
        }
        return std::string();
    };
    std::string text = first_line(r.err);
    if (text.empty()) text = first_line(r.out);
    if (text.starts_with("Error:")) text = common::trim(std::string_view(text).substr(6));
    return common::utf8_cut(text, kToolTextMax);
}

WifiTools::WifiTools(std::shared_ptr<common::Clock> clock, std::recursive_mutex& mu)
    : clock_(std::move(clock)), mu_(mu) {}

std::optional<std::string> WifiTools::find(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = paths_.find(name);
    // A miss is stored as nullopt, so a tool installed later stays missing for this object's
    // lifetime.
    if (it == paths_.end()) it = paths_.emplace(name, search(name)).first;
    return it->second;
}

ToolResult WifiTools::run(const std::string& tool, const std::vector<std::string>& args,
                          std::chrono::seconds timeout, bool privileged) {
    std::vector<std::string> argv{find(tool).value_or(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions opts;
    opts.timeout = timeout;
    opts.sudo = privileged;
    // Untranslated messages are what lets nmcli_failed recognise "Error:".
    opts.extra_env = {{"LC_ALL", "C"}, {"LANG", "C"}};
    const auto r = common::run(argv, opts);
    ToolResult out{r.exit_code, common::utf8_replace(r.out), common::utf8_replace(r.err)};
    if (!r.started) {
        out = {127, "", "could not run " + tool};
    } else if (r.timed_out) {
        // Output captured so far stays in out, but err is replaced, so tool_text reports the
        // time-out first.
        out.code = 127;
        out.err = tool + " timed out after " + std::to_string(timeout.count()) + " s";
    } else if (r.exit_code < 0) {
        // Follows the shell's convention for a death by signal: signal 9 gives 137.
        out.code = 128 + r.term_signal;
    }
    return out;
}

ToolResult WifiTools::nmcli(const std::vector<std::string>& args, std::chrono::seconds timeout,
                            bool privileged, bool keep) {
    const bool changing = is_changing_call(args);
    if (keep && !changing) {
        std::lock_guard lock(mu_);
        const auto it = reads_.find(args);
        // The age counts from the moment the answer was stored; at exactly 2 s it is already too
        // old.
        if (it != reads_.end() && clock_->now() - it->second.at < kReadKeep) return it->second.result;
    }
    auto r = run("nmcli", args, timeout, privileged);
    std::lock_guard lock(mu_);
    if (changing) {
        // Cleared even when the call failed, since it may have changed something before failing.
        reads_.clear();
    } else if (keep && !nmcli_failed(r)) {
        reads_[args] = Kept{clock_->now(), r};
    }
    return r;
}

void WifiTools::drop_reads() {
    std::lock_guard lock(mu_);
    reads_.clear();
}

}  // namespace qiv::maintenance
