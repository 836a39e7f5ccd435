/*
 * Checks how one console claims RTP ports against other plays and other consoles. The first two
 * tests call the lease registry and the port locks directly, with no broker. The rest run on a
 * fixture with a real broker and two clients: the backend client feeds lease messages into the
 * registry and stamps each publish with fake-clock time, while the remote client plays the other
 * console and logs what reaches it. Those tests mostly seed a retained lease, wait until the
 * registry has seen it, run an acquire, then compare the result with the log. That wait matters,
 * because lease messages arrive asynchronously and an early acquire would find no conflict.
 */
#include "audio/port_arbitration.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The scheduling state of one of this process's threads ('R' running, 'S' asleep, ...); 0 when
// it is gone.
char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself contain blanks or ')', so the last ')'
    // is the anchor. In "42 (a) b) S 1" the state letter is two characters past it.
    const auto paren = stat.rfind(')');
    // A thread that has gone leaves no file to open, so the line stays empty, rfind finds nothing
    // and the result is 0, which matches no state letter.
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Feeds the handler by hand. Of the first four messages one counts: the others lack a server_id,
// are not a JSON object, or have no port after the topic prefix.
TEST(LeaseRegistry, FollowsLeaseTopics) {
    LeaseRegistry reg;
    reg._handle_rtp_lease_message("qiv/rtp/lease/105", R"({"server_id": "B", "client_id": "c1", "ts": 1})");
    reg._handle_rtp_lease_message("qiv/rtp/lease/106", R"({"client_id": "no server"})");
    reg._handle_rtp_lease_message("qiv/rtp/lease/107", "[1, 2]");
    reg._handle_rtp_lease_message("qiv/rtp/lease/", R"({"server_id": "B"})");
    auto snap = reg.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ((*snap.at("105"))["client_id"], "c1");
    // A second lease for the same port replaces the first. Its trailing comma is not strict JSON,
    // yet the message must still be accepted.
    reg._handle_rtp_lease_message("qiv/rtp/lease/105",
                                  R"({"server_id": "C", "client_id": "c2",})");  // lenient
    EXPECT_EQ((*reg.snapshot().at("105"))["server_id"], "C");
    // A blank payload ends the lease. MQTT clears a retained message with an empty payload, so
    // this is how a release looks to a subscriber.
    reg._handle_rtp_lease_message("qiv/rtp/lease/105", "  ");
    EXPECT_TRUE(reg.snapshot().empty());
}

// Locks are taken per port group in one fixed order, so two plays with overlapping groups cannot
// each hold what the other waits for.
TEST(PortLocks, AscendingAndOnlyWhileUsed) {
    LeaseRegistry reg;
    PortArbitrationDeps deps;
    deps.clock = std::make_shared<common::FakeClock>();
    PortArbitration arb(deps, reg);

    const auto held =
        arb._hold_rtp_port_locks(ordered_json::array({"Hall : 601#1", "105", "junk / text"}), "602");
    // The label "Hall : 601#1" is reduced to 601, the separate port argument joins the set, and
    // text without a port is kept as a name of its own. The order is that of strings.
    EXPECT_EQ(held, (std::vector<std::string>{"105", "601", "602", "junk / text"}));
    std::atomic<bool> second_in{false};
    // Stays 0 until the thread has started. It holds the kernel's thread id, which is what
    // /proc/self/task is indexed by, not the std::thread id.
    std::atomic<pid_t> second_tid{0};
    std::jthread second([&] {
        second_tid = ::gettid();
        auto h = arb._hold_rtp_port_locks(ordered_json::array({"601"}), nullptr);
        second_in = true;
        arb._release_rtp_port_locks(h);
    });
    // Until the second has got in, which it must not, or sleeps: nothing on its way to the port's
    // lock sleeps but the wait for it.
    ASSERT_TRUE(
        test::wait_until([&] { return second_in || (second_tid != 0 && thread_state(second_tid) == 'S'); }));
    EXPECT_FALSE(second_in.load());  // waits for the first play on the same group
    // Must come before the join: the second thread is blocked on 601 and could not finish while
    // this play holds it.
    arb._release_rtp_port_locks(held);
    second.join();
    EXPECT_TRUE(second_in.load());
    // Releasing a name that was not held must be harmless and must not create an entry, which the
    // count of 0 below also proves.
    arb._release_rtp_port_locks({"never held"});
    EXPECT_EQ(arb.port_lock_count(), 0u);  // payload junk leaves nothing behind
}

