// The panels' copies of covers: which panels get one, when, and when none is made.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/album_art_ix.hpp"

namespace qiv::audio {
namespace {

using image::ix::Image;

// The buffer holds four bytes per pixel, all set to shade: 160 x 120 gives 76800 bytes. The cast
// comes first so that the whole product is computed as size_t.
Image picture(int w, int h, std::uint8_t shade = 90) {
    return Image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, shade)};
}

// The four arguments of one successful call of the publish hook, kept for later checks.
struct Sent {
    std::string topic, payload;
    int qos;
    bool retain;
};

// A fake encoder ("ix:" and the picture's width; a width of 999 is over the cap), two panels of
// "Hall", and a publish that records what went out (and fails for chips listed in `failing`).
struct Rig {
    std::vector<Sent> sent;
    std::vector<std::string> failing;
    std::vector<std::string> asked_for;  // server ids the resolver was asked about
    // The lambdas capture this, so the Rig must stay in place and outlive the AlbumArtIx that uses
    // its hooks.
    AlbumArtIxHooks hooks() {
        AlbumArtIxHooks h;
        // The payload depends on the width alone, so tests give covers different widths to tell
        // from a payload which one was sent.
        h.encode = [](const Image& img) -> std::optional<std::string> {
            if (img.width == 999) return std::nullopt;
            return "ix:" + std::to_string(img.width);
        };
        // Both chips are returned whatever server id comes in; the id is recorded so that a test
        // can check it separately.
        h.target_chipids = [this](const std::string& server_id) {
            asked_for.push_back(server_id);
            return std::vector<std::string>{"a1b2c3", "d4e5f6"};
        };
        // A failing chip is recognised by the end of the topic. Its attempt returns false before
        // the push_back, so sent lists successful publishes only.
        h.publish_original = [this](const std::string& t, const std::string& p, int qos, bool retain) {
            for (const auto& chip : failing)
                if (t.ends_with(chip)) return false;
            sent.push_back({t, p, qos, retain});
            return true;
        };
        return h;
    }
    // Reading also empties sent, so each call reports just what went out since the previous one. A
    // test that wants payload, qos or retain must look at sent before calling this.
    std::vector<std::string> topics() {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.topic);
        sent.clear();
        return out;
    }
};

// One AlbumArtIx serves the whole table, so the steps depend on their order: what a panel received
// in one step decides whether a later step sends to it.
TEST(AlbumArtIx, SendsEachPanelItsCopyOnce) {
    Rig rig;
    AlbumArtIx ix(rig.hooks(), "Hall");
    ix._cache_album_art_ix("h1", picture(160, 120));
    ix._cache_album_art_ix("h2", picture(120, 160));
    struct Step {
        const char* what;
        std::string hash, client_id;
        std::vector<std::string> topics;
    };
    // After the third step both panels hold h1, so h2 goes to both. The unknown h3 changes
    // nothing, and the last step puts h1 back on d4e5f6, which shows that a panel's current cover
    // is compared, not its whole history.
    const std::vector<Step> steps = {
        {"a client id naming a panel's chip reaches that panel only",
         "h1",
         "panel_a1b2c3_music",
         {"music/album_art/a1b2c3"}},
        {"the same hash is not sent twice", "h1", "panel_a1b2c3_music", {}},
        {"a client id naming no chip reaches every panel; a1b2c3 has it already",
         "h1",
         "web_42",
         {"music/album_art/d4e5f6"}},
        {"a new cover without client id reaches every panel",
         "h2",
         "",
         {"music/album_art/a1b2c3", "music/album_art/d4e5f6"}},
        {"a hash without cached copy sends nothing", "h3", "", {}},
        {"the older cover again is sent again", "h1", "x_d4e5f6", {"music/album_art/d4e5f6"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ix._publish_album_art_ix(s.hash, s.client_id);
        EXPECT_EQ(rig.topics(), s.topics);
    }
    // d4e5f6 was left on h1 by the last step, so h2 counts as a change for it. topics() emptied
    // the list, which makes this publish entry 0, and h2 is 120 wide, hence "ix:120".
    ix._publish_album_art_ix("h2", "x_d4e5f6");
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].payload, "ix:120");
    EXPECT_EQ(rig.sent[0].qos, 1);
    EXPECT_TRUE(rig.sent[0].retain);
    // The name given to the constructor is what reaches the resolver as server id.
    EXPECT_EQ(rig.asked_for.back(), "Hall");
}

// The second call uses the same hash, so it shows the state per panel: d4e5f6 succeeded and is
// skipped, while a1b2c3 failed, was not marked as served and is tried again.
TEST(AlbumArtIx, AFailedPublishIsRetriedTheOthersGoOn) {
    Rig rig;
    rig.failing = {"a1b2c3"};
    AlbumArtIx ix(rig.hooks(), "Hall");
    ix._cache_album_art_ix("h1", picture(10, 10));
    ix._publish_album_art_ix("h1");
    EXPECT_EQ(rig.topics(), std::vector<std::string>{"music/album_art/d4e5f6"});
    rig.failing.clear();
    ix._publish_album_art_ix("h1");
    EXPECT_EQ(rig.topics(), std::vector<std::string>{"music/album_art/a1b2c3"});
}

