// The intent parser on Persian and English utterances, the text similarity against Python's
// difflib, and the switch resolver on a small set of switches.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "automation/voice_app.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_intents.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace qiv::automation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every result is dumped and parsed again as plain json, whose objects sort their members, so
// comparing slots does not depend on the order in which the parser filled them.
TEST(VoiceIntents, ParsesUtterances) {
    struct Case {
        const char* text;
        const char* intent;
        // The complete slots object: a slot the parser adds beyond these fails the case just as a
        // missing one does.
        json slots;
        double confidence;
    };
    // An explicit empty object, because a default json is null and would not compare equal to the
    // {} that an utterance without slots yields.
    const json none = json::object();
    // Words must match whole: "balcony" contains "on", "office" contains "off" and "آشپزخانه" ends
    // in "نه", yet all three stay unknown. Confidence follows the kind of match: 0.1 for text that
    // means nothing, 0.0 when only blanks and punctuation were given, and 0.4 instead of 0.7 for a
    // relay verb without a target. Volume is capped, so "volume 250" gives 100, while "بلند" and
    // "کم" give a delta of 10 or -10 instead of a level.
    const Case cases[] = {
        {"بله", "confirm.yes", none, 0.9},
        {"OK!", "confirm.yes", none, 0.9},
        {"نه، لغو کن", "confirm.no", none, 0.9},
        {"آشپزخانه", "unknown", none, 0.1},
        {"balcony", "unknown", none, 0.1},
        {"office", "unknown", none, 0.1},
        {"سلام", "unknown", none, 0.1},
        {"", "unknown", none, 0.0},
        {"  ؟! ", "unknown", none, 0.0},
        {"صدا رو ۸۰ کن", "music.volume", {{"volume", 80}}, 0.75},
        {"صدا رو ٤٥ کن", "music.volume", {{"volume", 45}}, 0.75},
        {"volume 250", "music.volume", {{"volume", 100}}, 0.75},
        {"صدا رو بلند کن", "music.volume", {{"delta", 10}}, 0.75},
        {"صدا رو کم کن", "music.volume", {{"delta", -10}}, 0.75},
        {"ولوم", "music.volume", none, 0.75},
        {"آهنگ بعدی", "music.next", none, 0.8},
        {"آهنگ قبلی", "music.previous", none, 0.8},
        {"Pause", "music.pause", none, 0.8},
        {"موسیقی رو قطع کن", "music.stop", none, 0.8},
        {"music on", "music.play", {{"target", "on"}}, 0.75},
        {"پخش کن رادیو جوان", "music.play", {{"target", "رادیو جوان"}}, 0.75},
        {"play Jazz Radio", "music.play", {{"target", "jazz radio"}}, 0.75},
        {"چراغ آشپزخانه رو روشن کن", "relay.on", {{"target", "آشپزخانه"}}, 0.7},
        {"روشن کن", "relay.on", none, 0.4},
        {"turn off the kitchen light", "relay.off", {{"target", "kitchen light"}}, 0.7},
        {"لامپ اتاق\u200cخواب را خاموش کن", "relay.off", {{"target", "اتاق خواب"}}, 0.7},
        {"Switch ON hall-light 2", "relay.on", {{"target", "hall light 2"}}, 0.7},
    };
    for (const auto& c : cases) {
        const json r = json::parse(parse_intent(c.text).dump());
        EXPECT_EQ(r["intent"], c.intent) << c.text;
        EXPECT_EQ(r["slots"], c.slots) << c.text;
        EXPECT_DOUBLE_EQ(r["confidence"].get<double>(), c.confidence) << c.text;
        // The reply carries the utterance as it came in, not its normalised form: "OK!" keeps its
        // capitals and its mark.
        EXPECT_EQ(r["text"], c.text);
    }
}

// Persian and Arabic digits both end as ASCII ones, and a run of separators becomes a single space
// with none left at either end.
TEST(VoiceIntents, NormalisesDigitsFormsAndSeparators) {
    EXPECT_EQ(normalize_text("  Hello,World ۱۲۳ ٤  "), "hello world 123 4");
    // The zero-width non-joiner turns into a space, so a compound written as one word gives the
    // same two tokens as when it is spoken or typed apart.
    EXPECT_EQ(normalize_text("اتاق\u200cخواب"), "اتاق خواب");
    EXPECT_EQ(normalize_text("ﻻمپ ＡＢ"), "لامپ ab");  // presentation forms and full width
    EXPECT_EQ(normalize_text("a_b/c-d؟ e★f"), "a b c d e f");
}

