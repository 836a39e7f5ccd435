#pragma once
// What the radio process tests share: the console pointed at the stand-in directories, and JSON
// calls to it.
#include <map>
#include <memory>
#include <string>

#include "tests/support/fake_radio_directory.hpp"
#include "tests/support/icecast_server.hpp"
#include "tests/support/pages_console.hpp"
#include "tests/support/rtp_receiver.hpp"

namespace qiv::test {

inline std::map<std::string, std::string> env_of(const FakeRadioDirectory& fake) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : fake.console_env()) env[k] = v;
    return env;
}

struct Answer {
    int status = 0;
    ordered_json body;
};

inline Answer call(PagesConsole& console, const std::string& method, const std::string& path,
                   const ordered_json& body = {}) {
    const auto r = console.local(method, path, body.is_null() ? "" : body.dump());
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
}

// The console with the stand-in directories, whose AzuraCast names a real Icecast mount playing
// 440 Hz, and a listener on speaker 101's group.
struct RadioRig {
    FakeRadioDirectory fake;
    IcecastServer station{"jazz", 440};
    RtpReceiver rtp{101};
    std::unique_ptr<PagesConsole> console;

    // "" once all is up, else what is not.
    std::string start() {
        if (!fake.ok()) return "the stand-in directories did not start";
        if (!station.ok()) return "icecast2 with its ffmpeg source did not start";
        if (!rtp.ok()) return rtp.error();
        fake.set_jazz_listen_url(station.url());
        console = std::make_unique<PagesConsole>(program("/app/QIV_UI"),
                                                 std::vector<PagesConsole::User>{}, env_of(fake));
        return console->wait_ready() ? "" : console->out().text();
    }
    // The tone heard on the group now, in Hz (0 when nothing came).
    double heard() {
        using namespace std::chrono_literals;
        rtp.clear();
        if (!rtp.wait_for(150, 30s)) return 0;
        const auto pcm = decode_mp3_to_pcm(analyse_mpa_stream(rtp.packets()).mp3);
        return pcm ? estimate_frequency_hz(*pcm) : 0;
    }
};

}  // namespace qiv::test
