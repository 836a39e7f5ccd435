#pragma once
// The PBX's command line for tests: an `asterisk` program in a folder of its own (put it first on
// PATH) that answers `-rx <command>` in the PBX's own output formats. A reload of res_pjsip loads
// the installed pjsip.conf; `pjsip show endpoints` lists the endpoints loaded then, minus the
// refused numbers, with the contacts registered here. Stopped, every command fails as the real
// one does when it cannot reach the daemon. Every command is recorded.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_paths.hpp"

namespace qiv::test {

class AsteriskStandIn {
public:
    // `etc_dir`: the folder the PBX reads its files from (<system root>/etc/asterisk).
    explicit AsteriskStandIn(std::filesystem::path etc_dir);

    const std::filesystem::path& bin() const { return bin_; }
    std::string path() const;  // bin() ahead of PATH

    void set_running(bool running);
    // Endpoints the PBX will not load (as when their section holds an error).
    void refuse(const std::vector<std::string>& numbers);
    // A registered contact of `number` at "ip:port".
    void add_contact(const std::string& number, const std::string& address);
    // The applications `core show applications` lists (a default set otherwise).
    void set_applications(const std::vector<std::string>& apps);

    std::vector<std::string> commands() const;
    int count(const std::string& command) const;

private:
    TempDir dir_{"qiv-asterisk"};
    std::filesystem::path bin_;
    std::filesystem::path state_;
};

}  // namespace qiv::test
