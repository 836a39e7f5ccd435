/*
 * Runs the music service of one console: it turns MQTT payloads into handler calls and reports
 * sessions back over MQTT. A command goes from route_command through parsing and
 * filter_music_command to handle_command, which picks a handler by command group; a play gets its
 * own thread, the other groups run on the caller's. Timed jobs on the scheduler publish the
 * console config and check the speakers. The client pointer, the reported live state and the play
 * threads have separate mutexes, and a stop and a starting play are ordered through play_mu_. The
 * destructor silences the scheduler before it joins the plays.
 */
#include "audio/music_backend.hpp"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include "audio/music_command.hpp"
#include "audio/music_router.hpp"
#include "audio/speakers_status.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/excerpt.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// subscriptions() spells its filters out itself, so a topic changed here has to be changed there
// too.
constexpr const char* kCommandTopic = "music/command";
constexpr const char* kStatusTopic = "music/status";
constexpr const char* kActiveClientsTopic = "music/active_clients_response";
constexpr const char* kConfigTopic = "music/config";
constexpr const char* kPlaylistUpdateTopic = "music/playlist_update";
constexpr const char* kAirplayStatusTopic = "music/airplay_status";
constexpr const char* kEqualizerTopic = "smartpanel/equalizer";
constexpr const char* kLeasePrefix = "qiv/rtp/lease/";

// A topic's entry never throws into the dispatcher.
template <class Fn>
void guarded(const std::string& topic, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        common::log("❌ Error handling MQTT message on " + topic + ": " + e.what());
    } catch (...) {
        // Reached by thrown types not derived from std::exception, which have no what() to log.
        common::log("❌ Error handling MQTT message on " + topic);
    }
}

// An empty path stays empty; adding the separator would turn it into the filesystem root.
std::string with_separator(std::string path) {
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

}  // namespace

std::string music_platform_name() {
#ifdef _WIN32
    return "Windows";
#else
    // Android and Linux are told apart at run time, while Windows is fixed when compiling.
    return runtime::is_android() ? "Android" : "Linux";
#endif
}

// Members are initialised in declaration order, so config_ is complete before clock_ and handlers_
// read it, and clock_ is set before the scheduler receives it.
MusicBackend::MusicBackend(std::shared_ptr<common::MqttClient> mqtt_client, MusicBackendConfig config)
    : config_(std::move(config)),
      clock_(config_.clock ? config_.clock : common::system_clock()),
      handlers_(config_.handlers ? config_.handlers : std::make_shared<MusicHandlers>()),
      client_(std::move(mqtt_client)),
      online_music_data_(std::make_shared<const ordered_json>(ordered_json::object())),
      airplay_client_(std::make_shared<const ordered_json>(nullptr)),
      scheduler_(std::make_unique<common::Scheduler>(clock_)) {
    // Trimmed because the route functions compare this id with trimmed server_id fields: a
    // configured " Hall " matches a payload saying "Hall".
    server_id_ = common::trim(config_.console_name);
    if (server_id_.empty()) server_id_ = "Console_Backend";
    os_ = music_platform_name();
    // Android counts as winos as well, since its platform name is not "Linux", whatever the config
    // flag says.
    winos_ = config_.winos || os_ != "Linux";
    // Configured paths get a trailing separator because later code appends relative names
    // directly, as in s_path_ + "Support/Speakers.txt".
    s_path_ = config_.s_path.empty() ? runtime::resolve_qiv_install_root() : with_separator(config_.s_path);
    music_path_ = config_.music_path.empty() ? runtime::resolve_data_dirs(s_path_, winos_).music_path
                                             : with_separator(config_.music_path);

    use_gstreamer_streams_ = common::env_flag("QIV_USE_GSTREAMER", os_ != "Windows",
                                              {"1", "true", "yes", "on"}, {"0", "false", "off", "no"});
    // On Windows this overrides even an environment setting that asks for GStreamer.
    if (os_ == "Windows" && use_gstreamer_streams_) {
        use_gstreamer_streams_ = false;
        common::log("⚠️ Windows detected: forcing FFmpeg backend (GStreamer disabled).");
    }
    music_preempt_wait_sec_ = common::env_double("QIV_MUSIC_PREEMPT_WAIT_SEC", 0.25, 0.0, 3.0);
    music_port_release_wait_sec_ = common::env_double("QIV_MUSIC_PORT_RELEASE_WAIT_SEC", 0.2, 0.0, 3.0);
    music_speaker_settle_wait_sec_ = common::env_double("QIV_MUSIC_SPEAKER_SETTLE_WAIT_SEC", 0.12, 0.0, 3.0);
    radio_nowplaying_poll_interval_ = common::env_double("QIV_RADIO_NOWPLAYING_POLL_SEC", 15.0, 8.0, 1e9);

    // The error_code overload keeps an unreadable path from throwing out of the constructor. A
    // folder that can't be created is logged and the object still comes up.
    std::error_code ec;
    if (!std::filesystem::is_directory(music_path_, ec) && !common::ensure_dir(music_path_))
        common::log("❌ Could not create music folder " + music_path_);
    common::log("🎵 Music backend ready: folder " + music_path_ + ", OS " + os_ + ", up to " +
                std::to_string(max_streams) + " streams");
}

