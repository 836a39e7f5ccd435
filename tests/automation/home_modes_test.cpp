/*
 * Checks home modes in two layers: plain functions that migrate, classify and cache JSON, and then
 * a HomeModes object whose effects are read from a real broker. In the second layer a test calls
 * the message handlers directly, the object publishes through the shared client, and a watcher
 * subscribed to everything records what arrives for comparison. Timed actions follow a fake clock
 * and advance only through later(). SetUp connects both clients, after which make() builds the
 * object; calling make() again stands for a restart, since the support folder and the broker stay
 * as they were.
 */
#include "automation/home_modes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automation/home_mode_registry.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/scheduler.hpp"
#include "tests/automation/automation_test_util.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::automation {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ids in registry order; an entry without a text id makes the conversion throw, which fails the
// test.
std::vector<std::string> ids(const ordered_json& registry) {
    std::vector<std::string> out;
    for (const auto& m : registry["modes"]) out.push_back(m["id"]);
    return out;
}

TEST(HomeModeRegistry, MigratesLegacyAndStoredPayloads) {
    // A legacy config with one custom key becomes a fourth mode.
    auto [reg, cfg] = migrate_home_modes_payload(ordered_json::parse(
        R"({"presence": {"relays_on": ["9_1"]}, "cinema": {"relays_on": ["9_2"], "extra": 1}, "junk": {"x": []}})"));
    // The built-in modes come first and are complete although the legacy data names only one of
    // them.
    EXPECT_EQ(ids(reg), (std::vector<std::string>{"presence", "away", "night", "cinema"}));
    // A migrated mode has only its key to go by, so the id doubles as the name, the icon is a
    // general one and the order is its position after the three built-ins.
    EXPECT_EQ(reg["modes"][3],
              ordered_json::parse(
                  R"({"id": "cinema", "name": "cinema", "icon": "fa-circle", "builtin": false,
                                       "order": 3})"));
    // Every entry is brought to the same six lists: missing ones are added empty and unknown
    // fields such as "extra" are dropped.
    EXPECT_EQ(cfg["cinema"], ordered_json::parse(R"({"relays_on": ["9_2"], "relays_off": [], "curtains": [],
                                                    "thermostats": [], "player_blocks": [], "remote_buttons": []})"));
    // An entry without a single known action list is not taken for a mode.
    EXPECT_FALSE(cfg.contains("junk"));
    EXPECT_EQ(cfg["away"], home_modes_empty_config());

    // Twelve custom modes: the registry stops at ten, the config keeps every entry.
    ordered_json legacy = ordered_json::object();
    // ordered_json keeps insertion order, so m10 does not sort ahead of m2, and which modes fit in
    // the registry depends on that order.
    for (int i = 0; i < 12; ++i) legacy["m" + std::to_string(i)] = {{"relays_off", {"1_1"}}};
    std::tie(reg, cfg) = migrate_home_modes_payload(legacy);
    EXPECT_EQ(reg["modes"].size(), 10u);
    // Three built-ins and m0 to m6 fill the ten places, so the last one is m6.
    EXPECT_EQ(reg["modes"][9]["id"], "m6");
    // Three built-ins plus all twelve custom entries.
    EXPECT_EQ(cfg.size(), 15u);

    // A stored file with an empty mode list: the default registry, the file's config plus built-ins.
    std::tie(reg, cfg) = migrate_home_modes_payload(ordered_json::parse(
        R"({"version": 2, "registry": {"version": 2, "modes": []}, "config": {"x": {"relays_on": "no"}}})"));
    EXPECT_EQ(reg, _default_home_modes_registry());
    // A list field of the wrong type, here the text "no", becomes an empty list.
    EXPECT_EQ(cfg["x"], home_modes_empty_config());
    EXPECT_EQ(cfg.size(), 4u);

    // Valid JSON that is not an object gives the defaults for both parts.
    for (const char* other : {"[]", "\"night\"", "null"}) {
        std::tie(reg, cfg) = migrate_home_modes_payload(ordered_json::parse(other));
        EXPECT_EQ(reg, _default_home_modes_registry()) << other;
        EXPECT_EQ(cfg, default_home_modes_config()) << other;
    }
}

