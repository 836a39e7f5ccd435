/*
 * Checks how status reports are thinned out and put together, with times and values passed in by
 * hand, so nothing here waits or needs a running service. A StatusDeduper decides from client,
 * status, message and time whether a report goes out. stream_position works out the seconds played
 * from a StreamState, and build_music_status_record turns a stream entry and a StatusContext into
 * the JSON report. Building a report has an effect on later ones: a cover already sent for a track
 * is left out next time, so the order of calls matters in these tests.
 */
#include "audio/music_status.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace qiv::audio {
namespace {

// The rows bracket each window without naming its exact length, except that an equal error is sent
// again at exactly 1000 ms. An equal "playing" is dropped at 100 ms and sent at 200, and an "info"
// after an error is dropped at 200 ms and sent at 350.
TEST(StatusDedup, DropsRepeatsInsideTheirWindows) {
    struct Report {
        // Milliseconds from the start of the case, not from the report before.
        int at_ms;
        const char* status;
        const char* message;
        bool sent;
    };
    struct Case {
        const char* what;
        std::vector<Report> reports;
    };
    // In the last row the "info" at 350 ms is 350 ms after the error but only 150 ms after the
    // dropped "info". It is sent, so a dropped report leaves no trace in the window.
    const Case cases[] = {
        {"same playing 0.1 s apart", {{0, "playing", "a", true}, {100, "playing", "a", false}}},
        {"same playing 0.2 s apart", {{0, "playing", "a", true}, {200, "playing", "a", true}}},
        {"playing with another message", {{0, "playing", "a", true}, {100, "playing", "b", true}}},
        {"paused repeat", {{0, "paused", "p", true}, {190, "paused", "p", false}}},
        {"info 0.2 s after an error", {{0, "error", "x", true}, {200, "info", "y", false}}},
        {"info 0.4 s after an error", {{0, "error", "x", true}, {400, "info", "y", true}}},
        {"same error inside 1 s",
         {{0, "error", "x", true}, {500, "error", "x", false}, {1000, "error", "x", true}}},
        {"error right after playing", {{0, "playing", "a", true}, {50, "error", "e", true}}},
        {"playing right after an error", {{0, "error", "e", true}, {50, "playing", "e", true}}},
        {"other statuses never dropped", {{0, "loading", "a", true}, {0, "loading", "a", true}}},
        // A dropped report does not move the window.
        {"window counts from the last sent",
         {{0, "error", "x", true}, {200, "info", "y", false}, {350, "info", "y", true}}},
    };
    for (const auto& c : cases) {
        // New for each case, since the deduper remembers earlier reports and all cases use the
        // same client id and start time.
        StatusDeduper dedup;
        // An hour past the clock's zero, so a default time point inside the deduper could not pass
        // for a recent report.
        const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        dedup.admit("other", "playing", "a", t0);  // another client does not interfere
        for (const auto& r : c.reports)
            EXPECT_EQ(dedup.admit("cid", r.status, r.message, t0 + std::chrono::milliseconds(r.at_ms)),
                      r.sent)
                << c.what << " at " << r.at_ms;
    }
}

// One state is changed step by step, so each check builds on the fields set above it.
TEST(StreamPosition, FreezesWhilePausedAndStaysInsideTheDuration) {
    StreamState st;
    EXPECT_EQ(stream_position(st, 1000), 0.0);
    st.file_start_offset = 30;
    EXPECT_EQ(stream_position(st, 1000), 30.0);  // not started
    st.playback_start_time = 1000;
    st.file_duration = 200;
    // Offset plus elapsed time: 30 + (1010 - 1000) = 40.
    EXPECT_EQ(stream_position(st, 1010), 40.0);
    st.paused_at = 1020;
    // 30 + (1020 - 1000) = 50: the pause time replaces the current time, which no longer matters.
    EXPECT_EQ(stream_position(st, 1500), 50.0);  // frozen at the pause
    st.paused_at.reset();
    // 30 + (1500 - 1000) = 530, cut to the duration of 200.
    EXPECT_EQ(stream_position(st, 1500), 200.0);  // beyond the duration
    st.file_duration.reset();
    // The same 530 uncut: without a known duration there is no upper limit.
    EXPECT_EQ(stream_position(st, 1500), 530.0);
    st.file_start_offset = 0;
    // 0 + (900 - 1000) = -100, raised to 0.
    EXPECT_EQ(stream_position(st, 900), 0.0);  // clock went back
}

TEST(MusicStatusRecord, DescribesASessionOrNone) {
    // The second value is the current time used for positions. The lookup marks its titles with
    // "T:", so a title shows whether it came from there.
    StatusContext ctx{"Hall",
                      1000.0,
                      [](const std::string& path) {
                          return std::optional<std::pair<std::string, std::string>>({"T:" + path, "A"});
                      },
                      {},
                      {},
                      {}};
    // The panels' copy goes out with the cover itself, for the session's client id.
    std::vector<std::pair<std::string, std::string>> panel_copies;
    ctx.publish_album_art = [&](const std::string& hash, const std::string& client_id) {
        panel_copies.emplace_back(hash, client_id);
    };
    // A null entry still gives a full report: the track fields are present but null and the
    // position is 0, while "file" is left out altogether.
    auto none = build_music_status_record("c1", "error", "x", nullptr, ctx);
    EXPECT_TRUE(none["music_name"].is_null());
    EXPECT_TRUE(none["speakers"].is_null());
    EXPECT_EQ(none["position"], 0);
    EXPECT_FALSE(none.contains("file"));
    EXPECT_EQ(none["server_id"], "Hall");
    EXPECT_EQ(none["console_name"], "Hall");

    auto info = std::make_shared<StreamInfo>("c1", std::vector<std::string>{"105"}, "/m/song.mp3",
                                             PortValue{105LL}, 60, 900.0);
    // With the context's time of 1000 and a start at 990, the position below is 10, well inside
    // the duration of 300.
    info->update([](StreamState& s) {
        s.playback_start_time = 990;
        s.file_duration = 300;
        s.album_cover = "data:image/png;base64,AAAA";
        s.album_cover_hash = "h1";
    });
    StreamEntry entry = info;
    auto first = build_music_status_record("c1", "playing", "ok", &entry, ctx);
    EXPECT_EQ(first["music_name"], "song.mp3");
    EXPECT_EQ(first["rtp_port"], 105);
    EXPECT_EQ(first["position"], 10.0);
    EXPECT_EQ(first["title"], "T:/m/song.mp3");
    // The type is read from the data URL, as the state sets no type of its own.
    EXPECT_EQ(first["album_cover_mime"], "image/png");
    // The cover travels once per track and hash; the hash every time.
    auto second = build_music_status_record("c1", "playing", "ok", &entry, ctx);
    EXPECT_FALSE(second.contains("album_cover"));
    EXPECT_EQ(second["album_cover_hash"], "h1");
    // The hash stays "h1" and only the path changes, which is enough for the cover to go out
    // again.
    info->update([](StreamState& s) { s.file_path = "/m/next.mp3"; });
    EXPECT_TRUE(build_music_status_record("c1", "playing", "ok", &entry, ctx).contains("album_cover"));
    using Copies = std::vector<std::pair<std::string, std::string>>;
    // Three reports were built but only two carried the cover, so there are two copies.
    EXPECT_EQ(panel_copies, (Copies{{"h1", "c1"}, {"h1", "c1"}}));

    // A bare record without volume, port or name: the report falls back to 80, an empty text and
    // the last part of the file address. The title comes from the record's radio_song_title, not
    // from the lookup.
    StreamEntry record = std::make_shared<DictStreamEntry>(
        nlohmann::ordered_json{{"file", "bluetooth://stream"}, {"radio_song_title", "News"}});
    auto rec = build_music_status_record("bt", "playing", "ok", &record, ctx);
    EXPECT_EQ(rec["music_name"], "stream");
    EXPECT_EQ(rec["volume"], 80);
    EXPECT_EQ(rec["rtp_port"], "");
    EXPECT_EQ(rec["title"], "News");
}

TEST(MusicStatusRecord, RegisteredEntryCarriesTheCoverItsRecordNames) {
    using nlohmann::ordered_json;
    // The radio reader has a cover for one artwork URL only and notes the source hash asked for.
    std::vector<std::string> asked;
    StatusContext ctx{"Hall", 1000.0, {}, {}, {}, {}};
    ctx.radio_covers = [&](const std::string& url,
                           const std::string& source_hash) -> std::optional<AlbumCoverRecord> {
        asked.push_back(source_hash);
        if (url != "http://st/art.png") return std::nullopt;
        // Returns a hash of its own, "j1", so the checks can tell a cover made by the reader from
        // the one the record names.
        return AlbumCoverRecord{"data:image/jpeg;base64,/9j/", "image/jpeg", "j1", url, source_hash};
    };
    std::vector<std::string> panel_copies;
    ctx.publish_album_art = [&](const std::string& hash, const std::string& client_id) {
        panel_copies.push_back(hash + "@" + client_id);
    };
    struct Case {
        const char* name;
        ordered_json fields;
        std::string cover, mime, hash, source_hash;
        std::string asked_with;  // source hash of the first artwork request, "" for none
    };
    // When the reader delivers, its hash "j1" replaces the record's "h". When it gives nothing,
    // the address itself goes out as the cover with the record's hash and type image/jpeg, even
    // for a .png. The upper-case HTTPS shows that the scheme is matched without regard to case. A
    // hash without a cover is dropped, so the report has neither.
    const std::vector<Case> cases{
        {"data URL as stored",
         {{"album_cover", "data:image/png;base64,AAAA"}, {"album_cover_hash", "p1"}},
         "data:image/png;base64,AAAA",
         "image/png",
         "p1",
         "",
         ""},
        {"artwork URL made for the source hash",
         {{"album_cover", "http://st/art.png"}, {"album_cover_hash", "h"}, {"radio_art_source_hash", "s1"}},
         "data:image/jpeg;base64,/9j/",
         "image/jpeg",
         "j1",
         "s1",
         "s1"},
        {"artwork that gives nothing: the value, asked with the cover hash",
         {{"album_cover", "HTTPS://st/gone.png"}, {"album_cover_hash", "g1"}},
         "HTTPS://st/gone.png",
         "image/jpeg",
         "g1",
         "",
         "g1"},
        {"a hash without a cover", {{"album_cover_hash", "x1"}}, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        panel_copies.clear();
        // The record's client id differs from the "web_1" passed to the builder, so the panel copy
        // shows which of the two is used.
        ordered_json record = {
            {"client_id", "online_music_105_Hall"}, {"is_online_music", true}, {"file", "Radio"}};
        record.update(c.fields);
        StreamEntry entry = std::make_shared<DictStreamEntry>(record);
        const auto first = build_music_status_record("web_1", "playing", "ok", &entry, ctx);
        const auto second = build_music_status_record("web_1", "playing", "ok", &entry, ctx);
        EXPECT_EQ(first.value("album_cover", ""), c.cover);
        EXPECT_EQ(first.value("album_cover_mime", ""), c.mime);
        EXPECT_EQ(first.value("album_cover_hash", ""), c.hash);
        EXPECT_EQ(first.value("album_cover_source_hash", ""), c.source_hash);
        // Looks at the first request only; how often the reader is asked is left open.
        EXPECT_EQ(asked.empty() ? "" : asked.front(), c.asked_with);
        // Once per track: the next report carries the hash only; the panels get one copy, for the
        // entry's own client id.
        EXPECT_FALSE(second.contains("album_cover"));
        EXPECT_EQ(second.value("album_cover_hash", ""), c.hash);
        // Two reports were built, yet at most one copy is expected, and none when there is no
        // cover.
        EXPECT_EQ(panel_copies, c.hash.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.hash + "@online_music_105_Hall"});
    }

    // Without a `file` the display name is the track key; a new name sends the cover again.
    auto named = std::make_shared<DictStreamEntry>(ordered_json{
        {"file_name", "One"}, {"album_cover", "data:image/png;base64,AAAA"}, {"album_cover_hash", "p1"}});
    // Shares the record with named, so the update below is seen through entry.
    StreamEntry entry = named;
    EXPECT_TRUE(build_music_status_record("bt", "playing", "ok", &entry, ctx).contains("album_cover"));
    EXPECT_FALSE(build_music_status_record("bt", "playing", "ok", &entry, ctx).contains("album_cover"));
    named->update([](ordered_json& r) { r["file_name"] = "Two"; });
    EXPECT_TRUE(build_music_status_record("bt", "playing", "ok", &entry, ctx).contains("album_cover"));
    // This record has no client id of its own, so the copy goes out under the one passed in.
    EXPECT_EQ(panel_copies.back(), "p1@bt");
}

}  // namespace
}  // namespace qiv::audio
