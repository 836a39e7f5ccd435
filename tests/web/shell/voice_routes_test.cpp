// The voice settings and switch-group routes inside the real backend: the panel configuration it
// loaded from disk reaches the catalogue, stored keys never leave it, and only administrators
// (or the console itself) change the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/baresip_peer.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/plain_user.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Long and distinctive, so a plain text search through replies and program output finds it
// wherever it might slip out.
const std::string kKey = "Qv7-pLm2ZxR9tK4wN8bY1cD6fH3jS0aE5gU2iO7rT4y";

// Keeps the name=value part only: "sid=1; Path=/" gives "sid=1". Without a semicolon find()
// returns npos and the whole header is kept.
std::string cookie_of(const test::HttpReply& r) {
    const std::string c = r.header("set-cookie");
    return c.substr(0, c.find(';'));
}

// One backend serves the whole sequence, and later steps rely on what earlier ones stored. Local
// requests come first, then a second network namespace plays the remote client, and the key search
// in the program's output comes after the exit.
TEST(VoiceRoutesProcess, SettingsAndKeyGroupsThroughTheBackend) {
    std::string own_ip;
    // Entered before a port is chosen or the backend started, so both belong to the private
    // network. An empty string means success.
    ASSERT_EQ(test::enter_private_network(own_ip), "");
    test::TempDir dir("qiv-voice-routes");
    const auto root = dir.path() / "root";
    const auto support = root / "Support";
    fs::create_directories(support);
    fs::create_directories(dir.path() / "userdata");
    test::add_plain_user(support);
    // One panel names no owner and the other names a different console; each has a single relay
    // key.
    ASSERT_TRUE(common::write_file(support / "smartpanel_config_cache.json", R"({
        "smartpanel/config/kitchen": {"name": "kitchen", "server_id": "",
            "keys": [{"name": "light", "relay_serial": "R1", "relay_number": 1}]},
        "smartpanel/config/study": {"name": "study", "server_id": "another-console",
            "keys": [{"name": "lamp", "relay_serial": "R2", "relay_number": 1}]}})"));

    const auto port = static_cast<std::uint16_t>(test::free_port());
    common::Child::Options opts;
    // The piped output serves twice: to wait for the ready line, and at the end to search it for
    // the key.
    opts.pipe_stdout = true;
    // HTTPS and the legacy ports are off, which leaves the one plain port that the requests below
    // use.
    opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                      {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                      {"QIV_WEB_IN_THREAD", "1"},
                      {"QIV_HTTP_PORT", std::to_string(port)},
                      {"QIV_ENABLE_HTTPS", "0"},
                      {"QIV_LEGACY_PORTS", "0"},
                      {"QIV_DEFAULT_WEB_PASSWORD", "907318"},
                      {"QIV_SPEECH_API_KEY", kKey}};
    auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
    test::BackendGuard backend_guard(backend);
    ASSERT_TRUE(backend);
    test::OutputWatch out(*backend);
    ASSERT_TRUE(out.wait_for("✅ Web console serving", 60s)) << out.text();

    // Connects from the same machine without a cookie, which the backend takes as the console
    // itself and lets change settings.
    auto local = [port](const std::string& method, const std::string& target, const std::string& body = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Connection", "close"}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return test::http_request(port, method, target, headers, body, false, 90s);
    };

    // "kitchen" names no owner, so it is this console's.
    const auto got = local("GET", "/api/voice/config");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body.find(kKey), std::string::npos);
    const auto answer = json::parse(got.body);
    // The key field is blanked and a separate flag tells that one is set, so a settings page can
    // show the state without the value.
    EXPECT_EQ(answer["config"]["stt_api_key"], "");
    EXPECT_EQ(answer["config"]["stt_api_key_set"], true);
    // A single key from the environment counts for speech recognition and for speech output alike.
    EXPECT_EQ(answer["defaults"]["tts_api_key_set"], true);
    EXPECT_EQ(answer["defaults"]["min_switch_match"], 0.45);
    // The catalogue renames the panel's fields: "relay_serial" becomes "serial" and "relay_number"
    // becomes "number".
    const json kitchen = {{"name", "kitchen"},
                          {"keys", {{{"name", "light"}, {"serial", "R1"}, {"number", 1}}}}};
    ASSERT_TRUE(answer["alias_catalog"].is_array()) << got.body;
    EXPECT_NE(std::find(answer["alias_catalog"].begin(), answer["alias_catalog"].end(), kitchen),
              answer["alias_catalog"].end())
        << got.body;

    // Both key values look like masks from a settings page. They must not overwrite the real key,
    // which is why the stored file still holds it for both fields.
    const auto saved =
        local("POST", "/api/voice/config",
              R"({"config": {"stt_api_key": "***x", "tts_api_key": "••••", "record_seconds": 40}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json::parse(saved.body)["config"]["record_seconds"], 40);  // stored as sent, read clamped
    const auto stored = json::parse(common::read_file(support / "voice_settings.json").value_or("{}"));
    EXPECT_EQ(stored["stt_api_key"], kKey);
    EXPECT_EQ(stored["tts_api_key"], kKey);
    // The settings file contains the keys in clear, so only its owner may read it. The mask 0777
    // drops the file type bits from the mode before the comparison.
    struct stat st {};
    ASSERT_EQ(::stat((support / "voice_settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The file keeps 40, but reading the settings limits it to 12.
    EXPECT_EQ(json::parse(local("GET", "/api/voice/config").body)["config"]["record_seconds"], 12);

    EXPECT_EQ(local("POST", "/api/voice/config", "[1]").status, 400);
    // The pushed group shares its name with the panel "kitchen" but carries another relay. The
    // group list then has one entry, while the catalogue merges "light" and "fan" into two keys
    // under that name.
    const auto pushed =
        local("POST", "/api/voice/key_groups",
              R"([{"name": "kitchen", "keys": [{"name": "fan", "relay_serial": "R1", "relay_number": 2}]}])");
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(json::parse(pushed.body)["count"], 1);
    // Taken before the malformed push, to prove that a refused request leaves the stored groups as
    // they were.
    const auto before = common::read_file(support / "voice_key_groups.json");
    const auto bad = local("POST", "/api/voice/key_groups", R"({"groups": "x"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body), json::parse(R"({"success": false, "error": "groups_must_be_list"})"));
    EXPECT_EQ(common::read_file(support / "voice_key_groups.json"), before);
    const auto groups = json::parse(local("GET", "/api/voice/key_groups").body);
    EXPECT_EQ(groups["groups"].size(), 1u);
    EXPECT_EQ(groups["alias_catalog"][0]["keys"].size(), 2u) << groups.dump();

    // A logged-in user without administrator rights on another address.
    test::HttpReply anonymous, login, refused, read;
    std::string error;
    const bool ran = test::run_from_second_namespace(
        [&] {
            const std::string ours = "10.78.0.1";
            // Same request as the local one apart from the source address and an optional cookie;
            // the address alone makes login necessary.
            auto remote = [&](const std::string& method, const std::string& target, const std::string& cookie,
                              const std::string& body) {
                std::vector<std::pair<std::string, std::string>> headers = {{"Host", ours},
                                                                            {"Connection", "close"}};
                if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
                if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
                return test::http_request_to(ours, port, method, target, headers, body, false, 30s);
            };
            // The order matters: the first call has no session, and the last two reuse the cookie
            // that the login returned.
            anonymous = remote("GET", "/api/voice/config", "", "");
            login = remote("POST", "/api/auth/login", "", R"({"username": "ali", "password": "pw-7"})");
            refused = remote("POST", "/api/voice/config", cookie_of(login), R"({"language": "en"})");
            read = remote("GET", "/api/voice/config", cookie_of(login), "");
        },
        &error, {"10.78.0.1", "10.78.0.2"});
    ASSERT_TRUE(ran) << error;
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(json::parse(anonymous.body)["error"], "not_logged_in");
    ASSERT_EQ(login.status, 200) << login.body;
    // The user is known but not an administrator: changing is forbidden, while reading with the
    // same cookie still works.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body), json::parse(R"({"success": false, "error": "forbidden"})"));
    EXPECT_EQ(read.status, 200);
    // The refused request asked for "en"; the file still has the language it had before.
    EXPECT_EQ(json::parse(common::read_file(support / "voice_settings.json").value_or("{}"))["language"],
              "fa");

    // The backend has to exit by itself within the time limit; its output is searched afterwards,
    // so messages from shutdown are covered too.
    backend->terminate();
    EXPECT_TRUE(backend->wait(20s).has_value());
    EXPECT_EQ(out.text().find(kKey), std::string::npos);
}

}  // namespace
