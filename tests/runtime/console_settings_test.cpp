/*
 * Runs the console settings code against real files in temporary folders: built-in secrets, port
 * and address rules, the derived fields of a snapshot, and what each reader or writer does to
 * Set_Console.txt. The file tests compare the returned values and also the text left behind, since
 * a read that changed the file could lose a user's settings. ReadFile replaces a missing or broken
 * record with defaults, _load_settings writes a template only for a missing or blank file, and the
 * plain readers write nothing. Fake clocks drive the retry pause and the cache age.
 */
#include "runtime/console_settings.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "runtime/build_settings.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::runtime;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// An install root in a temporary folder with helpers for its settings file.
struct SettingsRoot {
    qiv::test::TempDir dir{"qiv-settings"};
    std::string root() const { return dir.path().string() + "/"; }
    fs::path file() const { return dir.path() / "Support" / "Set_Console.txt"; }
    void write(const std::string& text) const {
        fs::create_directories(file().parent_path());
        // The temporary stream closes at the end of the statement, so the next reader sees the
        // whole text. Binary mode keeps the line ends as given, which the byte-for-byte
        // comparisons need.
        std::ofstream(file(), std::ios::binary) << text;
    }
    // The marker keeps a missing file apart from an empty one, which reads as "".
    std::string read() const { return qiv::common::read_file(file()).value_or("<missing>"); }
    std::vector<fs::path> corrupted_copies() const {
        std::vector<fs::path> out;
        // The iterator throws when the Support folder does not exist, so a test must have created
        // it before calling this.
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            if (e.path().filename().string().starts_with("Set_Console.txt.corrupted."))
                out.push_back(e.path());
        }
        return out;
    }
};

}  // namespace

// The web factory password, the broker's and the speakers' administrator logins are separate
// settings, even where a build gives two of them the same value.
TEST(BuildSettings, EachBuiltInSecretIsASettingOfItsOwn) {
    struct Secret {
        const char* env;
        std::function<std::string()> read;
    };
    const std::vector<Secret> secrets = {{"QIV_DEFAULT_WEB_PASSWORD", factory_web_password},
                                         {"QIV_DEFAULT_MQTT_PASSWORD", factory_mqtt_password},
                                         {"QIV_SPEAKER_GEN2_PASSWORD", speaker_gen2_password},
                                         {"QIV_SPEAKER_GEN1_PASSWORD", speaker_gen1_password}};
    // The guards live until the test ends; a variable set in the environment of the test run would
    // otherwise be taken for a built-in value.
    std::vector<std::unique_ptr<qiv::test::ScopedEnv>> unset;
    for (const auto& s : secrets)
        unset.push_back(std::make_unique<qiv::test::ScopedEnv>(s.env, std::nullopt));
    std::vector<std::string> built_in;
    for (const auto& s : secrets) built_in.push_back(s.read());
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        SCOPED_TRACE(secrets[i].env);
        qiv::test::ScopedEnv given(secrets[i].env, "changed-" + std::to_string(i));
        // One variable is changed per pass and all the readers are called, so a reader that looked
        // at another's variable would fail here. The readers were already called once above, so a
        // value cached at the first call would fail too.
        for (std::size_t j = 0; j < secrets.size(); ++j)
            EXPECT_EQ(secrets[j].read(), i == j ? "changed-" + std::to_string(i) : built_in[j])
                << secrets[j].env;
    }
}

