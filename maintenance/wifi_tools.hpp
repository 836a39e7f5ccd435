#pragma once
// The outside tools behind the Wi-Fi manager (nmcli, systemctl, rfkill, iw, iptables, sudo):
// looked up once per manager, run as argument lists in the C locale with a time-out each, and
// nmcli's profile reads kept for a moment so that status polling stays cheap.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

struct ToolResult {
    int code = 0;     // 127 when the tool could not be started or ran out of time
    std::string out;  // UTF-8, undecodable bytes replaced
    std::string err;
};

// Arguments that change NetworkManager's state; a call holding one drops the kept reads.
bool is_changing_call(const std::vector<std::string>& args);
// nmcli failed: a non-zero exit, or "Error:"/"error:" in its output (some versions exit 0
// after a failed activation).
bool nmcli_failed(const ToolResult& r);
// The first line of the error output, else of the output, without a leading "Error:" and
// blanks, at most 300 characters.
std::string tool_text(const ToolResult& r);

class WifiTools {
public:
    // `mu` is the manager's lock, which also guards the tool paths and the kept reads.
    WifiTools(std::shared_ptr<common::Clock> clock, std::recursive_mutex& mu);

    // Full path: PATH first, then the usual system folders; remembered, also when missing.
    std::optional<std::string> find(const std::string& name);
    ToolResult run(const std::string& tool, const std::vector<std::string>& args,
                   std::chrono::seconds timeout, bool privileged = false);
    // nmcli (by its bare name when not found). `keep` keeps the answer of a successful read
    // for 2 s.
    ToolResult nmcli(const std::vector<std::string>& args, std::chrono::seconds timeout,
                     bool privileged = false, bool keep = false);
    void drop_reads();

private:
    std::shared_ptr<common::Clock> clock_;
    std::recursive_mutex& mu_;
    std::map<std::string, std::optional<std::string>> paths_;
    struct Kept {
        std::chrono::steady_clock::time_point at;
        ToolResult result;
    };
    std::map<std::vector<std::string>, Kept> reads_;
};

}  // namespace qiv::maintenance