TEST(HomeModeRegistry, TellsCustomDataAndActions) {
    auto renamed = _default_home_modes_registry();
    renamed["modes"][2]["name"] = "Sleep";
    auto not_builtin = _default_home_modes_registry();
    not_builtin["modes"][0]["builtin"] = false;
    auto extra = _default_home_modes_registry();
    extra["modes"].push_back({{"id", "cinema"}});
    // An additional entry counts as custom only when it has an id, so this one must not.
    auto idless = _default_home_modes_registry();
    idless["modes"].push_back({{"name", "no id"}});
    const std::pair<ordered_json, bool> registries[] = {
        {_default_home_modes_registry(), false},
        {renamed, true},
        {not_builtin, true},
        {extra, true},
        {idless, false},
        {ordered_json::parse(R"({"modes": []})"), false},
        {ordered_json::array(), false},
    };
    for (const auto& [r, custom] : registries)
        EXPECT_EQ(_home_modes_registry_has_custom_data(r), custom) << r;

    EXPECT_FALSE(_home_modes_config_has_actions(default_home_modes_config()));
    // A single list entry counts as an action, even an empty object; the entry's content is not
    // judged here.
    EXPECT_TRUE(_home_modes_config_has_actions(ordered_json::parse(R"({"away": {"remote_buttons": [{}]}})")));
}

TEST(HomeModeRegistry, ConfigCacheFileKeepsLiveConfigurations) {
    // Only g1 is live: g2 is marked deleted, g3 does not parse, g4 is blank, and g1/id is a level
    // below a configuration topic.
    const std::map<std::string, std::string> cache = {
        {"smartpanel/config/g1", R"({"id": "g1", "name": "Hall"})"},
        {"smartpanel/config/g2", R"({"id": "g2", "deleted": true})"},
        {"smartpanel/config/g3", "not json"},
        {"smartpanel/config/g1/id", R"({"id": "x"})"},
        {"smartpanel/config/g4", "  "},
    };
    const auto file = ordered_json::parse(config_cache_file_text(cache));
    // Payloads are stored as nested JSON, not as quoted text.
    EXPECT_EQ(file, ordered_json::parse(R"({"smartpanel/config/g1": {"id": "g1", "name": "Hall"}})"));

    // The second argument is what is already cached. g1 is in it, so the file may not replace it,
    // even though the cached value is an empty object; the deleted g6 and the sub-topic of g5 are
    // dropped as well.
    const auto additions =
        config_cache_additions(R"({"smartpanel/config/g1": {"id": "g1"}, "smartpanel/config/g5": {"id": "g5"},
                                   "smartpanel/config/g6": {"deleted": true}, "smartpanel/config/g5/id/": {}})",
                               {{"smartpanel/config/g1", "{}"}});
    ASSERT_EQ(additions.size(), 1u);
    EXPECT_EQ(ordered_json::parse(additions.at("smartpanel/config/g5")),
              ordered_json::parse(R"({"id": "g5"})"));
}

