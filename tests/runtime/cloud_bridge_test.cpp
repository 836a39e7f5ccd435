// The cloud bridge: topic policy, the election, and the bridge itself between a local broker
// and a "cloud" broker with a WebSocket-over-TLS listener, a CA made for the test and a password
// derived from the device id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/scheduler.hpp"
#include "runtime/cloud_bridge.hpp"
#include "runtime/cloud_election.hpp"
#include "runtime/cloud_identity.hpp"
#include "runtime/cloud_topics.hpp"
#include "tests/support/cloud_site.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using runtime::MirrorPlan;

namespace {

struct TopicRow {
    const char* topic;
    // The values in a row follow this order. leader_gated is compared with is_global_mirror_topic
    // and forced_retain with is_always_retained_mirror_topic.
    bool mirror, inject, leader_gated, forced_retain, realtime;
};

// topic                                   mirror inject leader retain realtime
const TopicRow kTopicRows[] = {
    {"music/status", true, false, false, false, true},
    {"music/command", false, true, false, false, false},
    {"MUSIC/Command", false, true, false, false, false},
    {"smartpanel/pong", true, false, false, false, false},
    {"call_topic", true, false, true, false, false},
    {"/QIV/relay12/out/string", true, false, true, true, true},
    {"/QIV/relay12/in/string", false, true, false, false, false},
    {"/QIV/relay12/out/r3", false, false, false, true, true},
    {"/QIV/relayGroup_key/in/r3", false, true, false, false, false},
    {"qiv/cloud_bridge/claim/x", false, false, false, false, false},
    {"smartpanel/status/hall", true, true, true, true, true},
    {"smartpanel/config/hall", true, true, true, true, false},
    {"smartpanel/rouls", true, true, true, true, false},
    {"smartpanel/keyids", true, false, true, true, false},
    {"smartpanel/home_modes/active", true, false, true, true, false},
    {"ac/1/state", true, true, true, true, true},
    {"ac/1/set", false, true, true, false, false},
    {"burglar-7/partition/1/cmd", false, true, true, false, false},
    {"qiv/irtp/4/cmd", true, true, false, false, false},
    {"qiv/irrf/4/stat", true, false, false, false, true},
    {"paging/talkback/9/ready", true, true, false, false, false},
    {"paging/talkback/9/start", true, false, false, false, false},
    {"v1/devices/me/rpc", false, false, false, false, false},
    {"qiv/speaker/event", false, false, false, false, false},
    {"qiv/sip/ring_volume", false, false, false, false, false},
    {"qiv/sip/status", true, false, false, false, true},
    {"smartpanel/background", false, false, false, false, false},
    {"music/album_art/5", false, false, false, false, false},
    {"aa:bb:cc:dd:ee:0f", true, true, false, false, false},
    {"aabbccddee0f", true, true, false, false, false},
    {"aabbccddee0", true, false, false, false, false},
    {"energymon/1", true, false, true, false, false},
    {"speaker/status", true, false, false, false, true},
    {"qiv/rtp/lease/101", true, true, false, false, false},
};

// Many rows come in near pairs that pin down where a rule ends. The relay's out/string is mirrored
// but its out/r3 is not, and twelve hex digits may be injected while eleven may not. Mirror and
// inject are independent: music/status only goes out, music/command only comes in, and
// smartpanel/status/hall does both.
TEST(CloudTopics, DecisionTable) {
    for (const auto& r : kTopicRows) {
        SCOPED_TRACE(r.topic);
        EXPECT_EQ(runtime::is_local_cloud_mirror_allowed_topic(r.topic), r.mirror);
        EXPECT_EQ(runtime::is_cloud_inject_allowed_topic(r.topic), r.inject);
        EXPECT_EQ(runtime::is_global_mirror_topic(r.topic), r.leader_gated);
        EXPECT_EQ(runtime::is_always_retained_mirror_topic(r.topic), r.forced_retain);
        EXPECT_EQ(runtime::is_cloud_realtime_topic(r.topic), r.realtime);
        // The dispatcher's quick test agrees with the full rules.
        EXPECT_EQ(runtime::may_mirror_without_user(r.topic),
                  r.forced_retain || runtime::is_mirrored_without_user(r.topic));
    }
}

// The relay needs an id and the last part must match to its end, so "/QIV/relay/out/r1" and
// "out/r1x" fail. The leading slash is optional, but QIV must be in capitals.
TEST(CloudTopics, LegacyRelayTopicsAndTheNamespace) {
    for (const char* t : {"/QIV/relay5/out/r12", "QIV/relay5/in/input3", "/QIV/relayA/out/relay_cnt",
                          "/QIV/relay5/out/mac", "/QIV/relay5/in/i0"})
        EXPECT_TRUE(runtime::is_legacy_relay_topic(t)) << t;
    for (const char* t : {"/QIV/relay5/out/string", "/QIV/relayGroup_key/in/r1", "/QIV/relay/out/r1",
                          "/QIV/relay5/out/r", "/QIV/relay5/out/r1x", "/qiv/relay5/out/r1"})
        EXPECT_FALSE(runtime::is_legacy_relay_topic(t)) << t;

    // The id and topic are joined with one slash whether or not the topic starts with one. The way
    // back cannot see which it was, so relay topics get their leading slash restored and others,
    // like music/command, do not.
    EXPECT_EQ(runtime::cloud_topic_for("dev1", "/QIV/relay9/out/string"), "dev1/QIV/relay9/out/string");
    EXPECT_EQ(runtime::local_topic_for("dev1", "dev1/QIV/relay9/out/string"), "/QIV/relay9/out/string");
    EXPECT_EQ(runtime::local_topic_for("dev1", "dev1/music/command"), "music/command");
    // The id has to be followed by a slash, so dev1 does not claim the topics of dev12. An empty
    // id matches nothing, even where the topic starts with a slash.
    EXPECT_EQ(runtime::local_topic_for("dev1", "dev12/music/command"), std::nullopt);
    EXPECT_EQ(runtime::local_topic_for("", "/music/command"), std::nullopt);
}

TEST(CloudTopics, MirrorPlans) {
    struct Row {
        const char* topic;
        int qos;
        bool retain, leader, user;
        MirrorPlan::Action action;
        int want_qos;
        bool want_retain;
    };
    // The plan may change both QoS and retain. music/status goes from QoS 0 to 1 once a user is
    // active, the relay bitmap from 1 down to 0, and smartpanel/rouls becomes retained although it
    // arrived without the flag. smartpanel/rouls passes without a user but needs leadership, while
    // music/command is dropped even with both because it is not mirrored at all.
    const Row rows[] = {
        {"music/status", 0, false, true, false, MirrorPlan::Drop, 0, false},
        {"music/status", 0, false, true, true, MirrorPlan::Publish, 1, false},
        {"music/status", 0, true, true, true, MirrorPlan::PublishTwice, 1, true},
        {"smartpanel/pong", 0, false, true, false, MirrorPlan::Publish, 0, false},
        {"smartpanel/rouls", 1, false, false, true, MirrorPlan::NotLeader, 0, false},
        {"smartpanel/rouls", 1, false, true, false, MirrorPlan::Publish, 1, true},
        {"/QIV/relay3/out/string", 1, false, true, true, MirrorPlan::Coalesce, 0, true},
        {"music/command", 1, false, true, true, MirrorPlan::Drop, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.topic) + " user=" + std::to_string(r.user));
        const auto plan = runtime::plan_cloud_mirror(r.topic, r.qos, r.retain, r.leader, r.user, false);
        EXPECT_EQ(plan.action, r.action);
        // Nothing is sent for these two actions, so their QoS and retain columns are only fillers.
        if (plan.action == MirrorPlan::Drop || plan.action == MirrorPlan::NotLeader) continue;
        EXPECT_EQ(plan.qos, r.want_qos);
        EXPECT_EQ(plan.retain, r.want_retain);
    }
    // The row above for this topic passes false as the last argument and gets Coalesce; with true
    // the same input is published at once.
    EXPECT_EQ(runtime::plan_cloud_mirror("/QIV/relay3/out/string", 1, false, true, true, true).action,
              MirrorPlan::Publish);
}

