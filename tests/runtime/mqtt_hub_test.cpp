/*
 * Exercises the MQTT hub at three levels: route lookup on its own, dispatch by handing messages
 * straight to on_mqtt_message, and whole connections through a mosquitto broker. Recorder stands
 * behind the hub's hooks and notes which topics reached the dispatcher and which were taken by own
 * callbacks. HubTest owns the broker, hub, reconnect queue and a fake clock; scheduled work runs
 * when a test advances that clock and runs the scheduler. Broker messages arrive asynchronously,
 * so those tests poll counters, and send a later marker before asserting that something did not
 * happen.
 */
#include "runtime/mqtt_hub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>

#include "common/clock.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_routes.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/json.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "runtime/mqtt_reconnect_queue.hpp"
#include "runtime/mqtt_routes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/mqtt_hub_hook_fns.hpp"
#include "tests/support/thread_cpu.hpp"

namespace qiv::runtime {
namespace {

using common::MqttClient;
using common::MqttMessage;
using common::MqttTransport;
using namespace std::chrono_literals;

// A topic that the filter matches ("+" -> "t1", "#" -> "t1/t2").
std::string sample_topic(std::string_view filter) {
    // ac/+/state becomes ac/t1/state. In /QIV/# the leading slash makes an empty first level,
    // which join puts back to give /QIV/t1/t2.
    auto levels = common::split(filter, '/');
    for (auto& level : levels) level = level == "+" ? "t1" : level == "#" ? "t1/t2" : level;
    return common::join(levels, "/");
}

// Gives one topic for each kind of match, so a test can send a message to every row. A prefix
// pattern needs a tail, here g1; MAC and AC rows match by shape, so a fixed example serves.
std::string sample_topic(const RouteRow& row) {
    switch (row.match) {
        case RouteMatch::Exact:
            return std::string(row.pattern);
        case RouteMatch::Prefix:
            return std::string(row.pattern) + "g1";
        case RouteMatch::AcState:
            return "ac/chip1/state";
        case RouteMatch::MacAddress:
            return "AA:BB:CC:DD:EE:FF";
        case RouteMatch::Filter:
            return sample_topic(row.pattern);
    }
    // Reached only if match holds none of the enumerators above.
    return {};
}

// Everything the hub hands to the hooks, recorded for the tests.
struct Recorder {
    // Guards the sets and ring_volumes, which hub callbacks fill while the test thread reads them.
    // The attach counter is atomic and needs no lock.
    std::mutex mu;
    // Multisets, so that a second delivery of one topic shows as a count of two.
    std::multiset<std::string> dispatched;  // reached the dispatcher (burglar ingest sees all)
    std::multiset<std::string> own;         // own callbacks and pre-handlers
    std::multiset<std::string> mirrored;
    std::vector<int> ring_volumes;
    std::atomic<int> scenario_attaches{0};
    test::MqttHubHookFns fns;  // a test sets more of them before hooks()

    void add(std::multiset<std::string>& where, const std::string& t) {
        std::lock_guard lk(mu);
        where.insert(t);
    }
    std::size_t count(std::multiset<std::string>& where, const std::string& t) {
        std::lock_guard lk(mu);
        return where.count(t);
    }
    void clear() {
        std::lock_guard lk(mu);
        dispatched.clear();
        own.clear();
        mirrored.clear();
    }

    // The hooks capture this, so a Recorder must not be copied or moved once built and has to
    // outlive the hub that uses its hooks.
    Recorder() {
        auto& h = fns;
        h.burglar_ingest = [this](const std::string& t, const std::string&) { add(dispatched, t); };
        // The prefixes claim: and injected: keep these entries apart from the plain topics that
        // the own callbacks add to the same set.
        h.cloud_claim = [this](const std::string& key, double) { add(own, "claim:" + key); };
        h.cloud_injected = [this](const std::string& t) { add(own, "injected:" + t); };
        auto own_cb = [this](MqttClient&, const MqttMessage& m) { add(own, m.topic); };
        h.smartpanel_ping = own_cb;
        h.logs_request = own_cb;
        h.logs_stats_request = own_cb;
        // Like the scenario engine: its device-bus and rules topics never pass the dispatcher.
        h.scenario_attach = [this, own_cb](const ClientPtr& c) {
            // Tests read this counter as the sign that a client's connect callback has run, and to
            // tell a first connect from a rebuild.
            ++scenario_attaches;
            c->add_filter_callback("/QIV/#", own_cb);
            c->add_filter_callback("smartpanel/rouls", own_cb);
            c->subscribe("smartpanel/rouls", 1);
        };
        // Like the music backend, which subscribes one more topic of its own.
        h.music_attach = [](const ClientPtr& c) {
            c->subscribe("music/airplay_status", 0);
            return false;
        };
        h.store_ring_volume_fn = [this](int v) {
            std::lock_guard lk(mu);
            ring_volumes.push_back(v);
        };
    }
    MqttHubHooks hooks() { return fns.hooks(); }
};

// Gives nullopt when the file is absent, cannot be parsed or lacks either key, so a poll that
// comes too early reads as "not yet". Comparing with false therefore holds only for a recorded
// disconnect.
std::optional<bool> status_connected(const std::filesystem::path& support) {
    const auto text = common::read_file(support / "mqtt_status.json");
    if (!text) return std::nullopt;
    const auto rec = common::parse_json(*text);
    if (!rec || !rec->contains("connected") || !rec->contains("timestamp")) return std::nullopt;
    return (*rec)["connected"].get<bool>();
}

class HubTest : public ::testing::TestWithParam<MqttTransport> {
protected:
    void SetUp() override {
        clock = std::make_shared<common::FakeClock>(std::chrono::system_clock::now());
        scheduler = std::make_shared<common::Scheduler>(clock);
    }
    // The hub holds a plain pointer to the queue, and the queue's callback calls into the hub. So
    // the hub stops first, then the queue goes, then the hub. The null check covers a test that
    // ended before make_hub().
    void TearDown() override {
        if (hub) hub->stop();
        queue.reset();
        hub.reset();
    }

