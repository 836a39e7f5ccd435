/*
 * Holds the reading and writing of music messages to fixed tables, with no broker or backend
 * involved. The first test parses each payload text, passes it to read_music_command and
 * payload_console, and compares the result field by field with an expected MusicCommand. The
 * second turns MusicRequest values into JSON, compares the exact text, then gives that JSON to
 * read_music_command, so a change on the writing side that the reader does not follow fails here.
 * The payload text is streamed into the checks of the first table to show which row broke.
 */
#include "audio/music_command.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/music_router.hpp"
#include "common/json.hpp"

namespace qiv::audio {
namespace {

// The JSON-valued fields as their dump, "-" when absent.
std::string dumped(const nlohmann::ordered_json* v) {
    // A null pointer stands for a missing field and for a JSON null alike: the row with
    // "speakers":null expects "-", not the dump "null".
    return v ? v->dump() : "-";
}

TEST(MusicCommand, ReadsFieldsLeniently) {
    struct Case {
        const char* payload;
        // Fields a row does not name keep the defaults of MusicCommand, so a row also checks that
        // nothing else changed. The two JSON-valued fields are compared through the texts below
        // instead.
        MusicCommand want;
        const char* speakers = "-";
        const char* rtp_port = "-";
    };
    // For the console, server_id comes first and console_name steps in when it is null or blank: "
    // " with " Roof " gives "Roof". Text volumes lose their fraction, so "42.9" becomes 42 and not
    // 43, while 150 and -3 end at 100 and 0.
    const Case cases[] = {
        // Missing fields: the defaults a play takes.
        {R"({})", {}},
        {R"([1,2])", {}},
        {R"("play")", {}},
        {R"({"command":"play","client_id":"web_1","server_id":"Hall","file":"a.mp3","playlist_id":"p1",
             "stream_type":"radio","play_mode":"shuffle","path":"ads","preset_name":"Morning",
             "nowplaying_api_url":"http://np","art_url":"http://art","volume":55,
             "speakers":["101","102"],"rtp_port":5004})",
         {.command = "play",
          .client_id = "web_1",
          .console = "Hall",
          .file = "a.mp3",
          .playlist_id = "p1",
          .stream_type = "radio",
          .play_mode = "shuffle",
          .folder = "ads",
          .preset_name = "Morning",
          .nowplaying_api_url = "http://np",
          .art_url = "http://art",
          .volume = 55},
         R"(["101","102"])",
         "5004"},
        // Numbers where text is expected read as their text; nulls as missing.
        {R"({"client_id":101,"file":7,"playlist_id":2.5,"server_id":null,"console_name":3,
             "play_mode":null,"stream_type":null,"path":null,"speakers":null,"rtp_port":"5004#2"})",
         {.client_id = "101", .console = "3", .file = "7", .playlist_id = "2.5"},
         "-",
         R"("5004#2")"},
        // Empty text is kept where a play keeps it, and falls back where it falls back.
        {R"({"play_mode":"","stream_type":"","path":"","art_url":"","album_cover":"c.jpg",
             "server_id":"  ","console_name":" Roof ","speakers":[],"rtp_port":0})",
         {.console = "Roof", .play_mode = "", .art_url = "c.jpg"},
         "[]",
         "0"},
        // Volume: numbers and numeric text clamped, anything else the default.
        {R"({"volume":"42.9"})", {.volume = 42}},
        {R"({"volume":" 60 "})", {.volume = 60}},
        {R"({"volume":150})", {.volume = 100}},
        {R"({"volume":-3})", {.volume = 0}},
        {R"({"volume":"loud"})", {.volume = 80}},
        {R"({"volume":"nan"})", {.volume = 80}},
        {R"({"volume":true})", {.volume = 80}},
        {R"({"volume":[50]})", {.volume = 80}},
        // A stop's reason and preemption flag.
        {R"({"command":"stop","reason":" Speaker_Change ","cross_console_preempt":"yes"})",
         {.command = "stop", .reason = "speaker_change", .cross_console_preempt = true}},
        {R"({"cross_console_preempt":1})", {.cross_console_preempt = true}},
        {R"({"cross_console_preempt":"no"})", {}},
        {R"({"cross_console_preempt":[1]})", {}},
    };
    for (const auto& c : cases) {
        const auto payload = common::parse_json(c.payload);
        // Ends the whole test at a payload that does not parse, since the next line dereferences
        // the result.
        ASSERT_TRUE(payload) << c.payload;
        const auto got = read_music_command(*payload);
        const auto& w = c.want;
        EXPECT_EQ(got.command, w.command) << c.payload;
        EXPECT_EQ(got.client_id, w.client_id) << c.payload;
        EXPECT_EQ(got.console, w.console) << c.payload;
        // payload_console finds the console from the raw payload alone and must agree with the
        // full reader, including the fallback and the trimming.
        EXPECT_EQ(payload_console(*payload), w.console) << c.payload;
        EXPECT_EQ(got.file, w.file) << c.payload;
        EXPECT_EQ(got.playlist_id, w.playlist_id) << c.payload;
        EXPECT_EQ(got.stream_type, w.stream_type) << c.payload;
        EXPECT_EQ(got.play_mode, w.play_mode) << c.payload;
        EXPECT_EQ(got.folder, w.folder) << c.payload;
        EXPECT_EQ(got.preset_name, w.preset_name) << c.payload;
        EXPECT_EQ(got.nowplaying_api_url, w.nowplaying_api_url) << c.payload;
        EXPECT_EQ(got.art_url, w.art_url) << c.payload;
        EXPECT_EQ(got.volume, w.volume) << c.payload;
        EXPECT_EQ(dumped(got.speakers), c.speakers) << c.payload;
        EXPECT_EQ(dumped(got.rtp_port), c.rtp_port) << c.payload;
        EXPECT_EQ(got.reason, w.reason) << c.payload;
        EXPECT_EQ(got.cross_console_preempt, w.cross_console_preempt) << c.payload;
    }
}

