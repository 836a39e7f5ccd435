// The rules behind the cloud snapshot: per-group configuration ids, Sub_Group names, the
// smart-key panel registry's reader, relay bitmaps and the device lists.
#include "runtime/cloud_snapshots.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using nlohmann::ordered_json;

namespace {

ordered_json j(const char* text) {
    return ordered_json::parse(text);
}

}  // namespace

// The result depends on both the object key and the entry. For "Living_Room" the id and the object
// key both repeat the name once its space is written "_", so the name itself is the answer. With
// "GROUP_KEY" as object key and "group_key" as id, neither counts as an id, and "Hall" is left.
TEST(CloudSnapshotRules, ConfigurationIdOfAKeyGroup) {
    const struct {
        const char* key;
        const char* entry;
        std::optional<std::string> id;
    } cases[] = {
        // A hardware key: the id, unless it only repeats the name; then the object key.
        {"k1", R"({"name":"Hall","id":"G7","keys":[{"relay_serial":"R1"}]})", "G7"},
        {"k1", R"({"name":"Hall","id":"Hall","keys":[{"serial":"R1"}]})", "k1"},
        {"Living_Room", R"({"name":"Living Room","id":"Living_Room","keys":[{"relay_serial":"R1"}]})",
         "Living Room"},
        {"k/2", R"({"name":"Hall","id":"","keys":[{"relay_serial":"R1"}]})", "k_2"},
        {"GROUP_KEY", R"({"name":"Hall","id":"group_key","keys":[{"relay_serial":"R1"}]})", "Hall"},
        // Without one (GROUP_KEY is a virtual key): the name, "/" made "_".
        {"k1", R"({"name":"Hall","id":"G7","keys":[{"relay_serial":"Group_Key"}]})", "Hall"},
        {"k1", R"({"name":" Up/Down ","id":"G7"})", "Up_Down"},
        // No configuration at all.
        {"k1", R"({"name":"Hall","deleted":true})", std::nullopt},
        {"k1", R"({"name":"  ","id":"G7"})", std::nullopt},
        {"k1", R"(["Hall"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime::key_group_config_id(c.key, j(c.entry)), c.id) << c.entry;
}

TEST(CloudSnapshotRules, SubGroupReferencesBecomeDisplayNames) {
    // Each entry takes a different path: name and id, a "/" in key and name, an id without a name,
    // neither of them, deleted, and a value that is no object.
    const auto groups = j(R"({
        "g1": {"name": "Hall", "id": "A1B2C3D4"},
        "kitchen/up": {"name": "Kitchen/Up"},
        "x": {"id": "only/id"},
        "y": {},
        "d": {"name": "Gone", "deleted": true},
        "n": "not a group"})");
    const struct {
        const char* ref;
        const char* name;
    } cases[] = {
        {"Hall", "Hall"},
        {"g1", "Hall"},
        {"a1b2c3d4", "Hall"},
        {" A1B2C3D4 ", "Hall"},
        {"kitchen_up", "Kitchen/Up"},
        {"Kitchen_Up", "Kitchen/Up"},
        {"kitchen/up", "Kitchen/Up"},
        {"only_id", "only/id"},
        {"x", "only/id"},
        {"y", "y"},
        {"Gone", "Gone"},
        {"unknown", "unknown"},
        {"A1B2C3", "A1B2C3"},
    };
    // One reference per list, so that dropping duplicates cannot hide a result. Ids match without
    // regard to case or outer blanks, but only whole: "A1B2C3" is a mere prefix of Hall's id and
    // comes back unchanged, as an unknown reference does.
    for (const auto& c : cases) {
        const auto out =
            runtime::_normalize_smartpanel_sub_groups_to_names(groups, ordered_json::array({c.ref}));
        EXPECT_EQ(out, ordered_json::array({c.name})) << c.ref;
    }
    // Blank references go, duplicates keep the first.
    EXPECT_EQ(runtime::_normalize_smartpanel_sub_groups_to_names(groups, j(R"(["g1", " ", "Hall", "x"])")),
              j(R"(["Hall", "only/id"])"));
    // References that are no array, or groups that are no object, give null and not an empty list.
    EXPECT_TRUE(runtime::_normalize_smartpanel_sub_groups_to_names(groups, j(R"("g1")")).is_null());
    EXPECT_TRUE(runtime::_normalize_smartpanel_sub_groups_to_names(j("[]"), j(R"(["g1"])")).is_null());

    // In the configuration the list is stored as "Sub_Group"; the rest stays as it was.
    const auto payload = runtime::key_group_config_payload(
        groups, j(R"({"name":"All","global":[{"sub_group":["g1","kitchen_up"],"on":1},{"x":1}]})"));
    // ordered_json compares members in order, so this also checks that "sub_group" is removed and
    // "Sub_Group" added at the end, after "on".
    EXPECT_EQ(payload, j(R"({"name":"All","global":[{"on":1,"Sub_Group":["Hall","Kitchen/Up"]},{"x":1}]})"));
}

TEST(CloudSnapshotRules, SmartKeyRegistryReaderKeepsOnlyThreeChannelPanels) {
    const struct {
        const char* doc;
        std::map<std::string, int> panels;
    } cases[] = {
        {R"({"panels":{"K1":{"relay_cnt":3},"K2":{"relay_cnt":4},"K3":{"count":"3"}},"last_updated":"x"})",
         {{"K1", 3}, {"K3", 3}}},
        {R"({"K1":3,"K2":8,"GROUP_KEY":3,"group_key":{"relay_cnt":3}})", {{"K1", 3}}},
        {R"(["K1","K2",7])", {{"K1", 3}, {"K2", 3}}},
        {R"({"panels":["K9"]})", {{"K9", 3}}},
        {R"("K1")", {}},
    };
    // A count may be a number, the text "3" or a bare value beside the serial. A plain list
    // carries no counts, so its strings are taken as three-channel panels and its other items are
    // skipped.
    for (const auto& c : cases) EXPECT_EQ(runtime::parse_smart_key_panels(j(c.doc)), c.panels) << c.doc;
}

TEST(CloudSnapshotRules, RelayBitmapPayload) {
    const struct {
        runtime::RelayBitmap state;
        std::optional<std::string> payload;
    } cases[] = {
        {{"101", "", 3}, "101:000:3"},    {{"10110", "1", 3}, "101:100:3"},
        {{"10", "1111", 4}, "10:1111:4"}, {{"0110", "01", 0}, "0110:0100:4"},
        {{"", "", 0}, std::nullopt},      {{"", "", -2}, std::nullopt},
    };
    // With count 3, the status "10110" is cut to "101" and the second bitmap "1" is filled up to
    // "100"; a status shorter than the count stays short. A count of 0 is replaced by the status
    // length, so "0110" gives 4. With no status either, there is no payload.
    for (const auto& c : cases)
        EXPECT_EQ(runtime::relay_bitmap_payload(c.state), c.payload)
            << c.state.status << "/" << c.state.count;
}

TEST(CloudSnapshotRules, DeviceListsSplitRelayBoardsFromKeyPanels) {
    const auto groups = j(R"({
        "hall": {"id": "G1", "keys": [{"relay_serial": "R8", "relay_number": 6},
                                      {"serial": "K3", "number": 1},
                                      {"relay_serial": "GROUP_KEY", "relay_number": 9}]},
        "noid": {"keys": [{"relay_serial": "NEW"}]},
        "old": {"id": "G9", "deleted": true, "keys": [{"relay_serial": "GONE"}]}})");
    // R8 is mentioned with 6, 4 and 8 channels, and the highest, 8 from "R8_8", is reported. NEW
    // comes without a number and gets 32.
    runtime::DiscoveryInputs in;
    in.touch_keys = {
        {"T1", "", 2, std::nullopt}, {"", "P7", std::nullopt, 9}, {"T3", "", std::nullopt, std::nullopt}};
    in.smart_key_panels = {{"K1", 3}};
    in.relay_string_states = {{"R8", {"1010", "", 4}}, {"T3", {"101", "", 3}}};
    in.relay_state_keys = {"R8_8", "R2_5"};
    in.channel_counts = {{"K1", 3}, {"K3", 3}, {"T3", 3}, {"R8", 4}};
    // The input holds only a pointer, so groups must outlive the call that builds the lists.
    in.key_groups = &groups;
    in.names = {{"R8", "Lights"}, {"K1", "Panel"}};
    const auto lists = runtime::build_discovery_lists(in);
    EXPECT_EQ(
        lists.relay_payload(),
        R"([{"serial": "NEW", "count": 32}, {"serial": "P7", "count": 4}, {"serial": "R2", "count": 5}, )"
        R"({"serial": "R8", "count": 8, "name": "Lights"}, {"serial": "T1", "count": 2}, )"
        R"({"serial": "T3", "count": 3}])");
    // Groups and panels share one list of plain strings: a group appears under its id, or under
    // its object key when it has none, as "noid" does. K3 is known only from a group's key and its
    // channel count of 3. Deleted groups are left out of both lists.
    EXPECT_EQ(lists.key_payload(), R"(["G1", "K1", "K3", "noid"])");
}
