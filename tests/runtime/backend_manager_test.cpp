#include "runtime/backend_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "tests/runtime/fake_sip.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;

namespace {

// Fake ffplay and pactl first on PATH: ffplay records its arguments and keeps running.
class RingFixture : public ::testing::Test {
protected:
    test::TempDir dir{"qiv-ring"};
    std::filesystem::path bin, alarm, support, record;
    std::string old_path;
    // Shared with the manager, so a test can step over the four-second suppression without
    // sleeping.
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    runtime::RingSettings ring;
    std::unique_ptr<runtime::BackendManager> mgr;

    void SetUp() override {
        bin = dir.path() / "bin";
        alarm = dir.path() / "alarm";
        support = dir.path() / "Support";
        record = dir.path() / "ffplay.args";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(alarm);
        std::filesystem::create_directories(support);
        // The exec replaces the shell with sleep under the same pid. Without it, a kill of the
        // recorded pid would end only the shell and leave sleep running.
        write_tool("ffplay", "echo \"$@\" >> '" + record.string() + "'\nexec sleep 30\n");
        write_tool("pactl", "exit 1\n");
        common::write_file(alarm / "ring.mp3", "x");
        old_path = getenv("PATH");
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        runtime::BackendManagerContext ctx;
        ctx.support_dir = support;
        ctx.alarm_dir = alarm;
        ctx.console_name = [] { return std::string("Hall"); };
        // Captures the fixture and reads ring at each call, which is why a test may set
        // ring.volume after SetUp has built the manager.
        ctx.ring_settings = [this] { return ring; };
        ctx.clock = clock;
        mgr = std::make_unique<runtime::BackendManager>(std::move(ctx));
    }
    void TearDown() override {
        // The manager goes first, while PATH and the temporary directory it was set up with are
        // still in place.
        mgr.reset();
        setenv("PATH", old_path.c_str(), 1);
    }
    void write_tool(const std::string& name, const std::string& body) {
        const auto p = bin / name;
        common::write_file(p, "#!/bin/sh\n" + body);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    void status(bool in_call, const std::string& info) {
        // The info text is pasted into the JSON as it is, so callers pass text without quotes or
        // backslashes.
        common::atomic_write(support / "sip_status.json", std::string("{\"in_call\": ") +
                                                              (in_call ? "true" : "false") +
                                                              ", \"call_info\": \"" + info + "\"}");
    }
    std::string recorded() {
        // The player writes its arguments from another process, so the file may lag behind the
        // start. 200 tries of 10 ms give it about two seconds; after that the empty result fails
        // the caller's comparison.
        for (int i = 0; i < 200; ++i) {
            auto t = common::read_file(record);
            if (t && !t->empty()) return *t;
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
};

}  // namespace

TEST_F(RingFixture, IncomingCallStartsFfplayAndTwoQuietPassesStopIt) {
    // Out of range on purpose: the recorded command line must show 130 cut down to 100.
    ring.volume = 130;
    status(true, "Incoming: 208");
    mgr->ensure_ring_state_for_sip();
    ASSERT_TRUE(mgr->ring_pid().has_value());
    EXPECT_EQ(recorded(), "-nodisp -loop 0 -volume 100 " + (alarm / "ring.mp3").string() + "\n");
    const pid_t pid = *mgr->ring_pid();

    status(false, "");
    mgr->ensure_ring_state_for_sip();
    EXPECT_TRUE(mgr->ring_state());  // one quiet pass does not stop it
    // The call returning after one quiet pass must set the quiet count back to zero. The two quiet
    // passes further down are then counted afresh: quiet, call, quiet, quiet stops on the last one
    // only.
    status(true, "Incoming: 208");
    mgr->ensure_ring_state_for_sip();
    EXPECT_EQ(mgr->ring_pid(), pid);  // still the same player
    status(false, "");
    mgr->ensure_ring_state_for_sip();
    mgr->ensure_ring_state_for_sip();
    EXPECT_FALSE(mgr->ring_state());
    EXPECT_FALSE(mgr->ring_pid().has_value());
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
    // was not waited for still exists, so this also requires the manager to have reaped the
    // player.
    EXPECT_NE(::kill(pid, 0), 0);  // the player is gone
}

TEST_F(RingFixture, StopSuppressesUnforcedStartsForFourSeconds) {
    status(true, "Incoming: 1");
    mgr->_play_ring(true);
    ASSERT_TRUE(mgr->ring_pid());
    mgr->_stop_ring();  // answered
    mgr->ensure_ring_state_for_sip();
    EXPECT_FALSE(mgr->ring_state());  // the file still says Incoming, but suppressed
    mgr->_play_ring(true);            // a new call is forced through
    EXPECT_TRUE(mgr->ring_pid());
    mgr->_stop_ring();
    // The second stop opened a new window at the current fake time; 4.1 s later it has passed, and
    // the unchanged Incoming status starts the ring without force.
    clock->advance(4100ms);
    mgr->ensure_ring_state_for_sip();
    EXPECT_TRUE(mgr->ring_pid());
}

TEST_F(RingFixture, RingtoneFileRules) {
    common::write_file(alarm / "x.mp3", "x");
    runtime::RingSettings s;
    // Only the file name counts: the directory part is dropped and x.mp3 is looked up in the alarm
    // directory. A name with no file there falls back to ring.mp3.
    s.ringtone = "../x.mp3";
    EXPECT_EQ(mgr->ring_file(s), alarm / "x.mp3");
    s.ringtone = " missing.mp3 ";
    EXPECT_EQ(mgr->ring_file(s), alarm / "ring.mp3");
}

TEST_F(RingFixture, NotRegisteredStatusWhileSipIsAbsent) {
    mgr->sip_status_pass();
    EXPECT_EQ(*common::read_file(support / "sip_status.json"),
              R"({"console_name": "Hall", "registered": false, "in_call": false, "call_info": ""})");
}

TEST(BackendManagerParsers, SinksAndSinkInputs) {
    // Virtual and null sinks are passed over, and an alsa_output sink beats usb_card although it
    // is listed later. With no alsa_output present, usb_card is taken, and columns may be split by
    // spaces as well as tabs.
    EXPECT_EQ(runtime::BackendManager::pick_hw_sink("0\tVirtualSink\tmod\n1\tnull_out\tx\n2\tusb_card\tx\n"
                                                    "3\talsa_output.pci\tx\n"),
              "alsa_output.pci");
    EXPECT_EQ(runtime::BackendManager::pick_hw_sink("5 usb_card module s16le\n"), "usb_card");
    EXPECT_FALSE(runtime::BackendManager::pick_hw_sink("0\tnull\n").has_value());
    const std::string inputs =
        "Sink Input #7\n\tapplication.process.id = \"11\"\nSink Input #9\n\tapplication.process.id = "
        "\"4242\"\n";
    EXPECT_EQ(runtime::BackendManager::find_sink_input(inputs, 4242), "9");
    // The process id has to match as a whole; 42 must not be found inside 4242.
    EXPECT_FALSE(runtime::BackendManager::find_sink_input(inputs, 42).has_value());
}