// The expected ratios are computed by python3 during the test, so it needs that interpreter on the
// PATH.
TEST(VoiceSimilarity, RatioMatchesPythonsSequenceMatcher) {
    // The ratio is twice the matched characters over the total length: "light 2" against "light 1"
    // shares 6 of 7 characters, so 12/14 or about 0.857. The order within a pair matters, since
    // difflib indexes the second text and, from 200 characters on, drops those occurring more than
    // length/100 + 1 times. At 251 characters the limit is 3, so "a" with 250 goes and the single
    // "b" stays.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"kitchen light", "kitchen lights"},
        {"آشپزخانه", "اشپزخونه"},
        {"light 2", "light 1"},
        {"سالن اصلی", "salon main"},
        {"چراغ hall", "hall چراغ"},
        {"abcabcabc", "cabbac"},
        {"", "x"},
        {"پذیرایی لوستر", "لوستر پذیرایی"},
        // Long second texts drop their most common characters from the match index.
        {std::string(120, 'a') + "cab", std::string(250, 'a') + "b"},
        {"x" + std::string(40, 'b') + "ab", std::string(150, 'a') + std::string(60, 'b') + "xa"},
    };
    json input = json::array();
    for (const auto& [a, b] : pairs) input.push_back({a, b});
    test::TempDir dir("qiv-ratio");
    const auto in = dir.path() / "pairs.json";
    // The pairs travel in a file that the script opens explicitly as UTF-8, so the Persian text
    // does not depend on the locale Python runs under.
    ASSERT_TRUE(common::write_file(in, input.dump()));
    // Passing None sets no junk filter, but difflib's own heuristic for popular characters stays
    // on, and sequence_ratio has to reproduce it.
    const auto r =
        common::run({"python3", "-c",
                     "import difflib, json, sys\n"
                     "pairs = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                     "print(json.dumps([difflib.SequenceMatcher(None, a, b).ratio() for a, b in pairs]))",
                     in.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    const auto expected = json::parse(r.out);
    // Must stop the test on a mismatch, because indexing a const json array past its end is
    // undefined.
    ASSERT_EQ(expected.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_NEAR(sequence_ratio(pairs[i].first, pairs[i].second), expected[i].get<double>(), 1e-12)
            << pairs[i].first << " / " << pairs[i].second;
}

// With differing numbers the score is 0.175, well under the resolver's usual floor of 0.45, so
// "light 2" cannot settle on "light 1". With equal numbers, "light" and "lamp" count as the same
// word and score in full.
TEST(VoiceSimilarity, DifferentNumbersWeakenTheConceptScore) {
    EXPECT_NEAR(_score_concepts(_concept_set("light 2"), _concept_set("light 1")), 0.5 * 0.35, 1e-12);
    EXPECT_NEAR(_score_concepts(_concept_set("light 2"), _concept_set("lamp 2")), 1.0, 1e-12);
    // The generic word for a light adds no concept here; only the room remains.
    EXPECT_EQ(_concept_set("چراغ آشپزخانه"), (std::set<std::string>{"kitchen"}));
    // Two words can make one concept, "living room" giving "living", and both languages may mix in
    // one text.
    EXPECT_EQ(_concept_set("living room آینه"), (std::set<std::string>{"living", "mirror"}));
    // "آ" read as "ا": the variant's concept joins the token.
    EXPECT_EQ(_concept_set("آشپزخونه"), (std::set<std::string>{"آشپزخونه", "kitchen"}));
    // A name that merely adds a word to the target scores slightly below a full match, which
    // leaves room for an exact name to win.
    EXPECT_NEAR(_score_concepts(_concept_set("kitchen"), _concept_set("kitchen light")), 0.92, 1e-12);
}

// Switches: kitchen/light R1:1 and kitchen/fan R1:2 in the live cache, hall/light 1 and light 2 on
// R2 as virtual keys, and the same R1:1 again under another name in the key-groups file.
class VoiceResolver : public ::testing::Test {
protected:
    // The cache takes each topic's payload as JSON text, while the key groups are handed over
    // already parsed.
    VoiceResolver() {
        app.set_smartpanel_config_cache({{"smartpanel/config/kitchen", R"({"name": "kitchen", "keys": [
            {"name": "light", "relay_serial": "R1", "relay_number": 1},
            {"name": "fan", "relay_serial": "R1", "relay_number": 2}]})"}});
        app.set_virtual_key_groups(ordered_json::parse(R"({"g1": {"name": "hall", "keys": [
            {"name": "light 1", "relay_serial": "R2", "relay_number": 1},
            {"name": "light 2", "relay_serial": "R2", "relay_number": 2}]},
            "g2": {"name": "porch", "keys": [{"name": "lamp", "relay_serial": "R1", "relay_number": 1}]},
            "g3": {"name": "pool", "keys": [{"name": "pump", "real_keys": [{"serial": "R5", "numbers": [3]}]}]}})"));
    }
    // The default floor is 0.45; tests pass 0.0 to see the best candidate however weak it is.
    ordered_json resolve(const std::string& target, double min_score = 0.45,
                         const ordered_json* aliases = nullptr) {
        return resolve_switch_target(&app, target, min_score, aliases);
    }

    // Declaration order matters: the directory must exist before the variable names it, and both
    // before the app is built.
    test::TempDir dir{"qiv-resolver"};
    test::ScopedEnv base{"QIV_BASE_PATH", dir.path().string()};
    PathVoiceApp app{dir.path().string()};
};

