// The guard on programs that change the machine. The "real" tools here are fakes in a folder
// that the guard does not count as the test's own (TMPDIR points elsewhere), so a call the
// guard failed to stop would only reach a recording script.
#include "common/proc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/text.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::common;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qiv::test::ScopedEnv;

namespace {

struct GuardCase {
    std::vector<std::string> argv;
    const char* refused;  // the program the guard names, or null when the call runs
};

// `{script}` is replaced by the path of a script file holding `kScript`.
const char* kScript = "echo cleaning up\nif true; then timeout 5 pkill -f 'QIV_UI'; fi\n";

const std::vector<GuardCase>& cases() {
    static const std::vector<GuardCase> c = {
        {{"systemctl", "stop", "mosquitto"}, "systemctl"},
        {{"timedatectl", "set-time", "2031-01-02 03:04:05"}, "timedatectl"},
        {{"ip", "link", "set", "lo", "down"}, "ip"},
        {{"ip", "a", "a", "10.9.9.9/32", "dev", "lo"}, "ip"},  // ip takes prefixes: addr add
        {{"apt-get", "install", "x"}, "apt-get"},
        {{"date", "-s", "2031-01-02"}, "date"},
        {{"sudo", "-n", "systemctl", "restart", "QIV_UI"}, "systemctl"},
        {{"timeout", "5", "reboot"}, "reboot"},
        {{"sh", "-c", "echo ok && systemctl --user restart QIV_UI"}, "systemctl"},
        {{"bash", "{script}"}, "pkill"},
        {{"ip", "-j", "addr"}, nullptr},
        {{"ip", "route", "get", "239.255.1.1"}, nullptr},
        {{"date", "+%s"}, nullptr},
        {{"dpkg", "-x", "pkg.deb", "out"}, nullptr},
        {{"sh", "-c", "echo 'systemctl is only a word here'"}, nullptr},
        {{"bash", "-n", "{script}"}, nullptr},  // parsed, never run
    };
    return c;
}

const std::vector<std::string> kFakes = {"systemctl", "timedatectl", "ip",     "apt-get", "date",
                                         "sudo",      "pkill",       "reboot", "dpkg",    "arp-scan"};

// The fakes stand where real tools would: outside every folder the guard counts as the test's.
struct MachineTools {
    qiv::test::FakeTools tools{kFakes};
    qiv::test::TempDir elsewhere{"qiv-guard-tmp"};
    qiv::test::TempDir scripts{"qiv-guard-script"};
    fs::path script = scripts.path() / "cleanup.sh";
    std::optional<ScopedEnv> tmpdir;

    MachineTools() {
        std::ofstream(script) << kScript;
        tools.on("ip", "*", "[]\n");
        tools.on("date", "*", "1700000000\n");
        tmpdir.emplace("TMPDIR", elsewhere.path().string());
    }
    RunResult run_case(const GuardCase& c) const {
        std::vector<std::string> argv;
        for (const auto& a : c.argv) argv.push_back(a == "{script}" ? script.string() : a);
        RunOptions o;
        o.extra_env["PATH"] = tools.path();
        o.timeout = 10s;
        return run(argv, o);
    }
};

std::string shown_case(const GuardCase& c) {
    return join(c.argv, " ");
}

}  // namespace