// Member order matters here: C++ destroys members in reverse, so the registry outlives the backend
// client whose callback writes into it.
class ArbitrationMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // both clients being connected and subscribed.
        ASSERT_TRUE(broker_.start()) << broker_.error();
        backend_ = std::make_shared<common::MqttClient>(broker_.client_options());
        // Registered before connecting, so that a retained lease sent right after the subscription
        // already finds its handler.
        backend_->add_filter_callback("qiv/rtp/lease/+",
                                      [this](common::MqttClient&, const common::MqttMessage& m) {
                                          leases_._handle_rtp_lease_message(m.topic, m.payload);
                                      });
        // Notes topic and fake-clock time at the moment of sending. The remote log shows what
        // arrived, while this list lets a test measure the pause between two sends.
        backend_->set_publish_hook([this](const common::MqttMessage& m) {
            std::lock_guard lk(mu_);
            sent_.push_back({m.topic, clock_->now()});
        });
        ASSERT_TRUE(backend_->connect(5s).ok());
        ASSERT_TRUE(backend_->subscribe("qiv/rtp/lease/+", 1).wait(5s));

        remote_ = std::make_unique<common::MqttClient>(broker_.client_options());
        remote_->set_message_callback(log_.recorder());
        ASSERT_TRUE(remote_->connect(5s).ok());
        // The lease filter ends in '#', so this client also receives the leases it publishes
        // itself; from_here() has to sort those out.
        for (const char* f : {"music/command", "qiv/rtp/web_release", "qiv/rtp/lease/#", test::kBarrierTopic})
            ASSERT_TRUE(remote_->subscribe(f, 1).wait(5s));
    }

    PortArbitration make(std::shared_ptr<common::Clock> clock = nullptr) {
        PortArbitrationDeps d;
        d.server_id = "Here";
        d.client = [this] { return backend_; };
        d.broker_config = [this] { return common::BrokerAddress{"127.0.0.1", broker_.tcp_port(), "", ""}; };
        // With no local sessions, any conflict an acquire finds in these tests comes from the
        // lease registry.
        d.local.list_sessions = [] { return std::vector<SessionView>{}; };
        // Tests share the fixture's fake clock unless they pass their own, so waits inside the
        // arbitration can be read off clock_.
        d.clock = clock ? clock : clock_;
        return PortArbitration(d, leases_);
    }

    // A fresh retained lease of another console on port 105, seen by the registry.
    void seed_remote_lease() {
        ordered_json lease = {{"server_id", "Remote"},
                              {"client_id", "music_remote_1"},
                              {"source_type", "music"},
                              {"ts", clock_->wall_seconds() - 10}};
        ASSERT_TRUE(remote_->publish("qiv/rtp/lease/105", lease.dump(), 0, true).wait(5s));
        // The publish is finished once the broker has it. The registry learns of the lease later,
        // through the backend client's callback, hence the second wait.
        ASSERT_TRUE(test::wait_until([&] { return leases_.snapshot().count("105") == 1; }));
    }

    // Messages of this console as the other console received them: (topic, payload).
    std::vector<common::MqttMessage> from_here() {
        // Drops the barrier and the seeded lease, recognised by "Remote" in its payload. Commands
        // are exempt, because a stop sent from here names "Remote" as the console it is meant for.
        std::vector<common::MqttMessage> out;
        for (const auto& m : log_.all())
            if (m.topic != test::kBarrierTopic &&
                (m.payload.find("Remote") == std::string::npos || m.topic == "music/command"))
                out.push_back(m);
        return out;
    }

    struct Sent {
        std::string topic;
        std::chrono::steady_clock::time_point at;
    };
    test::MosquittoBroker broker_;
    std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
    LeaseRegistry leases_;
    std::shared_ptr<common::MqttClient> backend_;
    test::MessageLog log_;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> remote_;
    // Guards sent_, which the publish hook fills and the tests read.
    std::mutex mu_;
    std::vector<Sent> sent_;
};

