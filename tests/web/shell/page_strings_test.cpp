#include "web/shell/page_strings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http.hpp"

namespace qiv::web::shell {
namespace {

using nlohmann::json;

// The templates reach a text as {{t.music.play}}: the dotted keys come nested, a key that would
// be both a text and a branch keeps the first one met, and a changed file is read again.
TEST(PageStrings, NestsDottedKeysForTheTemplatesAndFollowsTheFile) {
    qiv::test::TempDir dir("page-strings");
    const auto file = dir.path() / "translations.json";
    PageStrings strings(file);
    EXPECT_EQ(strings.nested("fa"), json::object());  // no file yet

    ASSERT_TRUE(common::write_file(
        file, R"({"fa": {"music.play": "پخش", "music.state.playing": "در حال پخش", "music": "x",
                        "app.title": "کنسول", "bare": "تنها"},
                 "en": {"music.play": "Play"}})"));
    EXPECT_EQ(strings.nested("fa"),
              json::parse(R"({"music": {"play": "پخش", "state": {"playing": "در حال پخش"}},
                                                    "app": {"title": "کنسول"}, "bare": "تنها"})"));
    EXPECT_EQ(strings.nested("en"), json::parse(R"({"music": {"play": "Play"}})"));
    EXPECT_EQ(strings.nested("ar"), json::object());
    EXPECT_EQ(strings.answer("ar", "").status, 200);

    // A longer text: a new size, read again; a broken file gives the pages no texts and the
    // translations route its failure.
    ASSERT_TRUE(common::write_file(file, R"({"fa": {"music.play": "پخش کن"}})"));
    EXPECT_EQ(strings.nested("fa"), json::parse(R"({"music": {"play": "پخش کن"}})"));
    ASSERT_TRUE(common::write_file(file, R"({"fa": )"));
    EXPECT_EQ(strings.nested("fa"), json::object());
    EXPECT_ANY_THROW(strings.answer("fa", ""));
}

}  // namespace
}  // namespace qiv::web::shell
