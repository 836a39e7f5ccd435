// The web's own speaker streams against a real broker, real encoders and a multicast receiver:
// the routes free the port before they play, the A-law packetiser, the end of a file, the
// bridge's release and equalizer handling, and bad input refused before anything goes out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/media_hook_fns.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/rtp_receiver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/web_media.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

class WebMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start()) << broker_.error();
        root_ = dir_.path() / "root";
        std::filesystem::create_directories(root_ / "Support");
        std::filesystem::create_directories(root_ / "music");
        std::filesystem::create_directories(root_ / "alarm");
        common::write_file(root_ / "Support" / "Group.txt",
                           R"([{"G.No": "612", "Extension.List": ["12", "15"], "Del": false}])");

        watcher_ = std::make_unique<common::MqttClient>(broker_.client_options());
        watcher_->set_message_callback(log_.recorder());
        ASSERT_TRUE(watcher_->connect(5s).ok());
        ASSERT_TRUE(watcher_->subscribe("#", 1).wait(5s));
        publisher_ = std::make_unique<common::MqttClient>(broker_.client_options());
        ASSERT_TRUE(publisher_->connect(5s).ok());

        web::media::MediaContext ctx;
        ctx.install_root = root_;
        ctx.music_dir = root_ / "music";
        ctx.alarm_dir = root_ / "alarm";
        hooks_.publish_fn = [this](const std::string& topic, const std::string& payload, bool retain) {
            publisher_->publish(topic, payload, 1, retain);
        };
        hooks_.console_name_fn = [] { return std::string("C1"); };
        hooks_.broker_fn = [this] {
            return std::optional<common::BrokerAddress>(
                common::BrokerAddress{broker_.host(), broker_.tcp_port(), "", ""});
        };
        hooks_.may_control_fn = [this](web::core::Request&) { return allowed_; };
        hooks_.paging_message_fn = [this](const std::string& topic, const std::string&) {
            if (topic != kPoolMarker) return;
            std::unique_lock lk(markers_mu_);
            const int pair_end = (markers_++ / 2 + 1) * 2;
            markers_cv_.notify_all();
            markers_cv_.wait_for(lk, 10s, [&] { return markers_ >= pair_end; });
        };
        hooks_.add_to(ctx);
        media_ = std::make_unique<web::media::WebMedia>(std::move(ctx));
        media_->register_routes(router_);
        media_->start_paging_mqtt_bridge();
        ASSERT_TRUE(test::wait_until([&] { return media_->lease_state_ready(); }, 10s));
        ASSERT_TRUE(bridge_barrier()) << "the bridge's subscriptions did not reach the broker";
    }

    void TearDown() override {
        if (media_) media_->stop();
    }

    web::core::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                             std::vector<web::core::UploadedFile> files = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        const auto match = router_.match(method, path);
        EXPECT_TRUE(match.route) << path;
        web::core::Request req;
        req.method = method;
        req.path = path;
        req.body = body;
        req.path_params = match.params;
        req.peer_address = "127.0.0.1";
        req.files = std::move(files);
        for (const auto& [k, v] : headers) req.headers.set(k, v);
        return match.route->handler(req);
    }

    // Waits until the bridge has taken everything published before: a lease of a port no test
    // uses comes and goes through it. Its topic is the last the bridge subscribes to, and the
    // bridge takes its messages in order. Sent again while it does not come: a message sent
    // before the subscription was in place is lost.
    bool bridge_barrier() {
        const std::string topic = "qiv/rtp/lease/65000";
        const auto held = [&] { return media_->web_rtp_leases().count("65000") > 0; };
        const auto until = std::chrono::steady_clock::now() + 10s;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            publisher_->publish(topic, R"({"client_id":"barrier"})", 0, false);
            seen = test::wait_until(held, 200ms);
        }
        if (!seen) return false;
        publisher_->publish(topic, "", 0, false);
        return test::wait_until([&] { return !held(); }, 10s);
    }

    // Waits until the bridge's two workers have run every task queued before: two markers that
    // hold their worker until both have started take both workers.
    bool pool_barrier() {
        int target = 0;
        {
            std::lock_guard lk(markers_mu_);
            target = markers_ + 2;
        }
        for (int i = 0; i < 2; ++i) publisher_->publish(kPoolMarker, "", 1, false);
        return test::wait_until(
            [&] {
                std::lock_guard lk(markers_mu_);
                return markers_ >= target;
            },
            10s);
    }

    static ordered_json json_of(const web::core::Response& r) { return ordered_json::parse(r.body()); }

    // An upload part as the server hands it over: a temporary file.
    web::core::UploadedFile upload(const std::string& field, const std::string& name,
                                   const std::string& bytes) {
        const auto path = dir_.path() / ("part_" + std::to_string(++parts_));
        common::write_file(path, bytes);
        web::core::UploadedFile f;
        f.field = field;
        f.filename = name;
        f.path = path;
        f.size = bytes.size();
        return f;
    }

    // Messages on `topic` from index `from` on.
    std::vector<common::MqttMessage> since(std::size_t from, const std::string& topic = "") {
        std::vector<common::MqttMessage> out;
        const auto all = log_.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (topic.empty() || all[i].topic == topic) out.push_back(all[i]);
        return out;
    }

    test::TempDir dir_{"qiv-web-media"};
    std::filesystem::path root_;
    test::MosquittoBroker broker_;
    test::MessageLog log_;
    std::unique_ptr<common::MqttClient> watcher_;
    std::unique_ptr<common::MqttClient> publisher_;
    web::core::Router router_;
    test::MediaHookFns hooks_;
    std::unique_ptr<web::media::WebMedia> media_;
    bool allowed_ = true;
    int parts_ = 0;
    static constexpr const char* kPoolMarker = "paging/mic/qiv-barrier/start";
    std::mutex markers_mu_;
    std::condition_variable markers_cv_;
    int markers_ = 0;  // pool markers started
};