    // Reads the ports from the broker, which chooses them at start, so the broker has to be
    // started once before this is called.
    MqttHubConfig config() const {
        MqttHubConfig c;
        c.server = "127.0.0.1";
        c.use_websocket = GetParam() == MqttTransport::WebSocket;
        c.port = c.use_websocket ? broker.ws_port() : broker.tcp_port();
        c.console_name = "Lobby";
        c.support_dir = support.path();
        return c;
    }
    // Hub and queue refer to each other: the hub is built first, the queue gets a callback into
    // it, and the hub then learns of the queue. Without that last link a disconnect would have no
    // queue to leave its request in.
    void make_hub(MqttHubHooks hooks) {
        hub = std::make_unique<MqttHub>(config(), std::move(hooks), clock, scheduler);
        queue = std::make_unique<MqttReconnectQueue>(
            [this](const std::string& server) { hub->do_mqtt_reconnect(server); });
        hub->set_reconnect_queue(queue.get());
    }
    // Connects over TCP whatever the test parameter is, so only the hub's own transport varies.
    // The log's recorder is set before the connect, and the log has to outlive the client.
    std::unique_ptr<MqttClient> publisher(test::MessageLog* log = nullptr) {
        auto c = std::make_unique<MqttClient>(broker.client_options(MqttTransport::Tcp));
        if (log) c->set_message_callback(log->recorder());
        EXPECT_TRUE(c->connect(5s).ok());
        return c;
    }
    // Moving the clock alone runs nothing; run_due() then carries out what has fallen due, on the
    // calling thread.
    void advance(std::chrono::milliseconds d) {
        clock->advance(d);
        scheduler->run_due();
    }
    // Publishes a sample of every subscription and expects each to reach the hub.
    void expect_every_subscription_works(MqttClient& pub) {
        // Counts from an earlier round would satisfy the checks below at once, as this helper runs
        // again after a rebuild.
        rec.clear();
        std::vector<std::string> topics;
        for (const auto& row : mqtt_subscriptions()) {
            const std::string t = sample_topic(row.filter);
            // Different filters can give the same sample, which is then sent only once.
            if (std::find(topics.begin(), topics.end(), t) == topics.end()) topics.push_back(t);
        }
        for (const auto& t : topics) ASSERT_TRUE(pub.publish(t, "1", 1).wait(2s)) << t;
        auto arrived = [&](const std::string& t) {
            // The prefix is 23 characters long, so qiv/cloud_bridge/claim/t1/t1 is looked up as
            // claim:t1/t1.
            if (t.starts_with("qiv/cloud_bridge/claim/"))
                return rec.count(rec.own, "claim:" + t.substr(23)) > 0;
            // This hook gets the payload and not the topic, so the entry to look for is built from
            // the "1" published above.
            if (t == "qiv/cloud_bridge/injected") return rec.count(rec.own, "injected:1") > 0;
            return rec.count(rec.dispatched, t) + rec.count(rec.own, t) > 0;
        };
        EXPECT_TRUE(test::wait_until([&] { return std::all_of(topics.begin(), topics.end(), arrived); }));
        // Checked again one by one after the wait, so that a failure names the topic that is
        // missing.
        for (const auto& t : topics) EXPECT_TRUE(arrived(t)) << t << " did not reach the hub";
        // Own-callback topics never reach the dispatcher.
        for (const char* t : {"smartpanel/ping", "smartpanel/logs_request", "/QIV/t1/t2"}) {
            EXPECT_EQ(rec.count(rec.dispatched, t), 0u) << t;
        }
    }

    test::MosquittoBroker broker;
    test::TempDir support{"qiv-hub"};
    std::shared_ptr<common::FakeClock> clock;
    std::shared_ptr<common::Scheduler> scheduler;
    // Declared before the hub, whose hooks point into it, and so destroyed after it.
    Recorder rec;
    std::unique_ptr<MqttHub> hub;
    std::unique_ptr<MqttReconnectQueue> queue;
};

TEST(MqttRoutes, FirstMatchingRowWinsAndNearMissesFallThrough) {
    struct Case {
        const char* topic;
        const char* handler;  // "" for no route
    };
    // A MAC topic is six pairs of hex digits in either case, joined by colons or hyphens, even
    // mixed. FG is no hex pair, and underscores or missing separators do not count. A prefix route
    // needs its following level: qiv/rtp/lease/5004 matches, qiv/rtp/lease does not.
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:FF", "_handle_speaker_volume"},
        {"aa-bb-cc-dd-ee-ff", "_handle_speaker_volume"},
        {"AA:BB-CC:DD-EE:FF", "_handle_speaker_volume"},
        {"AA:BB:CC:DD:EE", ""},  // five pairs
        {"AA:BB:CC:DD:EE:FG", ""},
        {"AA:BB:CC:DD:EE:FF:00", ""},
        {"AA_BB_CC_DD_EE_FF", ""},
        {"AABBCCDDEEFF", ""},
        {"qiv/rtp/lease/5004", "music_rtp_lease"},
        {"qiv/rtp/lease", ""},
        {"ac/chip1/state", "midea_ac_state_cache"},
        {"ac/chip1/status", ""},
        {"smartpanel/status/g1", "smartpanel_status_cache"},
        {"smartpanel/statusx", ""},
        {"smartpanel/config/p1", "smartpanel_config_cache"},
        {"smartpanel/speaker_no/request", "_handle_speaker_list_get_list_request"},
        {"music/airplay_status", "music_airplay_status"},
        {"smartpanel/equalizer", "music_equalizer"},  // the paging bridge's row of it is not dispatched
        {"call_topic", "call_topic"},
        {"ZEM_topic2", ""},
        {"qiv/sip/ring_volume", "ring_volume"},
    };
    for (const auto& c : cases) {
        const RouteRow* row = find_route(c.topic);
        EXPECT_EQ(row ? std::string(row->handler) : "", c.handler) << c.topic;
    }
}

// Every subscription stands for a row; rows that other modules take never reach a handler of
// the hub, and a dispatched row wins over a documenting one with the same topic.
TEST(MqttRoutes, EverySubscriptionHasARowAndOnlyDispatchedRowsAreRouted) {
    for (const auto& sub : mqtt_subscriptions())
        EXPECT_NE(find_route_for_filter(sub.filter), nullptr) << sub.filter << " has no row";
    struct Case {
        const char* filter;
        const char* row;  // "" for none
    };
    // The lookup seeks the row that stands for a filter, not rows the filter would overlap. So
    // qiv/spk/health/+ finds its row while the wider qiv/spk/health/# and smartpanel/# find none.
    const Case cases[] = {
        {"energymon/+/state", "scenario_engine.energy_meters"},
        {"/QIV/relayGroup_key/in/+", "scenario_engine.virtual_keys"},
        {"/QIV/relay7/out/string", "scenario_engine.relays"},
        {"qiv/spk/health/+", "_handle_spk_health"},
        {"ac/+/state", "midea_ac_state_cache"},
        {"+", "_handle_speaker_volume"},
        {"qiv/cloud_bridge/claim/+/+", "cloud_claim"},
        {"paging/mic/+/data", "web_media.paging_bridge"},
        {"qiv/mc_stream/stop", "_handle_mc_stream_stop"},
        {"smartpanel/#", ""},
        {"#", ""},
        {"qiv/spk/health/#", ""},
        {"music/unknown", ""},
    };
    for (const auto& c : cases) {
        const RouteRow* row = find_route_for_filter(c.filter);
        EXPECT_EQ(row ? std::string(row->handler) : "", c.row) << c.filter;
    }
    // A row alone is not enough for find_route(): energymon/+/state and /QIV/relay7/out/string
    // were found by filter above, yet their topics give null here because no dispatched row takes
    // them.
    for (const char* topic : {"smartpanel/rouls", "/QIV/relay7/out/string", "energymon/m1/state",
                              "paging/mic/1/data", "smartpanel/ping", "+/partition/1/state", "console_type"})
        EXPECT_EQ(find_route(topic), nullptr) << topic;
    const RouteRow* stop = find_route("qiv/mc_stream/stop");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->handler, "_handle_mc_stream_stop");
}

