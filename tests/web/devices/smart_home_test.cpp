// The smart-home store through the real QIV_UI (web console in its thread) and a real broker:
// the files, the retained panel mirrors the backend then acts on, the reload notices, the key
// groups' sync message and the discovered serials.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A 4x4 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08\x02"
    "\x00\x00\x00\x26\x93\x09\x29\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x47\x0c\xc4\x71"
    "\x00\xae\x93\x0f\xf1\xd0\x5f\x23\x9e\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// Like any non-throwing parse, this gives a discarded value for invalid JSON, and the expectation
// that uses it then fails.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// Builds the smallest complete mode, with the id doubling as its name.
ordered_json mode(const std::string& id, const std::string& icon = "fa-star") {
    return {{"id", id}, {"name", id}, {"icon", icon}};
}

// The backend draws the home modes' icons from the icon font among the static files: the
// source tree's files plus Debian's Font Awesome.
void add_icon_font(const fs::path& static_dir) {
    // The directory must arrive as a symlink, since read_symlink throws on anything else. Removing
    // it deletes only the link, and a real directory takes its place so that files can be added
    // without touching the source tree.
    const fs::path source = fs::read_symlink(static_dir);
    fs::remove(static_dir);
    fs::create_directories(static_dir / "css");
    fs::create_directories(static_dir / "webfonts");
    // Everything but css is linked whole. The css directory is rebuilt entry by entry because a
    // stylesheet has to be added to it. The source must hold no webfonts entry of its own: that
    // directory exists here already, and create_symlink throws on an existing path.
    for (const auto& entry : fs::directory_iterator(source))
        if (entry.path().filename() != "css")
            fs::create_symlink(entry.path(), static_dir / entry.path().filename());
    for (const auto& entry : fs::directory_iterator(source / "css"))
        fs::create_symlink(entry.path(), static_dir / "css" / entry.path().filename());
    // The Debian files are copied under the names all.min.css and fa-solid-900.ttf. copy_file
    // throws if the target exists, so the source tree must not bring its own all.min.css.
    fs::copy_file("/usr/share/fonts-font-awesome/css/font-awesome.css", static_dir / "css/all.min.css");
    fs::copy_file("/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf",
                  static_dir / "webfonts/fa-solid-900.ttf");
}

// Gives each test its own broker, console and listening client. The start order matters: the
// broker comes first because the console connects to it, and the watcher subscribes last. A fatal
// failure in SetUp keeps the test body from running.
class SmartHomeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        test::BrokerOptions bo;
        bo.websocket = false;
        // The port is fixed instead of picked free because nothing in this setup hands the console
        // a broker address. It is the standard MQTT port.
        bo.tcp_port = 1883;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<test::WebBackend>("qiv-smarthome");
        // The fonts have to be in place before the backend starts, since it draws the mode icons
        // from them.
        add_icon_font(console->root() / "static");
        ASSERT_TRUE(console->start()) << console->out().text();
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        // The recorder is installed before connecting, so no message can arrive without being
        // logged.
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(10s).ok());
        // Waiting for the acknowledgement ensures that whatever a test triggers afterwards is
        // seen. Retained messages published earlier are delivered on subscribing, but earlier
        // reload notices, if not retained, are not.
        ASSERT_TRUE(watcher->subscribe("smartpanel/#", 1).wait(5s));
        ASSERT_TRUE(watcher->subscribe("qiv/#", 1).wait(5s));
    }

    test::HttpReply post(const std::string& path, const ordered_json& body) {
        return console->request("POST", path, body.dump());
    }
    // Asks the broker for what it holds now, unlike the log, which keeps everything that has
    // passed. An empty result means that nothing is retained.
    std::string retained(const std::string& topic) {
        return test::retained_payload(broker->client_options(), topic);
    }
    // Scans the whole log and keeps the latest match. It returns an empty string when the topic
    // has not been seen, so callers wait for a message first.
    std::string last(const std::string& topic) const {
        std::string payload;
        for (const auto& m : log.all())
            if (m.topic == topic) payload = m.payload;
        return payload;
    }

    // Members are destroyed in reverse order: the watcher goes before the log its callback writes
    // to, and the console before the broker it is connected to.
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    test::MessageLog log;
    std::unique_ptr<common::MqttClient> watcher;
};

}  // namespace