// The peers see these bytes: the order of the keys is kept.
TEST(MusicCommand, WritesRequestsInTheirOrder) {
    // An unset client_id is left out, but one set to "" is written as an empty string, as the
    // first and third rows show. A false preemption flag is left out too. The timestamp is written
    // as a floating-point number, so 4 comes out as 4.0.
    const std::pair<MusicRequest, const char*> cases[] = {
        {{.command = "get_active_clients", .timestamp = 1.5},
         R"({"command":"get_active_clients","timestamp":1.5})"},
        {{.command = "stop", .client_id = "web_1", .timestamp = 2.0},
         R"({"command":"stop","client_id":"web_1","timestamp":2.0})"},
        {{.command = "stop", .client_id = "", .server_id = "Hall", .timestamp = 3.25},
         R"({"command":"stop","client_id":"","server_id":"Hall","timestamp":3.25})"},
        {{.command = "stop",
          .client_id = "x",
          .server_id = "Roof",
          .cross_console_preempt = true,
          .timestamp = 4},
         R"({"command":"stop","client_id":"x","server_id":"Roof","cross_console_preempt":true,"timestamp":4.0})"},
    };
    for (const auto& [request, want] : cases) {
        // ordered_json keeps keys in insertion order; the plain nlohmann::json type would sort
        // them and put client_id before command.
        const nlohmann::ordered_json out = request;
        EXPECT_EQ(out.dump(), want);
        // And the backend reads back what was written.
        const auto read = read_music_command(out);
        EXPECT_EQ(read.command, request.command);
        // The reader has no unset state for these two fields: a key that was left out and one
        // written as "" both read back as empty text.
        EXPECT_EQ(read.client_id, request.client_id.value_or(""));
        EXPECT_EQ(read.console, request.server_id.value_or(""));
        EXPECT_EQ(read.cross_console_preempt, request.cross_console_preempt);
    }
}

}  // namespace
}  // namespace qiv::audio