TEST(BrokerPorts, Normalisation) {
    struct Case {
        ordered_json port;
        int local;
    };
    // 8080, 8083 and 9001 pass through; the other ports here, and text that is no number, become
    // 1883. Text is trimmed before it is read, and a whole floating-point value such as 8083.0
    // counts as its integer.
    const Case local_cases[] = {
        {9002, 1883}, {8083, 8083}, {9001, 9001}, {8080, 8080},     {"abc", 1883},   {443, 1883},
        {80, 1883},   {8084, 1883}, {1883, 1883}, {" 8083 ", 8083}, {nullptr, 1883}, {8083.0, 8083},
    };
    for (const auto& c : local_cases) {
        EXPECT_EQ(_normalize_local_mqtt_port(c.port), c.local) << c.port.dump();
    }

    const std::string cloud = cloud_mqtt_host();
    struct CloudCase {
        std::string host;
        ordered_json port;
        int expected;
    };
    // The same port can give different results by host: 1883 becomes 443 for the cloud host but
    // stays 1883 for "broker.lan". The host is compared without its outer blanks, so the padded
    // one still follows the cloud rule.
    const CloudCase cloud_cases[] = {
        {cloud, 1883, 443},
        {cloud, 8443, 8443},
        {cloud, 9002, 443},
        {cloud, 80, 443},
        {cloud, "abc", 443},
        {cloud, "8883", 8883},
        {"  " + cloud + " ", 9001, 443},
        {"broker.lan", 1883, 1883},
    };
    for (const auto& c : cloud_cases) {
        EXPECT_EQ(_normalize_cloud_mqtt_port(c.host, c.port), c.expected) << c.host << " " << c.port.dump();
    }
}

TEST(BrokerAddress, ResolveAndSave) {
    // A blank address counts as not set, so the next field is tried.
    EXPECT_EQ(resolve_console_mqtt_ip({{"MQTT IP", " "}, {"Console IP", "10.0.0.5"}}), "10.0.0.5");
    // The order of the field names decides, not the order in the record: "MQTT Server" wins
    // although "mqtt_ip" stands first.
    EXPECT_EQ(resolve_console_mqtt_ip({{"mqtt_ip", "10.0.0.7"}, {"MQTT Server", "10.0.0.6"}}), "10.0.0.6");
    EXPECT_EQ(resolve_console_mqtt_ip(ordered_json::object()), "127.0.0.1");
    // A record that is no object has no fields to look up, so the caller's fallback is returned.
    EXPECT_EQ(resolve_console_mqtt_ip(ordered_json::array({"10.0.0.1"}), "x"), "x");

    ordered_json ca = {{"MQTT IP", "old"}};
    // A blank address must not wipe out the stored one, and no "Console IP" is added either.
    save_console_mqtt_ip(ca, "   ");
    EXPECT_EQ(ca, (ordered_json{{"MQTT IP", "old"}}));
    save_console_mqtt_ip(ca, " 192.168.1.9 ");
    EXPECT_EQ(ca["MQTT IP"], "192.168.1.9");
    // Both fields get the trimmed address, so they cannot disagree when the address is resolved
    // later.
    EXPECT_EQ(ca["Console IP"], "192.168.1.9");
}

TEST(LoadSettings, DerivedFields) {
    SettingsRoot r;
    // The values are chosen so that each derived field has something to correct: a blank address,
    // a port given as text, an empty name, and a cloud port that the cloud host does not keep.
    r.write(ordered_json{{"sip_account", {"10.1.1.1", "101", "pw"}},
                         {"console_account",
                          {{"MQTT IP", ""},
                           {"Console IP", "10.0.0.5"},
                           {"MQTT Port", "8083"},
                           {"Sp_Name", ""},
                           {"Cloud MQTT Enabled", false},
                           {"Cloud Auto Update Enabled", true},
                           {"Cloud MQTT Port", 1883}}}}
                .dump());
    ConsoleSettings settings(r.root(), std::make_shared<qiv::common::FakeClock>());
    settings._load_settings();
    const auto s = settings.snapshot();
    EXPECT_TRUE(s.loaded_from_file);
    EXPECT_EQ(s.Mqtt_server, "10.0.0.5");
    EXPECT_EQ(s.Mqtt_port, 8083);
    EXPECT_TRUE(s.Mqtt_use_websocket);
    EXPECT_EQ((*s.Set)["console_account"]["MQTT Port"], 8083);  // normalised value put back, as a number
    // A name that is present but empty gives "Console_name", with an underscore; a missing one
    // gives "Console Name", as the second load below shows.
    EXPECT_EQ(s.ConsoleName, "Console_name");
    EXPECT_EQ(s.sip_server, "10.1.1.1");
    EXPECT_EQ(s.mqtt_username, "qiv");
    EXPECT_EQ(s.mqtt_password, factory_mqtt_password());
    EXPECT_FALSE(s.cloud_mqtt_enabled);
    // The record says true here, but automatic update is off whenever the cloud connection is off.
    EXPECT_FALSE(s.cloud_auto_update_enabled);
    EXPECT_EQ(s.cloud_mqtt_port, 443);

    // Neither address set and a plain-TCP port that is not 1883.
    r.write(R"({"console_account": {"MQTT Port": 9002}})");
    settings._load_settings();
    const auto s2 = settings.snapshot();
    EXPECT_EQ(s2.Mqtt_server, "localhost");
    EXPECT_EQ(s2.Mqtt_port, 1883);
    EXPECT_FALSE(s2.Mqtt_use_websocket);
    EXPECT_EQ(s2.ConsoleName, "Console Name");
    // The same object is loaded a second time, so this also shows that a value from the earlier
    // record does not linger.
    EXPECT_EQ(s2.sip_server, "");
}