// A real broker, a watcher of everything published and home modes over a fake clock.
class HomeModesOnBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start()) << broker.error();
        client = std::make_shared<common::MqttClient>(broker.client_options());
        ASSERT_TRUE(client->connect(5s).ok());
        watcher = std::make_unique<common::MqttClient>(broker.client_options());
        // The recorder is set before connecting, and the subscription is confirmed before a test
        // runs, so the log holds everything from the first publish on.
        watcher->set_message_callback(seen.recorder());
        ASSERT_TRUE(watcher->connect(5s).ok());
        ASSERT_TRUE(watcher->subscribe("#", 1).wait(5s));
    }
    // Replaces any earlier object. With server false the same handlers run as on a panel that is
    // not the server.
    void make(bool server = true) {
        HomeModesHooks hooks;
        hooks.client = [this] { return client; };
        hooks.is_server_mode = [server] { return server; };
        // Copied at this moment, so a test that needs icons has to set render before calling
        // make().
        hooks.render_mode_icon = render;
        // Keeps only the category and the body; the title and the other two texts are not checked.
        hooks.emit_notification = [this](const std::string& category, const std::string&,
                                         const std::string& body, const std::string&, const std::string&) {
            std::lock_guard lk(notes_mu);
            notes.push_back(category + ": " + body);
        };
        HomeModesOptions opts;
        opts.support_dir = support.path().string();
        opts.clock = clock;
        opts.scheduler = scheduler;
        modes = std::make_shared<HomeModes>(hooks, opts);
    }
    // Hands the configuration straight to the handler without the broker, so it is in effect as
    // soon as the call returns.
    void config(const std::string& json) {
        modes->_on_home_modes_config_message(test::message("smartpanel/home_modes/config", json, true));
    }
    // Payloads on `topic`, in order, once `n` arrived (or what came within the wait).
    std::vector<std::string> payloads(const std::string& topic, std::size_t n) {
        // The result of the wait is ignored on purpose: too few messages show up as a short list
        // in the caller's comparison. Messages beyond n are returned too, so an unexpected extra
        // one can also fail it.
        seen.wait_count(topic, n, 3s);
        std::vector<std::string> out;
        for (const auto& m : seen.all())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }
    // Moves the fake time in whole milliseconds and runs what has become due on the calling
    // thread, so the effects have been triggered when it returns.
    void later(double seconds) {
        clock->advance(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
        scheduler->run_due();
    }
    // Until the watcher has everything the client published so far (all of it at QoS 1).
    void settle() { ASSERT_TRUE(test::broker_barrier(*client, seen)); }
    fs::path file() const { return support.path() / kHomeModesFileName; }

    test::MosquittoBroker broker;
    test::TempDir support{"qiv-support"};
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    // Shares the fake clock and is initialized from it, so clock must stay declared first.
    std::shared_ptr<common::Scheduler> scheduler = std::make_shared<common::Scheduler>(clock);
    std::shared_ptr<common::MqttClient> client;
    test::MessageLog seen;  // outlives the client that records into it
    std::unique_ptr<common::MqttClient> watcher;
    std::function<std::string(const std::string&)> render;
    std::mutex notes_mu;
    std::vector<std::string> notes;
    // Declared last and so destroyed first, while the client, the notes and their mutex that the
    // hooks reach through the fixture still exist.
    std::shared_ptr<HomeModes> modes;
};

TEST_F(HomeModesOnBroker, StaleMessagesLeaveTheSavedFileAlone) {
    make();
    // The additional cinema mode makes this registry custom, which is what the file must protect
    // from the defaults that arrive later.
    auto custom = _default_home_modes_registry();
    custom["modes"].push_back({{"id", "cinema"}, {"name", "Cinema"}, {"icon", "fa-film"}, {"order", 3}});
    modes->_on_home_modes_registry_message(
        test::message("smartpanel/home_modes/registry", custom.dump(), true));
    config(R"({"night": {"relays_on": ["9_1"]}})");
    // Taken as raw text, so the comparison after the restart notices any rewrite, not just changed
    // values.
    const auto saved = common::read_file(file());
    ASSERT_TRUE(saved);
    const auto doc = ordered_json::parse(*saved);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["registry"], custom);
    EXPECT_EQ(doc["config"]["night"]["relays_on"], ordered_json::array({"9_1"}));

    // A fresh process: the broker replays defaults, the file holds the custom data.
    make();
    // A default registry, a configuration without actions and an empty legacy payload carry
    // nothing worth keeping. Taking any of them would overwrite the custom data in the file.
    modes->_on_home_modes_registry_message(
        test::message("smartpanel/home_modes/registry", _default_home_modes_registry().dump(), true));
    config(R"({"presence": {}, "away": {}})");
    modes->_on_home_modes_legacy_message(test::message("smartpanel/home_modes", "", true));
    EXPECT_EQ(common::read_file(file()), saved);
    // The ignored messages must not count as retained data seen, or the seeding below would be
    // skipped.
    EXPECT_FALSE(modes->home_modes_retained_seen());
    // Ignoring the message does not load the file either; memory holds the defaults until seeding.
    EXPECT_EQ(modes->home_modes_registry(), _default_home_modes_registry());

    // Nothing was accepted: the file seeds the broker, once.
    modes->_maybe_seed_home_modes_from_support();
    EXPECT_EQ(ordered_json::parse(payloads("smartpanel/home_modes/registry", 1).at(0)), custom);
    EXPECT_EQ(ordered_json::parse(payloads("smartpanel/home_modes/config", 1).at(0))["night"]["relays_on"][0],
              "9_1");
    // Seeding publishes an empty active mode too, so no mode is selected afterwards.
    EXPECT_EQ(payloads("smartpanel/home_modes/active", 1), std::vector<std::string>{""});
    EXPECT_EQ(modes->home_modes_registry(), custom);
    // The seeded registry comes back as the broker would deliver it, and a second attempt at
    // seeding must then publish nothing.
    modes->_on_home_modes_registry_message(
        test::message("smartpanel/home_modes/registry", custom.dump(), true));
    modes->_maybe_seed_home_modes_from_support();
    settle();
    EXPECT_EQ(seen.count("smartpanel/home_modes/registry"), 1u);
}

