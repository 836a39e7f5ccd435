// The sound routes on a real PulseAudio of the test's own (a null sink and tone microphones).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/proc.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/route_call.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/router.hpp"
#include "web/shell/sound_routes.hpp"

using namespace qiv;
using nlohmann::ordered_json;

namespace {

// Asks the sound server directly, so a route's claim is compared with the real device state and
// not with its own reply.
std::string pactl_out(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::run(argv).out;
}

std::vector<std::string> ids(const ordered_json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
}

}  // namespace

// The steps build on each other: the source muted by one route is unmuted by the next, and the
// part without pactl comes last because the earlier checks need the tool.
TEST(SoundRoutes, DevicesLevelsAndMuteOnARealPulseAudio) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.error();
    ASSERT_TRUE(pulse.add_tone_microphone());
    // Makes "mic" the source that the call microphone routes act on, so their effect can be read
    // back from that device.
    test::ScopedEnv source("QIV_PULSE_SOURCE", "mic");
    web::core::Router router;
    // This guard returns no refusal, so each call reaches its handler and login plays no part
    // here.
    web::shell::register_sound_routes(router, [](web::core::Request&) { return std::nullopt; });

    auto [status, got] = test::call_route(router, "GET", "/api/audio/devices");
    ASSERT_EQ(got["success"], true) << got;
    EXPECT_EQ(got["os"], "linux");
    const auto sinks = ids(got["sinks"]);
    EXPECT_NE(std::find(sinks.begin(), sinks.end(), "hw_out"), sinks.end()) << got;
    const auto sources = ids(got["sources"]);
    EXPECT_NE(std::find(sources.begin(), sources.end(), "mic"), sources.end()) << got;
    // PulseAudio gives a sink a monitor source that plays back its output. The null sink has one
    // too, and the route must not offer it as a microphone.
    for (const auto& s : sources) EXPECT_EQ(s.find(".monitor"), std::string::npos) << s;
    EXPECT_TRUE(got["sinks"][0]["volume"].is_number()) << got;

    // 200 is above the limit: the reply names the clamped 150, and the server must really stand at
    // 150%.
    std::tie(status, got) = test::call_route(router, "POST", "/api/audio/volume",
                                             {{"kind", "sink"}, {"id", "hw_out"}, {"volume", 200}});
    EXPECT_EQ(got, ordered_json({{"success", true}, {"volume", 150}}));
    EXPECT_NE(pactl_out({"get-sink-volume", "hw_out"}).find("150%"), std::string::npos);
    std::tie(status, got) = test::call_route(router, "POST", "/api/audio/mute",
                                             {{"kind", "source"}, {"id", "mic"}, {"mute", true}});
    EXPECT_EQ(got, ordered_json({{"success", true}, {"mute", true}}));
    EXPECT_NE(pactl_out({"get-source-mute", "mic"}).find("yes"), std::string::npos);

    // The call microphone: clamped and unmuted.
    std::tie(status, got) = test::call_route(router, "POST", "/api/sip/mic_volume", {{"volume", 200}});
    EXPECT_EQ(got, ordered_json({{"success", true}, {"supported", true}, {"volume", 150}}));
    EXPECT_NE(pactl_out({"get-source-mute", "mic"}).find("no"), std::string::npos);
    std::tie(status, got) = test::call_route(router, "GET", "/api/sip/mic_volume");
    EXPECT_EQ(got["volume"], 150);

    // An unknown kind and an empty id are refused on the request itself, with status 400.
    for (const auto& bad :
         {ordered_json{{"kind", "x"}, {"id", "hw_out"}}, ordered_json{{"kind", "sink"}, {"id", ""}}}) {
        std::tie(status, got) = test::call_route(router, "POST", "/api/audio/volume", bad);
        EXPECT_EQ(status, 400) << bad;
        EXPECT_EQ(got["error"], "bad_request");
    }
    // A well-formed request for a missing sink gets further and fails in pactl, hence the other
    // error name.
    std::tie(status, got) =
        test::call_route(router, "POST", "/api/audio/volume", {{"kind", "sink"}, {"id", "no_such_sink"}});
    EXPECT_EQ(got["error"], "pactl_failed");

    // An empty directory as the whole PATH hides pactl. The variable is put back before `pulse` is
    // destroyed, since locals go in reverse order.
    test::TempDir empty("qiv-no-tools");
    test::ScopedEnv path("PATH", empty.path().string());
    std::tie(status, got) = test::call_route(router, "GET", "/api/audio/devices");
    EXPECT_EQ(got, ordered_json({{"success", false}, {"supported", false}, {"error", "pactl_not_found"}}));
    std::tie(status, got) =
        test::call_route(router, "POST", "/api/audio/mute", {{"kind", "sink"}, {"id", "hw_out"}});
    EXPECT_EQ(got["error"], "pactl_not_found");
}