// The backend's load at start on each file form.
TEST(LoadSettings, FileForms) {
    const std::string one_line = R"({"console_account": {"Sp_Name": "Hall"}, "language": 1})";
    const std::string indented = "{\n    \"console_account\": {\n        \"Sp_Name\": \"سالن\"\n    }\n}";
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string console_name;
        bool template_written;
    };
    // A broken file is treated differently from a blank one: the name falls back in both, but the
    // broken text stays on disk, where its contents can still be recovered.
    const Case cases[] = {
        {"one line", one_line, "Hall", false},
        {"indented", indented, "سالن", false},
        {"broken", std::string("{"), "Console Name", false},
        {"empty", std::string(""), "Console Name", true},
        {"blank", std::string(" \n"), "Console Name", true},
        {"missing", std::nullopt, "Console Name", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRoot r;
        if (c.text) r.write(*c.text);
        ConsoleSettings settings(r.root(), std::make_shared<qiv::common::FakeClock>());
        settings._load_settings();
        EXPECT_EQ(settings.snapshot().ConsoleName, c.console_name);
        if (c.template_written) {
            EXPECT_EQ(r.read(),
                      qiv::common::dumps(console_settings_template(), qiv::common::JsonStyle::Indent4));
            EXPECT_NE(r.read().find("\n    \"user\": "), std::string::npos);
        } else {
            EXPECT_EQ(r.read(), *c.text);  // never rewritten by the load
        }
        // The flag is also true after the template was written. Of these cases only the broken
        // file leaves it false.
        EXPECT_EQ(settings.snapshot().loaded_from_file,
                  c.console_name != "Console Name" || c.template_written);
    }
}

TEST(ReadFile, FileForms) {
    const std::string one_line = R"({"console_account": {"Sp_Name": "Hall"}})";
    const std::string indented = "{\n    \"console_account\": {\n        \"Sp_Name\": \"Hall\"\n    }\n}";
    // The first line is a complete record, so it is used and the text after it is ignored, not
    // treated as damage.
    const std::string one_line_then_junk = one_line + "\ngarbage";
    for (const auto& text : {one_line, indented, one_line_then_junk}) {
        SettingsRoot r;
        r.write(text);
        qiv::common::FakeClock clock;
        SettingsSource source{};
        const auto rec = ReadFile(r.root(), &source, &clock);
        EXPECT_EQ(source, SettingsSource::File) << text;
        EXPECT_EQ(rec["console_account"]["Sp_Name"], "Hall") << text;
        // The source is File, so nothing is written back: neither the layout nor the trailing text
        // changes.
        EXPECT_EQ(r.read(), text);
    }
}