TEST_F(WebMediaTest, AFilePlayToAGroupFreesThePortFirstAndSendsTheToneToTheGroupPort) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    // Long enough to still play at the last check however slow the machine: the end of a
    // stream retains its stop in place of the play.
    ASSERT_TRUE(test::make_tone_file(root_ / "music" / "tone.mp3", {.frequency_hz = 440, .seconds = 300}));
    test::RtpReceiver rtp(612);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    const std::size_t from = log_.all().size();

    const auto r = call("POST", "/api/start_rtp_stream", R"({"port":612,"file":"tone.mp3","client_id":"a"})");
    ASSERT_EQ(r.status, 200) << r.body();
    EXPECT_EQ(json_of(r)["message"], "پخش با موفقیت آغاز شد");
    ASSERT_TRUE(test::wait_until([&] { return since(from, "call_topic").size() >= 2; }));

    // In order: the stop naming the members, the release request, then the play.
    std::vector<std::string> order;
    for (const auto& m : since(from))
        if (m.topic == "call_topic" || m.topic == "qiv/rtp/port_release") order.push_back(m.topic);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "call_topic");
    EXPECT_EQ(order[1], "qiv/rtp/port_release");
    const auto calls = since(from, "call_topic");
    EXPECT_EQ(calls.front().payload, "stop#stop#[12, 15]#C1");
    const auto release = ordered_json::parse(since(from, "qiv/rtp/port_release").at(0).payload);
    EXPECT_EQ(release["ports"], ordered_json::array({"612"}));
    EXPECT_EQ(release["exclude_client_id"], "");
    EXPECT_EQ(release["requester"], "web");
    const std::string play = calls.back().payload;
    EXPECT_EQ(play.find("rtp://@239.255.1.1:612  --network-caching=100"), 0u) << play;
    EXPECT_TRUE(play.ends_with("#play#[12, 15]#C1")) << play;

    ASSERT_TRUE(rtp.wait_for(150, 15s)) << "no MP3 on 239.255.1.1:612";
    const auto report = test::analyse_mpa_stream(rtp.packets());
    EXPECT_TRUE(report.all_payload_type_14) << report.problem;
    const auto pcm = test::decode_mp3_to_pcm(report.mp3);
    ASSERT_TRUE(pcm);
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 440, 15);

    // The retained play is what a speaker that connects later gets.
    test::MessageLog retained;  // outlives the client that records into it
    common::MqttClient late(broker_.client_options());
    late.set_message_callback(retained.recorder());
    ASSERT_TRUE(late.connect(5s).ok());
    ASSERT_TRUE(late.subscribe("call_topic", 1).wait(5s));
    ASSERT_TRUE(retained.wait_count("call_topic", 1));
    EXPECT_EQ(retained.all().at(0).payload, play);

    // A speaker of its own: its number and the stream type.
    const std::size_t before = log_.all().size();
    const auto single =
        call("POST", "/api/start_rtp_stream", R"({"port":"12","file":"tone.mp3","client_id":"b"})");
    ASSERT_EQ(single.status, 200) << single.body();
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& m : since(before, "call_topic"))
            if (m.payload.find("#play#") != std::string::npos) return true;
        return false;
    }));
    const auto last = since(before, "call_topic").back().payload;
    EXPECT_TRUE(last.ends_with("#play#[12]#C1#music")) << last;

    const auto stopped = call("POST", "/api/stop_rtp_stream", R"({"stop_all":true})");
    EXPECT_EQ(json_of(stopped)["message"], "تمام استریمها متوقف شدند (2 استریم)");
    EXPECT_TRUE(media_->stream_ids().empty());
}

