// The post-update provisioner with the backend's PBX step, against the PBX's command-line
// stand-in: its files lie below a moved system root, fake apt-get and journalctl first on PATH.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ota_hooks.hpp"
#include "common/fs.hpp"
#include "maintenance/post_ota_provision.hpp"
#include "telephony/asterisk_manager.hpp"
#include "tests/support/asterisk_standin.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The caller name differs from the "Flat 101" that the console's document produces, so the text of
// `pjsip.conf` tells whether the file was replaced or left alone.
const std::string kSeedPjsip = "[101]\ntype=endpoint\ncallerid=Hand made <101>\n";

class PostUpdatePbx : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(etc);
        ASSERT_TRUE(common::write_file(etc / "pjsip.conf", kSeedPjsip));
        fakes.on("journalctl", "*", "Dec 15 10:00:01 pbx asterisk[1]: ERROR[12]: bad endpoint 102\n");
    }

    void set_version(const std::string& version) {
        ASSERT_TRUE(common::atomic_write(root / "version_info.json", json{{"app_version", version}}.dump()));
    }
    // Replaces the console's whole document. Each number gets the name "Flat" plus the number,
    // which ends up in the caller id, and its password goes in encoded.
    void set_extensions(const json& numbers) {
        json doc{{"extensions", json::array()}};
        for (const auto& n : numbers)
            doc["extensions"].push_back(
                {{"number", n},
                 {"name", "Flat " + n.get<std::string>()},
                 {"password", telephony::encode_secret("pw" + n.get<std::string>())}});
        ASSERT_TRUE(common::atomic_write(root / "Support" / "asterisk_config.json", doc.dump()));
    }
    void provision() { maintenance::run_post_ota_provision(root, runtime::app::pbx_provision_hooks(root)); }

    // A missing marker file reads as an empty object, so the tests can ask for a field before the
    // first provisioning.
    json marker() const {
        return json::parse(common::read_file(root / "Support/post_ota_provision.json").value_or("{}"));
    }
    // Reads the whole directory, so comparing two results also catches a file that was added,
    // removed or left behind.
    std::map<std::string, std::string> etc_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(etc))
            out[e.path().filename()] = common::read_file(e.path()).value_or("");
        return out;
    }
    int reloads() const { return pbx.count("module reload res_pjsip.so"); }

    test::TempDir dir{"qiv-provision-pbx"};
    fs::path root = dir.path() / "root";
    fs::path etc = dir.path() / "sys" / "etc" / "asterisk";
    // `etc` is `sys/etc/asterisk`, so with `sys` as the system root the code under test finds the
    // directory where it expects `/etc/asterisk`. The members depend on the ones above them, so
    // their order matters.
    test::ScopedEnv system_root{"QIV_SYSTEM_ROOT", (dir.path() / "sys").string()};
    test::FakeTools fakes{{"apt-get", "dpkg", "journalctl"}};
    test::AsteriskStandIn pbx{etc};
    test::LogCapture log{dir.path()};
};