// The plain readers tell the file's states apart and, unlike ReadFile, repair nothing.
TEST(PlainReaders, TellTheFileApartAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(const SettingsRoot&)> make;
        SettingsFileState state;
        std::optional<std::string> text;
    };
    // An empty file is a state of its own and reads as "", while a missing one reads as no text at
    // all. The broken record counts as Present because these readers do not parse what they find.
    const std::vector<Case> cases = {
        {"no Support folder", [](const SettingsRoot&) {}, SettingsFileState::Missing, std::nullopt},
        {"no file", [](const SettingsRoot& r) { fs::create_directories(r.file().parent_path()); },
         SettingsFileState::Missing, std::nullopt},
        {"empty", [](const SettingsRoot& r) { r.write(""); }, SettingsFileState::Empty, ""},
        {"broken", [](const SettingsRoot& r) { r.write("{"); }, SettingsFileState::Present, "{"},
        {"record", [](const SettingsRoot& r) { r.write(R"({"a": 1})"); }, SettingsFileState::Present,
         R"({"a": 1})"},
    };
    for (const auto& c : cases) {
        SettingsRoot r;
        c.make(r);
        const fs::path support = r.file().parent_path();
        EXPECT_EQ(settings_file_in(support), r.file()) << c.name;
        EXPECT_EQ(settings_file_state(support), c.state) << c.name;
        EXPECT_EQ(settings_file_exists(support), c.state != SettingsFileState::Missing) << c.name;
        EXPECT_EQ(read_settings_text(support), c.text) << c.name;
        std::error_code ec;
        if (c.state == SettingsFileState::Missing) {
            EXPECT_FALSE(fs::exists(r.file(), ec)) << c.name;
        }
        if (c.text) {
            EXPECT_EQ(r.read(), *c.text) << c.name;
        }
        // Listing the copies would throw without the folder, and in the first case there is none.
        if (fs::is_directory(support, ec)) {
            EXPECT_TRUE(r.corrupted_copies().empty()) << c.name;
        }
    }
}

TEST(ReadFile, MissingFileGetsDefaultsOnOneLine) {
    SettingsRoot r;
    qiv::common::FakeClock clock;
    SettingsSource source{};
    const auto rec = ReadFile(r.root(), &source, &clock);
    EXPECT_EQ(source, SettingsSource::CreatedDefaults);
    EXPECT_EQ(rec, read_file_defaults());
    EXPECT_FALSE(rec.contains("language"));
    EXPECT_EQ(rec["console_account"]["Sp_Name"], "");
    // These defaults go out on a single line, unlike the indented template that _load_settings
    // writes for the same missing file.
    EXPECT_EQ(r.read(), qiv::common::dumps(read_file_defaults(), qiv::common::JsonStyle::Spaced));
    EXPECT_EQ(r.read().find('\n'), std::string::npos);
}

TEST(ReadFile, BrokenFileKeepsCopyAndRestoresDefaults) {
    SettingsRoot r;
    r.write("{");
    qiv::common::FakeClock clock;
    SettingsSource source{};
    const auto rec = ReadFile(r.root(), &source, &clock);
    EXPECT_EQ(source, SettingsSource::RestoredDefaults);
    EXPECT_EQ(rec, read_file_defaults());
    EXPECT_EQ(ordered_json::parse(r.read()), read_file_defaults());
    // The broken text is kept beside the new file, so replacing the record with defaults loses
    // nothing.
    const auto copies = r.corrupted_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(qiv::common::read_file(copies[0]), "{");
    // The suffix is wall time in whole seconds, taken from the clock given to ReadFile, so the
    // test can work out the exact name.
    const long long epoch = static_cast<long long>(clock.wall_seconds());
    EXPECT_EQ(copies[0].filename().string(), "Set_Console.txt.corrupted." + std::to_string(epoch));
}

TEST(ReadFile, UnreadableFileIsLeftAlone) {
    SettingsRoot r;
    // Reading a directory as a file fails whatever the user's rights, so the test also works when
    // run as root, where removed permissions would not stop the read.
    fs::create_directories(r.file());  // a directory where the file should be
    qiv::common::FakeClock clock;
    SettingsSource source{};
    EXPECT_EQ(ReadFile(r.root(), &source, &clock), read_file_defaults());
    // The defaults are only returned, not stored: a file that cannot be read may still hold a good
    // record.
    EXPECT_EQ(source, SettingsSource::FallbackDefaults);
    EXPECT_TRUE(fs::is_directory(r.file()));
    EXPECT_TRUE(r.corrupted_copies().empty());
}