// Claims are ranked by the time stamped in them, but they expire by the time they were heard. The
// fake clock lets the test move these two apart.
TEST(CloudElection, NewestFreshClaimOfTheIdentityLeads) {
    auto clock = std::make_shared<common::FakeClock>();
    runtime::CloudClaimBoard board(clock);
    const double t0 = clock->wall_seconds();
    // With no claims a server counts itself as leader, so a lone site does not wait for an
    // election.
    EXPECT_TRUE(board.is_leader("dev", "hall"));  // nothing heard yet

    board.note("dev/hall", t0);
    board.note("dev/kitchen", t0 + 1);
    board.note("other/zzz", t0 + 50);  // another identity never counts
    EXPECT_FALSE(board.is_leader("dev", "hall"));
    EXPECT_TRUE(board.is_leader("dev", "kitchen"));
    EXPECT_EQ(board.leader_key("dev"), "dev/kitchen");

    clock->advance(2s);
    // Hall's renewed claim at t0 + 2 beats kitchen's t0 + 1, so leadership moves back without
    // kitchen withdrawing.
    board.note("dev/hall", t0 + 2);
    EXPECT_TRUE(board.is_leader("dev", "hall"));

    // Equal times: the key heard first wins.
    board.note("dev/kitchen", t0 + 2);
    EXPECT_TRUE(board.is_leader("dev", "hall"));

    // Freshness counts from hearing: a claim stamped an hour ahead leads only 30 s.
    board.note("dev/forged", t0 + 3600);
    EXPECT_EQ(board.leader_key("dev"), "dev/forged");
    // 29 s after hearing, the claim still holds although hall and kitchen are just as old; the
    // next 2 s bring it to 31 s, past the limit. With no fresh claim left, the board behaves as it
    // did when empty.
    clock->advance(29s);
    EXPECT_EQ(board.leader_key("dev"), "dev/forged");
    clock->advance(2s);
    EXPECT_EQ(board.leader_key("dev"), std::nullopt);  // every claim is now stale
    EXPECT_TRUE(board.is_leader("dev", "hall"));
}

