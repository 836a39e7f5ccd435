// kill -9 of the real QIV_UI while it saves its stores: every save is whole or not there at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "runtime/stores.hpp"
#include "tests/support/backend_console.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/tone.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What round `k` of the save loop publishes: each store's content names its round.
struct Round {
    std::string topic;
    std::string payload;
    bool retain;
};
std::vector<Round> round_of(int k) {
    const std::string n = std::to_string(k);
    return {
        {"smartpanel/home_modes/registry",
         json{{"modes", {{{"id", "custom_1"}, {"name", "m" + n}, {"icon", "fa-home"}}}}}.dump(), true},
        {"smartpanel/speaker_groups",
         json::array({{{"G.No", "601"}, {"G.Name", "g" + n}, {"Extension.List", {"101"}}, {"round", k}}})
             .dump(),
         true},
        {"ZEM_topic",
         json::array({"s" + n, "127.0.0.9", "101#2001", 50, 0, "a", "b", "c", "1%", "d", "AA:BB:CC:DD:EE:01",
                      "e", "QIV-S2", "V1.5.5.20240101"})
             .dump(),
         false},
        {"music/command",
         json{{"command", "playlist_create"}, {"name", "p" + n}, {"files", {"tone.mp3"}}}.dump(), false},
        {"smartpanel/thermostat_schedules",
         json{{"g1", {{"group", "g1"}, {"enabled", false}, {"round", k}}}}.dump(), true},
    };
}

// The round a store's content names, or nullopt when it names none of the loop's.
std::optional<int> round_in(const fs::path& file, const json& doc) {
    const std::string name = file.filename().string();
    const auto number = [](const std::string& text, const char* prefix) -> std::optional<int> {
        if (!text.starts_with(prefix) || text.size() == 1) return std::nullopt;
        return std::stoi(text.substr(1));
    };
    try {
        if (name == "smartpanel_home_modes.json") return number(doc["registry"]["modes"][0]["name"], "m");
        if (name == "Group.txt") return doc.at(0).at("round").get<int>();
        if (name == "Speakers.txt") return number(doc.at(0).at(0), "s");
        if (name == "thermostat_schedules.json") return doc["g1"]["round"].get<int>();
        if (name == "playlists.json") {
            std::optional<int> last;
            for (const auto& [id, p] : doc["playlists"].items()) last = number(p["name"], "p");
            return last;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The hidden temporaries a save cut short leaves in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with('.') && name.find(".tmp.") != std::string::npos) out.push_back(name);
    }
    return out;
}

}  // namespace

// Home modes, groups, speakers, playlists and thermostat schedules are saved in a loop while the
// backend is killed at a random moment, twenty times. After each kill every store parses and holds
// a round the loop published, as it does for a reader beside the saves; the start after it removes
// and names every temporary left behind.
TEST(StoreKillProcess, SavesSurviveKillNineAtRandomMoments) {
    test::TempDir dir("qiv-store-kill");
    const fs::path root = dir.path() / "root";
    const fs::path support = root / "Support";
    const fs::path music = dir.path() / "userdata" / "music";
    test::write_local_console(root, dir.path() / "userdata");
    fs::create_directories(music);
    ASSERT_TRUE(test::make_tone_file(music / "tone.mp3", {.frequency_hz = 440, .seconds = 2}));
    test::MosquittoBroker broker({.websocket = false,
                                  .tls = false,
                                  .username = "",
                                  .password = "",
                                  .tcp_port = 1883,
                                  .persistence = false});
    ASSERT_TRUE(broker.start()) << broker.error();
    common::MqttClient loop_client(broker.client_options());
    ASSERT_TRUE(loop_client.connect(5s).ok());
    test::BackendConsole backend(root, dir.path() / "userdata");
    const runtime::StoreFolders folders{support.string() + "/", root.string() + "/", music.string() + "/",
                                        (dir.path() / "userdata" / "log").string() + "/"};
    const std::vector<fs::path> watched = {support / "smartpanel_home_modes.json", support / "Group.txt",
                                           support / "Speakers.txt", support / "thermostat_schedules.json",
                                           music / "playlists.json"};

    std::mt19937 rng(9);
    int published = -1;  // last round whose messages were all sent
    int trials_with_temporaries = 0;
    std::vector<fs::path> left_behind;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::size_t from = backend.text().size();
        // Saves begin once the music library is there; the kill may come before the start is over.
        ASSERT_TRUE(backend.start({}, 90s, "✅ Music Backend initialized")) << backend.text().substr(from);
        // The start after a kill names and removes what the killed saves left.
        const std::string started = backend.text().substr(from);
        // (Temporaries of the new backend's own saves may be there for a moment.)
        for (const auto& t : left_behind) {
            EXPECT_NE(started.find(t.filename().string()), std::string::npos) << t << "\n" << started;
            EXPECT_FALSE(fs::exists(t)) << t;
        }
        if (!left_behind.empty()) {
            EXPECT_NE(started.find("🧹 Removed"), std::string::npos) << started;
        }
        EXPECT_TRUE(runtime::damaged_stores(folders).empty());

        std::atomic<bool> stop{false};
        std::jthread saves([&] {
            while (!stop) {
                const int k = published + 1;
                bool all = true;
                for (const auto& r : round_of(k))
                    all = loop_client.publish(r.topic, r.payload, 1, r.retain).wait(5s) && all;
                if (all) published = k;
            }
        });
        // A reader beside the saves never finds a store half-written either.
        std::vector<std::string> torn;
        std::jthread reads([&] {
            while (!stop)
                for (const auto& file : watched) {
                    const auto text = common::read_file(file);
                    if (text &&
                        !runtime::store_content_valid(*runtime::find_store(file.filename().string()), *text))
                        torn.push_back(file.filename().string() + ": " + text->substr(0, 40));
                }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2700));  // the random moment
        backend.kill();
        EXPECT_TRUE(test::wait_until([&] { return test::console_processes(root).empty(); }, 10s))
            << "left running after the kill: " << test::console_processes(root).size();
        stop = true;
        saves.join();
        reads.join();
        EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, first " << torn.front();

        for (const auto& file : watched) {
            if (!fs::exists(file)) continue;
            const auto text = common::read_file(file);
            ASSERT_TRUE(text) << file;
            const auto* row = runtime::find_store(file.filename().string());
            ASSERT_TRUE(row) << file;
            EXPECT_TRUE(runtime::store_content_valid(*row, *text)) << file << ": " << *text;
            const auto doc = json::parse(*text, nullptr, false);
            const auto k = round_in(file, doc);
            // The old or the new content: a round the loop published (the one in flight at most).
            if (k) {
                EXPECT_LE(*k, published + 1) << file << ": " << *text;
            }
        }
        EXPECT_TRUE(runtime::damaged_stores(folders).empty());
        left_behind.clear();
        for (const auto& d : {support, music})
            for (const auto& t : temporaries(d)) left_behind.push_back(d / t);
        trials_with_temporaries += !left_behind.empty();
    }
    std::cout << "store kill trials: 20, rounds saved " << published + 1 << ", kills that left temporaries "
              << trials_with_temporaries << std::endl;
    // The saves went on across the trials: every store was written.
    for (const auto& file : watched) EXPECT_TRUE(fs::exists(file)) << file;
    ASSERT_TRUE(backend.start());
    EXPECT_TRUE(backend.stop()) << backend.text();
    for (const auto& r : round_of(0))
        if (r.retain) loop_client.publish(r.topic, "", 1, true).wait(5s);
}
