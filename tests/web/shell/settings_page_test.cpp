#include "web/shell/settings_page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/core/http.hpp"

namespace qiv::web::shell {
namespace {

using nlohmann::ordered_json;

// The old settings form numbers its rows from 0 and is read while they go on: an empty address
// skips its row, a gap ends the list, and a missing volume is the mixer's.
TEST(SettingsPage, LegacyFormReadsNumberedRowsUntilAGap) {
    core::Request req;
    req.form = {{"model", "M2"},
                {"relay0_ip", "10.0.0.7"},
                {"relay0_port", "3"},
                {"relay1_ip", ""},
                {"relay2_ip", "10.0.0.8"},
                {"relay2_port", "1"},
                {"speaker0_ip", "10.0.0.5"},
                {"speaker0_file", "a.mp3"},
                {"speaker0_duration", "3"},
                {"speaker0_volume", "80"},
                {"speaker1_ip", "10.0.0.6"},
                {"speaker1_volume", "x"},
                {"speaker3_ip", "10.0.0.9"}};
    EXPECT_EQ(legacy_form_record(req, 42), ordered_json::parse(R"({
        "model": "M2", "message": "",
        "relays": [["10.0.0.7", "3"], ["10.0.0.8", "1"]],
        "speakers": [{"ip": "10.0.0.5", "file": "a.mp3", "duration": "3", "volume": 80},
                     {"ip": "10.0.0.6", "file": "", "duration": "0", "volume": 0}],
        "console_volume": 42})"));
    req.form.emplace_back("console_volume", "55");
    EXPECT_EQ(legacy_form_record(req, 42)["console_volume"], 55);
}

// The page shown when the settings page cannot be drawn puts the error in as text.
TEST(SettingsPage, ErrorPageShowsTheErrorAsText) {
    const std::string page = settings_error_page("template <b>\"x\"</b> & 'y'");
    EXPECT_NE(page.find("<title>Settings Error</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Error loading settings page</h1>"), std::string::npos);
    EXPECT_NE(page.find("template &lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp; &#x27;y&#x27;"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("Please check the console logs for more details."), std::string::npos);
}

}  // namespace
}  // namespace qiv::web::shell
