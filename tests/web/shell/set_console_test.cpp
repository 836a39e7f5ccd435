/*
 * Checks how the stored console settings become the MQTT configuration, the reduced view handed to
 * a browser, and the default support files. The fixture points the web base path at a fresh
 * temporary folder, and the tests write settings there and read the derived values back. Port and
 * boolean parsing are tested first and on their own, since the configuration is built on such
 * stored values. Later steps in a test replace the files and expect the next call to see the
 * change.
 */
#include "web/shell/set_console.hpp"

#include "common/fs.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_identity.hpp"
#include "web/core/http.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/support_files.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qiv::web::shell;
using nlohmann::ordered_json;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so a base path or hook left by an earlier one, such as the
        // browser proxy below, does not leak into the next.
        set_web_base_path(tmp.path());
        set_shell_hooks({});
    }
    // Replaces the whole record: a key left out of this call is absent afterwards, even if an
    // earlier call had set it.
    void write_settings(const ordered_json& account, const ordered_json& extra = ordered_json::object()) {
        ordered_json s = extra;
        s["console_account"] = account;
        ASSERT_TRUE(save_set_console(s));
    }
    qiv::test::TempDir tmp{"shell"};
};

TEST(PortRules, LocalAndCloudTables) {
    // Of the numbers listed, only 8080, 8083 and 9001 are kept. The others, and values that are no
    // number, become 1883, while a number stored as text counts as a number.
    const std::pair<ordered_json, int> local[] = {
        {9002, 1883}, {443, 1883},  {80, 1883},     {8084, 1883},  {1883, 1883},    {9001, 9001},
        {8080, 8080}, {8083, 8083}, {"8083", 8083}, {"abc", 1883}, {nullptr, 1883}, {12345, 1883},
    };
    for (const auto& [in, out] : local) EXPECT_EQ(normalize_local_mqtt_port(in), out) << in;
    // Taken from the runtime, so the rows follow the built-in host if it changes.
    const std::string cloud = qiv::runtime::cloud_mqtt_host();
    struct Case {
        std::string host;
        ordered_json port;
        int out;
    };
    // The cloud host accepts 8443 and turns the other ports here into 443, even when its name is
    // padded with spaces. Another broker keeps its 1883, and falls back to 443 without a port.
    const Case cases[] = {
        {cloud, 1883, 443}, {"  " + cloud + " ", 9001, 443}, {cloud, 8443, 8443},
        {cloud, "x", 443},  {"broker.example", 1883, 1883},  {"broker.example", nullptr, 443},
        {cloud, 80, 443},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_cloud_mqtt_port(c.host, c.port), c.out) << c.host << c.port;
}

TEST(SettingBool, ParsesEveryStoredForm) {
    // The columns are value, fallback and result. Where the value decides, the fallback is set to
    // the opposite, so returning it by mistake would fail. An unknown word counts as false; null
    // yields the fallback.
    const std::tuple<ordered_json, bool, bool> cases[] = {
        {true, false, true},  {false, true, false},  {1, false, true},
        {0, true, false},     {2.5, false, true},    {" ON ", false, true},
        {"Yes", false, true}, {"off", true, false},  {"nope", true, false},
        {"", true, false},    {nullptr, true, true}, {ordered_json::array(), false, false},
    };
    for (const auto& [value, fallback, want] : cases)
        EXPECT_EQ(parse_console_account_bool(value, fallback), want) << value << " fallback " << fallback;
}