MusicBackend::~MusicBackend() {
    // Stopped first, so that timed jobs don't run against an object being torn down.
    scheduler_->stop();
    std::vector<PlayThread> threads;
    {
        // Setting the flag and taking the threads under one lock means a start_play_thread call
        // either got its thread into this list or sees stopping_ and returns.
        std::lock_guard lk(play_mu_);
        stopping_ = true;
        threads.swap(play_threads_);
    }
    // All plays are asked to stop before the first join, so they wind down together instead of one
    // after another. Joining happens outside play_mu_ because a play may be waiting for that mutex
    // in register_play_session and could then not finish.
    for (auto& t : threads) t.thread.request_stop();
    threads.clear();  // joins
    scheduler_.reset();
}

std::shared_ptr<common::MqttClient> MusicBackend::client() const {
    // The caller gets its own shared_ptr, so a client replaced by set_client stays alive until
    // calls in progress on it have ended.
    std::lock_guard lk(client_mu_);
    return client_;
}

void MusicBackend::set_client(std::shared_ptr<common::MqttClient> client) {
    std::lock_guard lk(client_mu_);
    client_ = std::move(client);
}

const std::vector<MusicSubscription>& MusicBackend::subscriptions() {
    // The + wildcard matches exactly one topic level, here the port that route_rtp_lease cuts off
    // the topic.
    static const std::vector<MusicSubscription> subs{
        {"music/command", 0}, {"music/playlist_update", 0}, {"music/airplay_status", 0},
        {"call_topic", 0},    {"smartpanel/equalizer", 0},  {"qiv/rtp/lease/+", 1},
    };
    return subs;
}

// Can be called again for a new client: the subscriptions and the delayed config are repeated, but
// the exchange on periodic_started_ lets only the first call register the periodic jobs. Without a
// client the jobs are still scheduled.
void MusicBackend::setup_subscriptions() {
    if (auto c = client()) {
        for (const auto& s : subscriptions()) c->subscribe(s.filter, s.qos);
    }
    // Going through the scheduler also keeps the blocking wait in publish_console_config off the
    // calling thread.
    scheduler_->run_after("music-config-delayed", 300ms, [this] { delayed_console_config(false); });
    if (!periodic_started_.exchange(true)) {
        scheduler_->run_every(
            "music-config-periodic", 300s, [this] { periodic_console_config(); }, 1s);
        scheduler_->run_every(
            "music-speaker-check", 15s, [this] { _periodic_speaker_offline_check_impl(); }, 5s);
    }
}

// Makes at most two attempts: the scheduled one and, if the client is not connected, another 1 s
// later. When that one finds no connection either it gives up silently, and the 300 s periodic job
// takes over.
void MusicBackend::delayed_console_config(bool retry) {
    auto c = client();
    if (c && c->is_connected()) {
        publish_console_config();
        return;
    }
    if (retry) return;
    common::log("⚠️ MQTT not ready for console config publish, will retry...");
    scheduler_->run_after("music-config-delayed", 1s, [this] { delayed_console_config(true); });
}