// With no policy set, a foreign lease is taken over in a fixed order: release notice, stop to the
// other console, then the own lease.
TEST_F(ArbitrationMqtt, PreemptsAnotherConsolesLease) {
    test::ScopedEnv policy("QIV_RTP_CONFLICT_POLICY", std::nullopt);
    seed_remote_lease();
    auto arb = make();
    AcquireOptions opts;
    opts.source_type = "music";
    const auto r = arb.acquire_speaker_rtp("music_here_1", ordered_json::array({"105"}), "105", opts);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remote_stops, 1);
    // Port 105 is given both as speaker and as port, and must come out once.
    EXPECT_EQ(r.target_ports, std::vector<std::string>{"105"});

    // Waiting for at least three lets a surplus message through, so that the exact count after the
    // barrier can catch it.
    ASSERT_TRUE(test::wait_until([&] { return from_here().size() >= 3; }));
    ASSERT_TRUE(test::broker_barrier(*backend_, log_));  // after all the acquire sent
    const auto msgs = from_here();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].topic, "qiv/rtp/web_release");
    const auto release = ordered_json::parse(msgs[0].payload);
    EXPECT_EQ(release["ports"], ordered_json::array({"105"}));
    EXPECT_EQ(release["server_id"], "Here");
    EXPECT_EQ(release["origin"], "backend");
    EXPECT_EQ(release["client_id"], "music_here_1");
    EXPECT_EQ(release["reason"], "preempt_for_music");
    EXPECT_EQ(msgs[1].topic, "music/command");
    const auto stop = ordered_json::parse(msgs[1].payload);
    EXPECT_EQ(stop["command"], "stop");
    EXPECT_EQ(stop["client_id"], "music_remote_1");
    // In the stop, server_id names the console being addressed. In the release notice above, it
    // names the sender.
    EXPECT_EQ(stop["server_id"], "Remote");
    EXPECT_EQ(stop["cross_console_preempt"], true);
    EXPECT_EQ(msgs[2].topic, "qiv/rtp/lease/105");
    const auto lease = ordered_json::parse(msgs[2].payload);
    EXPECT_EQ(lease["server_id"], "Here");
    EXPECT_EQ(lease["client_id"], "music_here_1");
    EXPECT_EQ(lease["source_type"], "music");

    // At least 0.6 s (on the clock handed in) between the stop and the lease.
    std::lock_guard lk(mu_);
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[1].topic, "music/command");
    EXPECT_EQ(sent_[2].topic, "qiv/rtp/lease/105");
    // Both times come from the fake clock, so the pause is measured without the test itself having
    // to last that long.
    EXPECT_GE(sent_[2].at - sent_[1].at, 600ms);
}

TEST_F(ArbitrationMqtt, RejectPolicyRefusesAndPublishesNothing) {
    test::ScopedEnv policy("QIV_RTP_CONFLICT_POLICY", "reject");
    seed_remote_lease();
    auto arb = make();
    // The port is given only inside a speaker label, and the lease on 105 must still be recognised
    // as a conflict.
    const auto r = arb.acquire_speaker_rtp("music_here_1", ordered_json::array({"Hall : 105#2005"}), nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.policy, "reject");
    EXPECT_EQ(r.reason, DEFAULT_RTP_REJECT_MESSAGE);
    EXPECT_EQ(r.remote_stops, 0);

    // A marker sent after the refusal arrives with nothing of ours before it.
    ASSERT_TRUE(backend_->publish("qiv/rtp/lease/marker", "", 0, false).wait(5s));
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& m : log_.all())
            if (m.topic == "qiv/rtp/lease/marker") return true;
        return false;
    }));
    for (const auto& m : from_here()) EXPECT_EQ(m.topic, "qiv/rtp/lease/marker") << m.payload;
}

