// Cast's token, its encoder monitor on a clock the test moves, and an encoder that dies at once,
// against a page (python3-websockets) and a real ffmpeg; publications recorded as they go out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/sigpipe.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/media_hook_fns.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/shifted_clock.hpp"
#include "tests/support/test_paths.hpp"
#include "web/media/cast_socket.hpp"
#include "web/media/web_media.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// The messages handed to the publish hook, oldest first. The hook's append and the search below
// both hold mu, so a test can look while the console is still publishing.
struct Published {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> all;
    // The topic must match exactly, the payload needs to contain part: has("call_topic", "#play#")
    // finds "#play#[14]#C1". An empty part accepts whatever was published on the topic.
    bool has(const std::string& topic, const std::string& part) {
        std::lock_guard lk(mu);
        for (const auto& [t, p] : all)
            if (t == topic && p.find(part) != std::string::npos) return true;
        return false;
    }
};

// The socket that cast() returns keeps a plain pointer to media_ and callbacks into this fixture.
// It has to be gone before the fixture is, which holds as long as a test keeps it as a local of
// its body.
class CastSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "Support");
        web::media::MediaContext ctx;
        ctx.install_root = dir_.path();
        // The third argument of the hook is dropped, so these tests can't tell how a message was
        // flagged, just its topic and payload.
        hooks_.publish_fn = [this](const std::string& topic, const std::string& payload, bool) {
            std::lock_guard lk(published_.mu);
            published_.all.emplace_back(topic, payload);
        };
        hooks_.console_name_fn = [] { return std::string("C1"); };
        // The hooks have to be in ctx before the next line moves it into WebMedia; adding them
        // later would change an emptied context.
        hooks_.add_to(ctx);
        media_ = std::make_unique<web::media::WebMedia>(std::move(ctx));
    }

    // `theirs`: the token another writer stored meanwhile, which the store hands back.
    std::unique_ptr<web::media::CastSocket> cast(ordered_json settings = {{"Cast_WS_Token", "t0k"}},
                                                 std::string theirs = "") {
        // Builds a socket for the given settings. It can be called several times in a test, and
        // port_ then belongs to the latest one.
        web::media::CastContext c;
        c.media = media_.get();
        c.support_dir = dir_.path() / "Support";
        c.clock = clock_;
        // Both tests that start the server pass nullptr to start_websocket_server, and the page
        // then reaches this port as plain ws, in spite of the field's name.
        c.tls_port = test::free_loopback_port();
        // The same settings come back at each read, even after a token was stored. A token that
        // stays the same over several calls is therefore remembered by the socket and not read
        // again from here.
        c.read_console_settings = [this, settings] { return settings; };
        // Records each token offered for storing, so saved_.size() tells how often the store was
        // asked. With theirs set, the answer differs from what was offered and stands for the
        // token already on disk.
        c.store_token = [this, theirs](const std::string& made) -> std::optional<std::string> {
            saved_.push_back(made);
            return theirs.empty() ? made : theirs;
        };
        port_ = c.tls_port;
        return std::make_unique<web::media::CastSocket>(std::move(c));
    }

    // A page connected to the server; its output collects what the console sent.
    std::unique_ptr<common::Child> page() {
        common::Child::Options o;
        o.pipe_stdin = true;
        o.pipe_stdout = true;
        // Errors of the Python script join its normal output, so a page that fails to start
        // explains itself in out.text().
        o.stderr_to_stdout = true;
        return common::Child::spawn(
            {"/usr/bin/python3", std::string(QIV_SOURCE_DIR) + "/tests/support/cast_page.py",
             "ws://127.0.0.1:" + std::to_string(port_) + "/"},
            o);
    }
    // A page that has already exited would raise SIGPIPE on the write; the guard is there so that
    // it shows as a failed ASSERT instead. That ASSERT leaves say() alone, and the calling test
    // goes on.
    static void say(common::Child& page, const std::string& line) {
        common::SigpipeGuard guard;
        const std::string text = line + "\n";
        ASSERT_GT(::write(page.stdin_fd(), text.data(), text.size()), 0);
    }

    test::TempDir dir_{"qiv-cast-socket"};
    // Shared with the socket, so advance() in a test moves the time by which the socket judges an
    // encoder's age.
    std::shared_ptr<test::ShiftedClock> clock_ = std::make_shared<test::ShiftedClock>();
    Published published_;
    test::MediaHookFns hooks_;
    std::unique_ptr<web::media::WebMedia> media_;
    std::vector<std::string> saved_;
    int port_ = 0;
};

}  // namespace

