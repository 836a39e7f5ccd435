/*
 * Table tests for two decisions: whether a user may reach a dotted resource, and where the browser
 * goes after login. The second rests on the first, because denying() wraps resource_allowed in the
 * predicate that the redirect functions consult. No server or file is involved, so each row is a
 * plain call with an expected value.
 */
#include "web/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qiv::web::shell {
namespace {

TEST(Permissions, DenyListWithDotPrefixes) {
    struct Case {
        const char* user;
        std::vector<std::string> deny;
        const char* resource;
        bool allowed;
    };
    // An entry denies its own resource and what lies below it, not its parents or siblings:
    // card.music.speakers.12 leaves both card.music and card.music.speakers.1 open.
    const Case cases[] = {
        {"user_1", {"card.music"}, "card.music.speakers.12", false},  // a prefix denies
        {"user_1", {"card"}, "card.music.speakers.12", false},
        {"user_1", {"card.music.speakers.12"}, "card.music.speakers.12", false},
        {"user_1", {"card.music.speakers.12"}, "card.music.speakers.1", true},
        {"user_1", {"card.mus"}, "card.music", true},  // prefixes are whole segments
        {"user_1", {"card.music.speakers.12"}, "card.music", true},
        {"user_1", {"page.music"}, "  page.music  ", false},  // trimmed
        {"user_1", {"page.music"}, "", true},
        {"user_1", {"page.music"}, "   ", true},
        {"admin", {"card", "page.music"}, "page.music", true},  // the admin is always allowed
        {"console", {"feature.webConsole"}, "feature.webConsole", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.resource);
        EXPECT_EQ(resource_allowed(c.user, c.deny, c.resource), c.allowed);
    }
}

// The list is captured by value, so the predicate outlives the argument. It asks as user_1 because
// the deny list has no effect on admin.
AllowedFn denying(std::vector<std::string> deny) {
    return [deny](std::string_view r) { return resource_allowed("user_1", deny, r); };
}

TEST(Permissions, LandingAndNextRedirects) {
    // Table order matters here: the last row of the cases denies all but the final entry and
    // expects /alert_playback.
    std::vector<std::string> all_pages;
    for (const auto& p : page_table()) all_pages.emplace_back(p.resource);

    struct Case {
        const char* name;
        bool has_user;
        std::optional<std::string> next;
        std::vector<std::string> deny;
        std::string expected;
    };
    // A refused next is dropped, not reported, and the first allowed page is used: with page.home
    // and page.camera denied, /camera_view becomes /music_direct.
    const Case cases[] = {
        {"no user", false, "/music", {}, "/login"},
        {"no next", true, std::nullopt, {}, "/"},
        {"allowed next keeps query", true, "/camera_view?cam=2", {}, "/camera_view?cam=2"},
        {"alias of a page", true, "/music_online", {}, "/music_online"},
        {"denied next lands", true, "/camera_view", {"page.home", "page.camera"}, "/music_direct"},
        {"other site", true, "https://evil.example/camera_view", {}, "/"},
        {"scheme-relative", true, "//evil.example/camera_view", {}, "/"},
        {"unknown path", true, "/api/settings", {}, "/"},
        {"header splitting", true, "/music?x=\r\nSet-Cookie:a=b", {}, "/"},
        {"every page denied", true, std::nullopt, {"page"}, "/login"},
        {"alert is last", true, std::nullopt,
         std::vector<std::string>(all_pages.begin(), all_pages.end() - 1), "/alert_playback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A view into the string held by the case, which outlives the call; it stays empty when
        // the case has no next.
        std::optional<std::string_view> next;
        if (c.next) next = *c.next;
        EXPECT_EQ(redirect_after_login(c.has_user, next, denying(c.deny)), c.expected);
    }
    EXPECT_EQ(first_allowed_page_url(denying(all_pages)), "/login");
}

}  // namespace
}  // namespace qiv::web::shell
