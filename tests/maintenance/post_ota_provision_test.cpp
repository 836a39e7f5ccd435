// The post-update provisioner over an install tree with fake dpkg and apt-get first on PATH
// and /usr/local/bin below a test system root.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "maintenance/post_ota_provision.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
namespace fs = std::filesystem;
namespace m = qiv::maintenance;
using nlohmann::json;

namespace {

TEST(PostOtaProvision, ArchFolders) {
    // The first three machine names turn into Debian's architecture names; riscv64 comes back
    // unchanged.
    for (const auto& [machine, folder] : std::vector<std::pair<std::string, std::string>>{
             {"aarch64", "arm64"}, {"x86_64", "amd64"}, {"armv7l", "armhf"}, {"riscv64", "riscv64"}})
        EXPECT_EQ(m::provision_arch(machine), folder) << machine;
}

TEST(PostOtaProvision, PackagesInstalledOncePerChangeAndRendererCopied) {
    test::TempDir dir{"provision"};
    test::FakeTools tools({"dpkg", "apt-get"});
    test::ScopedEnv path("PATH", tools.path());
    test::ScopedEnv system_root("QIV_SYSTEM_ROOT", (dir.path() / "sys").string());
    // The packages go into the folder for the machine running the test, since that is the one the
    // provisioner looks in.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const fs::path root = dir.path() / "root";
    const fs::path arch = root / "platforms/linux" / m::provision_arch(u.machine);
    ASSERT_TRUE(common::atomic_write(root / "version_info.json", R"({"app_version": "3.1.0"})"));
    // The contents differ in length on purpose: one and two bytes give the signature
    // "a.deb:1;b.deb:2".
    ASSERT_TRUE(common::atomic_write(arch / "debs/a.deb", "x"));
    ASSERT_TRUE(common::atomic_write(arch / "debs/b.deb", "yy"));
    ASSERT_TRUE(common::atomic_write(arch / "gmrender/gmediarender-1.0", "one"));
    ASSERT_TRUE(common::atomic_write(arch / "gmrender/gmediarender-2.0", "two"));
    // Before the first run there is no marker, and this then yields an empty object.
    const auto marker = [&] {
        return json::parse(common::read_file(root / "Support/post_ota_provision.json").value_or("{}"));
    };

    m::run_post_ota_provision(root);
    const auto first = tools.calls("dpkg");
    ASSERT_EQ(first.size(), 1u);
    // Both packages go into one dpkg call in name order. The two force options settle
    // configuration file conflicts without a prompt, keeping the installed file where there is no
    // default.
    EXPECT_EQ(first[0],
              (std::vector<std::string>{"-i", "--force-confdef", "--force-confold",
                                        (arch / "debs/a.deb").string(), (arch / "debs/b.deb").string()}));
    EXPECT_EQ(marker()["debs_sig"], "a.deb:1;b.deb:2");
    EXPECT_EQ(marker()["app_version"], "3.1.0");
    // Of the two renderers, the one with the higher version in its name is copied, under a name
    // without the version.
    EXPECT_EQ(common::read_file(dir.path() / "sys/usr/local/bin/gmediarender"), "two");

    m::run_post_ota_provision(root);
    // Recorded calls add up over the test, so a count still at 1 means that the second run
    // installed nothing.
    EXPECT_EQ(tools.calls("dpkg").size(), 1u);

    // One more byte changes the size in the signature from 2 to 3. The app version stays 3.1.0, so
    // the signature alone causes the reinstall.
    ASSERT_TRUE(common::atomic_write(arch / "debs/b.deb", "yyy"));
    m::run_post_ota_provision(root);
    EXPECT_EQ(tools.calls("dpkg").size(), 2u);
    EXPECT_EQ(marker()["debs_sig"], "a.deb:1;b.deb:3");
}

}  // namespace