namespace {
// A clock whose pause lets "another process" finish its write of the settings file.
class WriterFinishesDuringPause : public qiv::common::Clock {
public:
    explicit WriterFinishesDuringPause(std::function<void()> finish) : finish_(std::move(finish)) {}
    steady_point now() const override { return inner_.now(); }
    system_point system_now() const override { return inner_.system_now(); }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token st) override {
        // exchange empties finish_ before the callback runs, so the write happens in the first
        // pause only and later pauses just pass the time on.
        if (finish_) std::exchange(finish_, nullptr)();
        return inner_.sleep_for(d, st);
    }

private:
    qiv::common::FakeClock inner_;
    std::function<void()> finish_;
};
}  // namespace

TEST(ReadFile, HalfWrittenFileIsNotReplacedByDefaults) {
    SettingsRoot r;
    const std::string full = R"({"console_account": {"Sp_Name": "Hall", "Server Mode": false}})";
    // The first 20 characters end just after "console_account": and its blank, so the text cannot
    // be parsed until the rest arrives.
    r.write(full.substr(0, 20));  // a writer that rewrites in place is half-way through
    WriterFinishesDuringPause clock([&] { r.write(full); });
    SettingsSource source{};
    const auto rec = ReadFile(r.root(), &source, &clock);
    // File as source shows that ReadFile paused and read again before calling the record broken.
    // Without the second read, the defaults would have replaced the other process's settings.
    EXPECT_EQ(source, SettingsSource::File);
    EXPECT_EQ(rec["console_account"]["Sp_Name"], "Hall");
    EXPECT_EQ(r.read(), full);
    EXPECT_TRUE(r.corrupted_copies().empty());
}

TEST(ConsoleSettings, RewriteFileNeverWritesOverABrokenRecord) {
    SettingsRoot r;
    r.write("{\"console_account\": ");
    ConsoleSettings settings(r.root(), std::make_shared<qiv::common::FakeClock>());
    settings._load_settings();  // the template is in memory now
    // The change must be applied to the record on disk, not to the one in memory. Otherwise the
    // template would be written over text that may still be repaired by hand.
    EXPECT_FALSE(settings.rewrite_file([](ordered_json& rec) { rec["BT_Name"] = "x"; }));
    EXPECT_EQ(r.read(), "{\"console_account\": ");

    r.write(R"({"user": "u", "BT_Name": "old"})");
    EXPECT_TRUE(settings.rewrite_file([](ordered_json& rec) { rec["BT_Name"] = "بلوتوث"; }));
    // Only the changed field differs: "user" and the field order stay, and nothing from the
    // template loaded earlier is mixed in.
    EXPECT_EQ(r.read(), "{\n    \"user\": \"u\",\n    \"BT_Name\": \"بلوتوث\"\n}");
}

TEST(WriteFile, OneJsonLineWithNonAsciiKept) {
    SettingsRoot r;
    ordered_json rec = {{"console_account", {{"Sp_Name", "کنسول"}, {"Sp_No", 3}}}, {"play_mode", 0}};
    ASSERT_TRUE(WriteFile(rec, r.root()));
    EXPECT_EQ(r.read(), R"({"console_account": {"Sp_Name": "کنسول", "Sp_No": 3}, "play_mode": 0})");
}

