// The online-radio list and direct radio play in the real console: a station found through a
// stand-in AzuraCast directory whose stream is a real Icecast mount, played on a speaker's
// multicast group by the backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <future>

#include "tests/support/fake_radio_directory.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/radio_console.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using namespace qiv::test;

namespace {

// The `command` messages since `from`, once at least `n` arrived (fewer at the time-out).
std::vector<ordered_json> commands(PagesConsole& console, const std::string& command, std::size_t from,
                                   std::size_t n = 1) {
    // The result of the wait is dropped on purpose: after a time-out the list is simply short, and
    // the caller's check of its size fails. The list is read afresh after the wait, so it may hold
    // more than `n`.
    wait_until([&] { return console.commands(command, from).size() >= n; }, 10s);
    return console.commands(command, from);
}

}  // namespace

// One long run on a single rig: a station is saved, played, fought over by several requests,
// stopped, and at last removed with the list. The parts depend on their order, since the later
// counts of stations and of messages assume what the earlier parts left behind.
TEST(RadioStoreProcess, SavesAFoundStationAndPlaysItOnTheSpeaker) {
    QIV_REQUIRE_MULTICAST_ON_LO();
    RadioRig rig;
    // An empty text means the rig started. The console behind `rig.console` is used only after
    // this check.
    ASSERT_EQ(rig.start(), "");
    PagesConsole& console = *rig.console;
    const auto& station = rig.station;
    auto& rtp = rig.rtp;
    const std::string azura = rig.fake.origin("azuracast");

    // Saved from a station page: the API that answered and the mount it names.
    auto a = call(console, "POST", "/api/music/online-radios",
                  {{"type", "nowplaying"}, {"url", azura + "/public/jazz"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["radio"]["nowplaying_api_url"], azura + "/api/nowplaying");
    // Here the directory names the rig's own mount, so that what is saved can really be played.
    EXPECT_EQ(a.body["radio"]["stream_url"], station.url());
    EXPECT_EQ(a.body["radio"]["name"], "Jazz FM");
    EXPECT_EQ(a.body["radios"].size(), 1u);
    // The backend offers it to the panels as its radio playlist.
    EXPECT_TRUE(wait_until(
        [&] {
            // Searches the log from its beginning, since the playlist may have been published
            // before this wait starts.
            for (const auto& m : console.log.all())
                if (m.topic == "music/playlists" && m.payload.find("Jazz FM") != std::string::npos)
                    return true;
            return false;
        },
        20s));

    // Played on 101 at half volume, heard there, and ended by its id.
    std::size_t mark = console.log.all().size();
    // A volume of 0.5 is a fraction and reaches the speaker as 50.
    a = call(
        console, "POST", "/api/music/radio/play",
        {{"stream_url", station.url()}, {"speakers", {"101"}}, {"volume", 0.5}, {"station_name", "Jazz FM"}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string client_id = a.body.value("client_id", "");
    EXPECT_TRUE(client_id.starts_with("radio_My_Console_")) << client_id;
    const auto plays = commands(console, "play", mark);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0]["volume"], 50);
    EXPECT_EQ(plays[0]["play_mode"], "single");
    EXPECT_EQ(plays[0]["source"], "radio");
    EXPECT_EQ(plays[0]["file"], station.url());
    EXPECT_EQ(plays[0]["speakers"], ordered_json::array({"101"}));
    // The play message only asks for sound. This checks what actually arrives, allowing 20 either
    // way around 440.
    EXPECT_NEAR(rig.heard(), 440, 20);

    // Quick taps for one speaker set in either order while it is busy: the first holds the set
    // through the pause of taking over the playing station; of the two waiting, the older gives way.
    mark = console.log.all().size();
    // Sends the play request from a thread of its own and returns at once. `std::launch::async` is
    // needed, as a deferred call would run only at `get()` and the requests would never overlap.
    // The speakers are captured by value because the parameter is gone when the thread reads it.
    const auto play_on = [&](ordered_json speakers) {
        return std::async(std::launch::async, [&console, &station, speakers] {
            return call(console, "POST", "/api/music/radio/play",
                        {{"stream_url", station.url()}, {"speakers", speakers}, {"volume", 1}});
        });
    };
    auto holder = play_on({"101", "102"});
    // The release of the port shows that the first request has begun to take over from the playing
    // station and so holds the speakers. Without this wait one of the next two could get there
    // first, and the test would no longer be about waiting requests.
    ASSERT_TRUE(wait_until([&] { return console.seen("qiv/rtp/port_release", mark) > 0; }, 10s));
    // The same two speakers in the other order must count as the same set, or this request would
    // not queue with the others.
    auto b = play_on({"102", "101"});
    auto c = play_on({"101", "102"});
    const Answer held = holder.get();
    EXPECT_EQ(held.status, 200) << held.body;
    // Order matters: index 0 is the station from the first part, index 1 the request that held the
    // set. The survivor of the two waiting is appended below.
    std::vector<std::string> started = {client_id, held.body.value("client_id", "")};
    int superseded = 0;
    // Either of the two may arrive first, as they run on separate threads. So the loop does not
    // say which one gives way, only that one gets 409 and the other plays.
    for (const auto& r : {b.get(), c.get()}) {
        if (r.status == 409) {
            ++superseded;
            EXPECT_EQ(r.body,
                      (ordered_json{
                          {"success", false}, {"superseded", true}, {"error_key", "radio_play_superseded"}}));
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            started.push_back(r.body.value("client_id", ""));
        }
    }
    EXPECT_EQ(superseded, 1);
    // Two plays for three requests, the holder's and the survivor's: the one that gave way
    // published none.
    EXPECT_EQ(commands(console, "play", mark, 2).size(), 2u);
    // The newer play of the set stopped the one it replaced.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& stop : console.commands("stop", mark))
                if (stop["client_id"] == started[1]) return true;
            return false;
        },
        10s));

    // Stopping an id whose playback was already replaced still answers 200, so all three can be
    // stopped without asking which one is playing.
    for (const auto& id : started) {
        a = call(console, "POST", "/api/music/radio/stop", {{"client_id", id}});
        EXPECT_EQ(a.status, 200) << a.body;
    }
    EXPECT_TRUE(rtp.wait_quiet(2s, 20s)) << "the station kept playing after its stop";

    // Volumes: fractions, halves to even, clamped, unreadable.
    for (const auto& [sent, heard] :
         std::vector<std::pair<ordered_json, int>>{{0.5, 50}, {1, 100}, {1.5, 2}, {2.5, 2}, {"x", 70}}) {
        SCOPED_TRACE(sent.dump());
        mark = console.log.all().size();
        a = call(console, "POST", "/api/music/radio/play",
                 {{"stream_url", station.url()}, {"speakers", {"103"}}, {"volume", sent}});
        ASSERT_EQ(a.status, 200) << a.body;
        const auto p = commands(console, "play", mark);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0]["volume"], heard);
    }
    // Ends the last play of the loop, which is there because the loop asserts one play in each
    // round. A stop message arriving later would fall after the next mark and spoil the count of
    // zero.
    mark = console.log.all().size();
    call(console, "POST", "/api/music/radio/stop",
         {{"client_id", console.commands("play").back()["client_id"]}});
    commands(console, "stop", mark);  // seen before the refusals are counted

    // Refusals publish nothing.
    struct Refusal {
        std::string path;
        ordered_json body;
        std::string error_key;
    };
    mark = console.log.all().size();
    // Speaker names and client ids are trimmed before they are checked, so " " counts as no
    // speaker and "  " as no client. The other cases are a wrong scheme for play and for saving,
    // and an empty address.
    for (const auto& c : std::vector<Refusal>{
             {"/api/music/radio/play",
              {{"stream_url", "file:///x"}, {"speakers", {"101"}}},
              "radio_play_bad_url"},
             {"/api/music/radio/play",
              {{"stream_url", station.url()}, {"speakers", {" ", ""}}},
              "radio_play_no_speaker"},
             {"/api/music/radio/stop", {{"client_id", "  "}}, "radio_stop_no_client"},
             {"/api/music/online-radios",
              {{"type", "stream"}, {"url", "ftp://x"}},
              "preset_radio_err_scheme"},
             {"/api/music/online-radios", {{"type", "stream"}, {"url", ""}}, "preset_radio_err_empty"},
         }) {
        SCOPED_TRACE(c.path + " " + c.body.dump());
        a = call(console, "POST", c.path, c.body);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.body.value("error_key", ""), c.error_key);
    }
    // Reads the log directly: the helper above would wait its full ten seconds for a message that
    // is not expected.
    EXPECT_EQ(console.commands("play", mark).size() + console.commands("stop", mark).size(), 0u);

    // A client elsewhere on the network without a login may not change the list.
    std::string error;
    // Starts at 0, which is no HTTP status, so a request that never finished cannot pass for the
    // 401. The body sent is a complete, well-formed station, so the refusal is about the login and
    // not the data.
    int remote_status = 0;
    ASSERT_TRUE(run_from_second_namespace(
        [&] {
            remote_status =
                http_request_to(
                    "10.77.0.1", console.port(), "POST", "/api/music/online-radios",
                    {{"Host", "10.77.0.1"}, {"Content-Type", "application/json"}, {"Connection", "close"}},
                    R"({"type":"stream","url":"http://10.77.0.2/s"})")
                    .status;
        },
        &error))
        << error;
    EXPECT_EQ(remote_status, 401);

    // Bulk import: one station twice is added once and skipped once; delete one, then all.
    a = call(console, "POST", "/api/music/radio/bulk-import",
             {{"stations",
               {{{"name", "Rock"}, {"listen_url", "http://127.0.0.9/rock"}},
                {{"name", "Rock again"}, {"stream_url", "http://127.0.0.9/rock"}},
                {{"name", "Jazz copy"}, {"nowplaying_api_url", azura + "/api/nowplaying"}}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["added_count"], 1);
    EXPECT_EQ(a.body["skipped"], ordered_json::array({"Rock again", "Jazz copy"}));
    // Jazz FM from the first part and the one added here.
    EXPECT_EQ(a.body["radios"].size(), 2u);
    const std::string rock_id = a.body["added"][0]["id"];
    a = call(console, "DELETE", "/api/music/online-radios/" + rock_id);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["deleted"]["name"], "Rock");
    // The id is gone after the first delete, so repeating it is an error and not a silent success.
    EXPECT_EQ(call(console, "DELETE", "/api/music/online-radios/" + rock_id).status, 404);
    // An empty request is refused, so the list cannot be cleared without saying `all`. After Rock
    // was deleted, one station is left for the next call.
    EXPECT_EQ(call(console, "POST", "/api/music/online-radios/bulk-delete", ordered_json::object()).status,
              400);
    a = call(console, "POST", "/api/music/online-radios/bulk-delete", {{"all", true}});
    EXPECT_EQ(a.body["deleted_count"], 1);
    EXPECT_TRUE(call(console, "GET", "/api/music/online-radios").body["radios"].empty());
}

// Follows two presets, one radio and one library, through saving, playing with overrides, a change
// of type and deletion. The radio preset is saved with an API address that fails, so that its
// stored stream has to be used.
TEST(RadioStoreProcess, KeepsPresetsAndPlaysThem) {
    FakeRadioDirectory fake;
    ASSERT_TRUE(fake.ok());
    PagesConsole console(program("/app/QIV_UI"), {}, env_of(fake));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::string azura = fake.origin("azuracast");
    const std::string broken_api = fake.origin("missing") + "/api/nowplaying/gone";

    // Two saves at once: both kept.
    auto a1 = std::async(std::launch::async, [&] {
        return call(console, "POST", "/api/music/presets",
                    {{"id", "p_radio"},
                     {"name", "Jazz"},
                     {"preset_type", "online_radio"},
                     {"nowplaying_api_url", broken_api},
                     {"stream_url", "http://127.0.0.9/jazz.mp3"},
                     {"playlist_id", "pl1"},
                     {"speaker_ids", {"101"}},
                     {"volume", 40}});
    });
    auto a2 = std::async(std::launch::async, [&] {
        return call(console, "POST", "/api/music/presets",
                    {{"id", "p_lib"},
                     {"name", "Morning"},
                     {"playlist_id", "pl1"},
                     {"shuffle", true},
                     {"station_name", "ignored"}});
    });
    const Answer r1 = a1.get(), r2 = a2.get();
    ASSERT_EQ(r1.status, 200) << r1.body;
    ASSERT_EQ(r2.status, 200) << r2.body;
    EXPECT_EQ(r1.body["preset"]["playlist_id"], nullptr);  // a radio plays no library item
    // The reverse case: sent without a type, the preset is a library one and drops the station
    // name it was given.
    EXPECT_EQ(r2.body["preset"]["station_name"], nullptr);
    EXPECT_EQ(r2.body["preset"]["icon"], "fa-music");
    auto a = call(console, "GET", "/api/music/presets");
    ASSERT_EQ(a.body["presets"].size(), 2u) << a.body;
    // Two saves, so at least two publications of the presets.
    EXPECT_TRUE(wait_until([&] { return console.seen("music/presets_response") >= 2; }, 10s));

    // The radio preset's station joins the radio list once.
    for (int i = 0; i < 2; ++i) {
        a = call(console, "GET", "/api/music/online-radios");
        ASSERT_EQ(a.body["radios"].size(), 1u) << a.body;
        EXPECT_EQ(a.body["radios"][0]["imported_from_preset"], true);
        EXPECT_EQ(a.body["radios"][0]["nowplaying_api_url"], broken_api);
    }

    // Its API fails, its stored stream plays; overrides pick speakers and volume.
    std::size_t mark = console.log.all().size();
    // " 102#Hall" is trimmed and cut at the "#", leaving "102"; "" and "#x" leave nothing and are
    // dropped. The volume 130 is held at 100. Both replace the stored speaker 101 and volume 40
    // for this play, and `current_client_id` names an older playback to stop.
    a = call(console, "POST", "/api/music/presets/p_radio/play",
             {{"speaker_ids", {" 102#Hall", "", "#x"}}, {"volume", 130}, {"current_client_id", "old_1"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["message"], "Preset playback started");
    auto plays = commands(console, "play", mark);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0]["file"], "http://127.0.0.9/jazz.mp3");
    EXPECT_EQ(plays[0]["speakers"], ordered_json::array({"102"}));
    EXPECT_EQ(plays[0]["volume"], 100);
    EXPECT_EQ(plays[0]["source"], "preset");
    EXPECT_EQ(plays[0]["play_mode"], "single");
    const auto old_stops = commands(console, "stop", mark);
    ASSERT_EQ(old_stops.size(), 1u);
    EXPECT_EQ(old_stops[0]["client_id"], "old_1");

    // A station that resolves is played from its API's stream.
    mark = console.log.all().size();
    // Addresses in the request take the place of the stored ones. The stored stream is blanked out
    // too, so the file played can only come from the API's answer.
    a = call(console, "POST", "/api/music/presets/p_radio/play",
             {{"nowplaying_api_url", azura + "/api/nowplaying"}, {"stream_url", ""}});
    ASSERT_EQ(a.status, 200) << a.body;
    plays = commands(console, "play", mark);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0]["file"], azura + "/listen/jazz/radio.mp3");
    // Neither API nor stream: refused.
    a = call(console, "POST", "/api/music/presets/p_radio/play",
             {{"nowplaying_api_url", broken_api}, {"stream_url", ""}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body["error_key"], "preset_radio_err_fetch");

    // Library preset: its playlist, shuffled.
    mark = console.log.all().size();
    // Sent without a body, so everything comes from the preset; its `shuffle` flag becomes the
    // play mode "shuffle".
    a = call(console, "POST", "/api/music/presets/p_lib/play");
    ASSERT_EQ(a.status, 200) << a.body;
    plays = commands(console, "play", mark);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0]["playlist_id"], "pl1");
    EXPECT_EQ(plays[0]["play_mode"], "shuffle");

    // Made a library preset, the radio forgets its station.
    a = call(console, "PUT", "/api/music/presets/p_radio",
             {{"preset_type", "library"}, {"playlist_id", "pl2"}});
    ASSERT_EQ(a.status, 200) << a.body;
    for (const char* k : {"nowplaying_api_url", "station_name", "stream_url", "icon_url"})
        EXPECT_EQ(a.body["preset"][k], nullptr) << k;
    EXPECT_EQ(a.body["preset"]["playlist_id"], "pl2");

    EXPECT_EQ(call(console, "GET", "/api/music/presets/nope").status, 404);
    EXPECT_EQ(call(console, "POST", "/api/music/presets/nope/play").status, 404);
    EXPECT_EQ(call(console, "DELETE", "/api/music/presets/p_lib").status, 200);
    EXPECT_EQ(call(console, "DELETE", "/api/music/presets/p_lib").status, 404);
    // Stands in the place of an id in the path, yet answers 200 where the unknown id "nope" gives
    // 404: it must be matched before the route for a preset's id.
    a = call(console, "GET", "/api/music/presets/ui-capabilities");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["success"], true);
}