// The hub names each dispatched row whose handler the app never filled (an empty one counts as
// never filled); its own built-ins are always there.
TEST(MqttHubDispatch, NamesEveryRowWithoutAHandlerAtStart) {
    test::TempDir dir{"qiv-hub-routes"};
    auto clock = std::make_shared<common::FakeClock>();
    MqttHubHooks h;
    // Starts with a handler for every dispatched row, so that the edits below are the only gaps
    // the hub can report.
    for (const auto& row : mqtt_routes())
        if (is_dispatched(row))
            h.routes[std::string(row.handler)] = [](const std::string&, const std::string&) {};
    h.routes["_handle_zem_alarm"] = nullptr;
    h.routes.erase("_handle_speaker_volume");
    h.routes.erase(std::string(route::kMusicCommand));  // a built-in stays
    h.routes.erase(std::string(route::kMusicRtpLease));
    // The default config names no broker, which lets setup_mqtt() below fail without any network.
    MqttHub hub(MqttHubConfig{}, std::move(h), clock, std::make_shared<common::Scheduler>(clock));
    std::vector<std::string> names;
    for (const RouteRow* row : hub.unfilled_routes()) names.emplace_back(row->handler);
    // The two erased music handlers are not listed, as the hub supplies those itself.
    EXPECT_EQ(names, (std::vector<std::string>{"_handle_zem_alarm", "_handle_speaker_volume"}));

    {
        test::LogCapture log(dir.path());
        EXPECT_FALSE(hub.setup_mqtt());  // no broker address: the check runs before the connect
        EXPECT_TRUE(log.has("⚠️ MQTT route without a handler: ZEM_Alarm -> _handle_zem_alarm"))
            << log.text();
        EXPECT_TRUE(log.has("⚠️ MQTT route without a handler: <MAC address> -> _handle_speaker_volume"))
            << log.text();
    }
    // Handlers may arrive after construction; the list of gaps reflects the table as it stands at
    // the call.
    hub.set_route_handler("_handle_zem_alarm", [](const std::string&, const std::string&) {});
    hub.set_route_handler("_handle_speaker_volume", [](const std::string&, const std::string&) {});
    EXPECT_TRUE(hub.unfilled_routes().empty());
}

TEST(MqttRoutes, PayloadLimitsFollowTheTopicFamily) {
    struct Case {
        const char* topic;
        std::size_t largest;
    };
    // The limits are inclusive: music/command takes 262144 bytes and refuses 262145.
    // music/playlists has its 1 MiB for that exact topic only, so music/playlists/x falls back to
    // 256 KiB, while the album art and icon limits cover the topics below them.
    const Case cases[] = {
        {"music/command", 256 * 1024},         {"smartpanel/status/g1", 256 * 1024},
        {"smartpanel/background", 512 * 1024}, {"smartpanel/home_modes/icon/night", 512 * 1024},
        {"music/album_art/101", 512 * 1024},   {"music/playlists", 1024 * 1024},
        {"music/playlists/x", 256 * 1024},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(accept_mqtt_payload(c.topic, c.largest)) << c.topic;
        EXPECT_FALSE(accept_mqtt_payload(c.topic, c.largest + 1)) << c.topic;
    }
}

