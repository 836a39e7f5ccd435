#pragma once
// The music side of the application in one owner: the library, the lease registry, the speaker
// channel, the port arbitration, the encoder engine, the backend and file playback, wired to
// each other. The application builds one, hands its hub the backend, and calls
// cleanup_all_streams() at start and stop.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/album_art_ix.hpp"
#include "audio/album_cover.hpp"
#include "audio/radio_nowplaying.hpp"
#include "audio/file_playback.hpp"
#include "audio/music_backend.hpp"
#include "audio/playback_transport.hpp"
#include "common/mqtt_oneshot.hpp"

namespace qiv::common {
class MqttClient;
class Scheduler;
}  // namespace qiv::common

namespace qiv::audio {

class GStreamerEngine;
class LeaseRegistry;
class MusicLibrary;
class MusicScheduler;
class PortArbitration;
class SpeakerChannel;

struct MusicServiceConfig {
    MusicBackendConfig backend;         // its `handlers` is replaced by the service's own
    std::filesystem::path support_dir;  // Support/ of the install root
    std::filesystem::path group_file;   // Support/Group.txt
    common::BrokerAddress broker;       // for the one-shot fallback clients
    GStreamerEngine* engine = nullptr;  // null: the process-wide engine
    PlaybackCaptureHooks capture;       // the application's live capture, may be empty
    // The application's speaker URL of a live capture record; empty: the channel's own.
    std::function<std::string(const SessionView&)> capture_play_url;
    // What the transport borrows of the application; an empty local_web_urls reads the web
    // console's ports of this install root.
    TransportHooks transport;
    // The panels' copies of covers; empty hooks: none are made or sent.
    AlbumArtIxHooks album_art_ix;
    // The speaker clock sync's `on_call_topic` of each play announcement; empty: none.
    std::function<void(const std::string&)> speaker_sync;
};

class MusicService {
public:
    MusicService(std::shared_ptr<common::MqttClient> client, MusicServiceConfig config);
    ~MusicService();  // stops the watchers and the play threads; sessions are left to cleanup
    MusicService(const MusicService&) = delete;
    MusicService& operator=(const MusicService&) = delete;

    MusicBackend& backend() { return *backend_; }
    FilePlayback& playback() { return *playback_; }
    PlaybackTransport& transport() { return *transport_; }
    MusicLibrary& library() { return *library_; }
    SpeakerChannel& speakers() { return *speakers_; }
    PortArbitration& arbitration() { return *arbitration_; }
    LeaseRegistry& leases() { return *leases_; }
    MusicScheduler& music_scheduler() { return *music_scheduler_; }

    void cleanup_all_streams();

private:
    class Handlers;
    MusicServiceConfig config_;
    std::unique_ptr<AlbumArtIx> album_art_ix_;  // set once the backend knows this console's name
    // New covers hand their thumbnails on for the panels' copies.
    CoverPictureSink panel_copy_sink();
    AlbumCovers album_covers_{panel_copy_sink()};
    RadioCovers radio_covers_{panel_copy_sink()};
    // The speaker channel's timer; stopped before the backend goes, destroyed last.
    std::unique_ptr<common::Scheduler> scheduler_;
    std::shared_ptr<MusicLibrary> library_;
    std::unique_ptr<LeaseRegistry> leases_;
    std::unique_ptr<MusicBackend> backend_;
    std::unique_ptr<SpeakerChannel> speakers_;
    std::unique_ptr<PortArbitration> arbitration_;
    std::unique_ptr<FilePlayback> playback_;
    std::unique_ptr<PlaybackTransport> transport_;
    // Timed play from time_music.txt; its thread calls playback and the transport.
    std::unique_ptr<MusicScheduler> music_scheduler_;
};

}  // namespace qiv::audio