// A publish may wait for the broker library's lock while its network thread reports the next
// cover: that report neither waits for the first publish to end nor overtakes it, so each panel's
// retained copy ends as the newest cover.
TEST(AlbumArtIx, ANewCoverDuringAPublishNeitherWaitsNorOvertakes) {
    // The hook itself starts the second report, from another thread, while the first publish is
    // still inside it. That fixes the overlap without relying on timing.
    Rig rig;
    auto hooks = rig.hooks();
    std::mutex sent_mu;
    std::vector<std::string> sent;  // topic=payload
    std::thread network;
    bool in_time = false;
    // The hook needs the object, but the object is built from the hooks. The pointer breaks that
    // circle and is set before the first publish.
    AlbumArtIx* art = nullptr;
    hooks.publish_original = [&](const std::string& t, const std::string& p, int, bool) {
        bool first = false;
        {
            // The lock covers the recording alone. Held during the wait below, it would block any
            // hook call made from the network thread, and the report could time out because of the
            // test itself.
            std::lock_guard lk(sent_mu);
            sent.push_back(t + "=" + p);
            first = sent.size() == 1;
        }
        if (first) {
            // The promise is moved into the thread, and set_value changes it, so the lambda has to
            // be mutable.
            std::promise<void> reported;
            auto done = reported.get_future();
            network = std::thread([&art, reported = std::move(reported)]() mutable {
                art->_publish_album_art_ix("h2");
                reported.set_value();
            });
            // The wait is bounded: if the report blocks until this publish ends, in_time stays
            // false after 3 s, the hook returns and the test fails instead of hanging.
            in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        }
        return true;
    };
    AlbumArtIx ix(hooks, "Hall");
    art = &ix;
    ix._cache_album_art_ix("h1", picture(10, 10));
    ix._cache_album_art_ix("h2", picture(20, 20));
    ix._publish_album_art_ix("h1");
    // The thread is joined before in_time and sent are judged, and before ix, which it uses, is
    // destroyed.
    network.join();
    EXPECT_TRUE(in_time);
    std::lock_guard lk(sent_mu);
    // The h2 report arrives during the very first send, yet h1 still reaches d4e5f6 before the
    // first h2 copy goes out.
    EXPECT_EQ(sent,
              (std::vector<std::string>{"music/album_art/a1b2c3=ix:10", "music/album_art/d4e5f6=ix:10",
                                        "music/album_art/a1b2c3=ix:20", "music/album_art/d4e5f6=ix:20"}));
}

TEST(AlbumArtIx, KeepsTheEightNewestCopies) {
    Rig rig;
    AlbumArtIx ix(rig.hooks(), "Hall");
    // Nine covers, h0 to h8, get widths 10 to 18. The ninth pushes out the oldest, h0, which is
    // why publishing h0 sends nothing.
    for (int i = 0; i <= 8; ++i) ix._cache_album_art_ix("h" + std::to_string(i), picture(10 + i, 10));
    ix._cache_album_art_ix("h1", picture(50, 10));  // already cached: left alone
    ix._publish_album_art_ix("h0", "x_a1b2c3");
    EXPECT_TRUE(rig.topics().empty());
    ix._publish_album_art_ix("h1", "x_a1b2c3");
    ASSERT_EQ(rig.sent.size(), 1u);
    // h1 was first cached 11 wide; "ix:50" here would mean that the second caching had replaced
    // the copy.
    EXPECT_EQ(rig.sent[0].payload, "ix:11");
}

// Each case changes one thing in an otherwise working set-up, so an empty sent list can be put
// down to that change. The first three empty a std::function, which must not be called then.
TEST(AlbumArtIx, NothingIsSentWithoutEncoderPanelsOrCopy) {
    struct Case {
        const char* what;
        std::function<void(AlbumArtIxHooks&)> change;
        int width;
    };
    const std::vector<Case> cases = {
        {"no IX encoder", [](AlbumArtIxHooks& h) { h.encode = nullptr; }, 160},
        {"no panel resolver", [](AlbumArtIxHooks& h) { h.target_chipids = nullptr; }, 160},
        {"no publish", [](AlbumArtIxHooks& h) { h.publish_original = nullptr; }, 160},
        {"no panels of this console",
         [](AlbumArtIxHooks& h) {
             h.target_chipids = [](const std::string&) { return std::vector<std::string>{}; };
         },
         160},
        {"the copy exceeds its cap", [](AlbumArtIxHooks&) {}, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Rig per case keeps a change to the hooks from reaching the next case.
        Rig rig;
        auto hooks = rig.hooks();
        c.change(hooks);
        AlbumArtIx ix(hooks, "Hall");
        ix._cache_album_art_ix("h1", picture(c.width, 10));
        ix._publish_album_art_ix("h1", "panel_a1b2c3");
        EXPECT_TRUE(rig.sent.empty());
    }
}

TEST(AlbumArtIx, TheRealEncoderMakesA200SquareCopyUnderItsCap) {
    // A centre square of 160 x 120 covers columns 20 to 139. Columns up to 79 are red, so each
    // half keeps 60 columns.
    Image img = picture(160, 120);
    // A red left half: the centre crop keeps part of both halves.
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 80; ++x) img.px[(y * 160 + x) * 4] = 250;
    const auto ix = encode_album_art_ix(img);
    ASSERT_TRUE(ix);
    // The pixels take one byte each and start at offset 1032: 1032 + 40000 = 41032 bytes.
    EXPECT_EQ(ix->size(), 1032u + 200 * 200);
    EXPECT_LE(ix->size(), image::ix::IX_ALBUM_ART_CAP);
    // The bytes c8 00 are 200 in little-endian order, once for each side. The explicit length 6 is
    // needed because the literal contains zero bytes.
    EXPECT_EQ(ix->substr(0, 6), std::string("IX\xc8\x00\xc8\x00", 6));
    // Both halves survive the crop: the first and last pixels use different palette entries.
    EXPECT_NE(ix->at(1032), ix->back());
}

}  // namespace
}  // namespace qiv::audio
