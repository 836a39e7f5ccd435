// Voice settings, the conversion table and the switch catalogue on a real support directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "automation/voice_app.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_switches.hpp"
#include "common/fs.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace qiv::automation;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The fixture exports this as QIV_SPEECH_API_KEY, which makes it the factory key that blank or
// missing keys fall back to.
const std::string kKey = "Zk3q-Lw9XbT2mN7pR4sV8yA1cE6gH0jK5oU3iF2dQ9w";

class VoiceSupport : public ::testing::Test {
protected:
    fs::path support() const { return dir.path() / "Support"; }
    // A failed ASSERT in here returns only from this helper; the test is marked failed but goes on
    // running.
    void write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(common::write_file(support() / name, text));
    }
    // A file that does not exist reads as JSON null instead of throwing, while malformed text
    // still throws.
    ordered_json file(const std::string& name) const {
        return ordered_json::parse(common::read_file(support() / name).value_or("null"));
    }

    // Members are built in this order, so the directory and both variables are in place before the
    // app is constructed.
    test::TempDir dir{"qiv-voice"};
    test::ScopedEnv base{"QIV_BASE_PATH", dir.path().string()};
    test::ScopedEnv key{"QIV_SPEECH_API_KEY", kKey};
    PathVoiceApp app{dir.path().string()};
};