TEST(MqttHubDispatch, PreHandlersStopOrPassMessagesOn) {
    auto clock = std::make_shared<common::FakeClock>();
    Recorder rec;
    std::vector<std::string> gilsa, handled;
    rec.fns.gilsa_is_topic = [](const std::string& t) { return t.starts_with("gilsa/"); };
    rec.fns.gilsa_message = [&](const std::string& t, const std::string& p) { gilsa.push_back(t + "=" + p); };
    rec.fns.cloud_has_client = [] { return true; };
    rec.fns.cloud_skip_mirror = [](const std::string& t) { return t == "speaker/info"; };
    rec.fns.cloud_mirror = [&](const MqttMessage& m) { rec.add(rec.mirrored, m.topic); };
    // Taken after the extra functions are set, since hooks() has to see them.
    MqttHubHooks h = rec.hooks();
    h.routes["_handle_speaker_status"] = [&](const std::string& t, const std::string&) {
        handled.push_back(t);
    };
    MqttHub hub(MqttHubConfig{}, std::move(h), clock, std::make_shared<common::Scheduler>(clock));

    // No broker or other thread is involved: each call has finished its work on return, so the
    // results can be compared without waiting.
    auto send = [&](std::string topic, std::string payload) {
        hub.on_mqtt_message(MqttMessage{topic, payload, 1, false});
    };
    // The payload is trimmed before it reaches the hook, which gets music/status.
    send("qiv/cloud_bridge/injected", "  music/status \n");
    send("qiv/cloud_bridge/claim/k1", "17.5");
    // An empty payload still makes a claim, and a key may have one level or two.
    send("qiv/cloud_bridge/claim/a/b", "");
    send("qiv/cloud_bridge/claim/a/b/c", "3");  // three levels: ignored
    send("qiv/cloud_bridge/other", "x");
    send("gilsa/rpc", " on ");
    send("speaker/status", "{}");
    send("speaker/info", "{}");          // skip-marked: not mirrored, still routed
    send("smartpanel/ping", "{}");       // never mirrored here
    send("speaker/status", "\xff\xfe");  // not UTF-8: mirrored, handled by nothing

    EXPECT_EQ(rec.own, (std::multiset<std::string>{"injected:music/status", "claim:k1", "claim:a/b"}));
    EXPECT_EQ(gilsa, std::vector<std::string>{"gilsa/rpc=on"});
    // Both speaker/status messages are mirrored, though only the first is handled: mirroring does
    // not depend on the payload being valid UTF-8.
    EXPECT_EQ(rec.mirrored.count("speaker/status"), 2u);
    EXPECT_EQ(rec.mirrored.count("speaker/info"), 0u);
    EXPECT_EQ(rec.mirrored.count("smartpanel/ping"), 0u);
    EXPECT_EQ(rec.mirrored.count("gilsa/rpc"), 0u);
    EXPECT_EQ(handled, std::vector<std::string>{"speaker/status"});
    // speaker/status appears once, so the message that is not UTF-8 was stopped before the burglar
    // ingest. smartpanel/ping is here because the message was handed in directly; on a live client
    // its own callback takes it first.
    EXPECT_EQ(rec.dispatched,
              (std::multiset<std::string>{"speaker/status", "speaker/info", "smartpanel/ping"}));
}

