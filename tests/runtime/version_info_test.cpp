#include "runtime/version_info.hpp"
#include "runtime/build_settings.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/time_util.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::runtime;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {
struct VersionFixture {
    qiv::test::TempDir dir{"qiv-version"};
    qiv::test::ScopedEnv base{"QIV_BASE_PATH", std::nullopt};
    std::shared_ptr<qiv::common::FakeClock> clock = std::make_shared<qiv::common::FakeClock>();
    VersionInfo info{clock};
    VersionFixture() { info.set_base_path(dir.path().string()); }
    fs::path file() const { return dir.path() / "version_info.json"; }
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read() const { return qiv::common::read_file(file()).value_or("<missing>"); }
    std::string today_gregorian() const {
        return qiv::common::format_date_slash(qiv::common::local_date(clock->system_now()));
    }
    std::string today_jalali() const {
        return qiv::common::format_date_slash(
            qiv::common::gregorian_to_jalali(qiv::common::local_date(clock->system_now())));
    }
};
}  // namespace

TEST(VersionRecord, IncompleteRecordIsRewrittenWithSixFields) {
    VersionFixture f;
    f.write(
        R"({"app_version": "2.4.1", "version": "2.0", "release_gregorian": "2025/01/02", "build_number": 7})");
    const auto rec = f.info.get_version_info();
    const std::string now = qiv::common::format_local(f.clock->system_now(), "%Y-%m-%d %H:%M:%S");
    const ordered_json expected = {{"version", "2.4.1"},
                                   {"app_version", "2.4.1"},
                                   {"runtime_version", "1.0.0"},
                                   {"release_gregorian", "2025/01/02"},
                                   {"release_jalali", f.today_jalali()},
                                   {"updated_at", now}};
    EXPECT_EQ(rec, expected);
    EXPECT_EQ(f.read(), qiv::common::dumps(expected, qiv::common::JsonStyle::Indent2));

    // Unreadable or not an object: a fresh record with today's dates and the version this program
    // was built as.
    ASSERT_NE(qiv::runtime::program_version(), "0.0.0");
    for (const char* text : {"not json", "[1, 2]"}) {
        f.write(text);
        const auto fresh = f.info.get_version_info();
        EXPECT_EQ(fresh.size(), 6u);
        EXPECT_EQ(fresh["version"], qiv::runtime::program_version());
        EXPECT_EQ(fresh["app_version"], qiv::runtime::program_version());
        EXPECT_EQ(fresh["release_gregorian"], f.today_gregorian());
        EXPECT_EQ(fresh["release_jalali"], f.today_jalali());
    }
}

TEST(VersionRecord, CompleteRecordKeepsItsFields) {
    VersionFixture f;
    const std::string complete =
        R"({"version": "3.1.0", "release_gregorian": "2025/03/21", "release_jalali": "1404/01/01", "target_arch": "aarch64"})";
    f.write(complete);
    const auto rec = f.info.get_version_info();
    EXPECT_EQ(rec["app_version"], "3.1.0");
    EXPECT_EQ(rec["runtime_version"], "1.0.0");
    // Only the missing runtime version is saved; the other members stay as they were.
    const auto saved = ordered_json::parse(f.read());
    EXPECT_EQ(saved["runtime_version"], "1.0.0");
    EXPECT_FALSE(saved.contains("app_version"));
    EXPECT_EQ(saved["target_arch"], "aarch64");

    EXPECT_EQ(f.info.get_app_version(), "3.1.0");
    EXPECT_EQ(f.info.get_display_version("fa"), "3.1.0   1404/01/01");
    EXPECT_EQ(f.info.get_display_version("en"), "3.1.0   2025/03/21");
    EXPECT_EQ(f.info.get_version(), f.info.get_display_version("fa"));
    EXPECT_EQ(VersionInfo::get_series_name("en"), "Selvane Series");
    EXPECT_NE(VersionInfo::get_series_name("ar"), VersionInfo::get_series_name("fa"));

    f.write(
        R"({"version": " 3.2 ", "app_version": "", "runtime_version": " 2.0.1 ", "release_gregorian": "a", "release_jalali": "b"})");
    EXPECT_EQ(f.info.get_app_version(), "3.2");
    EXPECT_EQ(f.info.get_runtime_version(), "2.0.1");
}
