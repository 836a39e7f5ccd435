/*
 * Runs phone calls through a baresip process that BaresipEngine starts and controls over a local
 * connection. start_engine turns the stored account, audio and video settings into engine options.
 * After that, dial, answer and hang-up go down as commands from the caller's thread, while call
 * progress and registration come back on the engine's reader thread through the on_ methods. Both
 * sides meet in current_call_ and the flags around it, guarded by lock(), with separate mutexes
 * for the engine pointer, the delayed query, the video helper and the redirect child. Call
 * operations need an engine from start_engine and return early without one; destroy ends the
 * helpers before the engine.
 */
#include "telephony/baresip_client.hpp"
#include "common/pattern.hpp"

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "runtime/layout.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "telephony/baresip_audio.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/baresip_video.hpp"
#include "telephony/sip_message.hpp"
#include "telephony/sip_transport.hpp"

namespace qiv::telephony {

using nlohmann::ordered_json;

namespace {

// Every engine callback runs on the engine's reader: an error is logged and the reader goes on.
template <typename F>
void handler(const char* name, F&& fn) {
    // The engine's guarded() would catch a throw as well; catching it here lets the log line name
    // the callback that failed.
    try {
        fn();
    } catch (const std::exception& e) {
        common::log(std::string("[baresip-adapter] ") + name + " error: " + e.what());
    } catch (...) {
        common::log(std::string("[baresip-adapter] ") + name + " error: unknown");
    }
}

// The first of baresip's codec names that stands as a whole word in `data`.
std::string probed_codec(const std::string& data) {
    // Whole words only, and the earliest in the text wins: "opus/48000/2" gives "OPUS". Of the
    // lower-case spellings only "opus" matches. No match gives an empty string, which on_raw takes
    // as "keep waiting".
    static const common::Pattern re(R"(\b(G722|OPUS|opus|PCMU|PCMA|G726|GSM)\b)");
    const auto m = re.search(data);
    if (!m) return {};
    return common::to_upper(m->str(1));
}

void name_thread(const std::string& name) {
    // Linux refuses thread names longer than 15 characters plus the terminator and leaves the old
    // name in place, so "sip-video-center" (16) is cut to "sip-video-cente".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A video hook of the video work, with its debug line in the terminal log.
template <typename F>
void video_hook(const char* name, F&& fn) {
    common::log(std::string("[adapter] ") + name);
    // A std::exception stops here so that the caller's remaining steps still run: in
    // on_established the levels, the status record and the codec query come after the hook.
    try {
        fn();
    } catch (const std::exception& e) {
        common::log(std::string("[adapter] ") + name + " error: " + e.what());
    }
}

}  // namespace

std::pair<std::string, std::string> split_peer_uri(const std::string& uri) {
    if (uri.empty()) return {};
    static const common::Pattern full(R"(sip:([^@>]+)@([^:;>\s]+))");
    if (const auto m = full.search(uri)) return {m->str(1), m->str(2)};
    const auto at = uri.find("sip:");
    const std::string rest = at == std::string::npos ? uri : uri.substr(at + 4);
    const std::string part = rest.substr(0, rest.find_first_of("@>;: \t\r\n"));
    // Reached without a full user@host behind "sip:". "sip:122" gives "122" and an empty address,
    // which on_incoming replaces with the account's server.
    if (sip::is_ipv4(part)) return {part, part};
    return {part, ""};
}

// audio_ is built here and const, so methods use it without a null check or a lock on the pointer.
// The engine comes later, in start_engine.
BaresipSIPClient::BaresipSIPClient(std::string audio_device, std::string config_dir, int ctrl_port)
    : audio_device_(std::move(audio_device)),
      config_dir_(std::move(config_dir)),
      ctrl_port_(ctrl_port),
      audio_(std::make_unique<BaresipCallAudio>()) {}

BaresipSIPClient::~BaresipSIPClient() {
    // Harmless after an explicit destroy(): the redirect, the threads and the engine are gone by
    // then, and only give_back_card is called once more.
    destroy();
}

void BaresipSIPClient::set_listen_port(int port) {
    // Only stored; create_account reads it at the next engine start. Zero or a negative port
    // becomes 5062, which leaves 5060 to the redirect helper.
    sip_port_ = port > 0 ? port : 5062;
}

int BaresipSIPClient::listen_port() const {
    return sip_port_;
}

std::shared_ptr<BaresipEngine> BaresipSIPClient::engine() const {
    // The returned copy keeps the engine alive for its user even if destroy() drops engine_
    // meanwhile; commands sent after the stop then just return false.
    std::lock_guard lk(engine_mu_);
    return engine_;
}

std::function<bool(const std::string&, const std::string&)> BaresipSIPClient::engine_command() const {
    auto eng = engine();
    if (!eng) return {};
    // The function holds its own reference to the engine, so whoever keeps it can call it without
    // engine_mu_.
    return [eng](const std::string& name, const std::string& params) { return eng->command(name, params); };
}

void BaresipSIPClient::create_account(const AccountConfig& config) {
    start_engine(config.domain, config.username, config.password, sip_port_);
}

// True means the process started, the control connection opened and the first registration query
// was sent, not that the server accepted the account; that arrives through on_register. The call
// blocks: with a control port that stays closed, the engine sleeps 1 s and then 20 times 0.5 s,
// about 11 s, before giving up.
bool BaresipSIPClient::start_engine(const std::string& server, const std::string& username,
                                    const std::string& password, int sip_port) {
    try {
        std::vector<std::string> codecs;
        bool noise = false;
        bool echo = false;
        {
            // Settings are copied out so that the slow start below runs without the lock, which
            // on_register and the other callbacks need while the engine is starting.
            auto lk = lock();
            server_ = server;
            username_ = username;
            password_ = password;
            codecs = enabled_codecs_;
            noise = noise_cancel_;
            echo = echo_cancel_;
        }
        // The order survives into the account line: this default becomes
        // "G722/16000/1,PCMU/8000/1,PCMA/8000/1". The engine drops unknown names and duplicates.
        if (codecs.empty()) codecs = {"G722", "PCMU", "PCMA"};

        // The same address goes into baresip's ctrl_tcp_listen setting, so the control port is
        // open to this machine alone.
        auto eng = std::make_shared<BaresipEngine>(config_dir_, "127.0.0.1", ctrl_port_);
        // The client owns the engine and the engine owns these callbacks, so a strong pointer
        // would form a cycle that is never freed. Each callback takes a strong reference for its
        // own duration and drops the event when the client is gone. This needs the client to be
        // held by a shared_ptr.
        std::weak_ptr<SIPClient> weak = weak_from_this();
        auto self = [weak] { return std::static_pointer_cast<BaresipSIPClient>(weak.lock()); };
        BaresipEngine::Callbacks cb;
        cb.on_raw = [self](const ordered_json& m) {
            if (auto c = self()) handler("on_raw", [&] { c->on_raw(m); });
        };
        cb.on_incoming = [self](const std::string& peer, const std::string&, const std::string&,
                                const ordered_json&) {
            if (auto c = self()) handler("on_incoming", [&] { c->on_incoming(peer); });
        };
        cb.on_ringing = [self](const std::string& peer, const std::string&) {
            if (auto c = self()) handler("on_ringing", [&] { c->on_ringing(peer); });
        };
        cb.on_established = [self](const std::string& peer, const std::string&, const std::string&) {
            if (auto c = self()) handler("on_established", [&] { c->on_established(peer); });
        };
        // The call id can be dropped here because the engine already withholds the close of an
        // earlier call; a close that gets this far ends the tracked one.
        cb.on_closed = [self](const std::string& peer, const std::string&, const std::string& reason) {
            if (auto c = self()) handler("on_closed", [&] { c->on_closed(peer, reason); });
        };
        cb.on_register = [self](bool ok, const std::string&) {
            if (auto c = self()) handler("on_register", [&] { c->on_register(ok); });
        };
        eng->set_callbacks(std::move(cb));
        SipVideoSettings video;
        {
            auto lk = lock();
            video = video_;
        }
        // Must come before start: the display is handed to baresip in its environment, which is
        // fixed when the process is spawned.
        if (auto v = call_video()) {
            const std::string display = v->hidden_display();
            if (!display.empty()) eng->set_video_display(display, video.xauthority);
        }

        BaresipAccountDesc account;
        account.server = server;
        account.username = username;
        account.password = password;
        account.sip_port = sip_port > 0 ? sip_port : 5062;
        account.regint = server.empty() ? 0 : 3600;
        account.codecs.clear();
        for (const auto& c : codecs) account.codecs.push_back(common::to_upper(c));

        // A crash in an earlier call may have left the card suspended.
        audio_->resume_hardware();
        audio_->prepare_music_pcm();
        BaresipOptions options;
        const std::string device = audio_->normalise_device(audio_device_);
        bool echo_on = false;
#ifdef __linux__
        if (echo) {
            // The module check comes first, so no echo canceller is set up for a baresip that
            // could not use it. If either part fails, the call keeps the plain device.
            echo_on = baresip_module_present("pulse") && audio_->ensure_echo_canceller();
            if (!echo_on) common::log("[baresip-adapter] echo cancel unavailable — keeping " + device);
        }
#endif
        if (echo_on) {
            options.audio_modules = {"pulse"};
            options.audio_player = "pulse,echocancel_sink";
            options.audio_source = "pulse,echocancel_source";
            // Sends baresip's alert tones to a virtual bridge device instead of the card.
            // write_config loads aubridge because the alert names it, so it is not listed among
            // the modules here.
            options.audio_alert = "aubridge,alert";
            options.extra_modules = {"aufile"};
            common::log("[baresip-adapter] echo cancel ON → " + options.audio_source + " / " +
                        options.audio_player);
        } else {
            // The text before the first comma is the module: "alsa,plughw:1,0" loads "alsa", while
            // player and source keep the whole string.
            options.audio_modules = {device.substr(0, device.find(','))};
            options.audio_player = options.audio_source = device;
        }
        // With echo cancelling on as well, this sets the same two values again.
        if (device.find("qiv_baresip") != std::string::npos) {
            options.audio_alert = "aubridge,alert";
            options.extra_modules = {"aufile"};
        }
        audio_->set_devices(audio_device_, echo_on ? options.audio_player : device, echo_on);
        // Has to follow the branches above, since they replace the whole extra_modules list and
        // would lose this entry.
        if (noise && baresip_module_present("speex_pp")) options.extra_modules.push_back("speex_pp");
        // Empty or zero values may pass: write_config puts in 640x480, 15 frames and 512000 bit/s,
        // and falls back to audio only if the installed modules cannot do video.
        if (video.enabled) {
            options.video.enabled = true;
            options.video.device = video.device;
            options.video.size = video.size;
            options.video.fps = video.fps;
            options.video.bitrate = video.bitrate;
        }

        {
            std::lock_guard lk(engine_mu_);
            // Published before start, because events can arrive as soon as the control connection
            // is up and their handlers look the engine up. It also stays set when start fails.
            engine_ = eng;
        }
        const bool started = eng->start(account, options);
        common::log("[baresip-adapter] engine started=" + std::string(started ? "True" : "False") +
                    " (codec=" + common::join(account.codecs, ",") + ", dev=" + device + ")");

        // Peers that call the standard SIP port 5060 are led to the real one. When baresip itself
        // listens on 5060, the helper would compete for that port.
        if (account.sip_port != 5060) start_redirect(username, account.sip_port);

        // Assigning over a joinable std::thread terminates the program, so an earlier run is
        // joined first. ending_ is cleared next, since a previous destroy() leaves it set and the
        // new wait would return at once.
        if (reginfo_thread_.joinable()) reginfo_thread_.join();
        {
            std::lock_guard lk(wait_mu_);
            ending_ = false;
        }
        reginfo_thread_ = std::thread([this, eng] {
            common::name_this_thread("sip-reginfo");
            std::unique_lock lk(wait_mu_);
            // True means destroy() is ending the client, so no query is sent. After three quiet
            // seconds registration is asked for again, as the query in start may have come before
            // the server answered.
            if (wait_cv_.wait_for(lk, std::chrono::seconds(3), [this] { return ending_; })) return;
            // The query may spend seconds reconnecting, and destroy() needs this mutex to set
            // ending_.
            lk.unlock();
            eng->query_registration();
        });
        return started;
    } catch (const std::exception& e) {
        common::log(std::string("[baresip-adapter] start_engine failed: ") + e.what());
        return false;
    }
}

void BaresipSIPClient::start_redirect(const std::string& username, int sip_port) {
    std::lock_guard lk(redirect_mu_);
    if (redirect_ && !redirect_->poll()) return;  // ours still runs
    redirect_.reset();
    const auto program = std::filesystem::path(runtime::executable_dir()) / "sip_p2p_redirect";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) {
        common::log("[baresip-adapter] shim script not found: " + program.string());
        return;
    }
    const std::string ext = username.empty() ? "100" : username;
    // The address the system would use toward the internet (a UDP connect sends nothing).
    const std::string host = local_address_toward("8.8.8.8", 80).value_or("127.0.0.1");
    common::Child::Options opts;
    opts.stderr_to_null = false;  // its bind failure belongs in the terminal log
    // For user "122" and port 5062 the arguments read: --listen 5060 --ext 122 --host plus the
    // local address, --target-port 5062.
    redirect_ = common::Child::spawn({program.string(), "--listen", "5060", "--ext", ext, "--host", host,
                                      "--target-port", std::to_string(sip_port)},
                                     opts);
    if (!redirect_) {
        common::log("[baresip-adapter] P2P redirect shim failed to start: " + program.string());
        return;
    }
    common::log("[baresip-adapter] P2P redirect shim started: :5060 -> " + ext + "@" + host + ":" +
                std::to_string(sip_port));
}

void BaresipSIPClient::stop_redirect() {
    std::unique_ptr<common::Child> child;
    {
        std::lock_guard lk(redirect_mu_);
        // Taken out under the lock so that the wait of up to two seconds below does not hold up
        // start_redirect.
        child = std::move(redirect_);
    }
    if (!child) return;
    child->terminate();
    if (!child->wait(std::chrono::seconds(2))) child->kill();
}

void BaresipSIPClient::destroy() {
    stop_redirect();
    stop_video_thread();
    {
        std::lock_guard lk(wait_mu_);
        // Set under wait_mu_, so the notification cannot fall between the waiting thread's check
        // and its sleep.
        ending_ = true;
    }
    wait_cv_.notify_all();
    if (reginfo_thread_.joinable() && reginfo_thread_.get_id() != std::this_thread::get_id())
        reginfo_thread_.join();
    std::shared_ptr<BaresipEngine> eng;
    {
        std::lock_guard lk(engine_mu_);
        // The engine is stopped outside engine_mu_: stop() joins the reader, and a callback
        // running there may be waiting in engine() for this same mutex.
        eng = std::move(engine_);
        engine_.reset();
    }
    if (eng) eng->stop();
    // Comes after the engine stop, so the events that take the card have ended first.
    audio_->give_back_card();
}

void BaresipSIPClient::set_marker(const std::string& uri, CallState state, bool keep_existing) {
    auto lk = lock();
    // With keep_existing, a tracked call keeps its URI and only CONFIRMED changes its state: an
    // INCOMING call stays INCOMING through on_ringing and turns CONFIRMED in on_established.
    // Without a tracked call a new marker is made even then, so an event is not lost.
    if (current_call_ && keep_existing) {
        if (state == CallState::CONFIRMED) current_call_->set_state_locked(state);
        return;
    }
    current_call_ = std::make_shared<Call>(weak_from_this(), state_mu_, uri, state);
}

std::string BaresipSIPClient::marker_uri() const {
    auto lk = lock();
    return current_call_ ? current_call_->_info.remote_uri : std::string();
}

std::shared_ptr<Call> BaresipSIPClient::_make_call(const std::string& uri, std::shared_ptr<CallCallback>) {
    auto eng = engine();
    if (!eng) return nullptr;
    audio_->take_card();
    // Marker and direction are set before the dial goes out, so the events it triggers on the
    // reader find this call and not the last one.
    set_marker(uri, CallState::CALLING, false);
    {
        auto lk = lock();
        is_outgoing_call_ = true;
    }
    call_established_ = false;
    audio_->forget_pending_music();
    common::log("[baresip-adapter] dial " + uri);
    eng->dial(uri);
    return current_call();
}

void BaresipSIPClient::_answer_call(int) {
    auto eng = engine();
    if (!eng) return;
    audio_->take_card();
    // The marker stays INCOMING here; it becomes CONFIRMED when baresip reports the call
    // established.
    const bool sent = eng->accept();
    common::log("[baresip-adapter] ANSWER -> accept() sent=" + std::string(sent ? "True" : "False") +
                " (call_id=" + eng->current_call_id().value_or("None") + ")");
}

void BaresipSIPClient::_hangup() {
    auto eng = engine();
    if (!eng) return;
    // Cleans up at once instead of waiting for CALL_CLOSED. When that event comes, on_closed
    // repeats these steps harmlessly on an empty marker and also ends the ringing and the video.
    eng->hangup();
    call_established_ = false;
    audio_->stop_music(engine_command());
    {
        auto lk = lock();
        current_call_.reset();
    }
    audio_->give_back_card();
    _save_call_status(false);
}

bool BaresipSIPClient::send_dtmf_info(const std::string& code, int, const std::string&) {
    auto eng = engine();
    return eng && eng->send_dtmf(code);
}

void BaresipSIPClient::on_raw(const ordered_json& msg) {
    // Events are only logged here, as the typed callbacks act on them; the rest of the method
    // reads command responses.
    if (baresip_flag(msg, "event")) {
        const std::string type = msg.value("type", std::string());
        if (type.starts_with("CALL") || type.starts_with("REGISTER"))
            common::log("[baresip-evt] " + type + " peer=" + msg.value("peeruri", std::string()));
        return;
    }
    if (!baresip_flag(msg, "response")) return;
    const std::string data =
        msg.contains("data") && msg["data"].is_string() ? msg["data"].get<std::string>() : "";
    // Waits for the answer to the callstat command of on_established. Responses are not matched by
    // token: the first one that names a codec ends the wait, and others leave the flag up.
    if (probe_pending_) {
        const std::string codec = probed_codec(data);
        if (!codec.empty()) {
            probe_pending_ = false;
            {
                auto lk = lock();
                current_codec_ = codec;
            }
            common::log("[baresip-adapter] negotiated codec: " + codec);
            _save_call_status(true, marker_uri(), codec);
        }
    }
    const auto ok_it = msg.find("ok");
    // A missing or non-boolean "ok" counts as success, so only an explicit false is logged as a
    // failure.
    const bool ok = ok_it == msg.end() || !ok_it->is_boolean() || ok_it->get<bool>();
    if (!ok || !data.empty())
        common::log("[baresip-adapter] response ok=" + std::string(ok ? "True" : "False") +
                    " data=" + common::utf8_cut(data, 80));
}

void BaresipSIPClient::on_incoming(const std::string& peer) {
    const auto [caller, host] = split_peer_uri(peer);
    std::string address = host;
    {
        auto lk = lock();
        // For a peer without a host, such as "sip:122", the account's server stands in as the
        // peer's address.
        if (address.empty()) address = server_;
        call_peer_ip_ = address;
        is_outgoing_call_ = false;
    }
    const std::string from = peer.empty() ? "sip:" + caller + "@" + address : peer;
    set_marker(from, CallState::INCOMING, false);
    call_established_ = false;
    _save_call_status(true, "Incoming: " + from);
    if (!publish_incoming_call(caller))
        common::log("[baresip-adapter] ⚠️ no MQTT client: the incoming-call pop-up will not show");
    std::shared_ptr<AccountCallback> cb;
    {
        auto lk = lock();
        // Copied so that the callback runs without the lock and stays alive if it is replaced
        // meanwhile. It is passed null; the caller is found in the marker and the status record.
        cb = account_cb_;
    }
    if (cb) cb->on_incoming_call(nullptr);
}

// The engine reports ringing, progress and outgoing events all through here, so this can run
// several times in one call; the existing marker is kept each time.
void BaresipSIPClient::on_ringing(const std::string& peer) {
    audio_->take_card();
    set_marker(peer, CallState::CALLING, true);
    _save_call_status(true, peer.empty() ? marker_uri() : peer);
}

void BaresipSIPClient::on_established(const std::string& peer) {
    audio_->take_card();
    stop_ring();
    set_marker(peer, CallState::CONFIRMED, true);
    // Goes up before the steps below, because the music start and the window thread depend on the
    // call counting as established.
    call_established_ = true;
    if (auto v = call_video()) video_hook("on_call_video_start", [&] { v->on_call_video_start(); });
    audio_->apply_remembered_levels(true);
    _save_call_status(true, peer.empty() ? marker_uri() : peer);
    // Raised before the command so that the answer finds it set. The codec reaches the status
    // record later, in a second write from on_raw.
    probe_pending_ = true;
    if (auto eng = engine()) eng->command("callstat", std::string());
    audio_->start_pending_music(engine_command());
    place_video_window();
}

void BaresipSIPClient::on_closed(const std::string& peer, const std::string& reason) {
    common::log("[baresip-adapter] CALL_CLOSED peer=" + peer + " reason=" + reason);
    call_established_ = false;
    // A late response must not be taken for the codec of a call that has ended.
    probe_pending_ = false;
    audio_->stop_music(engine_command());
    {
        auto lk = lock();
        current_call_.reset();
    }
    stop_ring();
    audio_->give_back_card();
    _save_call_status(false, "");
    if (auto v = call_video()) {
        v->hide();
        v->forget();
        video_hook("on_call_video_end", [&] { v->on_call_video_end(); });
    }
}

void BaresipSIPClient::set_call_video(std::shared_ptr<CallVideo> video) {
    std::lock_guard lk(video_mu_);
    // Best set before start_engine, which reads the hidden display just once per engine; the
    // window and the hooks pick up a new object at the next event.
    call_video_ = std::move(video);
}

std::shared_ptr<CallVideo> BaresipSIPClient::call_video() const {
    std::lock_guard lk(video_mu_);
    return call_video_;
}

void BaresipSIPClient::stop_video_thread() {
    std::jthread old;
    {
        std::lock_guard lk(video_mu_);
        // Moved out so that the join happens after video_mu_ is released, and call_video() on
        // other threads is not blocked meanwhile.
        old = std::move(video_thread_);
    }
    // jthread asks the old thread to stop and joins it here.
}

void BaresipSIPClient::place_video_window() {
#ifdef __linux__
    auto v = call_video();
    if (!v) return;
    const std::string display = v->hidden_display();
    bool enabled = false;
    std::string xauthority;
    {
        auto lk = lock();
        enabled = video_.enabled;
        xauthority = video_.xauthority;
    }
    // A hidden display means its window gets centred there; no display but video enabled means the
    // window is parked. With neither there is no window to place.
    if (display.empty() && !enabled) return;
    stop_video_thread();
    // Captures the client itself, so the helper thread must be joined before the client goes;
    // destroy() does that through stop_video_thread.
    auto established = [this] { return call_established_.load(); };
    std::jthread t;
    if (!display.empty()) {
        t = std::jthread([v, display, xauthority, established](std::stop_token st) {
            name_thread("sip-video-center");
            centre_video_window(display, xauthority, v->display_size(), established, *common::system_clock(),
                                st);
        });
    } else {
        t = std::jthread([v, established](std::stop_token st) {
            name_thread("qiv-video-park");
            park_video_window(*v, established, *common::system_clock(), st);
        });
    }
    std::lock_guard lk(video_mu_);
    video_thread_ = std::move(t);
#endif
}

bool BaresipSIPClient::set_tx_volume(double level) {
    return audio_->set_volume("tx", level, call_established_);
}

bool BaresipSIPClient::set_rx_volume(double level) {
    return audio_->set_volume("rx", level, call_established_);
}

int BaresipSIPClient::current_volume(const std::string& direction) const {
    return audio_->current_volume(direction);
}

bool BaresipSIPClient::start_music_file(const std::string& path, bool) {
    // Music that audio_ leaves pending is started by on_established and forgotten by the next
    // _make_call.
    return audio_->start_music(path, engine_command(), call_established_);
}

bool BaresipSIPClient::stop_music_file() {
    return audio_->stop_music(engine_command());
}

std::optional<double> BaresipSIPClient::music_prev_rx_volume() const {
    return audio_->music_prev_rx_volume();
}

void BaresipSIPClient::set_music_prev_rx_volume(double level) {
    audio_->set_music_prev_rx_volume(level);
}

void BaresipSIPClient::on_register(bool ok) {
    bool has_call = false;
    std::shared_ptr<AccountCallback> cb;
    {
        auto lk = lock();
        registered_ = ok;
        was_registered_ = ok;
        // Registration is renewed during calls too. If a call is tracked, the status record is
        // written with its URI, so a renewal does not make the call look ended.
        has_call = current_call_ != nullptr;
        cb = account_cb_;
    }
    if (has_call)
        _save_call_status(true, marker_uri());
    else
        _save_call_status(false);
    if (cb) cb->on_reg_state();
}

}  // namespace qiv::telephony