TEST(MqttHubDispatch, RingVolumeFollowsTheConsoleFilterAndClamps) {
    auto clock = std::make_shared<common::FakeClock>();
    Recorder rec;
    MqttHubConfig cfg;
    cfg.console_name = "Lobby";
    MqttHub hub(cfg, rec.hooks(), clock, std::make_shared<common::Scheduler>(clock));
    struct Case {
        const char* payload;
        std::optional<int> stored;
    };
    // Numbers are clamped to 0..100 and cut to whole ones, so 150 gives 100, -5 gives 0 and 42.9
    // gives 42. A missing volume means 80. A string has to be a number throughout: "55" passes and
    // "55abc" stores nothing. The console name is trimmed; a missing name, the hub's own and
    // "Console" are accepted, while "Other" is ignored.
    const Case cases[] = {
        {R"({"volume": 150})", 100},
        {R"({"console_name": "Other", "volume": 10})", std::nullopt},
        {R"({"console_name": "Console", "volume": -5})", 0},
        {R"({"console_name": " Lobby ", "volume": "55"})", 55},
        {R"({"volume": 42.9})", 42},
        {R"({})", 80},
        {R"({"volume": "loud"})", std::nullopt},
        {R"({"volume": "55abc"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // Without this the result of the case before would be compared as well. The hub is called
        // directly on this thread, so no lock is needed.
        rec.ring_volumes.clear();
        hub.on_mqtt_message(MqttMessage{"qiv/sip/ring_volume", c.payload, 1, false});
        if (c.stored) {
            EXPECT_EQ(rec.ring_volumes, std::vector<int>{*c.stored}) << c.payload;
        } else {
            EXPECT_TRUE(rec.ring_volumes.empty()) << c.payload;
        }
    }
}

TEST(MqttHubDispatch, StatusAndAcCachesStoreRemoveAndTellTheScenarioEngine) {
    auto clock = std::make_shared<common::FakeClock>();
    test::MqttHubHookFns h;
    std::vector<std::string> notes;
    h.scenario_manual_change = [&](const std::string& kind, const std::string& id, const std::string& p) {
        notes.push_back(kind + "|" + id + "|" + p);
    };
    h.scenario_group_thermostat = [&](const std::string& g, const std::string& p) {
        notes.push_back("group|" + g + "|" + p);
        // Thrown after the note is stored: the test shows both that the hook was called and that
        // its exception does not leave the hub or stop later messages.
        throw std::runtime_error("engine failure stays inside");
    };
    MqttHub hub(MqttHubConfig{}, h.hooks(), clock, std::make_shared<common::Scheduler>(clock));
    auto send = [&](std::string topic, std::string payload) {
        hub.on_mqtt_message(MqttMessage{topic, payload, 1, true});
    };
    // The cache keeps the topic as sent, blanks included, while the engine gets the trimmed id g7.
    send("smartpanel/status/ g7 ", "on");
    send("ac/ chip9 /state", "{}");
    send("ac/chip8/state", "x");
    EXPECT_EQ(hub.smartpanel_status_cache(),
              (std::map<std::string, std::string>{{"smartpanel/status/ g7 ", "on"}}));
    EXPECT_EQ(hub.midea_ac_state_cache().size(), 2u);
    // An empty payload removes the cached entry, and the engine is still told, with an empty
    // value. The topic has to match the stored one blank for blank.
    send("smartpanel/status/ g7 ", "");
    send("ac/chip8/state", "");
    EXPECT_TRUE(hub.smartpanel_status_cache().empty());
    EXPECT_EQ(hub.midea_ac_state_cache(), (std::map<std::string, std::string>{{"ac/ chip9 /state", "{}"}}));
    // Each status message leads to two notes, thermostat before group, and each AC message to one.
    // That makes seven for the five messages sent.
    EXPECT_EQ(notes,
              (std::vector<std::string>{"thermostat|g7|on", "group|g7|on", "midea|chip9|{}", "midea|chip8|x",
                                        "thermostat|g7|", "group|g7|", "midea|chip8|"}));
}

TEST(MqttHubDispatch, ReplayWindowDropsUnconfirmedConfigButKeepsIds) {
    auto clock = std::make_shared<common::FakeClock>();
    auto sched = std::make_shared<common::Scheduler>(clock);
    Recorder rec;
    std::vector<std::size_t> saved_sizes;
    rec.fns.save_config_cache_fn = [&](const std::map<std::string, std::string>& c) {
        saved_sizes.push_back(c.size());
    };
    MqttHubHooks h = rec.hooks();
    MqttHub hub(MqttHubConfig{}, std::move(h), clock, sched);
    // Both entries are there before the window opens. Only the id entry is expected to last
    // without being sent again.
    hub.seed_smartpanel_config_cache({{"smartpanel/config/gone", "{}"}, {"smartpanel/config/id", "7"}});

    hub.begin_smartpanel_config_retained_replay();
    hub.on_mqtt_message(MqttMessage{"smartpanel/config/room", R"({"a":1})", 1, true});
    hub.seed_smartpanel_config_cache({{"smartpanel/config/late", "{}"}});  // from disk, never confirmed
    clock->advance(5s);
    sched->run_due();
    // At 5 s the unconfirmed late entry is still kept next to id and room. The entry gone, seeded
    // before the window and not sent again, is already out.
    EXPECT_EQ(hub.smartpanel_config_cache().size(), 3u);  // window still open

    // A newer window restarts the count; the first one's end changes nothing.
    hub.begin_smartpanel_config_retained_replay();
    hub.on_mqtt_message(MqttMessage{"smartpanel/config/room", R"({"a":2})", 1, true});
    hub.seed_smartpanel_config_cache({{"smartpanel/config/late", "{}"}});
    // Now 6 s after the first window opened but only 1 s into the second. If the first window's
    // end still counted, late would be dropped here.
    clock->advance(1s);
    sched->run_due();
    EXPECT_EQ(hub.smartpanel_config_cache().size(), 3u);
    // This makes 6 s since the second window opened, which is enough to close it: room was
    // confirmed by a message and stays, late was not and goes, id stays regardless.
    clock->advance(5s);
    sched->run_due();
    const auto cache = hub.smartpanel_config_cache();
    EXPECT_EQ(cache, (std::map<std::string, std::string>{{"smartpanel/config/id", "7"},
                                                         {"smartpanel/config/room", R"({"a":2})"}}));
    // back() on an empty vector is undefined, so the test has to end here if nothing was saved.
    ASSERT_FALSE(saved_sizes.empty());
    // The last save holds id and room, so the cache is written out after the unconfirmed entry has
    // been removed.
    EXPECT_EQ(saved_sizes.back(), 2u);
}

TEST_P(HubTest, RoutesEveryRowToExactlyItsHandlerOnce) {
    ASSERT_TRUE(broker.start()) << broker.error();
    // Held by every handler below, because they run as messages arrive while this thread reads the
    // map.
    std::mutex mu;
    std::map<std::string, std::multiset<std::string>> got;
    std::atomic<int> total{0};
    make_hub(rec.hooks());
    for (const auto& row : mqtt_routes()) {
        // Rows served in another way have no handler to replace; they are left out here and in the
        // expected map alike.
        if (row.via != RouteVia::Table) continue;
        // The handler's name is copied into the closure, so each one files its topics under its
        // own row after the loop has moved on.
        hub->set_route_handler(
            row.handler, [&, name = std::string(row.handler)](const std::string& t, const std::string&) {
                std::lock_guard lk(mu);
                got[name].insert(t);
                ++total;
            });
    }
    ASSERT_TRUE(hub->setup_mqtt());
    auto pub = publisher();
    ASSERT_TRUE(test::wait_until([&] { return rec.scenario_attaches.load() > 0; }));

    // Built from the same table, so a handler that serves several rows is expected once for each
    // of their topics.
    std::map<std::string, std::multiset<std::string>> want;
    std::vector<std::string> topics;
    for (const auto& row : mqtt_routes()) {
        if (row.via != RouteVia::Table) continue;
        topics.push_back(sample_topic(row));
        want[std::string(row.handler)].insert(topics.back());
    }
    // The table's sample for the MAC row uses colons; this adds the hyphen spelling for the same
    // handler.
    topics.push_back("aa-bb-cc-dd-ee-ff");
    want["_handle_speaker_volume"].insert("aa-bb-cc-dd-ee-ff");
    // Wait until the music backend's own subscription is in place, then count from zero.
    ASSERT_TRUE(test::wait_until([&] {
        // Published anew on every try, since the broker passes a message that is not retained only
        // to those subscribed at that moment.
        pub->publish("music/airplay_status", "x", 1).wait(1s);
        std::this_thread::sleep_for(50ms);
        std::lock_guard lk(mu);
        return got.count(std::string(route::kMusicAirplayStatus)) > 0;
    }));
    // The hub takes one publisher's messages in order: once a later one is in, so is every try.
    const auto barrier = [&] {
        // The count before sending is the baseline, as the marker is used more than once. Its
        // topic lies under /QIV/#, so an own callback takes it and no table handler counts it.
        const auto before = rec.count(rec.own, "/QIV/qiv-test-marker");
        ASSERT_TRUE(pub->publish("/QIV/qiv-test-marker", "{}", 1).wait(2s));
        ASSERT_TRUE(test::wait_until([&] { return rec.count(rec.own, "/QIV/qiv-test-marker") > before; }));
    };
    barrier();
    {
        // Only after the barrier, when all the tries above have been handled, can the counters be
        // set to zero without a late one slipping in.
        std::lock_guard lk(mu);
        got.clear();
        total = 0;
    }
    for (const auto& t : topics) ASSERT_TRUE(pub->publish(t, "{}", 1).wait(2s)) << t;
    // Own-callback topics and near misses.
    for (const char* t :
         {"smartpanel/ping", "smartpanel/rouls", "/QIV/relay7/out/string", "AA:BB:CC:DD:EE"}) {
        ASSERT_TRUE(pub->publish(t, "{}", 1).wait(2s));
    }
    // The wait uses >= so that an extra delivery does not hang it; the exact total is compared
    // after the second barrier.
    ASSERT_TRUE(test::wait_until([&] { return total.load() >= static_cast<int>(topics.size()); }));
    ASSERT_TRUE(test::wait_until([&] { return rec.count(rec.own, "/QIV/relay7/out/string") > 0; }));
    ASSERT_TRUE(test::wait_until([&] { return rec.count(rec.dispatched, "AA:BB:CC:DD:EE") > 0; }));
    barrier();  // a stray second delivery would be in by now
    std::lock_guard lk(mu);
    // Compares topics and handlers in both directions: a wrong handler, a missing topic or a
    // second delivery each makes the maps differ.
    EXPECT_EQ(got, want);
    EXPECT_EQ(total.load(), static_cast<int>(topics.size()));
    EXPECT_EQ(rec.count(rec.own, "smartpanel/ping"), 1u);
    EXPECT_EQ(rec.count(rec.own, "smartpanel/rouls"), 1u);
    for (const char* t : {"smartpanel/ping", "smartpanel/rouls", "/QIV/relay7/out/string"}) {
        EXPECT_EQ(rec.count(rec.dispatched, t), 0u) << t;
    }
    EXPECT_EQ(rec.count(rec.dispatched, "AA:BB:CC:DD:EE"), 1u);  // reached the dispatcher, no route
}

TEST_P(HubTest, DeletedConfigIsClearedOnceOnTheBroker) {
    ASSERT_TRUE(broker.start()) << broker.error();
    test::MessageLog spy;
    auto pub = publisher(&spy);
    // The spy listens before the hub connects, so it sees every clear the hub sends. The barrier
    // topic is what settle() later waits on.
    for (const char* t : {"smartpanel/config/#", test::kBarrierTopic})
        ASSERT_TRUE(pub->subscribe(t, 1).wait(2s));
    const std::string deleted = R"({"deleted": true})";
    // Retained, so the hub, which connects only later, gets these three as soon as it subscribes.
    ASSERT_TRUE(pub->publish("smartpanel/config/hall", deleted, 1, true).wait(2s));
    ASSERT_TRUE(pub->publish("smartpanel/config/id", deleted, 1, true).wait(2s));
    ASSERT_TRUE(pub->publish("smartpanel/config/keep", R"({"x":1})", 1, true).wait(2s));
    // An empty retained message is how MQTT removes a retained one, so empty payloads on a topic
    // stand for the clears the hub has sent.
    auto empties = [&](const std::string& t) {
        std::size_t n = 0;
        for (const auto& m : spy.all()) n += m.topic == t && m.payload.empty();
        return n;
    };
    // Every message the hub handles after this one was sent later by the same publisher; a clear
    // the hub sent on those is back at the spy before a marker the hub sends now.
    auto settle = [&] {
        const auto before = rec.count(rec.dispatched, "speaker/info");
        pub->publish("speaker/info", "{}", 1).wait(2s);
        EXPECT_TRUE(test::wait_until([&] { return rec.count(rec.dispatched, "speaker/info") > before; }));
        EXPECT_TRUE(test::broker_barrier(*hub->client(), spy));
    };

    make_hub(rec.hooks());
    ASSERT_TRUE(hub->setup_mqtt());
    ASSERT_TRUE(test::wait_until([&] { return empties("smartpanel/config/hall") == 1; }));
    settle();
    // The hub is subscribed to the topic it clears and so hears its own empty message; answering
    // that one too would never end.
    EXPECT_EQ(empties("smartpanel/config/hall"), 1u);  // the empty message that came back is not cleared
    EXPECT_EQ(empties("smartpanel/config/id"), 0u);    // ".../id" is never cleared
    EXPECT_EQ(hub->smartpanel_config_cache(),
              (std::map<std::string, std::string>{{"smartpanel/config/keep", R"({"x":1})"}}));

    // While the topic is being cleared a repeat is not cleared again; 2 s later it is.
    ASSERT_TRUE(pub->publish("smartpanel/config/hall", deleted, 1, false).wait(2s));
    // Waiting for proof that the hub has handled the repeat is what gives the unchanged count its
    // meaning.
    settle();
    EXPECT_EQ(empties("smartpanel/config/hall"), 1u);
    // The 2 s are fake time, so the guard on the topic ends when the scheduler runs here and not
    // by waiting.
    advance(2s);
    ASSERT_TRUE(pub->publish("smartpanel/config/hall", deleted, 1, false).wait(2s));
    EXPECT_TRUE(test::wait_until([&] { return empties("smartpanel/config/hall") == 2; }));

    // Nothing retained is left on the broker for the cleared topic.
    test::MessageLog late;
    auto fresh = publisher(&late);
    ASSERT_TRUE(fresh->subscribe("smartpanel/config/+", 1).wait(2s));
    // The arrival of keep shows that the broker does hand this new client its retained messages,
    // so the missing hall is a real absence.
    ASSERT_TRUE(late.wait_count("smartpanel/config/keep", 1));
    EXPECT_EQ(late.count("smartpanel/config/hall"), 0u);
}

TEST_P(HubTest, BrokerRestartRebuildsTheClientWithEverySubscription) {
    ASSERT_TRUE(broker.start()) << broker.error();
    test::MessageLog spy;
    auto pub = publisher(&spy);
    // Leaves a retained virtual key command on the broker before the hub first connects.
    ASSERT_TRUE(pub->publish("/QIV/relayGroup_key/in/r5", "1", 1, true).wait(2s));
    // The last step of the work after a reconnect: it has run through once this is called.
    std::atomic<int> after_reconnect{0};
    // Set before make_hub(), which takes the hooks from the recorder.
    rec.fns.republish_speakers_fn = [&] { ++after_reconnect; };
    make_hub(rec.hooks());
    EXPECT_FALSE(hub->mqtt_ready());
    ASSERT_TRUE(hub->setup_mqtt());
    ASSERT_TRUE(test::wait_until([&] { return hub->mqtt_ready(); }));
    EXPECT_EQ(rec.scenario_attaches.load(), 1);  // ready only once the connect callback has run
    expect_every_subscription_works(*pub);
    EXPECT_EQ(status_connected(support.path()), true);

    // The after-connect work clears the virtual keys' retained commands once.
    ASSERT_TRUE(pub->subscribe("/QIV/relayGroup_key/in/+", 1).wait(2s));
    advance(2500ms);
    // Only r5 was set, yet r32 gets a message too: the clearing covers keys whether or not they
    // hold a retained command.
    ASSERT_TRUE(spy.wait_count("/QIV/relayGroup_key/in/r32", 1));

    // Holding this pointer keeps the old client alive after the hub has let go of it. The later
    // comparison of addresses then cannot meet a reused one.
    const ClientPtr old = hub->client();
    std::atomic<int> old_consumer{0};
    old->add_filter_callback("qiv/old_consumer", [&](MqttClient&, const MqttMessage&) { ++old_consumer; });
    ASSERT_TRUE(old->subscribe("qiv/old_consumer", 1).wait(2s));
    broker.kill();
    // Tests for a recorded false; a missing status file would give nullopt and keep the wait
    // going.
    ASSERT_TRUE(test::wait_until([&] { return status_connected(support.path()) == false; }));
    EXPECT_FALSE(hub->is_main_mqtt_connected());
    EXPECT_FALSE(hub->mqtt_ready());
    ASSERT_TRUE(broker.start()) << broker.error();
    // The former publisher's connection ended with the broker, so a new client takes over and
    // feeds the same spy.
    pub = publisher(&spy);
    // Listening again on the new broker, for clears the rebuild must not send.
    for (const char* t : {"/QIV/relayGroup_key/in/+", test::kBarrierTopic})
        ASSERT_TRUE(pub->subscribe(t, 0).wait(2s));

    advance(3s);  // the disconnect callback's delayed request
    ASSERT_TRUE(queue->pending());
    // The queue only holds the request; running it here performs the reconnect on this thread,
    // which is why the hub's client can be checked right after.
    ASSERT_TRUE(queue->run_pending());
    const ClientPtr fresh = hub->client();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), old.get());
    EXPECT_TRUE(hub->is_main_mqtt_connected());
    // Written by the connect callback, which the library runs after the connect has returned.
    EXPECT_TRUE(test::wait_until([&] { return status_connected(support.path()) == true; }));
    ASSERT_TRUE(test::wait_until([&] { return hub->mqtt_ready(); }));
    EXPECT_GE(rec.scenario_attaches.load(), 2);  // the new client's own connect callback
    expect_every_subscription_works(*pub);

    // A consumer that kept the old client hears nothing any more.
    ASSERT_TRUE(fresh->subscribe("qiv/old_consumer", 1).wait(2s));
    ASSERT_TRUE(pub->publish("qiv/old_consumer", "x", 1).wait(2s));
    // Taken by the new client before a later message of the same publisher.
    const auto infos = rec.count(rec.dispatched, "speaker/info");
    ASSERT_TRUE(pub->publish("speaker/info", "{}", 1).wait(2s));
    ASSERT_TRUE(test::wait_until([&] { return rec.count(rec.dispatched, "speaker/info") > infos; }));
    EXPECT_EQ(old_consumer.load(), 0);
    EXPECT_FALSE(old->is_connected());

    // Once per process: the rebuild's after-connect work does not clear them again.
    const auto cleared = spy.count("/QIV/relayGroup_key/in/r32");
    // Read before the clock moves, so that the wait below sees this round of after-connect work
    // and not an earlier one.
    const int runs = after_reconnect.load();
    advance(2500ms);
    ASSERT_TRUE(test::wait_until([&] { return after_reconnect.load() > runs; }));
    // Its clears went out at QoS 0 before this marker.
    ASSERT_TRUE(test::broker_barrier(*hub->client(), spy, 0));
    EXPECT_EQ(spy.count("/QIV/relayGroup_key/in/r32"), cleared);
}

