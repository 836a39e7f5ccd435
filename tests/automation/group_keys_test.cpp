#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "automation/home_modes.hpp"
#include "common/json.hpp"

namespace qiv::automation {
namespace {

// A key as one line: number text (or "-"), home mode, then each real key as serial:numbers,
// "!" marking one that is skipped.
std::string summary(const VirtualKey& k) {
    std::string s = k.number ? k.number_text : "-";
    s += "|" + k.home_mode;
    for (const auto& rk : k.real_keys) {
        s += "|" + std::string(rk.complete ? "" : "!") + rk.serial + ":";
        for (const int n : rk.numbers) s += std::to_string(n) + ",";
    }
    return s;
}

TEST(GroupKeys, ReadsTheVirtualKeysLeniently) {
    struct Case {
        const char* groups;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {R"({})", {}},
        {R"({"Group_key": []})", {}},
        {R"({"Group_key": {"keys": {"a": 1}}})", {}},
        // Every entry counts, even one that is no object; only a JSON number is a key's number.
        {R"({"Group_key": {"keys": [5, {"key_number": "2"}, {"number": 3}, {"key_number": null, "number": 4},
                                    {"key_number": 2.0, "number": 9}]}})",
         {"-|", "-|", "3|", "-|", "2.0|"}},
        {R"({"Group_key": {"keys": [{"key_number": 1, "home_mode": "  away ", "real_keys": [
             {"serial": " R1 ", "numbers": [1, "2", 2.7, "x", 0, 1001, true, null]},
             {"serial": "R2", "numbers": []},
             {"serial": "", "numbers": [3]},
             {"serial": 42, "numbers": ["7"]},
             "R3"]}]}})",
         {"1|away|R1:1,2,2,|!R2:|!:3,|42:7,|!:"}},
    };
    for (const auto& c : cases) {
        const auto groups = common::parse_json(c.groups);
        ASSERT_TRUE(groups) << c.groups;
        std::vector<std::string> got;
        for (const auto& k : read_group_keys(*groups)) got.push_back(summary(k));
        EXPECT_EQ(got, c.keys) << c.groups;
    }
    // The skipped entries are logged as they were written.
    const auto groups = common::parse_json(R"({"Group_key": {"keys": [{"real_keys": [{"serial": "R2"}]}]}})");
    EXPECT_EQ(read_group_keys(*groups).at(0).real_keys.at(0).record, R"({"serial": "R2"})");
}

}  // namespace
}  // namespace qiv::automation