TEST(ProcGuard, RefusesMachineChangesAndLetsReadsRun) {
    qiv::test::TempDir logs;
    qiv::test::LogCapture log(logs.path());
    MachineTools m;
    ScopedEnv on("QIV_NO_SYSTEM_CHANGES", "1");
    for (const auto& c : cases()) {
        SCOPED_TRACE(shown_case(c));
        m.tools.clear_calls();
        const auto before = log.text().size();
        const auto r = m.run_case(c);
        const std::string logged = log.text().substr(before);
        if (c.refused) {
            EXPECT_FALSE(r.started);
            EXPECT_NE(r.err.find("QIV_NO_SYSTEM_CHANGES"), std::string::npos) << r.err;
            EXPECT_TRUE(m.tools.calls(c.refused).empty()) << "the refused program ran";
            EXPECT_NE(logged.find("⛔ Not started (QIV_NO_SYSTEM_CHANGES): "), std::string::npos) << logged;
            // The line names the program, where it was found and its arguments.
            EXPECT_NE(logged.find((m.tools.bin() / c.refused).string()), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.argv.back() == "{script}" ? "pkill -f QIV_UI" : c.argv.back()),
                      std::string::npos)
                << logged;
        } else {
            EXPECT_TRUE(r.ok()) << r.err;
            EXPECT_EQ(logged.find("Not started"), std::string::npos) << logged;
        }
    }

    // Every way of starting a program is guarded.
    Child::Options co;
    co.extra_env["PATH"] = m.tools.path();
    EXPECT_EQ(Child::spawn({"systemctl", "start", "bluetooth"}, co), nullptr);
    DetachedOptions d;
    d.extra_env["PATH"] = m.tools.path();
    std::string why;
    EXPECT_FALSE(spawn_detached({"reboot"}, d, &why).has_value());
    EXPECT_EQ(why.rfind("not started (QIV_NO_SYSTEM_CHANGES): reboot", 0), 0u) << why;
    EXPECT_TRUE(m.tools.calls().empty());

    // A service's start script, whatever its name.
    const fs::path init = m.scripts.path() / "etc/init.d/bluetooth";
    fs::create_directories(init.parent_path());
    std::ofstream(init) << "#!/bin/sh\n";
    fs::permissions(init, fs::perms::owner_all);
    EXPECT_FALSE(run({init.string(), "start"}).started);
}

TEST(ProcGuard, OffTheSameCallsRunAsBefore) {
    MachineTools m;
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("0")}) {
        ScopedEnv off("QIV_NO_SYSTEM_CHANGES", value);
        for (const auto& c : cases()) {
            SCOPED_TRACE(shown_case(c));
            m.tools.clear_calls();
            EXPECT_TRUE(m.run_case(c).ok());
            if (c.refused) {
                EXPECT_EQ(m.tools.calls(c.refused).size(), 1u);
            }
        }
    }
    ScopedEnv off("QIV_NO_SYSTEM_CHANGES", std::nullopt);
    m.tools.clear_calls();
    const auto r = m.run_case(cases()[0]);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(m.tools.calls("systemctl"), (std::vector<std::vector<std::string>>{{"stop", "mosquitto"}}));
}

TEST(ProcGuard, FakesInTheTestFolderRunButALinkToTheRealToolDoesNot) {
    MachineTools machine;
    ScopedEnv on("QIV_NO_SYSTEM_CHANGES", "yes");
    // Made after TMPDIR moved: this is the test's own folder.
    qiv::test::FakeTools fakes({"systemctl"});
    RunOptions o;
    o.extra_env["PATH"] = fakes.path() + ":" + machine.tools.path();
    EXPECT_TRUE(run({"systemctl", "stop", "mosquitto"}, o).ok());
    EXPECT_EQ(fakes.calls("systemctl"), (std::vector<std::vector<std::string>>{{"stop", "mosquitto"}}));

    qiv::test::TempDir links;
    fs::create_symlink(machine.tools.bin() / "reboot", links.path() / "reboot");
    o.extra_env["PATH"] = links.path().string() + ":" + machine.tools.path();
    EXPECT_FALSE(run({"reboot"}, o).started);
    EXPECT_TRUE(machine.tools.calls().empty());
}

TEST(ProcGuard, NetworkChangesPassOnlyWhenSaidPrivateInsideAPrivateNamespace) {
    // The suite runs inside scripts/in-netns: this namespace is ours to change.
    ScopedEnv on("QIV_NO_SYSTEM_CHANGES", "1");
    const std::string address = "127.77.0." + std::to_string(::getpid() % 250 + 1);
    const std::vector<std::string> add = {"ip", "addr", "add", address + "/32", "dev", "lo"};
    EXPECT_FALSE(run(add).started);

    RunOptions own;
    own.private_netns = true;
    const auto r = run(add, own);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(run({"ip", "-o", "addr", "show", "dev", "lo"}).out.find(address + "/32"), std::string::npos);
    EXPECT_TRUE(run({"ip", "addr", "del", address + "/32", "dev", "lo"}, own).ok());

    // The option covers network tools only.
    MachineTools m;
    own.extra_env["PATH"] = m.tools.path();
    EXPECT_FALSE(run({"systemctl", "stop", "NetworkManager"}, own).started);

    // A scan only sends on this namespace's network: it runs here without the option.
    RunOptions plain;
    plain.extra_env["PATH"] = m.tools.path();
    EXPECT_TRUE(run({"arp-scan", "10.77.0.0/30"}, plain).ok());
    EXPECT_EQ(m.tools.calls("arp-scan").size(), 1u);
}