TEST_F(SettingsTest, MqttConfigFollowsTheSettingsRecord) {
    // A missing file is reported as not found; the broken file at the end gets a different
    // message.
    EXPECT_EQ(read_set_console()["error"], "فایل Set_Console.txt یافت نشد");
    auto bare = get_mqtt_config();
    EXPECT_EQ(bare.size(), 9u);  // the short record when there are no settings
    // No broker named: the console's own, the one its backend uses.
    EXPECT_EQ(bare["mqtt_ip"], "127.0.0.1");

    // The blank MQTT Server must be skipped so that the padded mqtt_ip is used. Port 9002 is not
    // kept for a local broker and becomes 1883.
    write_settings({{"MQTT Port", 9002},
                    {"MQTT Server", "  "},
                    {"mqtt_ip", " 10.0.0.5 "},
                    {"Server Mode", "off"},
                    {"MQTT Password", "p4ss"},
                    {"Cloud MQTT Enabled", "1"}},
                   {{"sip_account", {"pbx", 205, "pw"}}});
    auto c = get_mqtt_config();
    EXPECT_EQ(c["mqtt_port"], 1883);
    EXPECT_EQ(c["mqtt_ip"], "10.0.0.5");
    EXPECT_EQ(c["server_mode"], false);
    // Comes from the second element of sip_account, the number 205, turned into text.
    EXPECT_EQ(c["sip_ext"], "205");
    EXPECT_EQ(c["cloud_mqtt_enabled"], true);
    EXPECT_EQ(c["mqtt_password"], "p4ss");
    // The cloud password is derived from the user name in the same record, so the two have to
    // match.
    EXPECT_EQ(c["cloud_mqtt_password"],
              qiv::runtime::derive_cloud_password(c["cloud_mqtt_username"].get<std::string>()));
    EXPECT_EQ(get_cloud_account_flags(), std::make_pair(true, false));

    // Only the port is given now, so server_mode shows its default, true, instead of the earlier
    // "off".
    write_settings({{"MQTT Port", "8083"}});
    auto d = get_mqtt_config();
    EXPECT_EQ(d["mqtt_port"], 8083);
    EXPECT_EQ(d["server_mode"], true);
    EXPECT_EQ(d["runtime_capabilities"], ordered_json::object());
    EXPECT_EQ(d["cloud_runtime_blocked"], false);

    // A runtime without cloud support blocks the cloud and passes its reason on; before this file
    // existed nothing was blocked.
    ASSERT_TRUE(qiv::common::write_file(tmp.path() / "Support" / "runtime_capabilities.json",
                                        R"({"cloud_supported": false, "reason": "old_runtime"})"));
    auto e = get_mqtt_config();
    EXPECT_EQ(e["cloud_runtime_blocked"], true);
    EXPECT_EQ(e["cloud_legacy_reason"], "old_runtime");

    ASSERT_TRUE(qiv::common::write_file(tmp.path() / "Support" / "Set_Console.txt", "{broken"));
    EXPECT_EQ(read_set_console()["error"], "خطا در خواندن فایل Set_Console.txt");
    // Unreadable settings give the same short record as missing ones, not an exception.
    EXPECT_EQ(get_mqtt_config().size(), 9u);
}

TEST_F(SettingsTest, BrowserViewCarriesNoPasswordsAndUsesTheWebHostWhenAsked) {
    write_settings({{"MQTT IP", "10.1.1.1"}, {"MQTT Password", "secret"}, {"MQTT Use Web Host", true}});
    qiv::web::core::Request req;
    // The port of the Host header belongs to the web page and is dropped; the broker addresses use
    // the host name with 9001 for ws and 9002 for wss.
    req.headers.set("Host", "console.lan:8090");
    auto view = enrich_mqtt_config_for_browser(get_mqtt_config(), &req);
    EXPECT_EQ(view["mqtt_password"], "");
    EXPECT_EQ(view["cloud_mqtt_password"], "");
    EXPECT_EQ(view["mqtt_ws_url"], "ws://console.lan:9001");
    EXPECT_EQ(view["mqtt_wss_url"], "wss://console.lan:9002");
    EXPECT_FALSE(view.contains("mqtt_browser_proxy_ws"));

    req.headers.set("Host", "localhost:80");
    ShellHooks hooks;
    // The proxy address appears only when this hook says the proxy is enabled; the earlier view
    // was built without it.
    hooks.browser_proxy_enabled = [] { return true; };
    set_shell_hooks(hooks);
    auto local = enrich_mqtt_config_for_browser(get_mqtt_config(), &req);
    EXPECT_EQ(local["mqtt_ws_url"], "ws://10.1.1.1:9001");
    EXPECT_EQ(local["mqtt_browser_proxy_ws"], "ws://127.0.0.1:18091");
    // An empty configuration stays empty instead of gaining broker addresses.
    EXPECT_EQ(enrich_mqtt_config_for_browser(ordered_json::object(), &req), ordered_json::object());
}

TEST_F(SettingsTest, SupportDefaultsAreWrittenOnceAndExistingFilesKept) {
    const auto dir = tmp.path() / "Support";
    ASSERT_TRUE(qiv::common::write_file(dir / "cameras.json", R"({"cameras": [1]})"));
    auto created = ensure_support_files();
    // One less than the defaults, because cameras.json was already there and must keep its
    // content.
    EXPECT_EQ(created.size(), support_file_defaults().size() - 1);
    EXPECT_EQ(qiv::common::read_file(dir / "cameras.json"), R"({"cameras": [1]})");
    EXPECT_EQ(qiv::common::read_file(dir / "player_blocks.json"),
              "{\n  \"blocks\": [],\n  \"updated_at\": \"\"\n}");
    // The city has to be stored as readable text, not as escape sequences.
    EXPECT_NE(qiv::common::read_file(dir / "location_config.json")->find("\"city\": \"تهران\""),
              std::string::npos);
    EXPECT_TRUE(ensure_support_files().empty());

    // With the folder itself gone, the call has to create it again along with all the files.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(ensure_support_files().size(), support_file_defaults().size());
}

}  // namespace