TEST(CloudElection, LegacyClaimsAloneLeadOnlyForTheBareId) {
    auto clock = std::make_shared<common::FakeClock>();
    runtime::CloudClaimBoard board(clock);
    const double t0 = clock->wall_seconds();
    // A claim without a server part cannot say which server sent it. While only such claims exist,
    // a server of the same identity still counts as leader.
    board.note("dev", t0);
    EXPECT_TRUE(board.is_leader("dev", "hall"));
    board.note("devx", t0 + 5);  // not of this identity
    EXPECT_TRUE(board.is_leader("dev", "hall"));
    board.note("dev/kitchen", t0 - 5);  // any qualified claim makes the pool qualified
    // Kitchen leads although its stamp is 5 s older than the bare claim: once a qualified claim is
    // there, the bare one no longer competes.
    EXPECT_FALSE(board.is_leader("dev", "hall"));
    // Replacement works per byte: the space and the slash give one underscore each and the two
    // UTF-8 bytes of the last letter give two, so three follow the digit.
    EXPECT_EQ(runtime::cloud_claim_server_id("Hall 2/ü"), "Hall_2___");
    EXPECT_EQ(runtime::cloud_claim_server_id(""), "unknown");
}

TEST(CloudIdentity, ClientIdTakesTheNodeOverride) {
    test::ScopedEnv node("QIV_CLOUD_NODE_ID", "00a1b2c3d4e5");
    // The id takes the last six characters of the node and the first six of the device id, with
    // other characters replaced: "dev:1 " becomes "dev_1_" and the final x is cut off.
    EXPECT_EQ(runtime::cloud_client_id("dev:1 x"), "qiv_cloud_c3d4e5_dev_1_");
    // Set on top of the first override and undone before it, as locals are destroyed in reverse
    // order.
    test::ScopedEnv none("QIV_CLOUD_NODE_ID", "0");
    EXPECT_EQ(runtime::cloud_client_id("d"), "qiv_cloud_local0_d");
}