// ffmpeg senders: the tone reaches the port, the next audio file of the folder follows by
// itself, and a file that is not audio is never taken as the next one.
TEST_F(WebMediaTest, AnFfmpegSenderPlaysOnIntoTheNextAudioFileOnly) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    test::ScopedEnv engine("QIV_WEB_USE_GSTREAMER", "0");
    ASSERT_TRUE(test::make_tone_file(root_ / "music" / "a.mp3", {.frequency_hz = 440, .seconds = 2}));
    ASSERT_TRUE(test::make_tone_file(root_ / "music" / "b.mp3", {.frequency_hz = 880, .seconds = 3}));
    common::write_file(root_ / "music" / "notes.txt", "not audio");
    test::RtpReceiver rtp(4205);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    const std::size_t from = log_.all().size();
    const auto plays = [&] {
        std::size_t n = 0;
        for (const auto& m : since(from, "call_topic")) n += m.payload.find("#play#") != std::string::npos;
        return n;
    };

    const auto r = call("POST", "/api/start_rtp_stream", R"({"port":4205,"file":"a.mp3","client_id":"f"})");
    ASSERT_EQ(r.status, 200) << r.body();
    ASSERT_TRUE(rtp.wait_for(30, 10s)) << "no MP3 from ffmpeg";
    EXPECT_TRUE(test::analyse_mpa_stream(rtp.packets()).all_payload_type_14);
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto ids = media_->stream_ids();
            return ids.size() == 1 && ids[0].starts_with("auto_f_");
        },
        15s));
    const auto next = media_->stream(media_->stream_ids().at(0));
    ASSERT_TRUE(next);
    EXPECT_EQ(std::filesystem::path(*next->file).filename(), "b.mp3");
    rtp.clear();
    ASSERT_TRUE(rtp.wait_for(25, 10s));
    const auto pcm = test::decode_mp3_to_pcm(test::analyse_mpa_stream(rtp.packets()).mp3);
    ASSERT_TRUE(pcm);
    EXPECT_NEAR(test::estimate_frequency_hz(*pcm), 880, 20);

    // b.mp3 is the last audio file: nothing follows, and the encoder reports are gone. A next
    // file is started and announced before the ended one is forgotten, so by then its play is out.
    ASSERT_TRUE(test::wait_until([&] { return media_->stream_ids().empty(); }, 15s));
    ASSERT_TRUE(test::broker_barrier(*publisher_, log_));
    EXPECT_EQ(plays(), 2u) << "a file that is not audio was played next";
    EXPECT_TRUE(media_->stream_ids().empty()) << "a file that is not audio was played next";
    for (const auto& item : std::filesystem::directory_iterator(root_ / "temp"))
        ADD_FAILURE() << "left behind: " << item.path();
}