TEST_P(HubTest, BrokerDownAtStartIsPickedUpByTheHealthPass) {
    // Ports are chosen, nothing listens yet.
    ASSERT_TRUE(broker.start()) << broker.error();
    // Stopping keeps the chosen ports, so the hub is set up with the very address where the broker
    // will later appear.
    broker.stop();
    make_hub(rec.hooks());
    // Real time and not the fake clock, as the point is that a failed connect returns within a
    // bounded wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(hub->setup_mqtt());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(hub->client(), nullptr);

    // The return value is the pause until the next pass: 10 s while the connection is down, 5 s
    // once it is up.
    EXPECT_EQ(hub->mqtt_check_pass(), 10s);  // tries a rebuild at once; the broker is still down
    EXPECT_EQ(status_connected(support.path()), false);
    EXPECT_EQ(hub->client(), nullptr);

    ASSERT_TRUE(broker.start()) << broker.error();
    // Only 10 s have passed since the last attempt, so the client stays null although the broker
    // is listening again.
    clock->advance(10s);
    EXPECT_EQ(hub->mqtt_check_pass(), 10s);  // a rebuild at most every 30 s
    EXPECT_EQ(hub->client(), nullptr);
    // Now 40 s after the attempt, which is past the 30 s limit.
    clock->advance(30s);
    EXPECT_EQ(hub->mqtt_check_pass(), 10s);  // rebuilds; this pass still saw it down
    ASSERT_TRUE(hub->client());
    EXPECT_EQ(hub->mqtt_check_pass(), 5s);
    EXPECT_EQ(status_connected(support.path()), true);
    ASSERT_TRUE(test::wait_until([&] { return rec.scenario_attaches.load() == 1; }));
    auto pub = publisher();
    expect_every_subscription_works(*pub);
}