// A table of settings and supplied tokens. The supplied token is checked before the token is first
// asked for, so the first check has to cope with a token that doesn't exist yet.
TEST_F(CastSocketTest, TokenIsMadeOnceAndCheckedUnlessAuthIsOff) {
    struct Case {
        const char* name;
        ordered_json settings;
        const char* supplied;
        bool passes;
        bool saves;
        // Left empty in the rows where no other writer is involved; the store then hands back the
        // token it was given.
        const char* theirs = "";
    };
    const std::vector<Case> cases = {
        {"stored token", {{"Cast_WS_Token", "abc"}}, "abc", true, false},
        {"wrong token", {{"Cast_WS_Token", "abc"}}, "abd", false, false},
        {"empty never passes", {{"Cast_WS_Token", "abc"}}, "", false, false},
        {"auth off", {{"Cast_WS_Token", "abc"}, {"Cast_WS_Auth", "false"}}, "anything", true, false},
        {"made and saved", {{"Cast_WS_Token", ""}, {"user", "admin"}}, "", false, true},
        {"one saved meanwhile wins", {{"Cast_WS_Token", ""}}, "", false, true, "f00d"},
        {"unreadable file: this run only", {{"error", "missing"}}, "", false, false},
    };
    for (const auto& c : cases) {
        saved_.clear();
        // A new socket for each row, since a token made for one row would otherwise be remembered
        // in the next.
        auto s = cast(c.settings, c.theirs);
        // In the "made and saved" row both the stored and the supplied token are empty. They are
        // equal, yet the check must fail, or a page without a token would get in.
        EXPECT_EQ(s->_cast_ws_token_ok(c.supplied), c.passes) << c.name;
        const std::string token = s->_get_cast_ws_token();
        EXPECT_EQ(s->_get_cast_ws_token(), token) << c.name;
        EXPECT_TRUE(s->_cast_ws_token_ok(token)) << c.name;
        // By now the token has been checked twice and fetched twice, and still at most one was
        // stored. The row with an "error" in its settings stores none, so nothing is written over
        // a file that could not be read.
        EXPECT_EQ(saved_.size(), c.saves ? 1u : 0u) << c.name;
        // A made token is 32 lower-case hex digits, and the one in use is the one that was stored.
        // The row with theirs is left out, because there the made token gives way.
        if (c.saves && !*c.theirs) {
            EXPECT_EQ(token.size(), 32u);
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(saved_[0], token);
        }
        if (*c.theirs) {
            EXPECT_EQ(token, c.theirs) << c.name;
        }
    }
}

TEST_F(CastSocketTest, MonitorEndsAnEncoderAfterTwoHours) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    test::LogCapture logs(dir_.path());
    auto s = cast();
    s->start_websocket_server(nullptr);
    ASSERT_TRUE(
        test::wait_until([&] { return logs.has("Cast WebSocket on ws :" + std::to_string(port_)); }, 10s));
    auto p = page();
    test::OutputWatch out(*p);
    ASSERT_TRUE(out.wait_for("OPEN", 10s));
    say(*p,
        R"(send {"type":"start","token":"t0k","port":14,"quality":"high","sampleRate":8000,"web_client_id":"w"})");
    ASSERT_TRUE(out.wait_for(R"("status":"started")", 15s)) << out.text();
    ASSERT_EQ(s->encoder_count(), 1u);
    EXPECT_TRUE(published_.has("call_topic", "#play#[14]#C1"));

    // Started before the clock moves, so the monitor's own passes take part in what follows beside
    // the direct call to monitor_pass().
    s->_start_ffmpeg_monitor();
    // 7195 s is five seconds short of the two hours (7200 s), so a pass made now must end nothing.
    clock_->advance(std::chrono::seconds(7195));
    EXPECT_EQ(s->monitor_pass(), 0);
    // Time goes on a second at a time until the monitor's next pass (every 30 s) ends it.
    int age = 7195;
    // Each simulated second gets up to 60 ms of real time for the monitor's thread to act. The
    // bound of 7300 ends the loop if the encoder is not stopped at all.
    while (s->encoder_count() != 0 && age < 7300) {
        clock_->advance(std::chrono::seconds(1));
        ++age;
        test::wait_until([&] { return s->encoder_count() == 0; }, 60ms);
    }
    // The encoder has to outlive the full 7200 s. A pass right at 7200 may still spare it, the
    // next comes 30 s later at 7230, and one second is allowed for the loop's step, which gives
    // 7231.
    EXPECT_GT(age, 7200);
    EXPECT_LE(age, 7231);
    EXPECT_TRUE(test::wait_until([&] { return logs.has("🧹 Cleaned up 1 dead FFmpeg MC streams"); }));
    EXPECT_TRUE(published_.has("call_topic", "stop#stop#[14]#C1"));
    EXPECT_TRUE(published_.has("qiv/mc_stream/stop", R"("web_client_id":"w")"));
    EXPECT_TRUE(out.wait_for(R"(RECV {"type":"stream_stop_mic")", 5s)) << out.text();
    say(*p, "close");
}

TEST_F(CastSocketTest, AnEncoderThatEndsAtOnceLeavesNoSession) {
    test::FakeTools fakes({"ffmpeg"});
    // Whatever its arguments, this ffmpeg prints the message as an error and exits with 1. The
    // page is started by its absolute path, so the changed PATH does not matter to it.
    fakes.on("ffmpeg", "*", test::FakeTools::Answer{"", "Unknown encoder 'libmp3lame'", 1});
    test::ScopedEnv path("PATH", fakes.path());
    test::LogCapture logs(dir_.path());
    auto s = cast();
    s->start_websocket_server(nullptr);
    ASSERT_TRUE(
        test::wait_until([&] { return logs.has("Cast WebSocket on ws :" + std::to_string(port_)); }, 10s));
    auto p = page();
    test::OutputWatch out(*p);
    ASSERT_TRUE(out.wait_for("OPEN", 10s)) << out.text();
    say(*p, R"(send {"type":"start","token":"t0k","port":14,"quality":"high"})");
    EXPECT_TRUE(out.wait_for(R"(RECV {"error":"Audio encoder (ffmpeg) failed to start"})", 15s))
        << out.text();
    // The failed start must leave nothing behind: no encoder, no port marked as active, and no
    // play command that would have a speaker wait for sound that doesn't come.
    EXPECT_EQ(s->encoder_count(), 0u);
    EXPECT_TRUE(s->active_ports().empty());
    EXPECT_FALSE(published_.has("call_topic", "#play#"));
    // The connection stays for another try.
    say(*p, R"(send {"type":"ping"})");
    EXPECT_TRUE(out.wait_for(R"(RECV {"type":"pong"})", 5s));
    say(*p, "close");
}