TEST_F(SmartHomeProcess, HomeModesBackgroundAndMirrors) {
    const ordered_json builtins = {mode("presence"), mode("away"), mode("night")};

    // Home modes: refusals in their order, and nothing written by them.
    ordered_json eleven = builtins;
    // Three built-in modes plus m0 to m7 make eleven, one over the limit, with no duplicates that
    // could cause another refusal.
    for (int i = 0; i < 8; ++i) eleven.push_back(mode("m" + std::to_string(i)));
    // Each row breaks the rule its text names. The row with a mode lacking an id also lacks two
    // built-in modes, yet expects the id message, so ids have to be checked before the built-in
    // modes are looked for.
    struct Refusal {
        ordered_json body;
        std::string error;
    } refusals[] = {
        {{{"registry", {{"modes", {mode("presence"), mode("away")}}}}, {"config", ordered_json::object()}},
         "builtin mode night required"},
        {{{"registry", {{"modes", eleven}}}, {"config", ordered_json::object()}}, "max 10 modes allowed"},
        {{{"registry", {{"modes", {mode("presence"), mode("away"), mode("night"), mode("away")}}}},
          {"config", ordered_json::object()}},
         "duplicate mode id: away"},
        {{{"registry", {{"modes", {mode("presence"), {{"name", "x"}}}}}}, {"config", ordered_json::object()}},
         "each mode needs id"},
        {{{"registry", {{"modes", builtins}}}}, "registry and config required"},
    };
    for (const auto& r : refusals) {
        const auto reply = post("/api/smart_home/home_modes", r.body);
        EXPECT_EQ(reply.status, 400) << r.error;
        EXPECT_EQ(json_of(reply).value("error", ""), r.error);
    }
    EXPECT_FALSE(fs::exists(console->support() / "smartpanel_home_modes.json"));
    // With nothing stored, reading still gives one settings entry for each of the three built-in
    // modes.
    EXPECT_EQ(json_of(console->request("GET", "/api/smart_home/home_modes"))["config"].size(), 3u);

    ordered_json modes = builtins;
    modes.push_back(mode("party", "fa-music"));
    const ordered_json registry = {{"version", 2}, {"modes", modes}};
    // Two entries test the clean-up: party has a string where curtains needs a list, and ghost has
    // no mode in the registry. The mirror below keeps party with an empty curtains list and drops
    // ghost.
    const ordered_json config = {{"party", {{"relays_on", {"R1_1"}}, {"curtains", "all"}}},
                                 {"ghost", {{"relays_on", {"R9_9"}}}}};
    ASSERT_EQ(post("/api/smart_home/home_modes", {{"registry", registry}, {"home_modes", config}}).status,
              200);
    // The registry is mirrored as sent, while the settings are mirrored after normalising.
    EXPECT_EQ(ordered_json::parse(retained("smartpanel/home_modes/registry")), registry);
    const auto mirrored = ordered_json::parse(retained("smartpanel/home_modes/config"));
    EXPECT_FALSE(mirrored.contains("ghost"));
    EXPECT_EQ(mirrored["party"]["relays_on"], ordered_json({"R1_1"}));
    EXPECT_EQ(mirrored["party"]["curtains"], ordered_json::array());
    // No settings were sent for night, so this empty list comes from the defaults filled in for
    // every mode in the registry.
    EXPECT_EQ(mirrored["night"]["relays_off"], ordered_json::array());
    // The backend draws the new mode's icon from the mirrored registry.
    EXPECT_TRUE(log.wait_count("smartpanel/home_modes/icon/party", 1, 30s)) << console->out().text();
    const auto read = json_of(console->request("GET", "/api/smart_home/home_modes"));
    EXPECT_EQ(read["registry"], registry);
    // The page and the panels must see the same settings, so the read has to return the normalised
    // form, not the one posted.
    EXPECT_EQ(read["home_modes"], mirrored);

    // The background: the backend encodes the stored picture for the panels.
    struct Upload {
        std::string field, name, bytes;
        int status;
        std::string error;
    } uploads[] = {
        {"image", "a.gif", kPng, 400, "unsupported_format"},
        {"other", "a.png", kPng, 400, "no_file"},
        {"image", "a.png", "", 400, "invalid_or_too_large"},
        {"file", "a.PNG", "not a picture", 400, "invalid_image"},
        {"file", "a.PNG", kPng, 200, ""},
    };
    for (const auto& u : uploads) {
        const auto reply = console->upload("/api/smartpanel/background", u.field, u.name, u.bytes);
        EXPECT_EQ(reply.status, u.status) << u.name << reply.body;
        // An empty error marks the row that succeeds, whose body has no error to compare.
        if (!u.error.empty()) {
            EXPECT_EQ(json_of(reply).value("error", ""), u.error);
        }
    }
    // Only the last upload was accepted, so it accounts for the first notice; the deletions below
    // count on from there.
    ASSERT_TRUE(log.wait_count("qiv/smartpanel/background/reload", 1, 10s));
    EXPECT_TRUE(
        ordered_json::parse(last("qiv/smartpanel/background/reload"), nullptr, false)["ts"].is_number());
    ASSERT_TRUE(log.wait_count("smartpanel/background", 1, 30s)) << console->out().text();
    // Only the start of the encoded picture is compared. substr from position 0 does not throw on
    // a short payload, so that would show up as a mismatch.
    EXPECT_EQ(last("smartpanel/background").substr(0, 6), std::string("IX\xE0\x01\xE0\x01", 6));
    const auto stored = console->request("GET", "/api/smartpanel/background");
    EXPECT_EQ(stored.status, 200);
    // The console hands back the uploaded bytes unchanged; the encoded form goes only to the
    // panels.
    EXPECT_EQ(stored.body, kPng);
    // Deleting clears the panels' picture; deleting again still succeeds and notifies.
    for (std::size_t n : {2u, 3u}) {
        // The counts are cumulative: one notice from the upload, then 2 after the first deletion
        // and 3 after the second, which has nothing left to delete.
        EXPECT_EQ(console->request("DELETE", "/api/smartpanel/background").status, 200);
        EXPECT_TRUE(log.wait_count("qiv/smartpanel/background/reload", n, 10s));
    }
    // The backend clears the topic on its own after the notice, so the broker is asked repeatedly
    // until it holds nothing.
    EXPECT_TRUE(test::wait_until([&] { return retained("smartpanel/background").empty(); }, 30s));
    EXPECT_EQ(json_of(console->request("GET", "/api/smartpanel/background")).value("error", ""), "not_found");

    // Changes need the console itself or a login; the page's broker settings carry no password.
    const auto foreign = test::http_request(
        console->port(), "POST", "/api/smart_home/curtains",
        {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
        "[]", false, 10s);
    EXPECT_EQ(foreign.status, 403) << foreign.body;
    const auto broker_view = json_of(console->request("GET", "/api/smart_home/mqtt_config"))["mqtt_config"];
    EXPECT_EQ(broker_view["settings_mqtt_ip"], "127.0.0.1");
    EXPECT_EQ(broker_view["mqtt_password"], "");

    // Relay names: trimmed, without empty entries or the group key.
    ASSERT_EQ(post("/api/smart_home/relay_serial_names",
                   {{"names", {{" R1 ", " Hall "}, {"group_key", "x"}, {"GROUP_KEY", "y"}, {"R2", " "}}}})
                  .status,
              200);
    EXPECT_EQ(json_of(console->request("GET", "/api/smart_home/relay_serial_names"))["names"],
              ordered_json({{"R1", "Hall"}}));
    // A list in place of the map of names is refused.
    EXPECT_EQ(post("/api/smart_home/relay_serial_names", {{"names", {"R1"}}}).status, 400);

    // Curtains, curtain groups and virtual key groups: stored as sent and mirrored.
    const ordered_json curtains = {{{"id", "c1"}, {"name", "پرده"}}};
    // The curtains are posted here as a bare array, while the refused request below wraps them in
    // an object; in both forms the curtains themselves have to be an array.
    EXPECT_EQ(post("/api/smart_home/curtains", curtains).status, 200);
    EXPECT_EQ(ordered_json::parse(retained("smartpanel/curtains")), curtains);
    EXPECT_EQ(post("/api/smart_home/curtain_groups", {{"curtain_groups", {{{"id", "g"}}}}}).status, 200);
    EXPECT_EQ(json_of(console->request("GET", "/api/smart_home/curtain_groups"))["curtain_groups"][0]["id"],
              "g");
    const auto bad = post("/api/smart_home/curtains", {{"curtains", "c1"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json_of(bad).value("error", ""), "curtains must be an array");
    // The refused save must leave the earlier curtains in place.
    EXPECT_EQ(json_of(console->request("GET", "/api/smart_home/curtains"))["curtains"], curtains);
    EXPECT_EQ(
        post("/api/smart_home/virtual_key_groups", {{"virtual_key_groups", {{"g1", {{"keys", {"k"}}}}}}})
            .status,
        200);
    EXPECT_EQ(ordered_json::parse(retained("smartpanel/groupkeys")),
              ordered_json({{"g1", {{"keys", {"k"}}}}}));

    // Software thermostats: normalised, written compactly, then the backend is told.
    EXPECT_EQ(
        json_of(post("/api/smart_home/software_thermostats", {{"thermostats", {"t1"}}})).value("error", ""),
        "thermostats object required");
    // One of three entries is kept: " t1 " is trimmed to t1, the empty id is dropped, and t2 is
    // dropped because its value is a number, not an object. As t1 has no name, its id is used.
    const auto saved =
        post("/api/smart_home/software_thermostats",
             {{"thermostats", {{" t1 ", {{"unit_type", "split"}}}, {"", {{"x", 1}}}, {"t2", 5}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved)["thermostats"].size(), 1u);
    EXPECT_EQ(json_of(saved)["thermostats"]["t1"]["name"], "t1");
    EXPECT_TRUE(log.wait_count("qiv/thermostat/reload", 1, 10s));
    // An unreadable file becomes empty text, which passes the newline check but makes the parse
    // below throw, so the test still fails.
    const auto file = common::read_file(console->support() / "software_thermostats.json").value_or("");
    EXPECT_EQ(file.find('\n'), std::string::npos);
    // The reply and the file must hold the same normalised thermostats, so the page can use the
    // reply without reading again.
    EXPECT_EQ(ordered_json::parse(file)["thermostats"], json_of(saved)["thermostats"]);
}

TEST_F(SmartHomeProcess, KeyGroupsAndDiscoveredSerials) {
    // Discovered serials: the added, channel-count and known texts in turn.
    EXPECT_EQ(json_of(console->request("GET", "/api/discovered_serials"))["data"]["relay_serials"],
              ordered_json::array());
    // The steps build on each other and must stay in this order: R7 is new with 8 channels, then
    // known with a different count, then known with the same count of 16. The camera sends no
    // count, so its text has no channel suffix.
    struct Step {
        ordered_json body;
        std::string answer;
    } steps[] = {
        {{{"type", "relay"}, {"serial", "R7"}, {"relay_count", 8}}, "سریال R7 اضافه شد (8 channels)"},
        {{{"type", "relay"}, {"serial", "R7"}, {"relay_count", 16}},
         "تعداد کانالهای رله R7 بهروزرسانی شد: 16 کانال"},
        {{{"type", "relay"}, {"serial", "R7"}, {"relay_count", 16}}, "سریال R7 قبلاً موجود است"},
        {{{"type", "camera"}, {"serial", "C1"}}, "سریال C1 اضافه شد"},
    };
    for (const auto& s : steps) {
        const auto reply = post("/api/discovered_serials", s.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json_of(reply).value("success", ""), s.answer);
    }
    const auto data = json_of(console->request("GET", "/api/discovered_serials"))["data"];
    // The update replaced the first count of 8 without a second entry being needed.
    EXPECT_EQ(data["relay_details"]["R7"]["relay_count"], 16);
    EXPECT_EQ(data["camera_serials"], ordered_json({"C1"}));
    EXPECT_EQ(post("/api/discovered_serials", {{"type", "relay"}}).status, 400);
    const auto removed =
        console->request("DELETE", "/api/discovered_serials", R"({"type":"relay","serial":"R7"})");
    // The first deletion names the serial it removed; repeating it gives 404, unlike deleting the
    // background, which succeeds again.
    EXPECT_EQ(json_of(removed).value("success", ""), "سریال R7 حذف شد");
    EXPECT_EQ(
        console->request("DELETE", "/api/discovered_serials", R"({"type":"relay","serial":"R7"})").status,
        404);

    // Key groups sync through the web's one publisher to the configured broker.
    test::MessageLog synced;
    // A second client is needed because topics are case-sensitive and the leading slash adds an
    // empty first level, so neither "smartpanel/#" nor "qiv/#" matches this one.
    common::MqttClient listener(broker->client_options());
    listener.set_message_callback(synced.recorder());
    ASSERT_TRUE(listener.connect(10s).ok());
    ASSERT_TRUE(listener.subscribe("/QIV/console/key_group_sync", 1).wait(5s));

    const auto group = [](const std::string& name) {
        return ordered_json{{"group_name", name}, {"keys", {"k1", "k2"}}, {"description", "d"}};
    };
    // A name alone is refused as incomplete. It must publish nothing, because the message
    // positions used below start from the first successful add.
    EXPECT_EQ(json_of(post("/api/key_groups", {{"group_name", "A"}})).value("error", ""),
              "اطلاعات گروه ناقص است");
    // Adding A before B fixes the order of the log: message 0 is A's and message 1 is B's.
    for (const char* name : {"A", "B"})
        EXPECT_EQ(json_of(post("/api/key_groups", group(name))).value("success", ""),
                  "گروه کلید با موفقیت اضافه شد");
    ASSERT_TRUE(synced.wait_count("/QIV/console/key_group_sync", 2, 10s)) << console->out().text();
    const auto first = ordered_json::parse(synced.all()[0].payload);
    EXPECT_EQ(first["action"], "add");
    EXPECT_EQ(first["group_name"], "A");
    EXPECT_EQ(first["data"]["keys"], ordered_json({"k1", "k2"}));
    EXPECT_TRUE(first["timestamp"].is_number());
    // A name already in use is answered with 500, and the group is not overwritten.
    EXPECT_EQ(post("/api/key_groups", group("A")).status, 500);

    // A rename onto a taken name keeps the old group; a free name moves it.
    EXPECT_EQ(console->request("PUT", "/api/key_groups/A", R"({"new_name":"B"})").status, 500);
    // Both groups have to survive the refused rename, with B still carrying its own description.
    auto groups = json_of(console->request("GET", "/api/key_groups"))["groups"];
    EXPECT_TRUE(groups.contains("A"));
    EXPECT_EQ(groups["B"]["description"], "d");
    const auto renamed =
        json_of(console->request("PUT", "/api/key_groups/A", R"({"new_name":"C","icon":"fa-x"})"));
    EXPECT_EQ(renamed.value("group_name", ""), "C");
    // The total is two adds plus a rename, which is sent as a delete followed by an add. Positions
    // 2 and 3 hold only if the duplicate add and the refused rename published nothing.
    ASSERT_TRUE(synced.wait_count("/QIV/console/key_group_sync", 4, 10s));
    const auto gone = ordered_json::parse(synced.all()[2].payload);
    const auto added = ordered_json::parse(synced.all()[3].payload);
    EXPECT_EQ(gone["action"], "delete");
    // A deletion carries no group data, just an explicit null.
    EXPECT_TRUE(gone["data"].is_null());
    // Description and keys move over from A, the icon comes from the request, and the colour is a
    // default that was not sent. ordered_json compares objects in key order, so the order of these
    // four fields is checked too.
    EXPECT_EQ(
        added["data"],
        ordered_json({{"description", "d"}, {"keys", {"k1", "k2"}}, {"icon", "fa-x"}, {"color", "#36dfcf"}}));
    // Read back through the console, the rename has to have moved the stored group as well, not
    // merely announced it.
    groups = json_of(console->request("GET", "/api/key_groups"))["groups"];
    EXPECT_FALSE(groups.contains("A"));
    EXPECT_EQ(groups["C"]["keys"], ordered_json({"k1", "k2"}));
    EXPECT_EQ(json_of(console->request("DELETE", "/api/key_groups/C")).value("success", ""),
              "گروه کلید با موفقیت حذف شد");
    EXPECT_EQ(console->request("DELETE", "/api/key_groups/C").status, 404);
    // Updating a group that is gone gives 404 and does not create it.
    EXPECT_EQ(console->request("PUT", "/api/key_groups/C", R"({"icon":"fa-y"})").status, 404);
}
