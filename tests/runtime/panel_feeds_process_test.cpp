// The panel feeds in the real QIV_UI: the clock, the background picture and the mode icons on
// the local broker.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A 640x480 opaque PNG: red edges around a green centre.
std::string test_png() {
    // Four bytes per pixel, row by row. The red bands are 80 pixels wide on each side (x 0 to 79
    // and 560 to 639), which leaves a green square of 480 by 480 in the middle.
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            px.insert(px.end(), {static_cast<std::uint8_t>(x < 80 || x >= 560 ? 255 : 0),
                                 static_cast<std::uint8_t>(x < 80 || x >= 560 ? 0 : 255), 0, 255});
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 640;
    png.height = 480;
    png.format = PNG_FORMAT_RGBA;
    // Written in two passes: with a null buffer libpng just reports the size needed, and the
    // second call fills a string of that size. The final `resize` cuts it to what was really
    // written.
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&png, nullptr, &size, 0, px.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&png, out.data(), &size, 0, px.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// Every retained message a fresh subscriber gets on `filter`.
std::map<std::string, std::string> retained(test::MosquittoBroker& broker, const std::string& filter) {
    // Declared before the client, so it outlives the client whose callback writes to it.
    test::MessageLog log;
    common::MqttClient c(broker.client_options());
    c.set_message_callback(log.recorder());
    // A failed connection or subscription gives an empty map, just like a topic with nothing
    // retained. A test that expects emptiness can't tell the two apart from the result alone.
    if (!c.connect(5s).ok() || !c.subscribe(filter, 1).wait(5s)) return {};
    // MQTT has no mark for the end of the retained messages, so a fixed second is allowed for them
    // to arrive.
    std::this_thread::sleep_for(1s);
    std::map<std::string, std::string> out;
    // The broker sets the retained flag on what it had stored before the subscription. Live
    // messages that arrive during the same second come without it and are left out.
    for (const auto& m : log.all())
        if (m.retained) out[m.topic] = m.payload;
    return out;
}

}  // namespace

