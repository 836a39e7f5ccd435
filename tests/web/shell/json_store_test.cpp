#include "web/shell/json_store.hpp"

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/proc.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace qiv::web::shell;
using nlohmann::ordered_json;

namespace {

// A writer document whose padding length is recorded inside it, so a torn file cannot pass.
ordered_json doc(int writer, int seq) {
    return ordered_json{
        {"writer", writer}, {"seq", seq}, {"pad", std::string(100 + (seq * 37 + writer * 11) % 4000, 'x')}};
}

bool is_whole(const ordered_json& j) {
    return j.is_object() && j.contains("pad") && j.contains("seq") && j.contains("writer") &&
           j["pad"].get<std::string>().size() ==
               static_cast<std::size_t>(100 +
                                        (j["seq"].get<int>() * 37 + j["writer"].get<int>() * 11) % 4000);
}

// Started again as a child process by the test below: writes the file many times and exits
// before the test framework runs.
const bool child_ran = [] {
    const char* path = std::getenv("QIV_JSON_STORE_CHILD_FILE");
    const char* id = std::getenv("QIV_JSON_STORE_CHILD_ID");
    if (!path || !id) return false;
    int writer = std::atoi(id);
    if (std::getenv("QIV_JSON_STORE_CHILD_UPDATES")) {
        // Both start together (the test opens the gate once both are ready), and each update adds
        // a key of its own to the file as it is now.
        const std::string gate = std::string(path) + ".go";
        (void)qiv::common::write_file(std::string(path) + ".ready" + id, "");
        while (!std::filesystem::exists(gate)) ::usleep(1000);
        for (int i = 0; i < 300; ++i) {
            const auto key = "w" + std::to_string(writer) + "-" + std::to_string(i);
            if (!update_json_locked(path, [&](ordered_json& r) { return r[key] = i, true; }, 2, nullptr))
                _exit(3);
        }
        _exit(0);
    }
    for (int i = 0; i < 150; ++i)
        if (!_write_json_file(path, doc(writer, i))) _exit(3);
    _exit(0);
}();

std::vector<std::unique_ptr<qiv::common::Child>> writers(const std::filesystem::path& file, bool updates) {
    std::vector<std::unique_ptr<qiv::common::Child>> children;
    for (int id : {1, 2}) {
        qiv::common::Child::Options o;
        o.extra_env = {{"QIV_JSON_STORE_CHILD_FILE", file.string()},
                       {"QIV_JSON_STORE_CHILD_ID", std::to_string(id)}};
        if (updates) o.extra_env["QIV_JSON_STORE_CHILD_UPDATES"] = "1";
        o.stderr_to_null = false;
        auto c = qiv::common::Child::spawn({"/proc/self/exe"}, o);
        if (c) children.push_back(std::move(c));
    }
    return children;
}

TEST(JsonStore, TwoProcessesWritingOneFileNeverLeaveItBroken) {
    qiv::test::TempDir tmp("store");
    const auto file = tmp.path() / "shared.json";
    auto children = writers(file, false);
    ASSERT_EQ(children.size(), 2u);
    int reads = 0;
    auto running = [&] {
        for (auto& c : children)
            if (!c->poll()) return true;
        return false;
    };
    while (running()) {
        if (auto text = qiv::common::read_file(file)) {
            auto parsed = qiv::common::parse_json(*text);
            ASSERT_TRUE(parsed && is_whole(*parsed)) << *text;
            ++reads;
        }
    }
    for (auto& c : children) EXPECT_EQ(c->returncode(), 0);
    auto last = _read_json_file(file, ordered_json());
    EXPECT_TRUE(is_whole(last));
    EXPECT_EQ(last["seq"], 149);
    EXPECT_GT(reads, 0);
}

// Two processes each adding keys of their own to one file: no update undoes the other's.
TEST(JsonStore, UpdatesFromTwoProcessesKeepEachOthersKeys) {
    qiv::test::TempDir tmp("store");
    const auto file = tmp.path() / "shared.json";
    ASSERT_TRUE(_write_json_file(file, ordered_json{{"kept", true}}));
    auto children = writers(file, true);
    ASSERT_EQ(children.size(), 2u);
    for (const char* id : {"1", "2"})
        ASSERT_TRUE(qiv::test::wait_until(
            [&] { return std::filesystem::exists(file.string() + ".ready" + id); }, std::chrono::seconds(60)));
    ASSERT_TRUE(qiv::common::write_file(file.string() + ".go", ""));
    for (auto& c : children) EXPECT_EQ(c->wait(std::chrono::seconds(120)), 0);
    const auto last = _read_json_file(file, ordered_json());
    EXPECT_EQ(last.size(), 601u) << last.dump();
    EXPECT_EQ(last.value("kept", false), true);

    // A change that declines writes nothing; a file that does not parse is reported and left.
    const auto before = qiv::common::read_file(file);
    std::string error;
    EXPECT_TRUE(update_json_locked(file, [](ordered_json&) { return false; }, 2, &error));
    EXPECT_EQ(qiv::common::read_file(file), before);
    ASSERT_TRUE(qiv::common::write_file(file, "{\"half\": "));
    EXPECT_FALSE(update_json_locked(file, [](ordered_json& r) { return r["x"] = 1, true; }, 2, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(qiv::common::read_file(file), "{\"half\": ");

    // Callers tell a file that went away (null) from one that holds an empty record.
    const auto seen_in = [&](const std::optional<std::string>& text) {
        std::filesystem::remove(file);
        if (text) EXPECT_TRUE(qiv::common::write_file(file, *text));
        ordered_json seen = 0;
        EXPECT_TRUE(update_json_locked(file, [&](ordered_json& r) { return seen = r, false; }, 2, &error));
        return seen;
    };
    EXPECT_TRUE(seen_in(std::nullopt).is_null());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(seen_in("").is_null());
    EXPECT_EQ(seen_in("{}"), ordered_json::object());
}

TEST(JsonStore, CachedReadSeesEveryWriterAtOnceAndHandsOutCopies) {
    qiv::test::TempDir tmp("store");
    const auto file = tmp.path() / "a.json";
    const ordered_json fallback = {{"missing", true}};
    EXPECT_EQ(_read_json_cached(file, fallback), fallback);

    ASSERT_TRUE(_write_json_file(file, {{"v", 1}}));
    auto first = _read_json_cached(file, fallback);
    EXPECT_EQ(first["v"], 1);
    first["v"] = 99;  // the caller's own copy
    EXPECT_EQ(_read_json_cached(file, fallback)["v"], 1);

    // Another writer replaces the file with a document of the same size, right away.
    for (int v = 2; v <= 9; ++v) {
        ASSERT_TRUE(qiv::common::atomic_write(file, "{\"v\": " + std::to_string(v) + "}"));
        EXPECT_EQ(_read_json_cached(file, fallback)["v"], v);
    }
    ASSERT_TRUE(_write_json_file(file, {{"v", 10}}));
    EXPECT_EQ(_read_json_cached(file, fallback)["v"], 10);
    EXPECT_EQ(qiv::common::read_file(file), "{\n  \"v\": 10\n}");
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "a.json.lock"));

    // Broken and empty files give the fallback and are not cached as good.
    ASSERT_TRUE(qiv::common::write_file(file, "{\"v\": "));
    EXPECT_EQ(_read_json_cached(file, fallback), fallback);
    ASSERT_TRUE(qiv::common::write_file(file, ""));
    EXPECT_EQ(_read_json_file(file, fallback), fallback);
}

// A file whose owner does the reading: its text comes from the reader, the cache goes by the path.
TEST(JsonStore, CachedReadTakesTheTextFromTheGivenReader) {
    qiv::test::TempDir tmp("store");
    const auto file = tmp.path() / "owned.json";
    const ordered_json fallback = {{"missing", true}};
    int reads = 0;
    std::optional<std::string> text = "{\"v\": 2}";
    const auto reader = [&] {
        ++reads;
        return text;
    };
    EXPECT_EQ(_read_json_cached(file, fallback, reader), fallback);  // no file: the reader is not asked
    EXPECT_EQ(reads, 0);

    ASSERT_TRUE(qiv::common::write_file(file, "{\"v\": 1}"));
    EXPECT_EQ(_read_json_cached(file, fallback, reader)["v"], 2);
    EXPECT_EQ(_read_json_cached(file, fallback, reader)["v"], 2);
    EXPECT_EQ(reads, 1);  // the second answer came from the cache

    ASSERT_TRUE(qiv::common::atomic_write(file, "{\"v\": 3}"));
    const std::vector<std::pair<std::optional<std::string>, ordered_json>> cases = {
        {std::nullopt, fallback}, {"", fallback}, {"{\"v\": ", fallback}, {"[4]", ordered_json::array({4})}};
    for (const auto& [given, want] : cases) {
        text = given;
        _json_cache_invalidate(file);
        EXPECT_EQ(_read_json_cached(file, fallback, reader), want) << given.value_or("<none>");
    }
}

TEST(JsonStore, WriteFailureIsReportedNotThrown) {
    qiv::test::TempDir tmp("store");
    ASSERT_TRUE(qiv::common::write_file(tmp.path() / "plain", "x"));
    EXPECT_FALSE(_write_json_file(tmp.path() / "plain" / "sub.json", {{"a", 1}}));  // parent is a file
}

}  // namespace
