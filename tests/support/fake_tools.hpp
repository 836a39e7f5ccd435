#pragma once
// A folder of fake command-line tools to put first on PATH. Every call is recorded with its
// arguments exactly as given (NUL-separated, so blanks and line breaks inside one stay
// visible), and answered with canned output, error output and exit code chosen by a glob over
// the arguments joined by single blanks. A fake `sudo` without a matching answer drops "-n" and
// runs the rest, so privileged calls reach the other fakes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_paths.hpp"

namespace qiv::test {

class FakeTools {
public:
    struct Answer {
        std::string out{};
        std::string err{};
        int rc = 0;
        // Only answers while the fakes' shared state is this (empty: in any state).
        std::string when{};
        // The state after answering (empty: unchanged). States start as "".
        std::string then{};
    };
    struct Call {
        std::string tool;
        std::vector<std::string> args;
    };

    explicit FakeTools(std::vector<std::string> tools = {"nmcli", "systemctl", "rfkill", "iw", "iptables",
                                                         "sudo"});

    const std::filesystem::path& bin() const { return bin_; }
    // bin() ahead of the current PATH, for a ScopedEnv or a child's environment.
    std::string path() const;

    // Later answers take precedence over earlier ones for the same call.
    FakeTools& on(const std::string& tool, const std::string& glob, const Answer& answer);
    FakeTools& on(const std::string& tool, const std::string& glob, const std::string& out, int rc = 0) {
        return on(tool, glob, Answer{out, "", rc, "", ""});
    }

    std::vector<Call> calls() const;
    std::vector<std::vector<std::string>> calls(const std::string& tool) const;
    void clear_calls();
    std::string state() const;
    void set_state(const std::string& state);

private:
    void write_rules(const std::string& tool);

    TempDir dir_{"qiv-fake-tools"};
    std::filesystem::path bin_;
    struct Rule {
        std::string id;
        std::string glob;
        Answer answer;
    };
    std::map<std::string, std::vector<Rule>> rules_;
    int next_id_ = 0;
};

}  // namespace qiv::test
