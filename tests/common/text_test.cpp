/*
 * Checks the UTF-8, log excerpt and string helpers against fixed strings; the tests share no state
 * and need no set-up.
 */
#include "common/text.hpp"

#include "common/excerpt.hpp"

#include <gtest/gtest.h>

using namespace qiv::common;

TEST(Utf8, CutStopsOnCodePointBoundary) {
    const std::string fa = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85";  // four two-byte letters
    EXPECT_EQ(utf8_cut(fa, 3), fa.substr(0, 2));
    EXPECT_EQ(utf8_cut(fa, 4), fa.substr(0, 4));
    EXPECT_EQ(utf8_cut("abc", 10), "abc");
    EXPECT_TRUE(utf8_valid(fa));
    EXPECT_FALSE(utf8_valid(fa.substr(0, 3)));
    // The literal is split because "\xffb" would be read as one overlong hex escape.
    EXPECT_EQ(utf8_sanitize("a\xff"
                            "b\xc0\xaf"),
              "ab");  // stray and overlong bytes dropped
    // Replacement marks bytes one by one: 0xC0 0xAF gives two U+FFFD, not one.
    EXPECT_EQ(utf8_replace("a\xff"
                           "b\xc0\xaf"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_replace(fa), fa);
    EXPECT_EQ(utf8_length(fa), 4u);
    EXPECT_EQ(utf8_substr(fa, 2), fa.substr(4));
}

TEST(Text, LogExcerptIsBoundedAndSaysWhatWasLeftOut) {
    EXPECT_EQ(log_excerpt("short"), "short");
    const std::string fa = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85";
    // The limit 5 falls inside the third letter, so 4 bytes stay. The total counts the whole
    // input, bad byte included: 8 + 1 + 10,000,000.
    EXPECT_EQ(log_excerpt(fa + "\xff" + std::string(10'000'000, 'x'), 5),
              fa.substr(0, 4) + " … (10000009 bytes)");
    EXPECT_EQ(log_excerpt("a\xff"), "a");
}

TEST(Text, TrimSplitJoin) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(split("a##b", '#'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(join({"x", "y"}, ", "), "x, y");
    EXPECT_TRUE(contains_control("a\nb"));
    EXPECT_FALSE(contains_control("ab"));
}
