#include "common/pattern.hpp"

#include "tests/support/thread_cpu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qiv {
namespace {

using common::Pattern;

TEST(Pattern, FindsGroupsAndReplaces) {
    const Pattern uri(R"(sip:([^@\s<>]*)@([^\s>;:]+)(?::(\d{1,5}))?)");
    const auto m = uri.search("\"Door\" <sip:201@10.0.0.5;transport=udp>");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(1), "201");
    EXPECT_EQ(m->str(2), "10.0.0.5");
    EXPECT_FALSE(m->matched(3));
    EXPECT_EQ(m->str(3), "");
    EXPECT_EQ(uri.search("sip:7@h:5070")->str(3), "5070");
    EXPECT_FALSE(uri.search("tel:201"));

    const Pattern ansi("\x1b\\[[0-9;]*[A-Za-z]|\r");
    EXPECT_EQ(ansi.replace_all("\x1b[0;94m[bluetooth]\x1b[0m# Device AA\r", ""), "[bluetooth]# Device AA");
    const Pattern digits(R"(\d+)");
    const auto all = digits.search_all("a1 b22 c333");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].str(0), "333");
    EXPECT_EQ(all[2].begin, 8u);
    // An empty match still moves on.
    EXPECT_EQ(Pattern("x*").replace_all("ab", "-"), "-a-b-");
    EXPECT_THROW(Pattern("(unclosed"), std::invalid_argument);
}

// Subjects built to make a backtracking matcher walk far: each gives an answer (no crash, no
// stack to exhaust) within a bound that only a runaway match would pass.
TEST(Pattern, HostileSubjectsEndQuickly) {
    const Pattern nested("(a+)+$");
    const Pattern uri(R"(sip:([^@\s<>]*)@([^\s>;:]+))");
    const Pattern lookahead(R"((?:^|[^0-9])([0-9]{1,6})(?![0-9]))");
    struct Case {
        const Pattern* pattern;
        std::string subject;
        bool found;
    };
    const Case cases[] = {
        {&nested, std::string(40, 'a') + "!", false},         // exponential without the match limit
        {&uri, "sip:" + std::string(60000, 'x'), false},      // almost a URI: no "@"
        {&uri, std::string(60000, ' ') + "sip:1@h", true},    // far into the text
        {&lookahead, std::string(60000, '7'), false},         // one long number
        {&lookahead, std::string(200000, '7'), false},        // over the length bound
        {&uri, std::string(200000, ' ') + "sip:1@h", false},  // over the length bound
    };
    for (const auto& c : cases) {
        // This thread's CPU time: a runaway match shows there, whatever else the machine runs.
        const auto t0 = test::thread_cpu_time();
        EXPECT_EQ(c.pattern->search(c.subject).has_value(), c.found) << c.subject.substr(0, 30);
        EXPECT_LT(test::thread_cpu_time() - t0, std::chrono::seconds(2)) << c.subject.substr(0, 30);
    }
    // A caller that needs a longer subject says so.
    const std::string sheet = std::string(300000, ' ') + ".fa-x";
    EXPECT_TRUE(Pattern(R"(\.(fa-[a-z]+))", 1 << 20).search(sheet));
}

}  // namespace
}  // namespace qiv