TEST_F(WebMediaTest, VoiceChunksArePacketisedAndRefusedWhileAFilePlaysUntilItEndsByItself) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    test::RtpReceiver rtp(4201);
    ASSERT_TRUE(rtp.ok()) << rtp.error();
    const std::string chunk(3000, '\xd5');
    const auto r = call("POST", "/api/audio_chunk", "", {upload("audio", "blob", chunk)},
                        {{"X-RTP-Destination", "239.255.1.1"}, {"X-RTP-Port", "4201"}});
    ASSERT_EQ(r.status, 200) << r.body();
    ASSERT_TRUE(rtp.wait_for(3, 5s));
    const auto packets = rtp.packets();
    ASSERT_EQ(packets.size(), 3u);
    const std::size_t sizes[] = {1400, 1400, 236};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& d = packets[i].data;
        ASSERT_EQ(d.size(), sizes[i]);
        EXPECT_EQ(static_cast<unsigned char>(d[0]), 0x80);
        EXPECT_EQ(static_cast<unsigned char>(d[1]), 0x08);
        if (i == 0) continue;
        const auto prev = test::parse_rtp(packets[i - 1].data);
        const auto cur = test::parse_rtp(d);
        EXPECT_EQ(static_cast<std::uint16_t>(prev->sequence + 1), cur->sequence);
        EXPECT_EQ(prev->timestamp + 1388, cur->timestamp);
        EXPECT_EQ(prev->ssrc, cur->ssrc);
    }

    // A short file that ends by itself: chunks are refused while it plays, then taken again.
    ASSERT_TRUE(test::make_tone_file(root_ / "music" / "short.mp3", {.frequency_hz = 440, .seconds = 1.5}));
    const auto started = call("POST", "/api/start_rtp_stream", R"({"port":4202,"file":"short.mp3"})");
    ASSERT_EQ(started.status, 200) << started.body();
    const std::size_t from = log_.all().size();
    const auto busy =
        call("POST", "/api/audio_chunk", "", {upload("audio", "blob", chunk)}, {{"X-RTP-Port", "4201"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json_of(busy)["error"], "فایل در حال پخش است، میکروفون غیرفعال شده است");
    ASSERT_TRUE(test::wait_until([&] { return media_->stream_ids().empty(); }, 15s))
        << "the ended file stays registered";
    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& m : since(from, "call_topic"))
            if (m.payload == "stop#stop#[4202]#C1") return true;
        return false;
    })) << "the speakers were not told the file ended";
    const auto again =
        call("POST", "/api/audio_chunk", "", {upload("audio", "blob", chunk)}, {{"X-RTP-Port", "4201"}});
    EXPECT_EQ(again.status, 200) << again.body();
}

TEST_F(WebMediaTest, EqualizerBurstRearmsOnceAndTheBackendReleaseNeedsItsOrigin) {
    const std::string chunk(400, '\xd5');
    ASSERT_EQ(call("POST", "/api/audio_chunk", "", {upload("audio", "blob", chunk)}, {{"X-RTP-Port", "4203"}})
                  .status,
              200);
    ASSERT_EQ(media_->rtp_stream_count(), 1u);
    // The sender's own play announcement first, so that it is not counted as a re-arm.
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& m : since(0, "call_topic"))
            if (m.payload.ends_with("#play#[4203]#C1")) return true;
        return false;
    }));

    // Sends the burst well inside the 0.5 s quiet window, waits for `expect` messages, then a
    // while longer for any extra one.
    const auto rearm = [&](const std::vector<std::string>& bands_list, std::size_t expect) {
        const std::size_t from = log_.all().size();
        for (const auto& bands : bands_list)
            publisher_->publish("smartpanel/equalizer",
                                ordered_json{{"preamp", "3"}, {"bands", bands}}.dump(), 0, false);
        test::wait_until([&] { return since(from, "call_topic").size() >= expect; }, 8s);
        // The quiet window runs on the media's own timer, which a test cannot drive: an extra
        // re-arm could only come 0.5 s after a change, so this wait must stay.
        std::this_thread::sleep_for(1500ms);
        return since(from, "call_topic");
    };
    const auto burst = rearm({"1 1 1 1 1 1 1 1 1 1", "2 2 2 2 2 2 2 2 2 2", "3 3 3 3 3 3 3 3 3 3"}, 2);
    ASSERT_EQ(burst.size(), 2u) << (burst.empty() ? "" : burst.back().payload);
    EXPECT_EQ(burst[0].payload, "stop#stop#[4203]#C1");
    EXPECT_NE(burst[1].payload.find("--equalizer-bands=3 3 3 3 3 3 3 3 3 3"), std::string::npos)
        << burst[1].payload;
    EXPECT_TRUE(burst[1].payload.ends_with("#play#[4203]#C1"));
    EXPECT_TRUE(rearm({"4 4 4 4 4 4 4 4 4"}, 0).empty()) << "nine bands were taken";
    {
        test::ScopedEnv mode("QIV_EQ_REARM_MODE", "play_only");
        const auto plays = rearm({"5 5 5 5 5 5 5 5 5 5"}, 1);
        ASSERT_EQ(plays.size(), 1u);
        EXPECT_NE(plays[0].payload.find("#play#[4203]#C1"), std::string::npos);
    }

    // Only the backend's own release request ends the sender, and it publishes no stop.
    publisher_->publish("qiv/rtp/web_release", R"({"ports":["4203"]})", 1, false);
    ASSERT_TRUE(pool_barrier());  // the release has been handled
    EXPECT_EQ(media_->rtp_stream_count(), 1u);
    const std::size_t from = log_.all().size();
    publisher_->publish("qiv/rtp/web_release", R"({"ports":["4203"],"origin":"backend"})", 1, false);
    EXPECT_TRUE(test::wait_until([&] { return media_->rtp_stream_count() == 0; }));
    // A stop would come on the pool's thread between the sender's end and the notice that the
    // microphone stream stopped, through the same client.
    ASSERT_TRUE(test::wait_until([&] { return !since(from, "qiv/mc_stream/stop").empty(); }));
    EXPECT_TRUE(since(from, "call_topic").empty());
}