// The bridge between two real brokers, in this process.
struct CloudRig {
    // Has to stay above cloud: members are initialised in the order they are declared, and the
    // broker's user name and password are both built from it.
    std::string uuid = runtime::get_cloud_device_uuid();
    // The same secret goes into the cloud broker's password below, so the bridge can log in only
    // if it derives the password from this variable in the same way.
    test::ScopedEnv secret{"QIV_CLOUD_SECRET", "rig-secret"};
    test::ScopedEnv host{"QIV_CLOUD_MQTT_HOST", "localhost"};
    test::MosquittoBroker local;
    test::MosquittoBroker cloud{
        {.tls = true, .username = uuid, .password = runtime::derive_cloud_password(uuid, "rig-secret")}};
    // Optional because it is set only after the cloud broker has started, when start() takes the
    // path of its CA file.
    std::optional<test::ScopedEnv> ca;
    test::TempDir root{"qiv-cloud"};
    std::shared_ptr<common::MqttClient> local_client;
    std::shared_ptr<common::Scheduler> scheduler = std::make_shared<common::Scheduler>();
    std::unique_ptr<runtime::CloudBridge> bridge;
    std::unique_ptr<common::MqttClient> app;  // the cloud app
    test::MessageLog app_log, local_log;
    std::unique_ptr<common::MqttClient> local_watch;

    ::testing::AssertionResult start() {
        if (!local.start()) return ::testing::AssertionFailure() << local.error();
        if (!cloud.start()) return ::testing::AssertionFailure() << cloud.error();
        // OpenSSL reads its default CA file from this variable, so it must be set before any
        // client opens a TLS connection to the cloud broker.
        ca.emplace("SSL_CERT_FILE", cloud.ca_file().string());
        local_client = std::make_shared<common::MqttClient>(local.client_options());
        if (!local_client->connect(5s).ok()) return ::testing::AssertionFailure() << "local connect";
        // The watchers connect before the bridge exists, so the logs can also catch what it
        // publishes as soon as it connects.
        if (auto ok = test::connect_site_watchers(local, cloud, uuid, local_log, app_log, local_watch, app);
            !ok)
            return ok;

        runtime::CloudBridgeContext ctx;
        ctx.install_root = root.path();
        ctx.support_dir = root.path() / "Support";
        std::filesystem::create_directories(ctx.support_dir);
        ctx.local_client = [this] { return local_client; };
        ctx.server_id = [] { return std::string("Hall"); };
        ctx.local_mqtt_host = [] { return std::string("127.0.0.1"); };
        ctx.settings = {true, false, cloud.wss_port()};
        ctx.clock = common::system_clock();
        ctx.scheduler = scheduler;
        bridge = std::make_unique<runtime::CloudBridge>(std::move(ctx));
        bridge->_probe_and_store_runtime_capabilities("1.0.0", false);
        bridge->_start_cloud_mqtt_bridge();
        // Connecting runs in the background and there may be no client yet, hence the null check
        // on each poll.
        if (!test::wait_until(
                [&] {
                    auto c = bridge->cloud_client();
                    return c && c->is_connected();
                },
                20s))
            return ::testing::AssertionFailure() << "bridge did not connect";
        return ::testing::AssertionSuccess();
    }
    ~CloudRig() {
        // The scheduler stops first so that no pending job can run against a bridge that is
        // already destroyed. Both happen here, in the destructor body, while the brokers and logs
        // are still alive.
        scheduler->stop();
        bridge.reset();
    }
    // Takes the local topic and compares it in its cloud form, so tests can use the same name on
    // both sides.
    std::vector<common::MqttMessage> on_app(const std::string& local_topic) {
        std::vector<common::MqttMessage> out;
        for (auto& m : app_log.all())
            if (m.topic == runtime::cloud_topic_for(uuid, local_topic)) out.push_back(m);
        return out;
    }
};