TEST_F(HomeModesOnBroker, KeyGroupsAndCurtainsTakeOnlyWhatParses) {
    make();
    const std::string groups = R"({"Group_key": {"keys": []}, "Lights": {"keys": [1]}})";
    modes->_on_groupkeys_message(test::message("smartpanel/groupkeys", groups, true));
    const auto path = support.path() / kVirtualKeyGroupsFileName;
    // The file holds the payload exactly as received, not a re-serialized copy.
    EXPECT_EQ(common::read_file(path), groups);
    // Text that does not parse leaves both the file and the groups in memory as they were.
    modes->_on_groupkeys_message(test::message("smartpanel/groupkeys", "{not json", true));
    EXPECT_EQ(common::read_file(path), groups);
    EXPECT_EQ(modes->virtual_key_groups(), ordered_json::parse(groups));
    // An empty payload is different from a broken one: it clears the groups, and the file becomes
    // an empty object.
    modes->_on_groupkeys_message(test::message("smartpanel/groupkeys", "", true));
    EXPECT_EQ(common::read_file(path), "{}");

    modes->_on_curtains_message(test::message("smartpanel/curtains", R"([{"id": "c1"}])", true));
    EXPECT_EQ(modes->curtains_config().size(), 1u);
    modes->_on_curtains_message(
        test::message("smartpanel/curtains", R"({"curtains": [{"id": "c1"}]})", true));
    // Only a bare list is accepted. The wrapped form empties the curtains instead of keeping the
    // earlier list, unlike the key groups above.
    EXPECT_EQ(modes->curtains_config(), ordered_json::array());
}

TEST_F(HomeModesOnBroker, SelectionOnlyOnTheServerAndOnlyKnownModes) {
    // Off the server a selection must neither switch relays nor announce an active mode.
    make(false);
    config(R"({"night": {"relays_on": ["9_1"]}})");
    modes->_on_home_modes_select_message(test::message("smartpanel/home_modes/select", "night"));
    // A count of zero means something only once everything published so far has arrived.
    settle();
    EXPECT_EQ(seen.count("/QIV/relay9/in/string") + seen.count("smartpanel/home_modes/active"), 0u);

    make(true);
    config(R"({"night": {"relays_on": ["9_1"]}})");
    // The id is trimmed before the lookup.
    modes->_on_home_modes_select_message(test::message("smartpanel/home_modes/select", " away \n"));
    EXPECT_EQ(payloads("smartpanel/home_modes/active", 1), std::vector<std::string>{"away"});
    modes->_on_home_modes_select_message(test::message("smartpanel/home_modes/select", "nosuchmode"));
    modes->_on_home_modes_select_message(test::message("smartpanel/home_modes/select", ""));
    // The unknown id left no trace between the two payloads, while the empty one cleared the
    // active mode.
    EXPECT_EQ(payloads("smartpanel/home_modes/active", 2), (std::vector<std::string>{"away", ""}));
    EXPECT_EQ(modes->home_modes_active(), "");
    settle();
    // Only night has a relay action, so selecting away must leave relay 9 untouched.
    EXPECT_EQ(seen.count("/QIV/relay9/in/string"), 0u);

    // The active id notifies once per change, with the mode's name.
    for (const char* id : {"night", "night", "away"})
        modes->_on_home_modes_active_message(test::message("smartpanel/home_modes/active", id, true));
    // The emit_notification hook writes notes under the same mutex.
    std::lock_guard lk(notes_mu);
    EXPECT_EQ(notes, (std::vector<std::string>{"home_modes: حالت خانه: حالت شب",
                                               "home_modes: حالت خانه: حالت خروج"}));
}

