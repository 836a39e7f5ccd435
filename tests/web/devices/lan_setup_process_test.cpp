// Speakers and air sensors set up through the real QIV_UI: device stand-ins answer from a second
// network namespace across a veth (the console is 10.77.0.1), mosquitto is the console's broker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "telephony/fosensor_client.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/lan_devices.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The last parts of the per-value topics under a sensor's old name. With the main topic, these 14
// names make 15 topics that a rename has to clear.
const std::vector<std::string> kLegacyParams = {"temperature", "temp", "humidity", "hum",  "co2",
                                                "tvoc",        "hcho", "pm25",     "pm10", "pm1",
                                                "noise",       "hv",   "light",    "smoke"};

// A row has 16 columns and is read by position: the number sits at index 2 and the MAC at index
// 10, so a column added or dropped in the middle shifts the rest.
json speaker_row(const std::string& name, const std::string& ip, const std::string& number,
                 const std::string& mac) {
    return json::array({name, ip, number, "50", "0", "", "", "", "", "", mac, "", "", "1.0.0", 0, 1});
}

// Every HTTP request a host is sent, whole: what a host that is no speaker would learn.
class RecordingHost {
public:
    // The two patterns together cover the root and every path below it. The socket belongs to the
    // namespace the object is created in, so it has to be built inside the callback of
    // start_devices().
    explicit RecordingHost(const std::string& address) {
        for (const char* pattern : {"/", "/<path:rest>"})
            server_.router().add("GET,POST,PUT", pattern, [this](web::core::Request& req) {
                // Requests are handled by the server while the test may be calling seen(), so both
                // sides take the lock.
                std::lock_guard lk(mu_);
                // Keeps the Authorization header and the body, so a login would show whichever way
                // it was sent.
                seen_.push_back(req.method + " " + req.target + " " + req.headers.value("Authorization") +
                                " " + req.body);
                return web::core::Response::text("", 404);
            });
        // A failed bind is kept as a flag rather than reported here. The fixture asserts it after
        // construction.
        listening_ = server_.listen({"http", address, 80, nullptr, false, nullptr}).ok;
        server_.start();
    }
    // The handlers use mu_ and seen_, which are declared after server_ and so destroyed before it.
    // The server has to be stopped before that happens.
    ~RecordingHost() { server_.stop(); }
    bool listening() const { return listening_; }
    // Returns a copy made under the lock, so the caller can compare it while requests still come
    // in.
    std::vector<std::string> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    web::core::HttpServer server_;
    bool listening_ = false;
    // Mutable because seen() is const and still has to lock it.
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

// The console "Hall" (10.77.0.1) with its broker account; two speakers (gen2 at .2 numbered 12
// in group 700, gen1 at .3), a camera (.4, its web page recording what it is sent), an air sensor
// named A1 (.5) and a host that answers no discovery (.6, recording too) on the LAN.
class LanSetupProcess : public ::testing::Test {
protected:
    // Broker, settings files and devices are ready before the console is spawned, so it reads its
    // settings and speaker list once they are complete.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        // The same account is written to the console's settings below. The sensor test later
        // expects the console to hand it on to the device.
        bo.username = "hall";
        bo.password = "b-secret";
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();

        const auto root = dir.path() / "root";
        fs::create_directories(root / "Support");
        // The broker is given here as loopback, which would mean the device itself when sent to a
        // speaker or sensor. The write tests therefore expect the console's address on the LAN
        // instead.
        ASSERT_TRUE(
            common::write_file(root / "Support" / "Set_Console.txt", json({{"console_account",
                                                                            {{"Sp_Name", "Hall"},
                                                                             {"MQTT IP", "127.0.0.1"},
                                                                             {"MQTT Username", "hall"},
                                                                             {"MQTT Password", "b-secret"}}},
                                                                           {"sip_enabled", false}})
                                                                         .dump(4)));
        ASSERT_TRUE(
            common::write_file(support() / "Speakers.txt",
                               json::array({speaker_row("Lobby", "10.77.0.2", "12", "02:7A:C3:01:02:03"),
                                            speaker_row("Lobby b", "10.77.0.2", "12#201", ""),
                                            speaker_row("Bar", "10.77.0.9", "30", "")})
                                   .dump()));
        // The second group is marked deleted, so it must not be offered among the defaults.
        ASSERT_TRUE(common::write_file(
            support() / "Group.txt",
            json::array({{{"G.No", "700"}, {"Del", "False"}}, {{"G.No", "701"}, {"Del", "True"}}}).dump()));