// The record holds the broker, SIP and cloud passwords: whichever path writes it, it ends up
// readable by its owner only, also when it was world-readable before.
TEST(ConsoleSettings, TheRecordIsItsOwnersOnlyWhoeverWritesIt) {
    // The mask includes the set-id and sticky bits, so an exact match with 0600 rules those out
    // too.
    const auto mode = [](const fs::path& p) {
        return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
    };
    const struct {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        std::function<void(const SettingsRoot&)> write;
    } cases[] = {
        {"start without a file", std::nullopt,
         [](const SettingsRoot& r) {
             ConsoleSettings(r.root(), std::make_shared<qiv::common::FakeClock>())._load_settings();
         }},
        {"read without a file", std::nullopt,
         [](const SettingsRoot& r) {
             qiv::common::FakeClock clock;
             // The source pointer is optional; null means that the caller does not want to know
             // where the record came from.
             ReadFile(r.root(), nullptr, &clock);
         }},
        {"read of a broken file", "{",
         [](const SettingsRoot& r) {
             qiv::common::FakeClock clock;
             ReadFile(r.root(), nullptr, &clock);
         }},
        {"write", R"({"user": "u"})",
         [](const SettingsRoot& r) {
             ASSERT_TRUE(WriteFile(ordered_json{{"user", "v"}}, r.root()));
         }},
        {"rewrite", R"({"user": "u"})",
         [](const SettingsRoot& r) {
             ConsoleSettings settings(r.root(), std::make_shared<qiv::common::FakeClock>());
             ASSERT_TRUE(settings.rewrite_file([](ordered_json& rec) { rec["BT_Name"] = "x"; }));
         }},
    };
    for (const auto& c : cases) {
        SettingsRoot r;
        fs::create_directories(r.file().parent_path());
        if (c.before) {
            r.write(*c.before);
            // The mode is set explicitly because the umask of the test run decides what a new file
            // gets. It makes sure the writer starts from a world-readable file and has to tighten
            // it.
            fs::permissions(r.file(), fs::perms(0644));
        }
        c.write(r);
        // A failed ASSERT inside a writer returns only from that lambda, so the test goes on to
        // the checks here.
        ASSERT_TRUE(fs::exists(r.file())) << c.name;
        EXPECT_EQ(mode(r.file()), 0600u) << c.name;
        // The copy of a broken record may hold the same passwords as the record itself, so it
        // needs the same mode.
        for (const auto& copy : r.corrupted_copies()) EXPECT_EQ(mode(copy), 0600u) << c.name;
    }
}

TEST(ServerMode, Values) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: a directory stands where the file should be
        bool expected;
    };
    // No usable answer, from a missing key, a broken file or an unreadable one, means server mode
    // is on. A value that is there but not understood, such as "maybe", means off. Text is
    // compared without case or outer blanks, so " Yes " counts as yes.
    const Case cases[] = {
        {"Yes", R"({"console_account": {"Server Mode": " Yes "}})", true},
        {"off", R"({"console_account": {"Server Mode": "off"}})", false},
        {"false", R"({"console_account": {"Server Mode": false}})", false},
        {"zero", R"({"console_account": {"Server Mode": 0}})", false},
        {"other text", R"({"console_account": {"Server Mode": "maybe"}})", false},
        {"missing key", R"({"console_account": {}})", true},
        {"broken file", "{", true},
        {"unreadable file", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRoot r;
        if (c.text) {
            r.write(*c.text);
        } else {
            fs::create_directories(r.file());
        }
        ConsoleSettings settings(r.root(), std::make_shared<qiv::common::FakeClock>());
        EXPECT_EQ(settings.is_server_mode(), c.expected);
    }
}

TEST(ServerMode, CachedForThreeSecondsAndByModificationTime) {
    SettingsRoot r;
    // The clock is shared, so the test can move time on after handing it to the settings object.
    auto clock = std::make_shared<qiv::common::FakeClock>();
    r.write(R"({"console_account": {"Server Mode": true}})");
    ConsoleSettings settings(r.root(), clock);
    ASSERT_TRUE(settings.is_server_mode());
    const auto first_mtime = fs::last_write_time(r.file());

    r.write(R"({"console_account": {"Server Mode": "no"}})");
    // Two quick writes can get the same time stamp from the file system. Setting it one second
    // later makes the change certain to be noticed.
    fs::last_write_time(r.file(), first_mtime + std::chrono::seconds(1));
    clock->advance(std::chrono::milliseconds(2900));
    EXPECT_TRUE(settings.is_server_mode());  // within 3 s: the cached answer
    // That makes 2900 + 200 = 3100 ms since the first answer, just past the 3 s limit.
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(settings.is_server_mode());  // file changed: read again

    // New text but the same modification time: not read again.
    const auto second_mtime = fs::last_write_time(r.file());
    r.write(R"({"console_account": {"Server Mode": "yes"}})");
    fs::last_write_time(r.file(), second_mtime);
    clock->advance(std::chrono::seconds(4));
    // The cache has expired after 4 s, but the equal time stamp stands for an unchanged file, so
    // the earlier "no" is kept. A writer that preserves the time stamp therefore goes unnoticed.
    EXPECT_FALSE(settings.is_server_mode());
}