TEST(PanelFeedsProcess, PublishesTimeBackgroundAndModeIcons) {
    test::TempDir dir{"qiv-panel-feeds"};
    test::MosquittoBroker broker{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    ASSERT_TRUE(broker.start()) << broker.error();

    const auto root = dir.path() / "root";
    const auto support = root / "Support";
    fs::create_directories(support);
    fs::create_directories(dir.path() / "userdata");
    fs::create_directories(root / "static/css");
    fs::create_directories(root / "static/webfonts");
    // The icon files come from the system's Font Awesome package and are copied under other names.
    // `copy_file` throws if the package isn't installed, which fails the test here.
    fs::copy_file("/usr/share/fonts-font-awesome/css/font-awesome.css", root / "static/css/all.min.css");
    fs::copy_file("/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf",
                  root / "static/webfonts/fa-solid-900.ttf");
    // Points the backend at the local broker, which was started above on port 1883.
    common::write_file(support / "Set_Console.txt",
                       nlohmann::json{{"console_account", {{"Sp_Name", "Hall"}, {"MQTT IP", "127.0.0.1"}}},
                                      {"sip_enabled", false}}
                           .dump(4));
    const auto background = support / "smartpanel_background.img";
    // Written before the backend starts, so the first picture has to come without a reload
    // request.
    common::write_file(background, test_png());

    test::MessageLog log;
    common::MqttClient watcher(broker.client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(5s).ok());
    // Subscribed before the backend is spawned, so the log holds its messages from the first on
    // and the counts below are exact.
    ASSERT_TRUE(watcher.subscribe("smartpanel/#", 1).wait(5s));

    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = test::backend_test_env(root, dir.path() / "userdata");
    auto child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/runtime/app/QIV_UI"}, opts);
    ASSERT_TRUE(child);
    test::OutputWatch out(*child);
    const auto finish = [&] { test::stop_backend(*child, out); };

    // Published after the connection on its own; a reload of the same file sends nothing more.
    ASSERT_TRUE(log.wait_count("smartpanel/background", 1, 60s)) << out.text();
    // Asks for a reload of an unchanged file. The proof that nothing was sent again is the count
    // of 1 checked further down, once the icons and the time have had time to arrive.
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":1})", 1).wait(5s);
    watcher
        .publish(
            "smartpanel/home_modes/registry",
            R"({"modes": [{"id": "presence", "name": "presence", "icon": "fa-home", "builtin": true, "order": 0},
                                  {"id": "night", "name": "night", "icon": "fa-moon", "builtin": true, "order": 1}]})",
            1, true)
        .wait(5s);
    ASSERT_TRUE(log.wait_count("smartpanel/home_modes/icon/night", 1, 30s)) << out.text();
    ASSERT_TRUE(log.wait_count("smartpanel/time", 1, 30s)) << out.text();
    ASSERT_TRUE(log.wait_count("smartpanel/timestamp", 1, 15s)) << out.text();
    auto kept = retained(broker, "smartpanel/#");
    // `operator[]` on the map gives an empty string for a missing topic, so a picture that was
    // never retained fails the size check instead of throwing.
    const std::string bg = kept["smartpanel/background"];
    ASSERT_EQ(bg.size(), 231432u);
    // The explicit length 8 is needed because the literal contains zero bytes; without it the
    // string would end at the first of them.
    EXPECT_EQ(bg.substr(0, 8), std::string("IX\xE0\x01\xE0\x01\0\0", 8));
    EXPECT_TRUE(std::regex_match(kept["smartpanel/time"], std::regex("[0-2][0-9]:[0-5][0-9]")))
        << kept["smartpanel/time"];
    // The watcher did see a timestamp above, so its absence here means it was published without
    // the retain flag.
    EXPECT_EQ(kept.count("smartpanel/timestamp"), 0u);
    EXPECT_EQ(kept["smartpanel/home_modes/icon/night"].size(), 5128u);
    EXPECT_EQ(log.count("smartpanel/background"), 1u);

    // A file that does not decode leaves the retained picture alone.
    common::write_file(background, "not a picture");
    // The log line is waited for first: it shows that the reload was handled, so the comparison
    // after it can't pass just because nothing had happened yet.
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":2})", 1).wait(5s);
    ASSERT_TRUE(out.wait_for("⚠️ Error opening smartpanel background image: ", 15s)) << out.text();
    EXPECT_EQ(retained(broker, "smartpanel/background")["smartpanel/background"], bg);

    // Gone: the retained picture is cleared.
    fs::remove(background);
    watcher.publish("qiv/smartpanel/background/reload", R"({"ts":3})", 1).wait(5s);
    // The second message on this topic is the clearing one. The first was the picture, and neither
    // the unchanged nor the undecodable file added any.
    ASSERT_TRUE(log.wait_count("smartpanel/background", 2, 15s)) << out.text();
    // Starts as "?" so that an empty payload that really arrived differs from no message at all.
    // In MQTT an empty retained payload removes the stored message.
    std::string last = "?";
    for (const auto& m : log.all())
        if (m.topic == "smartpanel/background") last = m.payload;
    EXPECT_EQ(last, "");
    EXPECT_TRUE(retained(broker, "smartpanel/background").empty());

    // Chip ids seen by the panels are kept on disk.
    watcher.publish("smartpanel/chipids", "A1B2C3", 1).wait(5s);
    // An id of 33 characters must be ignored. It is sent after the valid one, and the file must
    // end up with just `A1B2C3` in it.
    watcher.publish("smartpanel/chipids", std::string(33, 'x'), 1).wait(5s);
    EXPECT_TRUE(test::wait_until(
        [&] {
            // The file may not exist yet when this polls. With exceptions switched off, the parser
            // returns a discarded value for the empty text, `is_object()` is false and the poll
            // goes on.
            const auto j = nlohmann::json::parse(
                common::read_file(support / "smartpanel_chipids.json").value_or(""), nullptr, false);
            return j.is_object() && j.size() == 1 && j.contains("A1B2C3");
        },
        10s))
        << out.text();
    finish();
}