        start_devices();
        // An ASSERT that fails inside start_devices() leaves only that function, so SetUp has to
        // look for the failure itself before going on.
        ASSERT_FALSE(HasFatalFailure());

        auto env = test::backend_test_env(root, dir.path() / "userdata");
        http = std::stoi(env["QIV_HTTP_PORT"]);
        backend = test::spawn_console_with_web(env, out);
        ASSERT_TRUE(backend);
        ASSERT_TRUE(out->wait_for("✅ Web console serving on", 60s)) << out->text();

        // Subscribes to nothing yet. Each test picks its own topics, and so what ends up in log.
        watcher = std::make_unique<common::MqttClient>(broker->client_options());
        watcher->set_message_callback(log.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
    }

    void TearDown() override {
        // Null when SetUp failed before the console was spawned.
        if (backend) test::stop_backend(*backend, *out);
    }

    void start_devices() {
        // The MAC matches the one in the Lobby row. The gen1 reply sets a description and no
        // device mode, so the two kinds look different already at discovery.
        test::ZorvanReplyFields gen2;
        gen2.ip = {10, 77, 0, 2};
        gen2.mac = {0x02, 0x7A, 0xC3, 0x01, 0x02, 0x03};
        gen2.device_mode = "XPW-20";
        gen2.version = "3.1.0";
        test::ZorvanReplyFields gen1;
        gen1.ip = {10, 77, 0, 3};
        gen1.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        gen1.description = "Network Speaker";
        // The camera answers the same discovery probes as the speakers, so it is counted as seen.
        // Only the content of its reply tells that it is no speaker.
        test::ZorvanReplyFields camera;
        camera.ip = {10, 77, 0, 4};
        camera.mac = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
        camera.description = "IPCamera";
        camera.device_mode = "IPC-2";
        const std::vector<test::ZorvanDevice> zorvan = {{"10.77.0.2", {}, {test::zorvan_reply(gen2)}},
                                                        {"10.77.0.3", {}, {test::zorvan_reply(gen1)}},
                                                        {"10.77.0.4", {}, {test::zorvan_reply(camera)}}};
        // The sensor stores its values with decorations: a scheme in front of the broker, a colon
        // in front of the port, and its name as the tail of the topic. Discovery is expected to
        // turn these into a plain server address and the name "A1".
        const std::string sensor = test::sensor_block({{"ip", "10.77.0.5"},
                                                       {"mac", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
                                                       {"product_model", "FS-AQ7"},
                                                       {"broker_domain", "tcp://10.0.0.8"},
                                                       {"broker_port", ":1883"},
                                                       {"username", "old-user"},
                                                       {"password", "old-pass"},
                                                       {"publish_topic1", "/QIV/AIRA1"},
                                                       {"publish_interval", 30}});
        test::VethAddresses veth;
        veth.more_theirs = {"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"};
        std::string error;
        const bool ran = test::run_from_second_namespace(
            [&] {
                devices = std::make_unique<test::ZorvanStandIn>(zorvan);
                // The last argument must not turn up in a discovery reply, which
                // SpeakersFoundAndRenumbered checks. The group number set here is one the write
                // has to carry over.
                gen2_speaker =
                    std::make_unique<test::Gen2SpeakerStandIn>("10.77.0.2", 80,
                                                               ordered_json{{"enable", 1},
                                                                            {"serverIP", "10.0.0.8"},
                                                                            {"serverPort", 1883},
                                                                            {"speaker_no", 12},
                                                                            {"group_no", 700},
                                                                            {"group_range", "700,799"},
                                                                            {"name", "Lobby"},
                                                                            {"interrupt", 1}},
                                                               "907318");
                // This family uses other keys than gen2 and holds its groups as a list, while gen2
                // has one group number and a range.
                gen1_speaker =
                    std::make_unique<test::Gen1SpeakerStandIn>("10.77.0.3", 80,
                                                               ordered_json{{"Console IP", "10.0.0.8"},
                                                                            {"Sp_Name", "Bar"},
                                                                            {"Sp_No", 30},
                                                                            {"Sp_Group_No", {700}}},
                                                               "Superadmin", "MVR@5927");
                sensors = std::make_unique<test::SensorStandIn>(
                    std::vector<test::SensorDevice>{{"10.77.0.5", sensor}});
                camera_page = std::make_unique<RecordingHost>("10.77.0.4");
                silent_host = std::make_unique<RecordingHost>("10.77.0.6");
            },
            &error, veth);
        // Checked before the pointers are used: if the callback did not run they are still null.
        ASSERT_TRUE(ran) << error;
        ASSERT_TRUE(devices->listening() && sensors->listening());
        ASSERT_TRUE(camera_page->listening() && silent_host->listening());
        ASSERT_EQ(gen2_speaker->port(), 80);
        ASSERT_EQ(gen1_speaker->port(), 80);
    }

    // Returns the reply whatever its status, so the refusals are checked the same way as the
    // successes.
    test::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        return test::console_call(http, method, target, body);
    }
    // A body that is not JSON becomes a discarded value instead of throwing from the parser.
    static json answer(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

    fs::path support() const { return dir.path() / "root" / "Support"; }

    // Declared first and so destroyed last, after everything that keeps files in it.
    test::TempDir dir{"qiv-lan-setup"};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::ZorvanStandIn> devices;
    std::unique_ptr<test::Gen2SpeakerStandIn> gen2_speaker;
    std::unique_ptr<test::Gen1SpeakerStandIn> gen1_speaker;
    std::unique_ptr<test::SensorStandIn> sensors;
    std::unique_ptr<RecordingHost> camera_page, silent_host;
    std::unique_ptr<common::Child> backend;
    std::unique_ptr<test::OutputWatch> out;
    // Also what a backend that died or hung left behind.
    test::BackendGuard guard{backend, dir.path() / "root"};
    test::MessageLog log;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    int http = 0;
};

}  // namespace

// Goes through the setup page's steps in order: defaults, discovery, then a write that gives the
// speaker a new number. The last part holds a port until the test ends, so nothing that needs
// discovery can follow it.
TEST_F(LanSetupProcess, SpeakersFoundAndRenumbered) {
    const auto defaults = answer(call("GET", "/api/speaker_setup/defaults"));
    EXPECT_EQ(defaults["groups"], json::array({700}));
    // Numbers 12 and 30 are taken in the speaker list, and the number offered is 100, not 13 or
    // 31.
    EXPECT_EQ(defaults["next_free_no"], 100);

    const auto found = call("POST", "/api/speaker_setup/discover");
    ASSERT_EQ(found.status, 200) << found.body;
    const auto list = answer(found);
    EXPECT_EQ(list["total_seen"], 3);  // the two speakers and the camera; never the console
    // The camera was seen but is not offered. The checks below also rely on the order, the lower
    // address first.
    ASSERT_EQ(list["devices"].size(), 2u) << list.dump();
    const auto& g2 = list["devices"][0];
    EXPECT_EQ(g2["ip"], "10.77.0.2");
    EXPECT_EQ(g2["family"], "gen2");
    EXPECT_EQ(g2["model"], "XPW-20");
    EXPECT_EQ(g2["sp_no"], 12);
    EXPECT_EQ(g2["group_no"], 700);
    EXPECT_EQ(g2["group_range"], "700,799");
    // This address is in the speaker list already. The gen1 device shares only a name and a number
    // with a row there, so it is expected as not added.
    EXPECT_EQ(g2["already_added"], true);
    const auto& g1 = list["devices"][1];
    EXPECT_EQ(g1["ip"], "10.77.0.3");
    EXPECT_EQ(g1["family"], "gen1");
    EXPECT_EQ(g1["name"], "Bar");
    EXPECT_EQ(g1["groups"], json::array({700}));
    EXPECT_EQ(g1["already_added"], false);
    EXPECT_EQ(list.dump().find("907318"), std::string::npos);

    // A name of 49 characters is over the limit and is refused before the valid write is tried.
    const auto too_long =
        call("POST", "/api/speaker_setup/write",
             {{"ip", "10.77.0.2"}, {"family", "gen2"}, {"name", std::string(49, 'n')}, {"sp_no", 15}});
    EXPECT_EQ(too_long.status, 400);
    EXPECT_EQ(answer(too_long)["error"], "invalid_name");

    // Subscribed before the write, since the message waited for below is a result of it.
    ASSERT_TRUE(watcher->subscribe("smartpanel/speaker_no/request", 1).wait(5s));
    // Counted first, so that the last request looked at below is known to be a new one.
    const std::size_t before = gen2_speaker->requests().size();
    const auto written = call("POST", "/api/speaker_setup/write",
                              {{"ip", "10.77.0.2"}, {"family", "gen2"}, {"name", "Lobby"}, {"sp_no", 15}});
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(answer(written),
              json({{"success", true}, {"old_no", 12}, {"sp_no", 15}, {"broker_ip", "10.77.0.1"}}));
    const auto requests = gen2_speaker->requests();
    ASSERT_GT(requests.size(), before);
    // The last request is the one that writes the settings. The call did not name a group, so the
    // 700 in it was taken over from what the speaker already had.
    const auto& sent = requests.back()["body"];
    EXPECT_EQ(sent["command"], "s.network.mqtt");
    EXPECT_EQ(sent["content"]["mqtt"]["group_no"], 700);
    EXPECT_EQ(sent["content"]["mqtt"]["speaker_no"], 15);
    EXPECT_EQ(sent["content"]["mqtt"]["serverIP"], "10.77.0.1");
    const auto rows = json::parse(common::read_file(support() / "Speakers.txt").value_or("[]"));
    // Both rows of the old number are gone, "12" as well as "12#201", and no row for 15 was added
    // by the write. The console instead asks the speakers for their list, which is the message
    // checked next.
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0][2], "30");
    ASSERT_TRUE(log.wait_count("smartpanel/speaker_no/request", 1));
    EXPECT_EQ(json::parse(log.all().back().payload), json({{"command", "get_list"}}));

    // Takes the UDP port that discovery has to bind, so the bind fails and the system's own error
    // text comes back with a 409. It is released when the test ends.
    test::HeldUdpPort held(5001);
    ASSERT_TRUE(held.bound());
    const auto busy = call("POST", "/api/speaker_setup/discover");
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(answer(busy)["error"], "Address already in use");
}