TEST_F(HomeModesOnBroker, ActionsGoOutInTheirForms) {
    make();
    // The two windings of c1 sit on relay 5 as gangs 1 and 2. The open and close times of c0 are
    // zero, so none of its actions may send anything.
    modes->_on_curtains_message(test::message("smartpanel/curtains", R"([
        {"id": "c1", "open_relay_serial": "5", "open_relay_number": 1, "close_relay_serial": "5",
         "close_relay_number": 2, "open_duration_sec": 1, "close_duration_sec": 2, "half_duration_sec": 0.5},
        {"id": "c0", "open_relay_serial": "6", "open_relay_number": 1, "close_relay_serial": "6",
         "close_relay_number": 2, "open_duration_sec": 0, "close_duration_sec": 0, "half_duration_sec": 1}])",
                                              true));
    // Gives the thermostat action for "Hall" its topic id and its unit type; "Guest room" has no
    // group on purpose.
    modes->set_key_groups(ordered_json::parse(
        R"([{"id": "hall", "name": "Hall", "thermostat": {"unit_type": "evaporative"}}])"));
    // b2 has no speaker and b3 no playlist, so neither can be played.
    common::write_file(support.path() / "player_blocks.json", R"({"blocks": [
        {"id": "b1", "speaker": "605#room", "playlist_id": "__all__", "volume": 40},
        {"id": "b2", "speaker": "", "playlist_id": "p"}, {"id": "b3", "speaker": "101"}]})");
    config(R"({
        "relays": {"relays_on": ["9_1", "9_3", "7_2", "bad"], "relays_off": ["9_1"]},
        "open": {"curtains": [{"curtain_id": "c0", "action": "open"}, {"curtain_id": "c0", "action": "half"},
                              {"curtain_id": "c1", "action": "OPEN"}]},
        "half": {"curtains": [{"curtain_id": "c1", "action": "half"}]},
        "remote": {"remote_buttons": [
            {"topic": "ir/1/cmd", "button_id": "b", "cmd": "sendfor", "secs": "abc"},
            {"topic": "ir/1/cmd", "button_id": "b", "cmd": "sendfor", "secs": 0},
            {"topic": "ir/1/cmd", "button_id": "b", "cmd": "SendFor", "secs": 600},
            {"cmd_topic": "ir/1/cmd", "payload": {"raw": 1}}, {"topic": "ir/1/cmd"}, {"button_id": "x"}]},
        "climate": {"thermostats": [
            {"name": "Hall", "mode": "heat", "fan_speed": "low", "setpoint": "24.5"},
            {"group_name": "Guest room", "power": "off", "setpoint": "none"},
            {"mode": "cool"}]},
        "music": {"player_blocks": [{"block_id": "b1"}, {"block_id": "b2"}, {"block_id": "b3"},
                                    {"id": "b1", "action": "Pause", "client_id": "c9"}, {"block_id": "zz"}]}})");

    modes->_apply_home_mode("relays");
    // Gang 1 is listed under both on and off, and off wins; gang 2 is not mentioned and stays X;
    // gang 3 is on. All gangs of a serial go out in one string, and "bad" has no gang number and
    // is dropped.
    EXPECT_EQ(payloads("/QIV/relay9/in/string", 1), std::vector<std::string>{"0X1"});
    EXPECT_EQ(payloads("/QIV/relay7/in/string", 1), std::vector<std::string>{"X1"});

    // Open: the close winding gets an OFF only, the open one a timed pulse.
    modes->_apply_home_mode("open");
    // The closing gang goes off before the opening one goes on, so the two windings are not driven
    // together. The action name is matched without regard to case.
    EXPECT_EQ(payloads("/QIV/relay5/in/string", 2), (std::vector<std::string>{"X0", "1"}));
    // 0.9 s into the 1 s pulse nothing more may have been sent; the next 0.1 s ends it.
    later(0.9);
    settle();
    EXPECT_EQ(seen.count("/QIV/relay5/in/string"), 2u);
    later(0.1);
    EXPECT_EQ(payloads("/QIV/relay5/in/string", 3).back(), "0");
    EXPECT_EQ(seen.count("/QIV/relay6/in/string"), 0u);

    // Half: close fully, then open for the half duration.
    modes->_apply_home_mode("half");
    // The three steps are the 2 s full close, a 0.2 s pause before reversing and the 0.5 s half
    // opening.
    later(2);
    later(0.2);
    later(0.5);
    // The first three payloads belong to the open action above. The half action adds 0 and X1 at
    // once, then X0 after the close, 1 after the pause and 0 at the end.
    EXPECT_EQ(payloads("/QIV/relay5/in/string", 8),
              (std::vector<std::string>{"X0", "1", "0", "0", "X1", "X0", "1", "0"}));

    modes->_apply_home_mode("remote");
    // Of six buttons four are sent; the one with neither a button nor a payload and the one
    // without a topic are skipped.
    const auto sent = payloads("ir/1/cmd", 4);
    ASSERT_EQ(sent.size(), 4u);
    // Seconds that are not a number fall back to 2; numbers are limited to 1..60, so 0 becomes 1
    // and 600 becomes 60.
    EXPECT_EQ(ordered_json::parse(sent[0]),
              ordered_json::parse(R"({"cmd": "sendfor", "id": "b", "secs": 2})"));
    EXPECT_EQ(ordered_json::parse(sent[1])["secs"], 1);
    EXPECT_EQ(ordered_json::parse(sent[2])["secs"], 60);
    // A ready payload goes out unchanged, and "cmd_topic" works in place of "topic".
    EXPECT_EQ(ordered_json::parse(sent[3]), ordered_json::parse(R"({"raw": 1})"));

    modes->_apply_home_mode("climate");
    // The name finds the group "hall", whose id becomes the topic. For its evaporative unit "heat"
    // goes out as "cool", and the setpoint given as text becomes a number.
    EXPECT_EQ(ordered_json::parse(payloads("smartpanel/status/hall", 1).at(0)),
              ordered_json::parse(R"({"thermostat": {"mode": "cool", "setpoint": 24.5, "fan_speed": "low",
                                                     "unit_type": "evaporative", "aux_on": true}})"));
    // Without a matching group the name itself is the topic, its space replaced by an underscore,
    // and the unit type is fcu. Power off also turns the fan off, and a setpoint that is not a
    // number is left out.
    EXPECT_EQ(
        ordered_json::parse(payloads("smartpanel/status/Guest_room", 1).at(0)),
        ordered_json::parse(R"({"thermostat": {"enabled": false, "fan_speed": "off", "unit_type": "fcu"}})"));

    modes->_apply_home_mode("music");
    const auto music = payloads("music/command", 2);
    ASSERT_EQ(music.size(), 2u);
    const auto play = ordered_json::parse(music[0]);
    EXPECT_EQ(play["command"], "play");
    // Only the part of the speaker before the # is used, and the same number serves as the RTP
    // port.
    EXPECT_EQ(play["speakers"], ordered_json::array({"605"}));
    EXPECT_EQ(play["rtp_port"], 605);
    // The stored "__all__" is translated to the playlist id that the command uses.
    EXPECT_EQ(play["playlist_id"], "all_music");
    // Built from the block id when the action names no client; the pause below brings its own c9,
    // and that is kept.
    EXPECT_EQ(play["client_id"], "playerblock_b1");
    EXPECT_EQ(play["volume"], 40);
    EXPECT_EQ(play["play_mode"], "off");
    // The value changes from run to run, so only its presence is checked.
    EXPECT_TRUE(play.contains("timestamp"));
    EXPECT_EQ(ordered_json::parse(music[1])["command"], "pause");
    EXPECT_EQ(ordered_json::parse(music[1])["client_id"], "c9");
    settle();
    // Blocks b2 and b3 and the unknown zz send nothing.
    EXPECT_EQ(seen.count("music/command"), 2u);
}