void MusicBackend::periodic_console_config() {
    auto c = client();
    if (c && c->is_connected()) {
        publish_console_config();
    } else {
        common::log_throttled(
            "music-config-disconnected:" + server_id_,
            "⚠️ MQTT not connected, skipping periodic console config publish (reconnect in progress)");
    }
}

void MusicBackend::publish_console_config() {
    auto c = client();
    if (!c) return;
    ordered_json msg = ordered_json::object();
    // Both fields carry the same trimmed id; the backend keeps no separate display name.
    msg["server_id"] = server_id_;
    msg["console_name"] = server_id_;
    // Published as retained, so the broker hands the last config to clients that subscribe later.
    auto result = c->publish(kConfigTopic, common::dumps(msg), 1, true);
    // The wait comes before rc() is read, so the logged code belongs to a finished publish unless
    // the 2 s ran out.
    const bool ok = result.wait(2000ms);
    common::log(std::string(ok ? "📡" : "⚠️") + " music/config publish rc=" + std::to_string(result.rc()) +
                " (server_id " + server_id_ + ")");
}

void MusicBackend::_periodic_speaker_offline_check_impl() {
    try {
        if (config_.app.republish_speaker_status_if_due) config_.app.republish_speaker_status_if_due();
        std::string error;
        // A reported failure is turned into an exception so that it shares the log path with
        // thrown ones.
        if (!mark_silent_speakers_offline(s_path_ + "Support/Speakers.txt", clock_->wall_seconds(), &error))
            throw std::runtime_error(error);
    } catch (const std::exception& e) {
        // The flag is not reset, so only the first failure in the life of this object is logged;
        // the check itself keeps running on its schedule.
        if (!speaker_check_failed_.exchange(true))
            common::log(std::string("❌ Error in periodic speaker offline check: ") + e.what());
    }
}

void MusicBackend::_log_invalid_mqtt_json(const std::string& topic, const std::string& detail,
                                          const std::string& payload) {
    // The payload is cut to an excerpt, and throttling is keyed by console and topic, so a stream
    // of bad messages on one topic doesn't hide the first one on another.
    const std::string preview = common::log_excerpt(payload, 500);
    common::log_throttled(
        "music-json:" + server_id_ + ":" + topic,
        "⚠️ Ignoring MQTT payload on " + topic + " (" + detail + ") — preview: " + preview);
}

void MusicBackend::route_command(const std::string& payload) {
    guarded(kCommandTopic, [&] {
        auto parsed = common::lenient_parse_object(payload);
        if (!parsed) {
            _log_invalid_mqtt_json(kCommandTopic, "invalid JSON", payload);
            return;
        }
        // The filter decides from the parsed command, this console's id and whether a given client
        // has a session here. It has to run before the command is moved into handle_command.
        const auto decision = filter_music_command(*parsed, server_id_, [this](const std::string& client_id) {
            return active_streams_.contains(client_id);
        });
        if (!decision.execute) {
            common::log_throttled(decision.log_key + "|" + server_id_, decision.log_line);
            return;
        }
        handle_command(std::move(*parsed));
    });
}

void MusicBackend::route_airplay_status(const std::string& payload) {
    guarded(kAirplayStatusTopic, [&] {
        auto parsed = common::parse_json(payload);
        if (!parsed || !parsed->is_object()) {
            common::log(std::string("⚠️ Error parsing music/airplay_status: ") +
                        (parsed ? "not an object" : "invalid JSON"));
            return;
        }
        // The id must match exactly, so a payload without server_id is dropped, unlike in
        // route_playlist_update, where an empty one is accepted.
        if (common::trim(common::field_text(*parsed, "server_id")) != server_id_) return;
        auto it = parsed->find("client");
        // A missing or non-object client is stored as JSON null, which clears the receiver's row.
        // The row is built before the lock is taken, leaving only a pointer move under it.
        auto row = std::make_shared<const ordered_json>(
            it != parsed->end() && it->is_object() ? *it : ordered_json(nullptr));
        {
            std::lock_guard lk(state_mu_);
            airplay_client_ = std::move(row);
        }
        // Has to come after the lock scope: send_active_clients_list locks state_mu_ itself, and
        // that mutex is not recursive.
        send_active_clients_list(true);
    });
}