// The speakers' logins go only to a host that answered the discovery probes as a speaker: a
// camera and a host that answers nothing are refused and sent nothing over HTTP.
TEST_F(LanSetupProcess, SpeakerLoginsGoOnlyToSpeakers) {
    // One request to send to each host. The address is part of the body.
    struct Case {
        std::string path;
        json body;
    };
    // Each host gets all four requests. Neither a password typed in by the user nor a family named
    // in the write may stand in for an answer to discovery.
    for (const char* ip : {"10.77.0.4", "10.77.0.6"}) {
        for (const auto& c : std::vector<Case>{
                 {"/api/speaker_setup/read", {{"ip", ip}}},
                 {"/api/speaker_setup/read", {{"ip", ip}, {"password", "typed-pw"}}},
                 {"/api/speaker_setup/write", {{"ip", ip}, {"family", "gen2"}, {"name", "X"}, {"sp_no", 40}}},
                 {"/api/speaker_setup/write", {{"ip", ip}, {"family", "gen1"}, {"name", "X"}, {"sp_no", 40}}},
             }) {
            // Names the request, address included, when a check in the loop fails.
            SCOPED_TRACE(c.path + " " + c.body.dump());
            const auto r = call("POST", c.path, c.body);
            EXPECT_EQ(r.status, 504) << r.body;
            EXPECT_EQ(answer(r)["error"], "not_a_qiv_speaker_or_no_reply");
        }
    }
    // Looked at once all requests are done. The recording keeps headers and bodies, so an empty
    // list means that no HTTP request arrived, not just no login.
    EXPECT_EQ(camera_page->seen(), std::vector<std::string>{});
    EXPECT_EQ(silent_host->seen(), std::vector<std::string>{});

    // Speakers are still read with their logins.
    for (const auto& [ip, family] : {std::pair{"10.77.0.2", "gen2"}, std::pair{"10.77.0.3", "gen1"}}) {
        // The request names no family, so the one in the reply was worked out by the console.
        const auto r = call("POST", "/api/speaker_setup/read", {{"ip", ip}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(answer(r)["device"]["family"], family);
    }
}

// Publishes retained values under the sensor's old name, renames the sensor, and checks both what
// the device stored and that the broker keeps nothing of the old name.
TEST_F(LanSetupProcess, AirSensorRenamedAndItsOldTopicsCleared) {
    // The main topic and the 14 per-value topics make 15. The two use different spellings, AIR and
    // air.
    std::vector<std::string> old_topics = {"/QIV/AIRA1"};
    for (const auto& p : kLegacyParams) old_topics.push_back("/QIV/airA1/out/" + p);
    // Published with QoS 1 and the retain flag, and each is waited for, so the broker holds all
    // values before the subscriptions below ask for them.
    for (const auto& t : old_topics) ASSERT_TRUE(watcher->publish(t, "21.5", 1, true).wait(5s));
    ASSERT_TRUE(watcher->subscribe("/QIV/AIRA1", 1).wait(5s));
    // "#" matches everything below this level, so one subscription covers all per-value topics.
    // The retained values arrive right after subscribing, ahead of the clearing messages.
    ASSERT_TRUE(watcher->subscribe("/QIV/airA1/out/#", 1).wait(5s));

    const auto found = call("GET", "/api/air_sensor/discover");
    ASSERT_EQ(found.status, 200) << found.body;
    const auto list = answer(found);
    ASSERT_EQ(list["devices"].size(), 1u) << found.body;
    // The name is the rest of the topic after "/QIV/AIR", so "/QIV/AIRA1" gives "A1".
    EXPECT_EQ(list["devices"][0]["sensor_name"], "A1");
    EXPECT_EQ(list["devices"][0]["server_ip"], "10.0.0.8");
    EXPECT_EQ(list["devices"][0]["mac"], "0A-0B-0C-0D-0E-0F");
    // The device's login and raw topic are searched for in the raw body, so they are found under
    // whatever key they might appear.
    for (const char* secret : {"old-user", "old-pass", "/QIV/AIRA1"})
        EXPECT_EQ(found.body.find(secret), std::string::npos);

    // Taken before the bad request. The equal count after it shows that the name was refused
    // without a frame being sent to the sensor.
    const std::size_t frames = sensors->received().size();
    const auto bad_name = call("POST", "/api/air_sensor/write",
                               {{"ip", "10.77.0.5"},
                                {"sensor_name", "a b"},
                                {"server_ip", "10.77.0.1"},
                                {"publish_interval", 60},
                                {"dhcp", true}});
    EXPECT_EQ(bad_name.status, 400);
    EXPECT_EQ(answer(bad_name)["error"], "invalid_sensor_name");
    EXPECT_EQ(sensors->received().size(), frames);

    // Kept in a variable because the same write is sent again below, when the sensor no longer
    // acknowledges.
    const json rename = {{"ip", "10.77.0.5"},
                         {"sensor_name", "B2"},
                         {"server_ip", "10.77.0.1"},
                         {"publish_interval", 60},
                         {"dhcp", true}};
    const auto written = call("POST", "/api/air_sensor/write", rename);
    ASSERT_EQ(written.status, 200) << written.body;
    // The address stays the same although DHCP is asked for. The old name comes from the device,
    // as the request does not give it.
    EXPECT_EQ(answer(written), json({{"success", true},
                                     {"rebooting", true},
                                     {"old_name", "A1"},
                                     {"sensor_name", "B2"},
                                     {"new_ip", "10.77.0.5"}}));
    const auto block = telephony::fosensor::DeviceConfig(sensors->block("10.77.0.5")).to_dict();
    EXPECT_EQ(block["publish_topic1"], "/QIV/AIRB2");
    EXPECT_EQ(block["broker_domain"], "tcp://10.77.0.1");
    EXPECT_EQ(block["broker_port"], ":1883");
    // The console's own broker account replaces the login that the sensor had before.
    EXPECT_EQ(block["username"], "hall");
    EXPECT_EQ(block["password"], "b-secret");
    EXPECT_EQ(block["subscribe_topic"], "/QIV/AIR/sub");
    EXPECT_EQ(block["publish_interval"], 60);
    EXPECT_EQ(block["dhcp"], true);
    // Not part of the request, so it has to come through the write unchanged.
    EXPECT_EQ(block["product_model"], "FS-AQ7");

    // Each old topic got its retained value and then an empty retained message.
    ASSERT_TRUE(test::wait_until([&] {
        std::size_t empty = 0;
        // Counts empty payloads until there is one for each of the 15 topics. The comparison per
        // topic below then catches one cleared twice while another was left out.
        for (const auto& m : log.all()) empty += m.payload.empty();
        return empty >= old_topics.size();
    }));
    for (const auto& t : old_topics) {
        std::vector<std::string> payloads;
        for (const auto& m : log.all())
            if (m.topic == t) payloads.push_back(m.payload);
        // The exact list matters: a value published again after the clear would show up as a third
        // entry.
        EXPECT_EQ(payloads, (std::vector<std::string>{"21.5", ""})) << t;
    }

    sensors->set_ack(false);
    const auto unacked = call("POST", "/api/air_sensor/write", rename);
    EXPECT_EQ(unacked.status, 504);
    EXPECT_EQ(answer(unacked)["error"], "write_not_acked");

    // Long after the clear, nothing of the old name is retained: the backend, which stamps and
    // republishes air readings, leaves a clear alone.
    EXPECT_EQ(test::retained_payload(broker->client_options(), "/QIV/AIRA1"), "");
    // An empty retained message makes the broker drop what it held for a topic, so a fresh
    // subscriber gets nothing. One per-value topic is checked here beside the main one.
    EXPECT_EQ(test::retained_payload(broker->client_options(), "/QIV/airA1/out/pm25"), "");

    // The sensor's replies come to this fixed port, so with it taken the console cannot listen for
    // them and answers 409 at once. It stays taken until the test ends, which is why this step is
    // last.
    test::HeldUdpPort held(telephony::fosensor::kReplyPort);
    ASSERT_TRUE(held.bound());
    const auto busy = call("POST", "/api/air_sensor/read", {{"ip", "10.77.0.5"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(answer(busy)["error"],
              "UDP port 10000 is already in use - close the NetModeSet/FoSensor configurator and retry");
}