TEST_F(PostUpdatePbx, ReappliesOncePerVersionAndRollsBackARefusal) {
    test::ScopedEnv path("PATH", pbx.bin().string() + ":" + fakes.path());
    ASSERT_TRUE(common::atomic_write(root / "Support/post_ota_provision.json",
                                     R"({"app_version": "3.1.0", "asterisk_app_ver": "3.1.0"})"));
    set_extensions({"101"});

    // A new version: generated from the document, installed, reloaded once, the version kept.
    set_version("3.2.0");
    provision();
    EXPECT_TRUE(log.has("✅ provision: asterisk config re-applied for 3.2.0")) << log.text();
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(marker()["asterisk_app_ver"], "3.2.0");
    EXPECT_EQ(marker()["app_version"], "3.2.0");
    const auto applied = etc_files();
    // Generated afresh from the same document, so the installed files must equal the generated set
    // exactly. The hand-made `pjsip.conf` is therefore replaced and nothing else is left beside
    // the set.
    std::map<std::string, std::string> wanted;
    for (auto& [name, text] : telephony::AsteriskManager(root).generate()) wanted[name] = text;
    EXPECT_EQ(applied, wanted);
    EXPECT_NE(applied.at("pjsip.conf").find("\ncallerid=Flat 101 <101>\n"), std::string::npos);

    // The same version again: nothing is applied.
    provision();
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(etc_files(), applied);

    // The next version brings an extension the PBX refuses: the previous files are back, loaded
    // again, and the version is not marked, so the next start tries once more.
    set_extensions({"101", "102"});
    pbx.refuse({"102"});
    set_version("3.3.0");
    provision();
    EXPECT_TRUE(log.has("⚠️ provision(asterisk): config_rejected: Asterisk refused: 102 | "))
        << log.text();
    EXPECT_FALSE(log.has("re-applied for 3.3.0"));
    EXPECT_EQ(etc_files(), applied);
    // One reload from 3.2.0, one that tried the refused files and one that loaded the restored
    // files again: 3.
    EXPECT_EQ(reloads(), 3);
    // The two fields part here. `app_version` moves to 3.3.0 because the provisioner ran, while
    // `asterisk_app_ver` stays at the last version whose PBX files were accepted.
    EXPECT_EQ(marker()["asterisk_app_ver"], "3.2.0");
    EXPECT_EQ(marker()["app_version"], "3.3.0");
}

TEST_F(PostUpdatePbx, LeavesAMissingOrHandMadePbxAlone) {
    set_version("3.2.0");
    const struct {
        const char* name;
        bool installed;
        const char* line;
    } cases[] = {
        {"no PBX", false, "ℹ️ provision: asterisk not installed — skipped"},
        {"no console document", true, "ℹ️ provision: asterisk has no console configuration — skipped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv path("PATH", c.installed ? pbx.bin().string() + ":" + fakes.path() : fakes.path());
        provision();
        EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_EQ(etc_files(), (std::map<std::string, std::string>{{"pjsip.conf", kSeedPjsip}}));
        // Not even a query may reach the PBX when there is nothing to apply, and the seeded file
        // stays as it was.
        EXPECT_TRUE(pbx.commands().empty());
        // The skipped step leaves no version behind, so a PBX or a document that comes later can
        // still be provisioned for this version.
        EXPECT_FALSE(marker().contains("asterisk_app_ver"));
    }
}

using PostUpdatePbxProcess = PostUpdatePbx;

// The real backend, started after an update, re-applies the PBX once its provisioner's wait is over.
TEST_F(PostUpdatePbxProcess, BackendReappliesForANewVersion) {
    test::write_local_console(root, dir.path() / "userdata");
    ASSERT_TRUE(common::atomic_write(root / "Support/post_ota_provision.json",
                                     R"({"app_version": "3.1.0", "asterisk_app_ver": "3.1.0"})"));
    set_extensions({"101"});
    set_version("3.2.0");
    auto env = test::backend_test_env(root, dir.path() / "userdata");
    env["QIV_SYSTEM_ROOT"] = (dir.path() / "sys").string();
    env["PATH"] = pbx.bin().string() + ":" + fakes.path();
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = env;
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    // Set up before the assertions that can leave the test early, so it covers those exits too.
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    // The long limit covers the provisioner's own wait after the start as well as the work itself.
    EXPECT_TRUE(out.wait_for("✅ provision: asterisk config re-applied for 3.2.0", 150s)) << out.text();
    EXPECT_EQ(reloads(), 1);
    EXPECT_NE(etc_files()["pjsip.conf"].find("\ncallerid=Flat 101 <101>\n"), std::string::npos);
    // The marker is written once every step has run.
    EXPECT_TRUE(test::wait_until([&] { return marker().value("asterisk_app_ver", "") == "3.2.0"; }, 30s))
        << marker().dump();
    test::stop_backend(*backend, out);
}

}  // namespace