TEST_F(ArbitrationMqtt, OwnWebSenderGraceAndLeaseClear) {
    test::ScopedEnv policy("QIV_RTP_CONFLICT_POLICY", std::nullopt);
    // This console's own web sender holds the port: no stop goes out, but the new play waits 0.6 s.
    ordered_json own = {{"server_id", "Here"}, {"client_id", "cast_abc"}, {"ts", clock_->wall_seconds()}};
    // The lease carries this console's own server_id, "Here", which separates this case from a
    // foreign lease that would be stopped.
    ASSERT_TRUE(remote_->publish("qiv/rtp/lease/10_5_x", own.dump(), 0, true).wait(5s));
    ASSERT_TRUE(test::wait_until([&] { return leases_.snapshot().count("10_5_x") == 1; }));
    auto arb = make();
    const auto t0 = clock_->now();
    const auto r = arb.acquire_speaker_rtp("music_here_2", nullptr, "10_5_x");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remote_stops, 0);
    // Nothing in the test advances the clock, so exactly 600 ms means the acquire waited once and
    // for nothing else.
    EXPECT_EQ(clock_->now() - t0, 600ms);

    // A port text with junk leases on its token; clearing frees it on the broker and in the registry.
    arb.acquire_speaker_rtp("music_here_3", nullptr, "10 5/x");
    ASSERT_TRUE(test::wait_until([&] {
        // Blank and slash in "10 5/x" both become '_', which gives the token 10_5_x. A slash left
        // in would add a topic level and escape the '+' filter.
        auto snap = leases_.snapshot();
        return snap.count("10_5_x") && (*snap.at("10_5_x"))["client_id"] == "music_here_3";
    }));
    SessionView entry;
    entry.client_id = "music_here_3";
    entry.is_stream_info = true;
    entry.rtp_port = "10_5_x";
    arb._clear_rtp_lease_for_stream(entry);
    // Checked without waiting: the registry must be clear when the call returns, not when the
    // broker echoes the message.
    EXPECT_EQ(leases_.snapshot().count("10_5_x"), 0u);
    // The empty payload removes the retained lease from the broker, so a console that subscribes
    // later does not see it.
    ASSERT_TRUE(test::wait_until([&] {
        auto all = log_.all();
        return !all.empty() && all.back().topic == "qiv/rtp/lease/10_5_x" && all.back().payload.empty();
    }));
}

TEST_F(ArbitrationMqtt, CommandPublisherChecksJsonAndFallsBack) {
    auto arb = make();
    // Text that does not parse is refused and reported as false.
    EXPECT_FALSE(arb._publish_music_command_raw("{not json"));
    // With the shared client offline the command must still reach the other console, and the
    // result must say so.
    backend_->disconnect();
    EXPECT_TRUE(arb._publish_music_command_raw(R"({"command": "stop", "client_id": "x"})"));
    ASSERT_TRUE(log_.wait_count("music/command", 1));
    EXPECT_EQ(ordered_json::parse(log_.all().back().payload)["client_id"], "x");
}

// Polls the other consoles for their active clients. Two answers of four rows each must shrink to
// two rows.
TEST_F(ArbitrationMqtt, LivePollMergesOtherConsolesRows) {
    // The other console answers every get_active_clients with its rows, twice (a duplicate).
    remote_->add_filter_callback("music/command", [](common::MqttClient& c, const common::MqttMessage& m) {
        // The filter matches all commands, so any other than the poll is left unanswered.
        if (ordered_json::parse(m.payload).value("command", "") != "get_active_clients") return;
        ordered_json answer = {{"success", true},
                               {"server_id", "Remote"},
                               {"clients",
                                {{{"client_id", "r1"}, {"rtp_port", "105"}, {"is_playing", true}},
                                 {{"client_id", "h1"}, {"server_id", "Here"}},
                                 {{"client_id", "w1"}, {"console_name", "Web"}},
                                 {{"rtp_port", "106"}}}}};
        c.publish("music/active_clients_response", answer.dump(), 1, false);
        c.publish("music/active_clients_response", answer.dump(), 1, false);
    });
    // The answers come over a real connection in real time, so this poll runs on the system clock
    // instead of the fake one.
    auto arb = make(common::system_clock());
    const auto rows = arb._merge_fetch_active_clients_mqtt(4.0);
    // Row h1 belongs to this console and the last row has no client_id, so both drop out. The
    // repeated answer adds nothing.
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[0]["client_id"], "r1");
    EXPECT_EQ(rows[0]["server_id"], "Remote");  // filled in from the answer
    EXPECT_EQ(rows[1]["client_id"], "w1");
    // A row that names its own console keeps that name, and the answer's "Remote" does not
    // override it.
    EXPECT_EQ(rows[1]["server_id"], "Web");
}

}  // namespace
}  // namespace qiv::audio