TEST_F(HomeModesOnBroker, VirtualKeysActAsRadioButtonsOrSwitchRelays) {
    make();
    config(R"({"away": {"relays_off": ["9_1"]}, "night": {"relays_on": ["9_1"]}})");
    // Key 2 has both a mode and real keys, key 3 stores its number as text, and key 4 names a mode
    // that does not exist.
    modes->_on_groupkeys_message(test::message("smartpanel/groupkeys", R"({"Group_key": {"keys": [
        {"key_number": 1, "home_mode": "away"},
        {"key_number": 2, "home_mode": "night", "real_keys": [{"serial": "8", "numbers": [2, "3"]}]},
        {"key_number": "3", "real_keys": [{"serial": "8", "numbers": [1]}]},
        {"number": 4, "home_mode": "gone", "real_keys": [{"serial": "8", "numbers": [4]}, {"serial": "", "numbers": [1]}]}]}})",
                                               true));
    modes->handle_virtual_key_control(2, "ON");
    EXPECT_EQ(payloads("/QIV/relayGroup_key/out/r2", 1), std::vector<std::string>{"ON"});
    // Switching one mode key on reports the other mode key off, as with radio buttons. Relay 9
    // gets the night action, and the real keys of key 2 stay untouched.
    EXPECT_EQ(payloads("/QIV/relayGroup_key/out/r1", 1), std::vector<std::string>{"OFF"});
    EXPECT_EQ(payloads("/QIV/relay9/in/string", 1), std::vector<std::string>{"1"});
    EXPECT_EQ(payloads("smartpanel/home_modes/active", 1), std::vector<std::string>{"night"});

    // A mode key pressed OFF switches its real keys; a key stored as text is no key 3.
    modes->handle_virtual_key_control(2, "OFF");
    // Gangs 2 and 3 go off in one string, with X for gang 1; the "3" given as text counts here,
    // unlike a key's own number.
    EXPECT_EQ(payloads("/QIV/relay8/in/string", 1), std::vector<std::string>{"X00"});
    EXPECT_EQ(payloads("/QIV/relayGroup_key/out/r2", 2).back(), "OFF");
    modes->handle_virtual_key_control(3, "ON");
    modes->handle_virtual_key_control(4, "ON");
    // An unknown mode makes key 4 an ordinary key, so ON switches gang 4 of relay 8. Its second
    // real key has no serial and is skipped.
    EXPECT_EQ(payloads("/QIV/relay8/in/string", 2).back(), "XXX1");
    // The single ON also shows that key 4 got no OFF when key 2 was pressed: it is not one of the
    // radio buttons.
    EXPECT_EQ(payloads("/QIV/relayGroup_key/out/r4", 1), std::vector<std::string>{"ON"});
    settle();
    EXPECT_EQ(seen.count("/QIV/relayGroup_key/out/r3"), 0u);
    EXPECT_EQ(seen.count("/QIV/relay8/in/string"), 2u);
    // Only the first press selected a mode; switching key 2 off did not clear it.
    EXPECT_EQ(seen.count("smartpanel/home_modes/active"), 1u);
}

