/*
 * Pins the exact behaviour of the shared helpers: JSON reading and writing, number conversion,
 * files, environment, paths, device addresses, dates and hashes. Literal or generated inputs go
 * straight into free functions and the results are compared in full, so even a changed error text
 * or a moved space in a dump fails here. There is no common fixture: tests that write files make
 * their own TempDir, and the environment test reuses one process-wide variable and unsets it at
 * the end. ASSERT stands where later lines depend on a result, EXPECT where the remaining rows
 * should still run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <set>

#include "common/crypto.hpp"
#include "common/device_url.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/safe_path.hpp"
#include "common/stale_temps.hpp"
#include "common/time_util.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/thread_cpu.hpp"

using namespace qiv::common;

TEST(Json, DumpStylesMatchTheFiles) {
    // The key "b" comes before "a" so that a dump which sorted its keys would fail; ordered_json
    // keeps the order of insertion.
    auto v = ordered_json::parse(R"({"b":1,"a":[1,"x"],"fa":"سلام","e":{},"f":1.5})");
    EXPECT_EQ(dumps(v), R"({"b": 1, "a": [1, "x"], "fa": "سلام", "e": {}, "f": 1.5})");
    EXPECT_EQ(dumps(v, JsonStyle::Compact), R"({"b":1,"a":[1,"x"],"fa":"سلام","e":{},"f":1.5})");
    // An empty object stays "{}" on one line even when indenting, while a non-empty array is
    // spread over several.
    EXPECT_EQ(dumps(ordered_json::parse(R"({"a":[1],"b":{}})"), JsonStyle::Indent2),
              "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
    EXPECT_EQ(dumps(ordered_json::parse(R"({"k":"v"})"), JsonStyle::Indent4), "{\n    \"k\": \"v\"\n}");
}

TEST(Json, LenientParse) {
    struct Case {
        std::string payload;
        bool object;
        std::string error;
    };
    // The first row has a byte order mark and a trailing comma, the second has spaces around the
    // document and a comma inside an array before " ]". Both count as objects and leave the error
    // empty. The refused rows pin one error text for each kind of failure, and blank input is told
    // apart from broken input.
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"command\":\"get_active_clients\",}", true, ""},
        {"  {\"a\": [1, 2, ], \"s\": \",}\"}  ", true, ""},
        {"[1,2]", false, "not an object"},
        {"{bad", false, "invalid JSON"},
        {"   ", false, "empty"},
        {"{\"a\":\"\xff\"}", false, "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        // A fresh string for each row, so an error from the previous row cannot satisfy the
        // comparison.
        std::string err;
        auto v = lenient_parse_object(c.payload, &err);
        EXPECT_EQ(v.has_value(), c.object) << c.payload;
        EXPECT_EQ(err, c.error) << c.payload;
    }
    // A comma inside a string is left alone.
    EXPECT_EQ((*lenient_parse_object("{\"s\": \",}\",}"))["s"], ",}");
}

namespace {

// Balanced and therefore valid JSON at any depth above zero: depth 3 gives "[[[]]]". A refusal can
// then only come from the depth.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// For n = 3 this gives {"k0":0,"k1":1,"k2":2}. The text ends in exactly one "}", which the
// duplicate-key case below overwrites to append more members.
std::string many_keys(int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

}  // namespace

// Hostile documents: nesting is bounded at 64 (also through the lenient retry), and big objects
// are built with the last of duplicate keys winning at the first one's place.
TEST(Json, ParseIsBoundedInDepthAndLinearInKeys) {
    constexpr std::size_t kJsonMaxDepth = 64;
    // The outer object is a level of its own: 1 + 63 arrays make exactly 64, the deepest document
    // still accepted.
    const std::string deepest_ok = "{\"a\":" + nested_arrays(kJsonMaxDepth - 1) + "}";
    EXPECT_TRUE(parse_json(deepest_ok));
    EXPECT_TRUE(lenient_parse_object(deepest_ok));
    struct Case {
        std::string text;
        const char* error;
    };
    // 65 levels is the first refused depth. In the row with unclosed brackets the depth must be
    // reported before the missing ends are noticed. In the last row the strict parse stops at ",]"
    // before it reaches the deep part; once the trailing comma is forgiven, the retry runs into
    // the limit, so it needs the same bound.
    const Case refused[] = {
        {nested_arrays(kJsonMaxDepth + 1), "too deeply nested"},
        {nested_arrays(100000), "too deeply nested"},
        {"{\"command\":\"play\",\"speakers\":" + std::string(100000, '[') + "}", "too deeply nested"},
        {std::string(100000, '{'), "invalid JSON"},  // a key, not a value, must follow "{"
        {"[[1,2,]," + nested_arrays(100000) + "]", "too deeply nested"},  // found by the retry
    };
    for (const auto& c : refused) {
        // CPU time of this thread rather than wall time, so a busy machine does not fail the
        // bound. The span covers both the lenient and the strict parse of the row.
        const auto t0 = qiv::test::thread_cpu_time();
        auto r = lenient_parse(c.text);
        EXPECT_FALSE(r.value) << c.text.substr(0, 40);
        EXPECT_EQ(r.error, c.error) << c.text.substr(0, 40);
        EXPECT_FALSE(parse_json(c.text)) << c.text.substr(0, 40);
        // Refused at the 65th level: no time to speak of (figures: bench/mqtt_hub_bench). The
        // bound on this thread's CPU time catches a parse that walks the whole input.
        EXPECT_LT(qiv::test::thread_cpu_time() - t0, std::chrono::seconds(1));
    }

    // Readers that must tell a refused depth from text that is no JSON at all.
    EXPECT_TRUE(parse_json_detail(nested_arrays(100000)).too_deep);
    // The opposite case: the text is broken but shallow, so too_deep stays false and the reason is
    // found in error.
    const auto bad = parse_json_detail("{bad");
    EXPECT_FALSE(bad.too_deep);
    EXPECT_FALSE(bad.error.empty());
    // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
    // type. If nothing is thrown, the outer check fails.
    EXPECT_THROW(
        {
            try {
                parse_json_or_throw(nested_arrays(kJsonMaxDepth + 1));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "too deeply nested");
                throw;
            }
        },
        std::runtime_error);

    auto big = parse_json(many_keys(20000));  // its time per key: bench/mqtt_hub_bench
    ASSERT_TRUE(big);
    ASSERT_EQ(big->size(), 20000u);
    EXPECT_EQ(big->begin().key(), "k0");
    EXPECT_EQ((*big)["k19999"], 19999);

    // The repeated "a" takes the value 3 but keeps its place in front of "b", giving
    // {"a":3,"b":2}.
    auto dup = parse_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dumps(*dup, JsonStyle::Compact), R"({"a":3,"b":2})");
    std::string many_dups = many_keys(40);
    // Turns the closing brace into a comma so that two repeated keys can follow: 42 members are
    // written and 40 must remain.
    many_dups.back() = ',';
    many_dups += R"("k3":"last","k39":[true,null,1.5,-2,18446744073709551615]})";
    auto dups = parse_json(many_dups);
    ASSERT_TRUE(dups);
    EXPECT_EQ(dups->size(), 40u);
    EXPECT_EQ((*dups)["k3"], "last");
    // Fourth position, where k3 first appeared; a parser that removed and re-appended the key
    // would have k4 here.
    EXPECT_EQ(std::next(dups->begin(), 3).key(), "k3");
    // The last number is 2^64 - 1, which fits only an unsigned 64-bit integer; going through a
    // double would round it.
    EXPECT_EQ(dumps((*dups)["k39"], JsonStyle::Compact), "[true,null,1.5,-2,18446744073709551615]");
    // Text after a complete document is an error, not ignored.
    EXPECT_FALSE(parse_json("{} x"));
}

// Numbers from outside become integers only within the target's range, never by an
// undefined cast.
TEST(Json, WholeNumbersStayWithinTheirRange) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* json;
        std::optional<long long> any;  // json_whole over the whole range of long long
        std::optional<int> as_int;     // json_whole_as<int>
    };
    // Fractions are cut toward zero, so -7.9 gives -7 and -2147483648.5 still fits an int as
    // -2147483648. The limits are not symmetric: -2^63 is a valid long long while 2^63, written
    // here as 9223372036854775808.0, is one too many. Text, booleans and null are refused, unlike
    // in lenient_whole below.
    const Case cases[] = {
        {"42", 42, 42},
        {"-7.9", -7, -7},
        {"0.99", 0, 0},
        {"1e19", std::nullopt, std::nullopt},
        {"-1e19", std::nullopt, std::nullopt},
        {"9223372036854775807", 9223372036854775807LL, std::nullopt},
        {"-9223372036854775808", std::numeric_limits<long long>::min(), std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"9223372036854775808.0", std::nullopt, std::nullopt},
        {"2147483647", 2147483647LL, 2147483647},
        {"2147483648", 2147483648LL, std::nullopt},
        {"-2147483648.5", -2147483648LL, std::numeric_limits<int>::min()},
        {"\"12\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto v = ordered_json::parse(c.json);
        EXPECT_EQ(json_whole(v), c.any);
        EXPECT_EQ(json_whole_as<int>(v), c.as_int);
    }
    // NaN compares false with both bounds, so a check that only asks "below the minimum or above
    // the maximum" would let it through to the cast.
    EXPECT_EQ(whole_within(nan), std::nullopt);
    EXPECT_EQ(whole_within(inf), std::nullopt);
    EXPECT_EQ(whole_within(-inf), std::nullopt);
    EXPECT_EQ(whole_within(-0x1p63), std::numeric_limits<long long>::min());
    // The range applies to the number after its fraction is cut: 100.5 becomes 100 and -0.5
    // becomes 0, both inside 0..100, while 101.0 is outside.
    EXPECT_EQ(whole_within(100.5, 0, 100), 100);
    EXPECT_EQ(whole_within(101.0, 0, 100), std::nullopt);
    EXPECT_EQ(whole_within(-0.5, 0, 100), 0);
    EXPECT_EQ(whole_as<short>(40000.0), std::nullopt);
    EXPECT_EQ(whole_as<short>(-32768.0), -32768);
}

// Hand-typed values: booleans and numeric text count, fractions are cut, and nothing outside the
// range or not a number slips through.
TEST(Json, LenientWholeReadsHandTypedValues) {
    // Below 2^53, so every whole number from -lim to lim is exact as a double.
    constexpr long long lim = 9'000'000'000'000'000;
    struct Case {
        const char* json;
        std::optional<long long> any;     // lenient_whole over the whole range
        std::optional<long long> within;  // lenient_whole within -lim..lim
    };
    // Text must be a number as a whole apart from surrounding spaces: "12abc" gives nothing rather
    // than 12. The row with -9000000000000001 lies one below -lim, so it passes over the whole
    // range and fails the narrow one, which also shows that its last digit is not lost. Values
    // beyond long long are refused, not clamped.
    const Case cases[] = {
        {"null", std::nullopt, std::nullopt},
        {"true", 1, 1},
        {"false", 0, 0},
        {"\"12\"", 12, 12},
        {"\" 7 \"", 7, 7},
        {"3.9", 3, 3},
        {"\"-3.9\"", -3, -3},
        {"\"1e3\"", 1000, 1000},
        {"\"\"", std::nullopt, std::nullopt},
        {"\"12abc\"", std::nullopt, std::nullopt},
        {"\"NaN\"", std::nullopt, std::nullopt},
        {"\"-inf\"", std::nullopt, std::nullopt},
        {"1e300", std::nullopt, std::nullopt},
        {"9000000000000000", lim, lim},
        {"\"-9000000000000001\"", -9000000000000001LL, std::nullopt},
        {"9223372036854775807", 9223372036854775807LL, std::nullopt},
        {"\"9223372036854775808\"", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto v = ordered_json::parse(c.json);
        EXPECT_EQ(lenient_whole(v), c.any);
        EXPECT_EQ(lenient_whole(v, -lim, lim), c.within);
    }
    // A boolean is held to the range too: true reads as 1, which is outside 2..5.
    EXPECT_EQ(lenient_whole(ordered_json(true), 2, 5), std::nullopt);
}

// How a record's member reads as text, as a string only, and as a flag, for every kind of value.
TEST(Json, MembersReadAsTextStringAndFlag) {
    const auto rec = ordered_json::parse(R"({
        "null": null, "t": true, "f": false, "twelve": "12", "seven": " 7 ", "frac": 3.9, "zero": 0,
        "huge": 1e300, "big": 18446744073709551615, "nan": "NaN", "on": " ON ", "no": "no", "empty": "",
        "list": [1], "obj": {"a": 1}})");
    struct Case {
        const char* key;
        const char* text;    // field_text with fallback "-"
        const char* string;  // field_string
        bool flag;           // field_flag
    };
    // A null member reads just like a missing one. Numbers are flags by being non-zero, but
    // strings only by their words, so 3.9 is true and "12" is false; " ON " counts despite its
    // spaces and capitals. field_string converts nothing: whatever is not a string reads as empty,
    // while field_text gives numbers, booleans and containers in their JSON form.
    const Case cases[] = {
        {"missing", "-", "", false},   {"null", "-", "", false},
        {"t", "true", "", true},       {"f", "false", "", false},
        {"twelve", "12", "12", false}, {"seven", " 7 ", " 7 ", false},
        {"frac", "3.9", "", true},     {"zero", "0", "", false},
        {"huge", "1e+300", "", true},  {"big", "18446744073709551615", "", true},
        {"nan", "NaN", "NaN", false},  {"on", " ON ", " ON ", true},
        {"no", "no", "no", false},     {"empty", "", "", false},
        {"list", "[1]", "", false},    {"obj", R"({"a":1})", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(field_text(rec, c.key, "-"), c.text);
        EXPECT_EQ(field_string(rec, c.key), c.string);
        EXPECT_EQ(field_flag(rec, c.key), c.flag);
    }
    EXPECT_EQ(field_text(rec, "missing"), "");
    // The record itself may be something other than an object. The three readers then answer as
    // for a missing member instead of throwing, even though the array holds the text "x".
    const auto list = ordered_json::parse(R"(["x"])");
    EXPECT_EQ(field_text(list, "x", "-"), "-");
    EXPECT_EQ(field_string(list, "x"), "");
    EXPECT_FALSE(field_flag(list, "x"));
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemp) {
    qiv::test::TempDir dir;
    // The folder "sub" does not exist yet, so the first write has to create it.
    const auto f = dir.path() / "sub" / "x.json";
    ASSERT_TRUE(atomic_write(f, "one"));
    ASSERT_TRUE(atomic_write(f, "two"));
    EXPECT_EQ(*read_file(f), "two");
    // A temporary left in the target's folder by either write would show up as another entry.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(f.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(read_file(dir.path() / "missing").has_value());
    EXPECT_GT(mtime_seconds(f), 0.0);
}

TEST(Fs, StaleWriteTemporariesOfGoneWritersAreRemoved) {
    qiv::test::TempDir dir;
    const auto d = dir.path();
    // A temporary is named by a leading dot, the file name, ".tmp.", a process number and a
    // counter. Only the first three names fit. The others are near misses that must survive: no
    // leading dot, no counter, a process number that is not digits, or something after the
    // counter.
    for (const char* name : {".a.json.tmp.111.0", ".Set_Console.txt.tmp.222.7", ".a.json.tmp.333.1", "a.json",
                             ".a.json.tmp.111", ".a.json.tmp.x.1", "a.json.tmp.111.2", ".x.tmp.111.1.bak"})
        ASSERT_TRUE(write_file(d / name, "{}"));
    // The name fits the pattern, but it is a directory, and only files are removed.
    fs::create_directories(d / ".dir.tmp.111.3");
    // 333 is a writer still at work.
    EXPECT_EQ(remove_stale_write_temps(d, [](pid_t pid) { return pid == 333; }).size(), 2u);
    // Directory order is unspecified, so the remaining names are compared as a set.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{".a.json.tmp.333.1", "a.json", ".a.json.tmp.111", ".a.json.tmp.x.1",
                                     "a.json.tmp.111.2", ".x.tmp.111.1.bak", ".dir.tmp.111.3"}));
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_TRUE(remove_stale_write_temps(d / "missing", [](pid_t) { return false; }).empty());
}

TEST(Env, FlagsAndNumbers) {
    const char* name = "QIV_TEST_ENV_VALUE";
    struct Case {
        const char* value;
        bool expect;
    };
    // The default is true here, so "off" and "0" show that a known word overrides it, while
    // "maybe" is not known and falls back to it.
    for (auto c :
         {Case{" Yes ", true}, Case{"ON", true}, Case{"off", false}, Case{"0", false}, Case{"maybe", true}}) {
        setenv(name, c.value, 1);
        EXPECT_EQ(env_flag(name, true), c.expect) << c.value;
    }
    setenv(name, "maybe", 1);
    EXPECT_FALSE(env_flag(name, false));
    setenv(name, "enabled", 1);
    // The caller's own words are used: with a default of false, the true can only come from
    // "enabled" being in the first list.
    EXPECT_TRUE(env_flag(name, false, {"enabled"}, {"disabled"}));
    // A number outside the range is clamped, 250 to 100, but text that is not wholly a number
    // gives the default: "12x" yields 5, not 12.
    setenv(name, "250", 1);
    EXPECT_EQ(env_int(name, 5, 0, 100), 100);
    setenv(name, "12x", 1);
    EXPECT_EQ(env_int(name, 5, 0, 100), 5);
    unsetenv(name);
    EXPECT_EQ(env_str(name, "d"), "d");
}

TEST(SafePath, ConfinesOutsideInput) {
    const std::filesystem::path base = "/srv/music";
    EXPECT_EQ(safe_join(base, "a/b.mp3")->string(), "/srv/music/a/b.mp3");
    EXPECT_EQ(safe_join("/srv/music/", "x.mp3")->string(), "/srv/music/x.mp3");
    // Paths that merely lead back to the base, such as "a/.." and ".", are refused along with
    // those that leave it. Control characters and backslashes are refused as well.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "..", ".", "a\nb", "a\\..\\b"})
        EXPECT_FALSE(safe_join(base, bad).has_value()) << bad;
    EXPECT_TRUE(is_plain_name("song.mp3"));
    EXPECT_FALSE(is_plain_name("a/b"));
    EXPECT_FALSE(is_plain_name(".."));
}

// Links in a served folder: one to another file inside, one out to an existing file, one out
// to a folder, one dangling; and a folder.
TEST(SafePath, FilesAreResolvedByTheirRealPath) {
    qiv::test::TempDir dir("qiv-real-path");
    const auto base = dir.path() / "music";
    std::filesystem::create_directories(base / "sub");
    write_file(base / "song.mp3", "in");
    write_file(dir.path() / "outside.mp3", "out");
    // A relative link target is resolved from the folder holding the link, so "song.mp3" is found
    // beside alias.mp3 and "../song.mp3" leads from sub back to the same file.
    std::filesystem::create_symlink("song.mp3", base / "alias.mp3");
    std::filesystem::create_symlink("../song.mp3", base / "sub" / "up.mp3");
    std::filesystem::create_symlink(dir.path() / "outside.mp3", base / "out.mp3");
    std::filesystem::create_symlink("/etc/passwd", base / "passwd.mp3");
    std::filesystem::create_symlink(dir.path(), base / "linked");
    std::filesystem::create_symlink(dir.path() / "gone.mp3", base / "dangling.mp3");
    // The temporary folder may itself lie behind a link, so the expected path has to be resolved
    // in the same way as the results.
    const auto real_song = std::filesystem::canonical(base / "song.mp3");
    // The name alone does not decide: "linked/outside.mp3" has no ".." but passes through a link
    // in the middle of its path. A folder, a dangling link and a missing file all give no result,
    // since only an existing file counts.
    const std::pair<const char*, bool> cases[] = {
        {"song.mp3", true},        {"alias.mp3", true},           {"sub/up.mp3", true},    {"out.mp3", false},
        {"passwd.mp3", false},     {"linked/outside.mp3", false}, {"dangling.mp3", false}, {"sub", false},
        {"../outside.mp3", false}, {"missing.mp3", false},
    };
    for (const auto& [name, found] : cases) {
        const auto file = confined_file(base, name);
        EXPECT_EQ(file.has_value(), found) << name;
        if (file) {
            EXPECT_EQ(*file, real_song) << name;
        }
    }
    // A full path is judged by where it really leads as well.
    EXPECT_EQ(real_path_inside(base, base / "alias.mp3"), real_song);
    EXPECT_FALSE(real_path_inside(base, base / "out.mp3"));
    EXPECT_FALSE(real_path_inside(base, base / "linked" / "outside.mp3"));
}

TEST(DeviceUrl, AnAddressIsAnAddressAndNothingElse) {
    // An IPv6 address stands bare without a port and needs brackets with one, because its own
    // colons would otherwise be mistaken for the port separator.
    const char* good[] = {"10.0.0.5",     "10.0.0.5:8080", "speaker-3.local", "Speaker_3",
                          "[fe80::1]:80", "fe80::1",       "127.0.0.1:65535"};
    for (const char* a : good) EXPECT_TRUE(is_device_address(a)) << a;
    // Characters such as "/", "?", "#" and "@" would move the end of the host once the text is put
    // into a URL, and a line break could start a new header line. Ports run from 1 to 65535, and
    // brackets belong to IPv6 only.
    const char* bad[] = {"",
                         "127.0.0.1:8090/api/system/tls_reset?x=",
                         "10.0.0.5/x",
                         "10.0.0.5?x",
                         "10.0.0.5#x",
                         "user@10.0.0.5",
                         "10.0.0.5 ",
                         " 10.0.0.5",
                         "a b",
                         "10.0.0.5\r\nHost: x",
                         "10.0.0.5:0",
                         "10.0.0.5:65536",
                         "10.0.0.5:",
                         "10.0.0.5:80:81",
                         "a..b",
                         ".local",
                         "[::1",
                         "[::1]x",
                         "[10.0.0.5]",
                         "fe80::1%eth0",
                         "http://10.0.0.5"};
    for (const char* a : bad) EXPECT_FALSE(is_device_address(a)) << a;

    // The last argument is used only if the address has no port of its own, so ":81" wins over 80.
    // Without either, no port is written.
    EXPECT_EQ(device_url("10.0.0.5", "/api/status", 80), "http://10.0.0.5:80/api/status");
    EXPECT_EQ(device_url("10.0.0.5:81", "/api/status", 80), "http://10.0.0.5:81/api/status");
    EXPECT_EQ(device_url("fe80::1", "/x"), "http://[fe80::1]/x");
    EXPECT_FALSE(device_url("127.0.0.1:8090/api/system/tls_reset?x=", "/viqcgi/play"));
    EXPECT_FALSE(device_url("10.0.0.5", "viqcgi/play"));

    // The authority ends at the first slash after the scheme. Everything behind it is kept
    // unchanged as the path, including the second "?" and what looks like another path.
    const auto stored = parse_device_url("http://127.0.0.1:8090/api/system/tls_reset?x=/viqcgi/play?a=1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->address.authority(), "127.0.0.1:8090");
    EXPECT_EQ(stored->path, "/api/system/tls_reset?x=/viqcgi/play?a=1");
    // The scheme is matched without regard to case, and an absent path becomes "/".
    EXPECT_EQ(parse_device_url("HTTP://[::1]:81")->path, "/");
    for (const char* url :
         {"http://u@10.0.0.5/", "ftp://10.0.0.5/", "10.0.0.5/x", "http://10.0.0.5?x", "http://10.0.0.5/a b"})
        EXPECT_FALSE(parse_device_url(url)) << url;
}

TEST(Time, JalaliConversion) {
    struct Case {
        CivilDate g, j;
    };
    // 1403 is a leap year in the Jalali calendar: its last day, 12/30, is 20 March 2025 and
    // 1404/1/1 is the day after. The new year can thus fall on 20 or 21 March, which a fixed
    // offset would get wrong.
    const Case cases[] = {
        {{2024, 3, 20}, {1403, 1, 1}},   {{2025, 3, 21}, {1404, 1, 1}},   {{1979, 2, 11}, {1357, 11, 22}},
        {{2026, 12, 14}, {1405, 9, 23}}, {{2025, 3, 20}, {1403, 12, 30}}, {{2000, 1, 1}, {1378, 10, 11}},
    };
    for (const auto& c : cases) {
        // Each pair is converted in both directions, so an error in one conversion cannot be
        // hidden by a matching error in the other.
        const auto j = gregorian_to_jalali(c.g);
        EXPECT_EQ(format_date_slash(j), format_date_slash(c.j));
        EXPECT_EQ(format_date_slash(jalali_to_gregorian(c.j)), format_date_slash(c.g));
    }
}

TEST(Crypto, KnownVectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    // Lengths 0 to 6 cover each padding case twice or more: one byte left over needs "==", two
    // need "=", none needs no padding. The last string holds a zero byte, so its length is given
    // explicitly; otherwise it would end there.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                         std::string("\xff\xfe\x00", 3)}) {
        EXPECT_EQ(*base64_decode(base64_encode(s)), s);
        EXPECT_EQ(*base64url_decode(base64url_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // The 16 bits split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet; plain
    // base64 would write "+/8=". No padding is added.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_FALSE(base64_decode("a$==").has_value());
    EXPECT_EQ(random_bytes(16).size(), 16u);
    EXPECT_NE(random_hex(16), random_hex(16));
    EXPECT_TRUE(secure_equals("abc", "abc"));
    EXPECT_FALSE(secure_equals("abc", "abd"));

    qiv::test::TempDir dir;
    // 3 MiB and 7 bytes, so a file read in power-of-two blocks ends with a partial one, which must
    // be hashed at its true length.
    const std::string big(3 * 1024 * 1024 + 7, 'z');
    ASSERT_TRUE(atomic_write(dir.path() / "big", big));
    EXPECT_EQ(*sha256_file_hex(dir.path() / "big"), sha256_hex(big));
}