// Hostile payloads on command, status and push topics, through the broker to the hub and on to
// the music backend: each is refused or dropped with its log line, and the next valid message
// on the same topic is handled. Refusing costs the dispatcher next to nothing.
class HubHostile : public HubTest {
protected:
    // The hub stops first because its hooks and routes use the music backend. The log closes after
    // both are gone, and the global log lets go of the fake clock so that it does not carry into
    // another test.
    void TearDown() override {
        HubTest::TearDown();
        music.reset();
        common::log_close();
        common::log_set_clock(nullptr);
    }
    std::string log_text() const { return common::read_file(support.path() / "log.txt").value_or(""); }
    // Reads the whole file on each call, so callers compare a count from before with one from
    // after.
    std::size_t log_count(const std::string& part) const {
        const std::string text = log_text();
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    std::unique_ptr<audio::MusicBackend> music;
};

TEST_P(HubHostile, HostilePayloadsAreRefusedAndTheTopicStaysUsable) {
    ASSERT_TRUE(common::log_open(support.path() / "log.txt", false));
    common::log_set_clock(clock);  // each case's throttled line may be written again
    ASSERT_TRUE(broker.start()) << broker.error();
    audio::MusicBackendConfig mc;
    mc.console_name = "Lobby";
    mc.s_path = support.path().string();
    mc.music_path = (support.path() / "music").string();
    mc.clock = clock;  // each case's advance passes the active-clients throttle
    // Starts without a client; the attach hook below hands over the hub's client on each connect.
    music = std::make_unique<audio::MusicBackend>(nullptr, mc);
    std::mutex mu;
    std::vector<std::string> pushes;
    rec.fns.music_attach = [this](const ClientPtr& c) {
        music->set_client(c);
        c->subscribe("music/airplay_status", 0);
        return false;
    };
    rec.fns.add_push_subscription_fn = [&](const common::ordered_json& sub) {
        std::lock_guard lk(mu);
        pushes.push_back(sub.value("endpoint", ""));
    };
    // The shared_ptr given to the music routes below has an empty owner and merely points at the
    // backend. Dropping it deletes nothing, and the fixture stays the one owner.
    MqttHubHooks h = rec.hooks();
    // The music rows filled the way the app fills them; the test keeps the backend.
    for (auto& [name, handler] : audio::music_routes(
             [this] { return std::shared_ptr<audio::MusicBackend>(std::shared_ptr<void>(), music.get()); }))
        h.routes[name] = std::move(handler);
    make_hub(std::move(h));
    ASSERT_TRUE(hub->setup_mqtt());
    ASSERT_TRUE(test::wait_until([&] { return hub->is_main_mqtt_connected(); }));
    test::MessageLog answers;
    auto pub = publisher(&answers);
    ASSERT_TRUE(pub->subscribe("music/active_clients_response", 1).wait(5s));

    // These 200000 bytes are below the 256 KiB limit, so the payload gets past the size check and
    // has to be refused for its content.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string keys = "{";
    // The keys add up to 1088891 bytes, which is over even the largest limit of 1 MiB, so size
    // alone gets this payload dropped.
    for (int i = 0; i < 100000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    keys += "}";
    const std::string huge_string = "\"" + std::string(10 * 1024 * 1024, 'x') + "\"";
    // Apart from the two bytes ff fe this is a valid command. Were it let through, it would bring
    // an answer and spoil the count of handled messages.
    const std::string bad_utf8 = "{\"command\":\"get_active_clients\",\"x\":\"\xff\xfe\"}";

    struct Topic {
        std::string topic, valid;
        std::string refused_line;              // logged for the deep array
        std::function<std::size_t()> handled;  // grows when a valid message was handled
    };
    // The count of answers on the response topic serves two rows: a valid airplay status brings
    // one just as the command does.
    auto answered = [&] { return answers.count("music/active_clients_response"); };
    const Topic topics[] = {
        {"music/command", R"({"command":"get_active_clients"})",
         "Ignoring MQTT payload on music/command (invalid JSON)", answered},
        {"qiv/sip/ring_volume", R"({"volume": 33})", "ring volume apply error: invalid JSON payload",
         [&] {
             std::lock_guard lk(rec.mu);
             return rec.ring_volumes.size();
         }},
        {"music/airplay_status", R"({"server_id":"Lobby","client":null})",
         "Error parsing music/airplay_status: invalid JSON", answered},
        {"smartpanel/push/subscribe", R"({"endpoint":"https://push.example/1"})",
         "push subscribe error: invalid JSON payload",
         [&] {
             std::lock_guard lk(mu);
             return pushes.size();
         }},
    };
    for (const auto& t : topics) {
        SCOPED_TRACE(t.topic);
        const struct {
            // A reference, so the 10 MiB string is not copied into each table; the payloads
            // outlive the loop.
            const std::string& payload;
            std::string line;
        } cases[] = {
            {deep, t.refused_line},
            {keys, "Dropped MQTT payload on " + t.topic + " (" + std::to_string(keys.size()) + " bytes"},
            {huge_string, "Dropped MQTT payload on " + t.topic + " (" + std::to_string(huge_string.size())},
            {bad_utf8, "payload on " + t.topic + " is not valid UTF-8"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            // More than a minute of fake time, so that neither the throttled log line nor the
            // throttled answer of the case before holds this one back.
            clock->advance(61s);
            const auto lines = log_count(c.line);
            const auto before = t.handled();
            // The hostile message goes first and the valid one follows from the same publisher, so
            // once the valid one is handled the hostile one has been dealt with and its log line
            // can be counted.
            ASSERT_TRUE(pub->publish(t.topic, c.payload, 1).wait(10s));
            ASSERT_TRUE(pub->publish(t.topic, t.valid, 1).wait(5s));
            // Exactly one more: the hostile payload must not count as handled itself.
            EXPECT_TRUE(test::wait_until([&] { return t.handled() == before + 1; }));
            EXPECT_EQ(log_count(c.line), lines + 1) << log_text().substr(0, 2000);
        }
        // Refused in the dispatcher itself without walking the payload (figures:
        // bench/mqtt_hub_bench); the bound on this thread's CPU time catches a walk of seconds
        // in a sanitizer build, whatever else the machine runs.
        for (const std::string* payload :
             std::initializer_list<const std::string*>{&deep, &keys, &huge_string, &bad_utf8}) {
            // The hub is called directly on this thread, so this thread's CPU time covers the
            // whole refusal.
            const auto t0 = test::thread_cpu_time();
            hub->on_mqtt_message(MqttMessage{t.topic, *payload, 1, false});
            EXPECT_LT(test::thread_cpu_time() - t0, 1s);
        }
    }
    // Stopping the hub ends the callbacks, so the vectors can be read below without their locks.
    hub->stop();
    // Four cases with one valid message each give four entries. The hostile payloads, sent through
    // the broker and again directly, added none.
    EXPECT_EQ(rec.ring_volumes, std::vector<int>(4, 33));
    EXPECT_EQ(pushes, std::vector<std::string>(4, "https://push.example/1"));
}

// A derived fixture is a suite of its own and needs its own instantiation; this one runs over TCP
// only.
INSTANTIATE_TEST_SUITE_P(Tcp, HubHostile, ::testing::Values(MqttTransport::Tcp),
                         [](const auto&) { return std::string("Tcp"); });

INSTANTIATE_TEST_SUITE_P(Transports, HubTest, ::testing::Values(MqttTransport::Tcp, MqttTransport::WebSocket),
                         [](const auto& info) {
                             // The text becomes part of the test name, where only letters, digits
                             // and underscores are allowed.
                             return std::string(info.param == MqttTransport::Tcp ? "Tcp" : "WebSocket");
                         });

}  // namespace
}  // namespace qiv::runtime