void MusicBackend::route_playlist_update(const std::string& payload) {
    guarded(kPlaylistUpdateTopic, [&] {
        auto parsed = common::parse_json(payload);
        if (!parsed || !parsed->is_object()) {
            common::log(std::string("❌ Error handling music/playlist_update: ") +
                        (parsed ? "not an object" : "invalid JSON"));
            return;
        }
        const std::string server = common::trim(common::field_text(*parsed, "server_id"));
        // An empty server_id addresses all consoles; only a different, non-empty one is ignored.
        if (!server.empty() && server != server_id_) {
            common::log("ℹ️ Ignoring music/playlist_update for " + server + " (this: " + server_id_ +
                        ")");
            return;
        }
        const std::string action = common::field_text(*parsed, "action");
        if (action == "reload") {
            handlers_->reload_playlists(*this);
        } else {
            common::log("ℹ️ Ignoring music/playlist_update action: " + action);
        }
    });
}

void MusicBackend::route_equalizer(const std::string& payload) {
    guarded(kEqualizerTopic, [&] {
        auto parsed = common::lenient_parse_object(payload);
        if (!parsed) {
            _log_invalid_mqtt_json(kEqualizerTopic, "invalid JSON", payload);
            return;
        }
        handlers_->handle_equalizer_settings(*this, *parsed);
    });
}

void MusicBackend::route_rtp_lease(const std::string& topic, const std::string& payload) {
    guarded(topic, [&] {
        // Passes on what follows the prefix: "qiv/rtp/lease/5004" gives "5004". A topic shorter
        // than the prefix makes substr throw, which guarded logs.
        handlers_->handle_rtp_lease(*this, topic.substr(std::string_view(kLeasePrefix).size()), payload);
    });
}

void MusicBackend::handle_command(ordered_json command) {
    // The name and client id are read into a local first because the Play branch moves the command
    // away, while the name is still needed for the error log.
    const MusicCommand read = read_music_command(command);
    const std::string& name = read.command;
    const auto group = command_group(name);
    if (!group) return;  // outside the vocabulary: no reply
    try {
        switch (*group) {
            case CommandGroup::ActiveClients:
                send_active_clients_list(true);
                break;
            case CommandGroup::Play:
                start_play_thread(std::move(command), read.client_id);
                break;
            case CommandGroup::Session:
                // In the order of the commands: a play received before this stop and still
                // waiting for its ports must not start after the stop found nothing to end.
                if (name == "stop") cancel_starting_plays(read.client_id);
                // Runs after cancel_starting_plays, so a play that registered before the stop is
                // already in the session table when the handler looks for it.
                handlers_->session_command(*this, name, command);
                break;
            case CommandGroup::Library:
                handlers_->library_command(*this, name, command);
                break;
            case CommandGroup::Radio:
                handlers_->resolve_radio(*this, command);
                break;
        }
    } catch (const std::exception& e) {
        common::log("❌ Error handling music command " + name + ": " + e.what());
    }
}