TEST_F(HomeModesOnBroker, IconsFollowTheRegistry) {
    render = [](const std::string& cls) { return cls == "fa-broken" ? std::string() : "IX:" + cls; };
    make();
    auto registry = _default_home_modes_registry();
    // The slash in the id would add a topic level below the icon topic, so this mode must get no
    // icon.
    registry["modes"].push_back({{"id", "a/b"}, {"icon", "fa-x"}});
    registry["modes"].push_back({{"id", "cinema"}, {"icon", ""}});
    modes->_sync_home_mode_icons_async(registry);
    // An empty icon falls back to fa-circle. The sync may finish after the call has returned, so
    // payloads() does the waiting.
    EXPECT_EQ(payloads("smartpanel/home_modes/icon/cinema", 1), std::vector<std::string>{"IX:fa-circle"});
    EXPECT_EQ(payloads("smartpanel/home_modes/icon/night", 1), std::vector<std::string>{"IX:fa-moon"});

    // Unchanged icons are not sent again; a removed mode's icon is cleared.
    registry["modes"].erase(registry["modes"].begin() + 4);
    registry["modes"][0]["icon"] = "fa-house";
    modes->_sync_home_mode_icons_async(registry);
    // The empty payload removes the icon; in MQTT an empty retained message deletes the stored
    // one.
    EXPECT_EQ(payloads("smartpanel/home_modes/icon/cinema", 2).back(), "");
    EXPECT_EQ(payloads("smartpanel/home_modes/icon/presence", 2).back(), "IX:fa-house");
    settle();
    // Night kept its icon, so the second sync must not have sent it again.
    EXPECT_EQ(seen.count("smartpanel/home_modes/icon/night"), 1u);
    EXPECT_EQ(seen.count("smartpanel/home_modes/icon/a/b"), 0u);
}

}  // namespace
}  // namespace qiv::automation
