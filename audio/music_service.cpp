/*
 * Builds the music parts, wires them together and takes them down again. The backend passes
 * commands to `Handlers`, which forwards them to playback, library, transport, speaker channel or
 * leases. Those parts refer to each other through references, raw pointers and callbacks, so the
 * constructor builds each one after those it takes directly, while callbacks look up later parts
 * when they are called. The destructor first stops whatever could still call in, then releases the
 * parts.
 */
#include "audio/music_service.hpp"

#include <nlohmann/json.hpp>

#include "audio/leases.hpp"
#include "audio/music_library.hpp"
#include "audio/music_scheduler.hpp"
#include "audio/radio_nowplaying.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/speaker_channel.hpp"
#include "audio/stream_engine.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "runtime/web_ports.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

// Routes the backend's commands to the parts that own them.
class MusicService::Handlers final : public MusicHandlers {
public:
    // Created before most of the service's parts exist, so it keeps the service and looks the part
    // up at each call. No handler may run before the part it uses has been built.
    explicit Handlers(MusicService& service) : service_(service) {}

    void play(MusicBackend&, const ordered_json& command, std::stop_token stop) override {
        service_.playback_->handle_play_command(command, stop);
    }
    // The library is built once the backend has its folder, after these handlers.
    void library_command(MusicBackend& backend, const std::string& name,
                         const ordered_json& command) override {
        service_.library_->handle_library_command(backend, name, command);
    }
    void reload_playlists(MusicBackend& backend) override { service_.library_->reload_playlists(backend); }
    double probe_duration(const std::string& path) override {
        return service_.library_->get_audio_duration(path);
    }
    std::optional<std::pair<std::string, std::string>> file_tags(const std::string& path) override {
        return service_.library_->track_tags(path);
    }
    std::optional<AlbumCoverRecord> album_cover(const std::string& path) override {
        return service_.album_covers_.get_album_cover_payload(path);
    }
    std::optional<AlbumCoverRecord> radio_cover(const std::string& url,
                                                const std::string& source_hash) override {
        return service_.radio_covers_.get_radio_album_cover_payload(url, source_hash);
    }
    void publish_album_art(const std::string& hash, const std::string& client_id) override {
        service_.album_art_ix_->_publish_album_art_ix(hash, client_id);
    }
    // The look-up may take 18 s: not on the hub's thread.
    void resolve_radio(MusicBackend& backend, const ordered_json& command) override {
        // The command is copied because the caller's reference may end before the task runs. The
        // backend is held by reference, so the task relies on `playback_->shutdown()` coming
        // before `backend_.reset()` in the destructor.
        service_.playback_->run_task([&backend, command](std::stop_token) {
            ordered_json answer = {
                {"request_id", command.contains("request_id") ? command["request_id"] : nullptr},
                {"server_id", backend.server_id()},
                {"console_name", backend.console_name()},
                {"timestamp", backend.clock().wall_seconds()}};
            // Fields of the looked-up answer replace those above that have the same name.
            answer.update(resolve_radio_answer(command));
            // Fetched after the look-up, so the connection is judged as it is now; without one the
            // answer is dropped.
            auto client = backend.client();
            if (client && client->is_connected())
                client->publish("music/radio_resolve_response", common::dumps(answer), 1, false);
        });
    }
    // Its commands wait (encoders ending, sessions appearing): they go to the transport's worker.
    void session_command(MusicBackend&, const std::string& name, const ordered_json& command) override {
        service_.transport_->submit(name, command);
    }
    void handle_equalizer_settings(MusicBackend&, const ordered_json& record) override {
        service_.speakers_->handle_equalizer_settings(record);
    }
    void handle_rtp_lease(MusicBackend&, const std::string& port, const std::string& payload) override {
        // The handler gets only the port, while the registry takes a whole topic, so the prefix is
        // put back in front.
        service_.leases_->_handle_rtp_lease_message(RTP_LEASE_TOPIC_PREFIX + port, payload);
    }

private:
    MusicService& service_;
};