// Starts the play on a new thread and returns without waiting for it. Finished threads are cleared
// out here, on the next play, so their entries can stay in the list until then.
void MusicBackend::start_play_thread(ordered_json command, const std::string& client_id) {
    // Serves as the thread name and also as the client id of the refusal status when the command
    // has none: "play-unknown".
    const std::string name = "play-" + (client_id.empty() ? std::string("unknown") : client_id.substr(0, 32));
    std::lock_guard lk(play_mu_);
    if (stopping_) return;
    // Join the threads of plays that have finished.
    std::erase_if(play_threads_, [](const PlayThread& t) { return t.done->load(); });
    // One thread per play while it starts, queued on the port locks: a flood of play commands
    // must not become a flood of threads. More plays at once than streams cannot all start anyway.
    if (play_threads_.size() >= kMaxStartingPlays) {
        common::log_throttled("music-play-cap", "⚠️ play for " + common::log_excerpt(client_id, 64) +
                                                    " refused: " + std::to_string(kMaxStartingPlays) +
                                                    " plays are starting");
        send_status_to_client(client_id.empty() ? name : client_id, "error",
                              "سیستم مشغول است، لطفاً دوباره تلاش کنید");
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Copies of a stop_source share one state. The copy in the table, the one captured by the
    // thread and the token given to the handler are therefore the same signal.
    std::stop_source cancel;
    // The thread may run before its entry is in the vector, but play_mu_ is still held, so its
    // register_play_session call waits until the entry can be found.
    play_threads_.push_back(PlayThread{
        done, client_id, cancel, false,
        std::jthread([this, command = std::move(command), name, done, cancel](std::stop_token st) mutable {
            // Thread names are cut to 15 bytes by the kernel.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // Links the jthread's own stop request, made by the destructor, to the cancel signal,
            // so the handler has only one token to watch. If the request came earlier, the
            // callback fires at once.
            std::stop_callback on_shutdown(st, [&cancel] { cancel.request_stop(); });
            try {
                handlers_->play(*this, command, cancel.get_token());
            } catch (const std::exception& e) {
                common::log(std::string("❌ Error in play: ") + e.what());
            }
            // Set as the last step, also after a logged failure, so the join in start_play_thread
            // meets a thread with no play work left.
            done->store(true);
        })});
}

void MusicBackend::cancel_starting_plays(const std::string& client_id) {
    // Registered plays are skipped because their sessions are ended through the session table.
    // With plays for A and B starting, a stop for A cancels only A, and a stop with an empty id
    // cancels both.
    std::lock_guard lk(play_mu_);
    for (auto& t : play_threads_)
        if (!t.registered && !t.done->load() && (client_id.empty() || t.client_id == client_id))
            t.cancel.request_stop();
}

// The check and the insertion share the mutex of cancel_starting_plays. Either the stop came first
// and nothing is added, or the session is in the table before the stop goes on to look for it.
// Since add runs with play_mu_ held, it must not start, cancel or register a play itself.
bool MusicBackend::register_play_session(std::stop_token play, const std::function<void()>& add) {
    std::lock_guard lk(play_mu_);
    if (play.stop_requested()) return false;
    // Stop tokens compare equal when they share a stop state, which is how the calling thread
    // finds its own entry.
    for (auto& t : play_threads_)
        if (t.cancel.get_token() == play) t.registered = true;
    add();
    return true;
}

void MusicBackend::send_status_to_client(const std::string& client_id, const std::string& status,
                                         const std::string& message, std::optional<StreamEntry> entry) {
    auto c = client();
    if (!c) return;
    // Repeats are filtered out before the table lookup and the record, which may read tags and
    // covers.
    if (!last_status_message_.admit(client_id, status, message, clock_->now())) return;
    // A caller can pass the entry itself, for instance for a session no longer in the table. If
    // neither source has one, the record is built without a session.
    if (!entry) entry = active_streams_.get(client_id);
    try {
        StatusContext ctx{server_id_,
                          clock_->wall_seconds(),
                          [this](const std::string& path) { return handlers_->file_tags(path); },
                          [this](const std::string& path) { return handlers_->album_cover(path); },
                          [this](const std::string& url, const std::string& source_hash) {
                              return handlers_->radio_cover(url, source_hash);
                          },
                          [this](const std::string& hash, const std::string& session_client_id) {
                              handlers_->publish_album_art(hash, session_client_id);
                          }};
        const auto record =
            build_music_status_record(client_id, status, message, entry ? &*entry : nullptr, ctx);
        auto result = c->publish(kStatusTopic, common::dumps(record), 1, false);
        // Looks only at a failure that is already known and doesn't wait for the acknowledgement,
        // because refused plays report from here on the network thread.
        if (result.done() && !result.ok())
            common::log("Warning: MQTT publish failed with rc=" + std::to_string(result.rc()) +
                        " for status=" + status);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error sending music status: ") + e.what());
    }
}

void MusicBackend::send_active_clients_list(bool force) {
    auto c = client();
    if (!c) {
        common::log("MQTT client not available");
        return;
    }
    // Checked before the rate limit, so a call made while disconnected doesn't use up the
    // interval.
    if (!c->is_connected()) {
        common::log("MQTT not connected, skipping publish");
        return;
    }
    std::shared_ptr<const ordered_json> online, airplay;
    {
        std::lock_guard lk(state_mu_);
        const auto now = clock_->now();
        // Forced calls are limited too, only less. After a send at 0 ms, an unforced call at 500
        // ms is dropped and a forced one passes; that resets the time, so an unforced call at 1000
        // ms is dropped as well, being only 500 ms later.
        const auto interval = force ? 100ms : 800ms;
        if (last_active_clients_attempt_ && now - *last_active_clients_attempt_ < interval) return;
        // Stamped before the rows are built, so an attempt that fails afterwards also counts
        // towards the interval.
        last_active_clients_attempt_ = now;
        // Only the pointers are copied under the lock. The documents behind them are const and get
        // replaced, not edited, so the rows can be built without holding state_mu_ during duration
        // probes.
        online = online_music_data_;
        airplay = airplay_client_;
    }
    try {
        ActiveClientsInput in;
        in.server_id = server_id_;
        in.now = clock_->wall_seconds();
        in.probe_duration = [this](const std::string& path) { return handlers_->probe_duration(path); };
        // A raw pointer is enough here, as the local shared_ptr keeps the document alive until the
        // publish is done.
        in.online_music_data = online.get();
        in.capture = config_.app.capture;
        in.airplay_client = airplay.get();
        ordered_json msg = ordered_json::object();
        msg["success"] = true;
        msg["clients"] = build_active_client_rows(active_streams_, in);
        msg["count"] = msg["clients"].size();
        msg["server_id"] = server_id_;
        msg["timestamp"] = in.now;
        c->publish(kActiveClientsTopic, common::dumps(msg), 1, false);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error sending active clients list: ") + e.what());
    }
}

std::string MusicBackend::make_online_music_client_id(std::string_view speaker_value,
                                                      const std::optional<SiteId>& site) const {
    return audio::make_online_music_client_id(speaker_value, server_id_, site);
}

std::string MusicBackend::make_bluetooth_client_id(std::string_view speaker_value) const {
    return audio::make_bluetooth_client_id(speaker_value, server_id_);
}

EqualizerSettings MusicBackend::equalizer_settings() const {
    // A source that is set but has nothing to offer falls through to the defaults, the same as no
    // source. Only network caching depends on the platform: 200 for the Windows and Android
    // layout, otherwise 100.
    if (config_.equalizer_source)
        if (auto eq = config_.equalizer_source()) return *eq;
    EqualizerSettings defaults;
    defaults.network_caching = winos_ ? "200" : "100";
    return defaults;
}

ordered_json MusicBackend::online_music_data() const {
    std::lock_guard lk(state_mu_);
    // Returns a full copy, so the caller can edit it without touching the shared state. The
    // pointer is set in the constructor and the setter stores a valid one, so it can be
    // dereferenced unchecked.
    return *online_music_data_;
}

void MusicBackend::set_online_music_data(const ordered_json& data) {
    // Anything but an object is stored as {}, which keeps the promise that readers get an object.
    // The copy is made before locking, so a large document doesn't hold up other users of
    // state_mu_.
    auto copy = std::make_shared<const ordered_json>(data.is_object() ? data : ordered_json::object());
    std::lock_guard lk(state_mu_);
    online_music_data_ = std::move(copy);
}

ordered_json MusicBackend::airplay_client() const {
    std::lock_guard lk(state_mu_);
    return *airplay_client_;
}

}  // namespace qiv::audio