TEST(CloudBridgeLive, MirrorsUnderTheUserWindowAndCoalescesRelayBitmaps) {
    CloudRig rig;
    ASSERT_TRUE(rig.start());
    auto& b = *rig.bridge;
    // A connect publishes the brand on both brokers.
    EXPECT_TRUE(rig.app_log.wait_count(runtime::cloud_topic_for(rig.uuid, "smartpanel/brand"), 1, 5s));

    // No cloud user: live status stays home, the pong goes out.
    b._cloud_mirror_publish("music/status", "{\"a\":1}");
    b._cloud_mirror_publish("smartpanel/pong", "p1");
    // The pong went out after it on the same connection at the same QoS: a status would be here.
    ASSERT_TRUE(rig.app_log.wait_count(runtime::cloud_topic_for(rig.uuid, "smartpanel/pong"), 1, 5s));
    EXPECT_TRUE(rig.on_app("music/status").empty());

    // Through the local client's own publish, once a user is active.
    b._mark_cloud_user_activity();
    // Nothing calls the bridge here: the status must reach the cloud because the bridge picks up
    // what is published through the local client it was given.
    rig.local_client->publish("music/status", "{\"a\":2}", 0, false);
    ASSERT_TRUE(rig.app_log.wait_count(runtime::cloud_topic_for(rig.uuid, "music/status"), 1, 5s));
    EXPECT_EQ(rig.on_app("music/status").at(0).payload, "{\"a\":2}");

    // Ten bitmaps in a burst: one retained publish of the last.
    const std::string relay = "/QIV/relay77/out/string";
    // The payloads run from 100:0:3 to 109:0:3, so the one that arrives shows whether the last of
    // the burst was kept. QoS 1 and no retain are passed in, yet the retain flag is forced for
    // this topic.
    for (int i = 0; i < 10; ++i) b._cloud_mirror_publish(relay, "10" + std::to_string(i) + ":0:3", 1, false);
    // Once the last is in, so is anything sent before it on that connection; none is due after it.
    ASSERT_TRUE(test::wait_until([&] {
        return test::has_message(rig.app_log, runtime::cloud_topic_for(rig.uuid, relay), "109:0:3");
    }));
    // The job name holds the topic in lower case without its leading slash. No pending job means
    // that no further publish is waiting, which makes the count of one below final.
    EXPECT_FALSE(rig.scheduler->pending("cloud.coalesce:qiv/relay77/out/string"));
    ASSERT_EQ(rig.on_app(relay).size(), 1u);
    EXPECT_EQ(rig.on_app(relay).at(0).payload, "109:0:3");
    // Declared before the client that records into it, so it is destroyed after that client.
    test::MessageLog late;
    // A broker sets the retained flag on messages it had stored before the subscription, not on
    // live ones. Only a client that subscribes now can therefore show that the bitmap was kept.
    common::MqttClient fresh(rig.cloud.client_options(common::MqttTransport::WebSocketTls));
    fresh.set_message_callback(late.recorder());
    ASSERT_TRUE(fresh.connect(10s).ok());
    fresh.subscribe(runtime::cloud_topic_for(rig.uuid, relay), 1);
    ASSERT_TRUE(late.wait_count(runtime::cloud_topic_for(rig.uuid, relay), 1, 5s));
    EXPECT_TRUE(late.all().at(0).retained);
    EXPECT_EQ(late.all().at(0).payload, "109:0:3");

    // The mirror's echo from the cloud is not injected back.
    b._cloud_mirror_publish("smartpanel/status/hall", "on", 1, true);
    ASSERT_TRUE(rig.app_log.wait_count(runtime::cloud_topic_for(rig.uuid, "smartpanel/status/hall"), 1, 5s));
    // The broker queued the echo for the bridge before the app had the status, so the bridge
    // takes it before a message the app sends now; once that one is injected, so would the echo be.
    ASSERT_TRUE(
        rig.app->publish(runtime::cloud_topic_for(rig.uuid, "smartpanel/status/marker"), "m", 1, false)
            .wait(5s));
    ASSERT_TRUE(test::wait_until([&] {
        return test::has_message(rig.local_log, "qiv/cloud_bridge/injected", "smartpanel/status/marker");
    }));
    // Each injection is reported locally with the injected topic as payload. The marker must be
    // the only topic reported, as one for smartpanel/status/hall would mean that the echo got
    // through.
    for (const auto& m : rig.local_log.all()) {
        if (m.topic == "qiv/cloud_bridge/injected") {
            EXPECT_EQ(m.payload, "smartpanel/status/marker");
        }
    }
}

}  // namespace
