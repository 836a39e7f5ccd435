// The PBX manager against the PBX's command-line stand-in: call records, and the manager's own
// command line applying a document the PBX refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "telephony/asterisk_manager.hpp"
#include "tests/support/asterisk_standin.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

TEST(AsteriskManager, ReadsCallRecordsNewestFirst) {
    test::TempDir dir("qiv-cdr");
    const auto csv = dir.path() / "Master.csv";
    // A row of two fields and an empty line come first. Neither may count: the unfiltered total
    // below is 600, just the rows the loop adds.
    std::string text = "\"short\",\"line\"\n\n";
    // The counter is written as the duration, so a page's first duration tells which row it starts
    // with. Every row ends on the first day, but only the first 300 start on it, so a date filter
    // reading the end time would match 600 rows, not 300.
    for (int i = 0; i < 600; ++i) {
        const std::string src = i % 2 ? "101" : "102";
        text += "\"\"\"Hall\"\" <" + src + ">\",\"" + src + "\",\"200\",\"default\",\"PJSIP/" + src +
                "-1\",\"PJSIP/200-2\",\"Dial\",\"PJSIP/200,30\",\"2024-01-" + (i < 300 ? "01" : "02") +
                " 10:00:" + std::to_string(i % 60) + "\",\"\",\"2024-01-01 10:01:00\",\"" +
                std::to_string(i) + "\",\"5\",\"ANSWERED\",\"DOCUMENTATION\"\n";
    }
    ASSERT_TRUE(common::write_file(csv, text));
    telephony::AsteriskManager mgr(dir.path());
    // Limits are held between 1 and 500, and values that are not numbers fall back to limit 50 and
    // offset 0. The first duration is the newest match less the offset: 299 - 5 = 294 on the first
    // day, and 599 - 590 = 9 where only 10 rows remain.
    const struct {
        ordered_json limit, offset;
        std::string date, number;
        std::size_t rows, total;
        std::string first_duration;
    } cases[] = {{1000, 0, "", "", 500, 600, "599"},
                 {"x", "y", "", "", 50, 600, "599"},
                 {10, 5, "2024-01-01", "", 10, 300, "294"},
                 {0, 0, "", "101", 1, 300, "599"},
                 {50, 590, "", "", 10, 600, "9"}};
    for (const auto& c : cases) {
        const auto page = mgr.read_cdr(c.limit, c.offset, c.date, c.number, csv);
        EXPECT_EQ(page["available"], true);
        ASSERT_EQ(page["rows"].size(), c.rows) << c.limit << " " << c.offset;
        EXPECT_EQ(page["total"], c.total);
        EXPECT_EQ(page["rows"][0]["duration"], c.first_duration);
    }
    // Doubled quotes must come back as single ones, and the comma inside the quoted dial arguments
    // must not split that field, or the disposition would shift.
    const auto row = mgr.read_cdr(1, 0, "", "", csv)["rows"][0];
    EXPECT_EQ(row["clid"], "\"Hall\" <101>");
    EXPECT_EQ(row["lastapp"], "Dial");
    EXPECT_EQ(row["disposition"], "ANSWERED");
    EXPECT_EQ(mgr.read_cdr(50, 0, "", "", dir.path() / "none.csv")["available"], false);
}

TEST(AsteriskManager, CommandLineApplyReportsARefusal) {
    test::TempDir dir("qiv-pbx-cli");
    const auto etc = dir.path() / "sys" / "etc" / "asterisk";
    fs::create_directories(etc);
    fs::create_directories(dir.path() / "base" / "Support");
    ASSERT_TRUE(common::write_file(etc / "pjsip.conf", "[old]\ntype=endpoint\n"));
    ASSERT_TRUE(common::write_file(
        dir.path() / "base" / "Support" / "asterisk_config.json",
        R"({"extensions": [{"number": "101", "password": "cHcx"}, {"number": "102", "password": "cHcy"}]})"));
    test::AsteriskStandIn pbx(etc);
    pbx.refuse({"102"});
    const auto run = [&](const std::string& arg) {
        common::RunOptions o;
        o.extra_env = {{"QIV_BASE", (dir.path() / "base").string()},
                       {"QIV_SYSTEM_ROOT", (dir.path() / "sys").string()},
                       {"PATH", pbx.path()}};
        return common::run({std::string(QIV_BINARY_DIR) + "/app/asterisk_manager", arg}, o);
    };
    const auto applied = run("--apply");
    EXPECT_EQ(applied.exit_code, 2) << applied.out << applied.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // what follows the bar is left open.
    EXPECT_EQ(applied.err.rfind("AsteriskError[config_rejected]: Asterisk refused: 102 | ", 0), 0u)
        << applied.err;
    // A refused apply must leave the earlier configuration as it was.
    EXPECT_EQ(common::read_file(etc / "pjsip.conf"), "[old]\ntype=endpoint\n");
    // The minted manager secret was kept in the document.
    const auto doc = ordered_json::parse(
        common::read_file(dir.path() / "base" / "Support" / "asterisk_config.json").value_or("{}"));
    EXPECT_EQ(doc["ami"]["secret"].get<std::string>().size(), 32u);

    const auto usage = run("--bogus");
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_NE(usage.out.find("usage: --probe | --status"), std::string::npos);
    const auto probe = ordered_json::parse(run("--probe").out);
    EXPECT_EQ(probe["running"], true);
    EXPECT_EQ(probe["version"], "20.5.2");
    EXPECT_EQ(probe["version_major"], 20);
    EXPECT_EQ(probe["apps"]["MixMonitor"], true);
    EXPECT_EQ(probe["apps"]["Page"], false);
}

TEST(AsteriskManager, AdoptsTheInstallersManagerSecret) {
    test::TempDir dir("qiv-pbx-secret");
    const auto etc = dir.path() / "sys" / "etc" / "asterisk";
    fs::create_directories(etc);
    // Two sections carry a secret, so taking the first one in the file would fail the test.
    ASSERT_TRUE(
        common::write_file(etc / "manager.conf", "[admin]\nsecret = no\n[qivconsole]\nsecret = inst4ll3r\n"));
    test::ScopedEnv root("QIV_SYSTEM_ROOT", (dir.path() / "sys").string());
    telephony::AsteriskManager mgr(dir.path());
    std::vector<ordered_json> saved;
    const auto files = mgr.generate(std::nullopt, [&](const fs::path& path, const ordered_json& doc) {
        EXPECT_EQ(path, mgr.config_path());
        saved.push_back(doc);
        return true;
    });
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["ami"]["secret"], "inst4ll3r");
    // The position matters: index 4 has to stay the generated file that carries the manager
    // secret.
    EXPECT_NE(files[4].second.find("\nsecret = inst4ll3r\n"), std::string::npos);
    // A stored secret is used as it is, and nothing is saved.
    saved.clear();
    // The installer's file is still in place here, so this also shows that a stored secret wins
    // over it.
    auto doc = telephony::pbx_default_config();
    doc["ami"]["secret"] = "kept";
    EXPECT_NE(mgr.generate(doc,
                           [&](const fs::path&, const ordered_json& d) {
                               saved.push_back(d);
                               return true;
                           })[4]
                  .second.find("\nsecret = kept\n"),
              std::string::npos);
    EXPECT_TRUE(saved.empty());
}

}  // namespace
