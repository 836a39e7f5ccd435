#pragma once
// The DLNA renderer: gmediarender plays what a phone casts into a PulseAudio null sink, and
// ffmpeg sends that sink's monitor as MP3 over RTP. Either an explicit cast to a chosen speaker,
// or "always advertise", where a watcher streams to a default speaker only while something plays.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "web/media/airplay_receiver.hpp"

namespace qiv::web::media {

class DLNAManager : public AirPlayManager {
public:
    static constexpr int UPNP_PORT = 49494;
    static constexpr const char* NULL_SINK = "QIV_DLNA_NullSink";

    // `airplay` is stopped by an explicit cast; may be null.
    DLNAManager(WebMedia& media, std::function<void(const std::string&, const ordered_json&)> broadcast,
                AirPlayManager* airplay);
    ~DLNAManager() override;  // ends advertising, the daemon and the null sink, without notices

    bool is_available() const override;
    ordered_json start(int dest_port, std::optional<std::vector<int>> speakers_list = std::nullopt,
                       const std::string& rtp_ip = "239.255.1.1",
                       std::optional<int> playback_volume = std::nullopt) override;
    ordered_json stop() override;
    ordered_json set_playback_volume(const ordered_json& volume) override;
    ordered_json get_status() const override;

    ordered_json start_advertise_only(const ordered_json& default_speaker_no = nullptr);
    ordered_json stop_advertise();
    // At web start: advertising from the settings, after PulseAudio had time to come up.
    void _init_dlna_advertise();
    // POST /api/dlna/config's work after the answer: advertise changes on threads of their own.
    void apply_advertise_async(bool enabled, std::optional<int> speaker);
    bool advertising() const;
    std::optional<int> advertise_speaker() const;

    // The renderer's identity: a name-based UUID of the machine id and the name.
    static std::string renderer_uuid(const std::string& machine_id, const std::string& name);
    // The settings of section console_account are saved through this: it edits the record as it
    // is on disk when saved (null when missing or empty), `change` returning false to write
    // nothing; false with `error` set when it cannot be read or written.
    std::function<bool(const std::function<bool(ordered_json& record)>& change, std::string* error)>
        update_console_settings;

protected:
    void _start_rtp_encoder() override;
    void cleanup() override;

private:
    bool ensure_null_sink();
    void unload_null_sink();
    bool spawn_gmediarender();
    // Streams playing into the null sink; 0 when pactl fails.
    int sink_input_count() const;
    void watch(std::stop_token st);
    void _begin_lazy_stream();
    void _end_lazy_stream();
    // Ends the running cast with its notices; caller holds mu_.
    void end_cast_locked();
    void start_watcher_locked();

    AirPlayManager* airplay_;
    bool advertising_ = false;
    std::optional<int> _advertise_speaker;
    std::atomic<bool> watcher_paused_{false};
    std::atomic<bool> lazy_running_{false};
    std::jthread watcher_;
    std::optional<std::string> null_sink_module_;
    std::mutex side_mu_;
    std::vector<std::jthread> side_threads_;
};

// GET /api/dlna/status, /api/dlna/config; POST /api/dlna/config, /start, /stop, /volume.
void register_dlna_routes(core::Router& router, DLNAManager& dlna,
                          std::function<bool(core::Request&)> may_control);

}  // namespace qiv::web::media
