#pragma once
// Rows of `music/active_clients_response`: one per session of the table, then the live capture
// (when it has not registered itself), then the web's AirPlay or DLNA receiver.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "audio/stream_table.hpp"

namespace qiv::audio {

// What the application knows about its live capture.
struct CaptureProbe {
    std::function<bool()> capture_running;          // the application's capture process runs
    std::function<bool()> bluetooth_streaming;      // the application says Bluetooth streams
    std::function<double()> volume_changing_until;  // epoch seconds; 0 when not changing
};

struct ActiveClientsInput {
    std::string server_id;
    double now = 0;  // epoch seconds
    // Duration of a local file in seconds (probed once per session); empty gives 0.
    std::function<double(const std::string& path)> probe_duration;
    const nlohmann::ordered_json* online_music_data = nullptr;  // `_online_music_data`, may be null
    CaptureProbe capture;
    const nlohmann::ordered_json* airplay_client = nullptr;  // `_airplay_client`, may be null
};

// The rows, holding `streams_lock` for the whole build. Records whose process has ended are
// marked not playing in the table as well.
nlohmann::ordered_json build_active_client_rows(ActiveStreams& streams, const ActiveClientsInput& in);

}  // namespace qiv::audio