// The sink checks `album_art_ix_` when a picture arrives, so it may be handed out before that part
// is built; until then pictures are skipped.
CoverPictureSink MusicService::panel_copy_sink() {
    return [this](const std::string& hash, const image::ix::Image& picture) {
        if (album_art_ix_) album_art_ix_->_cache_album_art_ix(hash, picture);
    };
}

MusicService::MusicService(std::shared_ptr<common::MqttClient> client, MusicServiceConfig config)
    : config_(std::move(config)) {
    auto clock = config_.backend.clock ? config_.backend.clock : common::system_clock();
    // Written back so that the backend, built from this config, runs on the same clock as the
    // scheduler, library, arbitration and timed play. Clock, handlers and equalizer source must
    // all be set before the backend is made.
    config_.backend.clock = clock;
    config_.backend.handlers = std::make_shared<Handlers>(*this);
    // The speaker channel owns the equalizer; the backend reads it there.
    config_.backend.equalizer_source = [this]() -> std::optional<EqualizerSettings> {
        // The backend exists before the speaker channel, and until then this has nothing to offer.
        if (!speakers_) return std::nullopt;
        const auto eq = speakers_->equalizer_settings();
        return EqualizerSettings{eq->network_caching, eq->equalizer_preamp, eq->equalizer_bands};
    };
    scheduler_ = std::make_unique<common::Scheduler>(clock);
    leases_ = std::make_unique<LeaseRegistry>();
    backend_ = std::make_unique<MusicBackend>(std::move(client), config_.backend);
    album_art_ix_ = std::make_unique<AlbumArtIx>(config_.album_art_ix, backend_->server_id());

    std::string support = config_.support_dir.string();
    // An empty folder stays empty; adding the slash to it would turn it into the root directory.
    // "Support" becomes "Support/".
    if (!support.empty() && support.back() != '/') support += '/';
    library_ = std::make_shared<MusicLibrary>(
        MusicLibraryConfig{backend_->music_folder(), support, backend_->server_id(), clock});
    PlaybackLibrary library;
    {
        // A raw pointer is enough: `library_` is not reset in the destructor's body, so it
        // outlives `playback_` and `transport_`, whose callbacks use it.
        MusicLibrary* lib = library_.get();
        library.get_music_files = [lib] { return lib->get_music_files(); };
        library.get_audio_duration = [lib](const std::string& path) { return lib->get_audio_duration(path); };
        library.get_playlist_files = [lib](const std::string& id) { return lib->get_playlist_files(id); };
        library.resolve_radio_station = [lib](const std::string& value) {
            return lib->_resolve_radio_station(value);
        };
        library.resolve_existing_logical_client_id = [lib](const std::string& id,
                                                           const std::vector<std::string>& running) {
            return lib->_resolve_existing_logical_client_id(id, running);
        };
    }

    // The callbacks below keep this raw pointer, so none of them may run after `backend_.reset()`.
    // The destructor therefore shuts down the callers first.
    MusicBackend* backend = backend_.get();
    auto current_client = [backend] { return backend->client(); };
    auto list_sessions = [backend] {
        std::vector<SessionView> out;
        for (const auto& [key, entry] : backend->active_streams().items())
            out.push_back(session_view(key, entry));
        return out;
    };

    SpeakerChannelDeps sc;
    sc.client = current_client;
    sc.server_id = backend_->server_id();
    sc.rtp_ip = MusicBackend::rtp_ip;
    sc.group_file = config_.group_file;
    sc.list_sessions = list_sessions;
    sc.capture_play_url = config_.capture_play_url;
    // `speakers_` is still null here, so the equalizer source returns nothing and this value
    // cannot come from the channel being built.
    sc.network_caching = backend_->equalizer_settings().network_caching;
    // The destructor stops the scheduler but does not reset it, so this pointer stays valid until
    // `speakers_` is gone.
    sc.scheduler = scheduler_.get();
    sc.speaker_sync = config_.speaker_sync;
    speakers_ = std::make_unique<SpeakerChannel>(std::move(sc));

    PortArbitrationDeps pa;
    pa.server_id = backend_->server_id();
    pa.client = current_client;
    const common::BrokerAddress broker = config_.broker;
    pa.broker_config = [broker] { return broker; };
    pa.clock = clock;
    pa.local.list_sessions = list_sessions;
    // Arbitration is built before playback, which takes a reference to it, so `playback_` is
    // looked up only at the call. Exceptions become false with their text in `error`.
    pa.local.stop_session = [this](const std::string& id, std::string& error) {
        try {
            playback_->stop_stream(id);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    };
    // Stops just the session's process, whichever of the two entry kinds holds it. The table entry
    // and the status message are left to the two callbacks below. False means there was no session
    // or no process to stop.
    pa.local.hard_kill = [backend](const std::string& id) {
        auto entry = backend->active_streams().get(id);
        if (!entry) return false;
        std::shared_ptr<SessionProcess> process;
        if (const auto* info = std::get_if<std::shared_ptr<StreamInfo>>(&*entry)) {
            process = (*info)->state().encoder;
        } else {
            process = std::get<std::shared_ptr<DictStreamEntry>>(*entry)->process();
        }
        if (!process) return false;
        process->stop();
        return true;
    };
    pa.local.remove_session = [backend](const std::string& id) { backend->active_streams().erase(id); };
    pa.local.report_stopped = [backend](const std::string& id, const std::string& reason) {
        backend->send_status_to_client(id, "stopped", reason);
    };
    pa.stop_without_speaker_stop = [this](const std::string& id, std::string& error) {
        try {
            playback_->stop_stream(id, StopOptions{.skip_call_topic_stop = true});
            // Reached only when the stop did not throw, so a session that failed to stop keeps its
            // entry.
            backend_->active_streams().erase(id);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    };
    arbitration_ = std::make_unique<PortArbitration>(std::move(pa), *leases_);

    GStreamerEngine* engine = config_.engine;
    // An engine from the config wins. The shared one is touched only when the backend uses
    // GStreamer streams; otherwise playback and transport both get a null engine.
    if (!engine && backend_->use_gstreamer_streams()) engine = &ENGINE();
    playback_ = std::make_unique<FilePlayback>(FilePlaybackDeps{*backend_,
                                                                *speakers_,
                                                                *arbitration_,
                                                                engine,
                                                                std::move(library),
                                                                config_.capture,
                                                                backend_->install_root(),
                                                                {}});
    TransportHooks hooks = config_.transport;
    if (!hooks.local_web_urls) {
        // Copied into the callback, which then does not depend on the backend's lifetime.
        const std::filesystem::path root = backend_->install_root();
        hooks.local_web_urls = [root](const std::string& path) {
            return runtime::web_ports::local_http_urls(root, path);
        };
    }
    // `library` has been moved into playback, so transport gets its own callback to the same
    // object.
    MusicLibrary* lib = library_.get();
    transport_ = std::make_unique<PlaybackTransport>(
        PlaybackTransportDeps{*backend_, *playback_, *speakers_, *arbitration_, engine,
                              [lib] { return lib->get_music_files(); }, std::move(hooks)});

    // Built last, because its callbacks use `playback_` and `transport_` as soon as the thread
    // runs.
    music_scheduler_ = std::make_unique<MusicScheduler>(MusicSchedulerDeps{
        clock, config_.support_dir / "time_music.txt", backend_->console_name(),
        [this](const ordered_json& command) { playback_->handle_play_command(command); },
        [this](const ordered_json& command) { transport_->handle_stop_command(command); }});
    // Without a support folder the path would be a bare file name in the working directory, so the
    // thread is not started. The object still exists, and stopping it in the destructor does
    // nothing.
    if (!config_.support_dir.empty()) music_scheduler_->start();
}

MusicService::~MusicService() {
    // The transport's worker first, then the watchers (both call into the backend), then the
    // backend's play threads, which may still be inside playback. The scheduler calls both, so
    // it ends before them.
    music_scheduler_->stop_scheduler();
    transport_->shutdown();
    playback_->shutdown();
    scheduler_->stop();
    backend_.reset();
    // From here on users go before what they refer to: transport holds playback, and both hold
    // arbitration and the speaker channel.
    transport_.reset();
    playback_.reset();
    arbitration_.reset();
    speakers_.reset();
}

void MusicService::cleanup_all_streams() {
    playback_->cleanup_all_streams();
}

}  // namespace qiv::audio