TEST_F(WebMediaTest, BadInputIsAnsweredBeforeAnythingGoesOut) {
    std::filesystem::create_directories(root_ / "Support" / "https");
    common::write_file(root_ / "Support" / "https" / "qiv_key.pem", "secret");
    struct Case {
        const char* body;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {R"({"destination":"10.0.0.5","port":4201,"file":"tone.mp3"})", 400, "invalid destination"},
        {R"({"destination":"239.255.1.1:5?x","port":4201})", 400, "invalid destination"},
        {R"({"port":"4201?ttl=9"})", 400, "invalid port"},
        {R"({"port":70000})", 400, "invalid port"},
        {R"({"port":4201,"file":"../Support/https/qiv_key.pem"})", 500,
         "فایل ../Support/https/qiv_key.pem یافت نشد"},
    };
    const std::size_t from = log_.all().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = call("POST", "/api/start_rtp_stream", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(json_of(r)["error"], c.error);
    }
    const auto chunk = call("POST", "/api/audio_chunk", "", {upload("audio", "blob", std::string(100, 'x'))},
                            {{"X-RTP-Destination", "239.255.1.1:5?x"}});
    EXPECT_EQ(chunk.status, 400);
    ASSERT_TRUE(test::broker_barrier(*publisher_, log_));  // what the refused requests sent is here
    EXPECT_TRUE(since(from, "call_topic").empty());
    EXPECT_TRUE(since(from, "qiv/rtp/port_release").empty());
    EXPECT_TRUE(media_->stream_ids().empty());

    const auto empty_stop = call("POST", "/api/stop_rtp_stream", "");
    EXPECT_EQ(empty_stop.status, 400);
    EXPECT_EQ(json_of(empty_stop)["message"],
              "پارامترهای ناکافی: باید یکی از client_id، port (با specific_port=true)، stop_all یا "
              "stop_only_microphone مشخص شود");
    EXPECT_EQ(call("GET", "/api/stream_info/nobody").status, 404);
    allowed_ = false;
    EXPECT_EQ(call("POST", "/api/stop_rtp_stream", R"({"stop_all":true})").status, 401);
    allowed_ = true;

    // An upload whose name climbs out lands in temp/ under its last part, and goes at its end.
    std::string error;
    const auto tone =
        test::make_tone_file(dir_.path() / "up.mp3", {.frequency_hz = 440, .seconds = 1}, &error);
    ASSERT_TRUE(tone) << error;
    const auto r = call("POST", "/api/upload_and_stream", "",
                        {upload("audio_file", "../../a.mp3", *common::read_file(*tone))});
    ASSERT_EQ(r.status, 200) << r.body();
    EXPECT_EQ(json_of(r)["filename"], "../../a.mp3");
    const auto info = json_of(call("GET", "/api/stream_info/" + json_of(r)["client_id"].get<std::string>()));
    const std::filesystem::path stored = info["file"].get<std::string>();
    EXPECT_EQ(stored.parent_path(), root_ / "temp");
    EXPECT_TRUE(stored.filename().string().starts_with("upload_"));
    EXPECT_TRUE(stored.filename().string().ends_with("_a.mp3"));
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(stored); }, 15s));
    EXPECT_TRUE(media_->stream_ids().empty());
}

}  // namespace