// Each case overwrites the same file and loads again through the same app, so a load must reflect
// the file's present content.
TEST_F(VoiceSupport, LoadNormalisesEachMember) {
    // A stored stt_url on this host counts as outdated and gives way to the factory one; the case
    // below spells the host in capitals to show that letter case is ignored.
    test::ScopedEnv retired("QIV_SPEECH_RETIRED_HOST", "old-stt.example");
    struct Case {
        const char* stored;  // members of the file
        const char* member;
        json expected;
    };
    // Recording time is held between 2 and 12: 30 becomes 12 and 1 becomes 2, but 0 counts as
    // unset and gives the default of 5, as does text that is no number. A blank tts_api_key takes
    // the stt key first and the factory key only if that is blank too. Members the loader does not
    // know are kept, and a file that is broken or not an object gives the defaults.
    const Case cases[] = {
        {R"({"record_seconds": 30})", "record_seconds", 12},
        {R"({"record_seconds": 1})", "record_seconds", 2},
        {R"({"record_seconds": "abc"})", "record_seconds", 5},
        {R"({"record_seconds": "9"})", "record_seconds", 9},
        {R"({"record_seconds": 0})", "record_seconds", 5},
        {R"({"tts_mode": "neural"})", "tts_mode", "local"},
        {R"({"tts_mode": " Cloud "})", "tts_mode", "cloud"},
        {R"({"stt_model": "whisper-large-v3"})", "stt_model", "base"},
        {R"({"stt_model": "small"})", "stt_model", "small"},
        {R"({"stt_url": "  "})", "stt_url", factory_voice_config()["stt_url"]},
        {R"({"stt_url": "https://OLD-STT.example/v1"})", "stt_url", factory_voice_config()["stt_url"]},
        {R"({"stt_url": "https://stt.lan/v1"})", "stt_url", "https://stt.lan/v1"},
        {R"({"stt_api_key": "stt-1", "tts_api_key": ""})", "tts_api_key", "stt-1"},
        {R"({"stt_api_key": " ", "tts_api_key": ""})", "tts_api_key", kKey},
        {R"({"min_confidence": "x"})", "min_confidence", 0.35},
        {R"({"enabled": 0})", "enabled", false},
        {R"({"extra": [1]})", "extra", json::array({1})},
        {R"([1, 2])", "record_seconds", 5},
        {R"({broken)", "min_switch_match", 0.45},
    };
    for (const auto& c : cases) {
        write("voice_settings.json", c.stored);
        // Parsing the dump again gives plain json, the type of the expected values.
        const json loaded = json::parse(load_voice_config(&app).dump());
        EXPECT_EQ(loaded[c.member], c.expected) << c.stored;
    }
    fs::remove(support() / "voice_settings.json");
    EXPECT_EQ(load_voice_config(&app), factory_voice_config());
}

// Saving lays the given members over the stored ones, so the language and the stt key survive. The
// alias table is replaced whole: the stored "hall" row is gone afterwards, not merged with
// "salon".
TEST_F(VoiceSupport, SaveReplacesTheTableAndKeepsTheFileToItsOwner) {
    write("voice_settings.json", R"({"stt_api_key": "stored", "language": "en",
        "voice_aliases": {"rows": [{"system": "hall", "spoken": "هال"}]}})");
    const auto saved = save_voice_config(&app, {{"voice_aliases", {{"groups", {{"salon", "سالن"}}}}}});
    // One group entry fills three members: a row, the group itself, and a word that maps the
    // spoken form back to the system name.
    const auto expected = ordered_json::parse(R"({
        "rows": [{"system": "salon", "spoken": "سالن"}],
        "groups": {"salon": "سالن"}, "keys": {}, "words": {"سالن": "salon"}})");
    EXPECT_EQ(saved["voice_aliases"], expected);
    // The caller gets exactly what was written, including the order of members.
    EXPECT_EQ(file("voice_settings.json"), saved);
    EXPECT_EQ(saved["stt_api_key"], "stored");
    EXPECT_EQ(saved["tts_api_key"], kKey);  // the file had none: the factory one
    EXPECT_EQ(saved["language"], "en");
    struct stat st {};
    ASSERT_EQ(::stat((support() / "voice_settings.json").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. Only the owner may read or write, as the
    // file holds the API keys.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // The last argument starts from the factory settings instead of the file, so the stored key
    // and the aliases are dropped and only the given language differs.
    const auto reset = save_voice_config(&app, {{"language", "ar"}}, true);
    auto factory = factory_voice_config();
    factory["language"] = "ar";
    EXPECT_EQ(reset, factory);
}

// Rows may use name and alias in place of system and spoken, and values are trimmed. Entries
// without both halves are dropped, as is anything that is not an object. Names that differ only in
// case make one row: "Kitchen" joins "kitchen", and "MAIN" joins the "main" that came from the
// keys list.
TEST(VoiceAliases, NormaliseGathersRowsFromEveryMember) {
    const auto table = normalize_voice_aliases(ordered_json::parse(R"({
        "rows": [{"name": " kitchen ", "alias": "آشپزخانه"}, {"system": "x"}, "junk"],
        "groups": {"Kitchen": "آشپزخانه", "hall": " "},
        "keys": [{"group": "salon", "key": "main", "spoken": "لوستر"}, {"group": "", "name": "a", "alias": "b"}],
        "words": {"پذیرایی": "salon", "لوستر": "MAIN"}})"));
    EXPECT_EQ(table["rows"], ordered_json::parse(R"([
        {"system": "kitchen", "spoken": "آشپزخانه"},
        {"system": "main", "spoken": "لوستر"},
        {"system": "salon", "spoken": "پذیرایی"}])"));
    // The entry with an empty group leaves no trace, neither here nor among the rows.
    EXPECT_EQ(table["keys"], ordered_json::parse(R"({"salon||main": "لوستر"})"));
    EXPECT_EQ(table["words"],
              ordered_json::parse(R"({"آشپزخانه": "kitchen", "لوستر": "main", "پذیرایی": "salon"})"));
    // The group keeps its original spelling beside the lower-case one, and names that came from
    // keys and words are listed too.
    EXPECT_EQ(table["groups"],
              ordered_json::parse(
                  R"({"Kitchen": "آشپزخانه", "kitchen": "آشپزخانه", "main": "لوستر", "salon": "پذیرایی"})"));
    // Input that is not an object gives the same table whether it is text or null.
    EXPECT_EQ(normalize_voice_aliases("x"), normalize_voice_aliases(nullptr));
}

// Order decides the result: were "سالن" replaced before "سالن بزرگ", the third case would end as
// "salon بزرگ" and never reach "hall".
TEST(VoiceAliases, RewritesTranscriptsLongestFormFirst) {
    const auto table = normalize_voice_aliases(ordered_json::parse(
        R"({"words": {"سالن": "salon", "سالن بزرگ": "hall", "Office": "study"}, "keys": {"salon||main": "لوستر"}})"));
    struct Case {
        const char* in;
        const char* out;
    };
    // A form is replaced inside a longer word too, so the plural ending in the second case stays
    // attached. Latin forms match in any case, and a key alias yields the key's name alone,
    // "main", without its group.
    const Case cases[] = {
        {"چراغ سالن روشن کن", "چراغ salon روشن کن"},
        {"چراغ سالنها", "چراغ salonها"},
        {"سالن بزرگ را خاموش کن", "hall را خاموش کن"},
        {"turn on the OFFICE", "turn on the study"},
        {"لوستر روشن", "main روشن"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_voice_alias_text(c.in, table), c.out) << c.in;
    // A table without any members is accepted and leaves the text as it was.
    EXPECT_EQ(apply_voice_alias_text("سالن", ordered_json::object()), "سالن");
}

TEST(VoiceAliases, SpokenLabelsPreferPersianForms) {
    const auto table = normalize_voice_aliases(ordered_json::parse(R"({"groups": {"salon": "سالن"}})"));
    const auto keyed = normalize_voice_aliases(ordered_json::parse(R"({"keys": {"salon||main": "لوستر"}})"));
    struct Case {
        // The alias table may be null, in which case only the names themselves and the fallback
        // are considered.
        const char *group, *key, *fallback;
        const ordered_json* aliases;
        const char* label;
    };
    // With a Persian form for only one half, that half stands alone; with both, the group comes
    // first, as in "سالن چراغ". A Persian fallback beats Latin names. Without any Persian form the
    // key's name is used, then the group's, and with nothing given at all a generic word.
    const Case cases[] = {
        {"salon", "main", "", &table, "سالن"},
        {"salon", "main", "", nullptr, "main"},
        {"پذیرایی", "main", "", nullptr, "پذیرایی"},
        {"salon", "main", "", &keyed, "لوستر"},
        {"SALON", "چراغ", "", &table, "سالن چراغ"},
        {"hall", "main", "چراغ هال", nullptr, "چراغ هال"},
        {"", "", "", nullptr, "کلید"},
        {"hall", "", "", nullptr, "hall"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spoken_label_for_switch(c.group, c.key, c.fallback, c.aliases), c.label)
            << c.group << "/" << c.key;
    // The lookup ignores case and also finds aliases stored for a key; a null table gives an empty
    // string.
    EXPECT_EQ(lookup_spoken_alias("MAIN", &keyed), "لوستر");
    EXPECT_EQ(lookup_spoken_alias("main", nullptr), "");
}

// This console is "console-a"; "console-b" owns the study; the lobby names no owner.
class VoiceCatalogue : public VoiceSupport {
protected:
    void SetUp() override {
        // The name differs in case from the server_id "console-a" below, and ownership must still
        // match.
        write("Set_Console.txt", R"({"console_account": {"Console_Name": "Console-A"}})");
        // Keys come in several spellings on purpose (name, title, key_name; flat or real_keys),
        // and the lobby's value is JSON inside a string. The deleted group, the deeper "/id" topic
        // and the foreign topic are there to be skipped.
        write("smartpanel_config_cache.json", R"({
            "smartpanel/config/kitchen": {"name": "kitchen", "global": [{"server_id": "console-a"}],
                "keys": [{"name": "light", "relay_serial": "R1", "relay_number": 1},
                         {"title": "Fan", "serial": "R1", "number": 2}]},
            "smartpanel/config/study": {"name": "study", "server_id": "console-b",
                "keys": [{"name": "lamp", "relay_serial": "R2", "relay_number": 1}]},
            "smartpanel/config/lobby": "{\"name\": \"Lobby\", \"keys\": [{\"key_name\": \"spot\", \"real_keys\": [{\"serial\": \"R3\", \"numbers\": [4, 5]}]}]}",
            "smartpanel/config/gone": {"name": "gone", "deleted": true},
            "smartpanel/config/kitchen/id": {"name": "id"},
            "other/topic": {"name": "x"}})");
        // "Kitchen" matches the live group except for case, while "garage" has no live
        // counterpart.
        write("voice_key_groups.json", R"({"groups": [
            {"name": "Kitchen", "keys": [{"name": "socket", "relay_serial": "R1", "relay_number": 3}]},
            {"name": "garage", "keys": [{"name": "door", "relay_serial": "R9", "relay_number": 1}]}]})");
    }
};

TEST_F(VoiceCatalogue, HydrationKeepsThisConsolesGroups) {
    const auto cache = load_smartpanel_config_cache_file(&app);
    // The three are kitchen, study and lobby: loading does not look at the owner, so the other
    // console's study is still among them.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.count("smartpanel/config/gone"));
    EXPECT_FALSE(cache.count("smartpanel/config/kitchen/id"));

    hydrate_app_switch_sources(&app);
    EXPECT_EQ(app.smartpanel_config_cache(), cache);
    std::vector<std::string> names;
    for (const auto& g : app.key_groups()) names.push_back(g["name"]);
    // Ownership is applied at this step: study drops out, and the lobby stays because it names no
    // owner.
    EXPECT_EQ(names, (std::vector<std::string>{"kitchen", "Lobby"}));
    // The file's key joins the live group of the same name; its own group stays out.
    EXPECT_EQ(app.key_groups()[0]["keys"].size(), 3u);
}

// Listing also rewrites the key-groups file, so this call changes what is stored.
TEST_F(VoiceCatalogue, CatalogueDropsFileGroupsTheLiveConfigurationLacks) {
    const auto catalog = list_voice_alias_catalog(&app);
    // Every key is reduced to name, serial and number. Keys are ordered by name, which puts "Fan"
    // ahead of "light", and "spot" with channels 4 and 5 is listed under the first.
    EXPECT_EQ(catalog, ordered_json::parse(R"([
        {"name": "kitchen", "keys": [{"name": "Fan", "serial": "R1", "number": 2},
                                     {"name": "light", "serial": "R1", "number": 1},
                                     {"name": "socket", "serial": "R1", "number": 3}]},
        {"name": "Lobby", "keys": [{"name": "spot", "serial": "R3", "number": 4}]}])"));
    // The file now agrees with the live groups: garage is gone, Lobby was added, and "Kitchen"
    // took the live spelling.
    std::vector<std::string> healed;
    const auto stored = file("voice_key_groups.json");
    for (const auto& g : stored["groups"]) healed.push_back(g["name"]);
    EXPECT_EQ(healed, (std::vector<std::string>{"kitchen", "Lobby"}));
}

// A numeric string is accepted as a channel, so "2" becomes 2, but 0, 1.5 and a blank name each
// drop the key. A group needs a name but no keys: "empty" stays with a null id, while the nameless
// group and the bare 5 go.
TEST_F(VoiceCatalogue, KeyGroupsFileIsCleanedOnSave) {
    const auto cleaned = save_voice_key_groups(&app, ordered_json::parse(R"([
        {"group_name": " hall ", "id": 7, "keys": [
            {"label": "a", "serial": "S", "number": "2"},
            {"name": "b", "relay_serial": "S", "relay_number": 0},
            {"name": "", "relay_serial": "S", "relay_number": 1},
            {"name": "c", "relay_serial": "S", "relay_number": 1.5}]},
        {"name": "empty", "keys": []}, {"keys": []}, 5])"));
    EXPECT_EQ(cleaned, ordered_json::parse(R"([
        {"name": "hall", "id": 7, "keys": [{"name": "a", "relay_serial": "S", "relay_number": 2}]},
        {"name": "empty", "id": null, "keys": []}])"));
    EXPECT_EQ(load_voice_key_groups(&app), cleaned);
    // The time stamp is kept only in the file; the returned list does not carry it.
    EXPECT_TRUE(file("voice_key_groups.json")["updated_at"].is_number());
    EXPECT_EQ(save_voice_key_groups(&app, "x"), ordered_json::array());
}

}  // namespace