TEST_F(VoiceResolver, MatchesByConceptTokensAndNumbers) {
    struct Case {
        const char* target;
        const char* serial;
        int number;
        double score;  // < 0: only at least the floor
    };
    // A room alone is enough: "آشپزخانه" picks the light over the fan in the same group. "light 2"
    // has no room and is settled by its number, and "pool pump" takes its channel from the
    // real_keys form.
    const Case cases[] = {
        {"آشپزخانه", "R1", 1, 1.0},     {"kitchen light", "R1", 1, 1.0}, {"چراغ آشپزخانه", "R1", 1, 1.0},
        {"پنکه آشپزخانه", "R1", 2, -1}, {"hall light 2", "R2", 2, 1.0},  {"light 2", "R2", 2, 1.0},
        {"pool pump", "R5", 3, 1.0},
    };
    for (const auto& c : cases) {
        const auto hit = resolve(c.target);
        ASSERT_TRUE(hit.is_object()) << c.target;
        EXPECT_EQ(hit["serial"], c.serial) << c.target;
        EXPECT_EQ(hit["number"], c.number) << c.target;
        if (c.score >= 0) {
            EXPECT_DOUBLE_EQ(hit["match_score"].get<double>(), c.score) << c.target;
        }
    }
    EXPECT_EQ(resolve("kitchen light")["label"], "kitchen light");
    // Below the floor the answer is null, not the nearest switch, so an unknown name switches
    // nothing.
    EXPECT_TRUE(resolve("garage door").is_null());
    EXPECT_TRUE(resolve("چراغ").is_null());  // nothing left once noise words go
}

// The floor of 0.0 lets a poor match through, so there is a hit whose label can be checked.
TEST_F(VoiceResolver, OneChannelIsOneEntityLabelledFromTheCache) {
    // porch/lamp is R1:1 again: it never becomes an entity of its own.
    const auto hit = resolve("porch lamp", 0.0);
    ASSERT_TRUE(hit.is_object());
    EXPECT_NE(hit["label"], "porch lamp");
    bool listed = false;
    for (const auto& g : app.key_groups()) listed = listed || g["name"] == "porch";
    EXPECT_TRUE(listed);  // though hydration lists it
}

// A key alias is filed under "group||key", a group alias under the group's name. The key's alias
// alone reaches at least 0.97, and naming the room as well lifts that to at least 0.99.
TEST_F(VoiceResolver, AliasesReachSwitchesByTheirSpokenNames) {
    const auto aliases = normalize_voice_aliases(ordered_json::parse(
        R"({"groups": {"hall": "راهروی شرقی"}, "keys": {"hall||light 2": "لوستر وسط"}})"));
    const auto by_key = resolve("لوستر وسط", 0.45, &aliases);
    ASSERT_TRUE(by_key.is_object());
    EXPECT_EQ(by_key["number"], 2);
    EXPECT_GE(by_key["match_score"].get<double>(), 0.97);
    const auto by_both = resolve("لوستر وسط راهروی شرقی", 0.45, &aliases);
    ASSERT_TRUE(by_both.is_object());
    EXPECT_EQ(by_both["serial"], "R2");
    EXPECT_GE(by_both["match_score"].get<double>(), 0.99);
}

}  // namespace
