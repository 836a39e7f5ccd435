/*
 * Takes live audio from browser WebSockets and sends it on as RTP, either packetised directly by a
 * sender held in WebMedia or through an ffmpeg process per connection. A "start" message checks
 * token and destination, frees the port, ends the connection's previous session and builds the new
 * sender; binary frames then follow the connection's key to that sender. Stop messages,
 * disconnects and port releases all end a session through end_session, while monitor_pass removes
 * ended or overlong encoders itself. The tables under mu_ are shared by server handlers, monitor
 * and outside callers, so slow work such as closing an encoder happens after entries are taken out
 * and the lock is released.
 */
#include "web/media/cast_socket.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "audio/rtp_output.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/sigpipe.hpp"
#include "common/text.hpp"
#include "web/core/websocket_server.hpp"
#include "web/media/rtp_stream.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;

// One high-quality session: ffmpeg and the queue its writer thread feeds it from.
struct CastEncoder {
    std::unique_ptr<common::Child> process;
    // Kept here as well as in sessions_, because monitor_pass erases the session row before it
    // publishes the stops.
    int dest_port = 0;
    std::string web_client_id;
    // Wall-clock seconds; part of the log file's name and the base for the age limit in
    // monitor_pass.
    double start_time = 0;
    // -1 when the log could not be opened or is already closed; ffmpeg's error output then goes to
    // null.
    int log_fd = -1;
    std::mutex mu;  // the queue
    std::condition_variable cv;
    // Filled by handle_audio, emptied by the writer thread; close_encoder discards what is left
    // and puts the end marker in its place.
    std::deque<std::optional<std::string>> wq;  // nullopt: the end marker
    std::size_t dropped = 0;
    std::jthread writer;
    // monitor_pass takes this while it holds CastSocket::mu_, so code that holds it must not go on
    // to lock mu_.
    std::mutex proc_mu;  // polls and signals of the process
};

namespace {

// The same key, such as "ws_7" for connection 7, finds a connection's entries in the client,
// encoder and session tables and its RTP sender in WebMedia.
std::string key_of(const core::WebSocketConnection& c) {
    return "ws_" + std::to_string(c.id());
}

// Missing and null give the fallback, but an empty string stays empty. Other types come back as
// their JSON text, so the number 5004 reads as "5004".
std::string text_value(const ordered_json& msg, const char* key, const std::string& fallback) {
    const auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A whole number in 1..65535, given as a number or as digits.
std::optional<int> port_of(const ordered_json& value) {
    // Booleans, null, arrays and objects match no branch below; -1 then fails the range check.
    long long n = -1;
    if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // 5004.0 counts as 5004, while 5004.5 is refused rather than rounded.
        if (std::floor(d) != d) return std::nullopt;
        n = static_cast<long long>(d);
    } else if (value.is_string()) {
        const std::string t = common::trim(value.get<std::string>());
        // Five digits at most keep std::stoll from overflowing; "99999" gets through here and
        // fails the range check instead. A sign is not a digit, so "-1" is refused.
        if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        n = std::stoll(t);
    }
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<int>(n);
}

bool ipv4_multicast(const std::string& ip) {
    int a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(ip.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) != 4) return false;
    for (int v : {a, b, c, d})
        if (v < 0 || v > 255) return false;
    return a >= 224 && a <= 239;
}

core::ListenerConfig listener(const char* name, int port, std::shared_ptr<core::TlsContext> tls) {
    core::ListenerConfig c;
    c.name = name;
    c.port = static_cast<std::uint16_t>(port);
    c.tls = std::move(tls);
    return c;
}

// A pipe may take just part of a frame, so this goes on from the offset reached. It blocks while
// the pipe is full, which is why it runs on the writer thread and not in a message handler.
bool write_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            // A signal interrupted the call before anything was written; the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string gain_text(double gain) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", gain);
    return buf;
}

// Compares without leaking where the texts differ.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // The loop runs to the end wherever the first difference lies; diff stays 0 when each byte
    // pair matches.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// clock_ is initialised from ctx_, so ctx_ must stay declared before it in the class.
CastSocket::CastSocket(CastContext ctx)
    : ctx_(std::move(ctx)), clock_(ctx_.clock ? ctx_.clock : common::system_clock()) {}

CastSocket::~CastSocket() {
    // The threads and server handlers capture `this`, so they have to end before the members they
    // use are destroyed.
    stop();
}

int CastSocket::tls_port() const {
    return ctx_.tls_port;
}

int CastSocket::plain_port() const {
    std::lock_guard lk(mu_);
    // 0 means no separate plain listener is open: either the main one already speaks plain ws
    // because no TLS was given, or the second could not listen.
    return plain_port_used_ ? plain_port_used_ : ctx_.tls_port;
}

// ---- token ----

void CastSocket::load_token() {
    // Callers hold token_mu_. A set token_ marks the settings as loaded, so they are read once per
    // run and later edits to the record have no effect here.
    if (token_) return;
    ordered_json record = ctx_.read_console_settings ? ctx_.read_console_settings() : ordered_json(nullptr);
    const bool readable = record.is_object() && !record.contains("error");
    // Without readable settings the check stays on with a random token kept in memory; nothing is
    // stored, so the unreadable record is left alone.
    if (!readable) {
        token_ = common::random_hex(16);
        auth_ = true;
        return;
    }
    // Auth stays on unless the setting is a scalar that reads false.
    const auto auth = record.value("Cast_WS_Auth", ordered_json(true));
    auth_ = !(auth.is_boolean() || auth.is_number() || auth.is_string()) || common::flag_value(auth);
    std::string token = text_value(record, "Cast_WS_Token", "");
    if (common::trim(token).empty()) {
        token = common::random_hex(16);
        // The value handed back replaces the one made here, as another token may have been saved
        // meanwhile. With nullopt the made token serves this run.
        const auto stored = ctx_.store_token ? ctx_.store_token(token) : std::nullopt;
        if (stored)
            token = *stored;
        else
            common::log("⚠️ Cast token could not be saved; it holds for this run only");
    }
    token_ = token;
}

std::string CastSocket::_get_cast_ws_token() {
    // Held through the first load too, so that two early callers cannot each make a token of their
    // own.
    std::lock_guard lk(token_mu_);
    load_token();
    return *token_;
}

bool CastSocket::_cast_ws_token_ok(const std::string& supplied) {
    std::lock_guard lk(token_mu_);
    // Must come before auth_ is read, since loading sets it. With auth off even an empty token
    // passes; with auth on an empty one is refused before the comparison.
    load_token();
    if (!auth_) return true;
    return !supplied.empty() && same_text(supplied, *token_);
}

// ---- server ----

void CastSocket::start_websocket_server(std::shared_ptr<core::TlsContext> tls) {
    std::lock_guard lk(server_mu_);
    // runner_ stays joinable after run_servers has returned, so a further call does nothing, even
    // when the earlier attempts gave up.
    if (runner_.joinable()) return;
    runner_ = std::jthread([this, tls = std::move(tls)](std::stop_token st) {
        common::name_this_thread("cast-servers");
        run_servers(st, tls);
    });
}

// The main listener alone decides the result: its failure returns false and lets run_servers try
// again, while a failed plain listener is logged and done without.
bool CastSocket::open_servers(const std::shared_ptr<core::TlsContext>& tls) {
    core::WebSocketOptions o;
    o.ping_interval = std::chrono::seconds(30);
    o.close_timeout = std::chrono::seconds(10);
    o.max_message_bytes = 10485760;
    o.max_queued_bytes = 16u << 20;
    // A start frees the speaker port first, which takes a moment: other pages go on meanwhile.
    o.handler_threads = 8;
    o.thread_name = "cast-ws";
    // Both servers get these same handlers, so wss and ws connections share the tables and the
    // message path.
    core::WebSocketHandlers h;
    h.on_message = [this](const Connection& c, std::string data, bool binary) {
        websocket_handler(c, data, binary);
    };
    h.on_open = [this](const Connection& c) {
        std::lock_guard lk(mu_);
        websocket_clients_[key_of(*c)] = c;
    };
    h.on_close = [this](const Connection& c) { on_close(c); };

    auto server = std::make_unique<core::WebSocketServer>(o, h);
    const auto r = server->listen(listener("cast", ctx_.tls_port, tls));
    if (!r.ok) {
        common::log("⚠️ Cast WebSocket on " + std::to_string(ctx_.tls_port) + ": " + r.error);
        return false;
    }
    server->start();
    std::unique_ptr<core::WebSocketServer> plain;
    int plain_port = 0;
    // Without TLS the first server is already plain, and no second one is needed.
    if (tls) {
        plain = std::make_unique<core::WebSocketServer>(o, h);
        const auto p = plain->listen(listener("cast-plain", ctx_.plain_port, nullptr));
        if (p.ok) {
            plain->start();
            plain_port = p.port;
        } else {
            common::log("⚠️ Could not start the plain WebSocket on " + std::to_string(ctx_.plain_port) +
                        ": " + p.error);
            common::log("   Cast will only work from an HTTPS page.");
            // plain_port stays 0 as well, which makes plain_port() report the main port.
            plain.reset();
        }
    }
    {
        std::lock_guard lk(mu_);
        plain_port_used_ = plain_port;
    }
    std::lock_guard lk(server_mu_);
    // stop() joins the runner thread before it collects the servers, so one handed over at the
    // last moment is still stopped.
    server_ = std::move(server);
    plain_server_ = std::move(plain);
    common::log(std::string("🎙️ Cast WebSocket on ") + (tls ? "wss" : "ws") + " :" +
                std::to_string(r.port) + (plain_port ? " and ws :" + std::to_string(plain_port) : ""));
    return true;
}

void CastSocket::run_servers(std::stop_token st, const std::shared_ptr<core::TlsContext>& tls) {
    // Five attempts with pauses of 1, 2, 4 and 8 seconds between them. Success ends this thread,
    // as the servers have been started by then.
    double pause = 1;
    for (int attempt = 1; attempt <= 5 && !st.stop_requested(); ++attempt) {
        if (open_servers(tls)) return;
        if (attempt == 5) break;
        clock_->sleep_for(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pause)), st);
        pause = std::min(pause * 2, 30.0);
    }
    if (!st.stop_requested()) common::log("❌ WebSocket server failed after 5 restarts, giving up");
}

void CastSocket::stop() {
    {
        std::lock_guard lk(mu_);
        // Makes a repeated call harmless, such as the destructor's after an explicit stop().
        if (stopping_) return;
        stopping_ = true;
    }
    // Joined without server_mu_, because open_servers takes that lock on the runner thread and the
    // two would wait for each other.
    if (runner_.joinable()) {
        runner_.request_stop();
        runner_.join();
    }
    if (monitor_.joinable()) {
        monitor_.request_stop();
        monitor_.join();
    }
    // Moved out under the lock but stopped without it. They live until this function returns,
    // which keeps them alive while the connections below are released.
    std::unique_ptr<core::WebSocketServer> a, b, n;
    {
        std::lock_guard lk(server_mu_);
        a = std::move(server_);
        b = std::move(plain_server_);
        n = std::move(notification_server_);
    }
    if (a) a->stop();
    if (b) b->stop();
    if (n) n->stop();
    // Connections go before their servers: each one still reaches its server when it ends.
    std::map<std::string, Connection> clients;
    {
        std::lock_guard lk(mu_);
        clients.swap(websocket_clients_);
    }
    clients.clear();
    // The keys are copied first because end_session locks mu_ itself and erases from sessions_.
    // Sessions still left at this point end without stop messages.
    std::vector<std::string> keys;
    {
        std::lock_guard lk(mu_);
        for (const auto& [key, s] : sessions_) keys.push_back(key);
    }
    for (const auto& key : keys) end_session(key);
}

void CastSocket::answer(const Connection& c, const ordered_json& msg) {
    c->send_text(msg.dump());
}

// Binary messages are audio and text messages are JSON commands. A command of an unknown type gets
// no answer.
void CastSocket::websocket_handler(const Connection& c, const std::string& data, bool binary) {
    if (binary) {
        handle_audio(c, data);
        return;
    }
    const auto msg = common::parse_json(data);
    if (!msg || !msg->is_object()) {
        answer(c, {{"error", "Invalid JSON message"}});
        return;
    }
    try {
        const std::string type = text_value(*msg, "type", "");
        if (type == "start") {
            handle_start(c, *msg);
        } else if (type == "stop") {
            handle_stop(c);
        } else if (type == "ping") {
            answer(c, {{"type", "pong"}});
        }
    } catch (const std::exception& e) {
        // A failed command costs the client an error message, not its connection, unless even that
        // message cannot be queued.
        if (!c->send_text(ordered_json{{"error", e.what()}}.dump())) c->close();
    }
}

// Token and destination are checked before anything is touched, so a refused destination leaves a
// running session playing. After that the order is: free the port, end the old session, build the
// sender, record the session, send the notices.
void CastSocket::handle_start(const Connection& c, const ordered_json& msg) {
    if (!_cast_ws_token_ok(text_value(msg, "token", ""))) {
        answer(c, {{"error", "unauthorized"}});
        // 1008 is the WebSocket close code for a policy violation.
        c->close(1008, "unauthorized");
        return;
    }
    const std::string key = key_of(*c);
    const std::string ip = text_value(msg, "ip", DEFAULT_RTP_DEST);
    const auto port = port_of(msg.value("port", ordered_json(DEFAULT_RTP_PORT)));
    // Only a speaker port on a multicast group: a page must not aim the console elsewhere.
    if (!port || !ipv4_multicast(ip)) {
        answer(c, {{"error", "Invalid destination: ip must be an IPv4 multicast address and port 1-65535"}});
        return;
    }
    std::string web_client_id = text_value(msg, "web_client_id", "");
    if (web_client_id.empty()) web_client_id = text_value(msg, "web_client_id_ws", "");
    const std::string quality = text_value(msg, "quality", "standard");

    try {
        ctx_.media->release_port_for_play(std::to_string(*port), true, web_client_id);
    } catch (const std::exception& e) {
        // A failed release is logged and the start goes on.
        common::log(std::string("⚠️ Cast port release: ") + e.what());
    }
    // Needed before a new sender takes the key: overwriting an encoder's table entry would leave
    // its ffmpeg and its waiting writer thread running.
    end_session(key);

    if (quality == "high") {
        try {
            // False means start_encoder has already answered the client, so no second error is
            // sent; exceptions are answered below.
            if (!start_encoder(c, key, ip, *port, msg, web_client_id)) return;
        } catch (const std::exception& e) {
            answer(c, {{"error", std::string("Could not start high-quality stream: ") + e.what()}});
            return;
        }
    } else {
        // Every quality other than "high" ends up here, unknown words included.
        try {
            auto sender = std::make_shared<RTPStream>(ip, *port, clock_);
            ctx_.media->add_rtp_stream(key, sender, web_client_id);
        } catch (const std::exception& e) {
            answer(c, {{"error", std::string("Could not start RTP stream: ") + e.what()}});
            return;
        }
    }
    {
        // Recorded once a sender exists, so a failed start leaves no row for active_ports or the
        // port release to find.
        std::lock_guard lk(mu_);
        sessions_[key] = {*port, web_client_id};
    }

    WebMedia& media = *ctx_.media;
    try {
        media.publish_play(ip, *port, "cast");
        const std::string mic = "microphone_" + std::to_string(*port);
        ordered_json notice = {{"client_id", mic},
                               {"port", *port},
                               {"speakers", media.speaker_list(*port)},
                               {"file", "Microphone Stream"},
                               {"volume", 80},
                               {"stream_type", "microphone"},
                               {"start_time", clock_->wall_seconds()},
                               {"server_id", media.console_name()}};
        if (!web_client_id.empty()) notice["web_client_id"] = web_client_id;
        media.publish("qiv/mc_stream/start", notice.dump(), false);
        media._web_publish_lease({std::to_string(*port)}, mic, "cast");
    } catch (const std::exception& e) {
        // The audio path is already up, so failed notices do not turn the start into an error.
        common::log(std::string("⚠️ Cast start notices: ") + e.what());
    }
    answer(c, {{"status", "started"}, {"ip", ip}, {"port", *port}});
}

// Returns true once the encoder is in the table, false when ffmpeg ended at once and the client
// has been told, and throws on a bad sample rate or a failed spawn.
bool CastSocket::start_encoder(const Connection& c, const std::string& key, const std::string& ip, int port,
                               const ordered_json& msg, const std::string& web_client_id) {
    const double gain = audio::ui_volume_to_gain(msg.value("volume", ordered_json(100)));
    const auto rate = port_of(msg.value("sampleRate", ordered_json(44100)));
    if (!rate || *rate < 8000 || *rate > 192000) throw std::runtime_error("invalid sampleRate");
    _cast_cleanup_old_logs();
    auto e = std::make_shared<CastEncoder>();
    e->dest_port = port;
    e->web_client_id = web_client_id;
    e->start_time = clock_->wall_seconds();
    // Port 5004 started at 1700000000.8 gives cast_ffmpeg_5004_1700000000.log, a name that
    // _cast_cleanup_old_logs recognises by its start and end.
    const fs::path log_path =
        ctx_.support_dir / ("cast_ffmpeg_" + std::to_string(port) + "_" +
                            std::to_string(static_cast<long long>(e->start_time)) + ".log");
    e->log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    common::Child::Options o;
    o.pipe_stdin = true;
    o.stderr_to_null = e->log_fd < 0;
    o.stderr_fd = e->log_fd;
    // Raw PCM carries no header, so sample format, rate and the single channel have to be stated
    // before the input.
    std::vector<std::string> argv = {"ffmpeg", "-y", "-f", "s16le", "-ar", std::to_string(*rate),
                                     "-ac",    "1",  "-i", "pipe:0"};
    const audio::Mp3RtpOutput rtp{.host = ip,
                                  .port = std::to_string(port),
                                  .filter = "aresample=async=1:first_pts=0,volume=" + gain_text(gain)};
    for (auto& a : audio::mp3_rtp_output_args(rtp)) argv.push_back(std::move(a));
    e->process = common::Child::spawn(argv, o);
    if (!e->process) {
        // This encoder never reaches close_encoder, so the log descriptor has to be closed here.
        if (e->log_fd >= 0) ::close(e->log_fd);
        throw std::runtime_error("ffmpeg could not be started");
    }
    // One that ends at once never becomes a session.
    clock_->sleep_for(std::chrono::milliseconds(400));
    std::optional<int> ended;
    {
        std::lock_guard lk(e->proc_mu);
        ended = e->process->poll();
    }
    if (ended) {
        std::string tail;
        if (const auto text = common::read_file(log_path))
            tail = text->size() > 400 ? text->substr(text->size() - 400) : *text;
        common::log("❌ Cast encoder ended at once (exit code " + std::to_string(*ended) + "): " + tail);
        // Works without a writer thread, which has not been started yet.
        close_encoder(*e);
        answer(c, {{"error", "Audio encoder (ffmpeg) failed to start"}});
        return false;
    }
    // The thread holds a reference to its own encoder, so dropping the table entry does not end
    // it. It returns on the end marker or a failed write, and close_encoder joins it.
    e->writer = std::jthread([e, port] {
        common::name_this_thread("cast-writer");
        // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole
        // process; here it should be just a failed write.
        common::SigpipeGuard guard;
        for (;;) {
            std::optional<std::string> frame;
            {
                // The lock covers taking one frame and not the write, so handle_audio can go on
                // queueing while ffmpeg is slow.
                std::unique_lock lk(e->mu);
                e->cv.wait(lk, [&] { return !e->wq.empty(); });
                frame = std::move(e->wq.front());
                e->wq.pop_front();
            }
            if (!frame) return;
            if (!write_all(e->process->stdin_fd(), *frame)) {
                common::log("⚠️ mc_writer_" + std::to_string(port) + ": write to ffmpeg failed");
                // The table entry stays until the session ends or monitor_pass finds the process
                // ended; until then handle_audio keeps the queue at its limit.
                return;
            }
        }
    });
    // Registered last, so neither the monitor nor handle_audio meets an encoder without its
    // writer.
    std::lock_guard lk(mu_);
    ffmpeg_mc_streams_[key] = e;
    return true;
}

// Call this without mu_ held and with the encoder out of the table: it can take several seconds.
// The order matters: end marker, terminate, join the writer, close stdin, then wait for the
// process.
void CastSocket::close_encoder(CastEncoder& e) {
    {
        std::lock_guard lk(e.mu);
        e.wq.clear();
        e.wq.push_back(std::nullopt);
    }
    e.cv.notify_all();
    {
        std::lock_guard lk(e.proc_mu);
        // Comes before the join because the writer may be blocked on a full pipe; ffmpeg's end
        // breaks the pipe and lets the write return.
        if (e.process && !e.process->poll()) e.process->terminate();
    }
    if (e.writer.joinable()) e.writer.join();
    std::lock_guard lk(e.proc_mu);
    if (e.process) {
        // Not before the writer is joined, as that thread writes to this descriptor.
        e.process->close_stdin();
        bool ended = false;
        // Up to 30 polls 100 ms apart give ffmpeg about 3 seconds to finish before it is killed.
        for (int i = 0; i < 30 && !ended; ++i) {
            ended = e.process->poll().has_value();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            e.process->kill();
            e.process->wait(std::chrono::seconds(2));
        }
    }
    if (e.log_fd >= 0) {
        ::close(e.log_fd);
        // Keeps a second call from closing a descriptor number that may be in use again by then.
        e.log_fd = -1;
    }
}

void CastSocket::handle_audio(const Connection& c, std::string frame) {
    const std::string key = key_of(*c);
    std::shared_ptr<CastEncoder> e;
    {
        std::lock_guard lk(mu_);
        // The copied pointer keeps the encoder alive after mu_ is released, even if its session
        // ends meanwhile.
        if (const auto it = ffmpeg_mc_streams_.find(key); it != ffmpeg_mc_streams_.end()) e = it->second;
    }
    if (e) {
        {
            std::lock_guard lk(e->mu);
            // A slow encoder loses the oldest audio, never the latency.
            if (e->wq.size() >= kCastQueueFrames) {
                // With 64 frames waiting, the 65th pushes out the oldest and the queue stays at
                // 64.
                e->wq.pop_front();
                ++e->dropped;
            }
            e->wq.push_back(std::move(frame));
        }
        e->cv.notify_one();
        return;
    }
    const auto sender = ctx_.media->rtp_stream(key);
    // Audio before a start or after a stop has no sender and is dropped without an answer.
    if (!sender) return;
    try {
        if (!sender->send_audio(frame)) answer(c, {{"error", "Error sending audio data"}});
    } catch (const std::exception& ex) {
        answer(c, {{"error", std::string("RTP send error: ") + ex.what()}});
    }
}

std::optional<std::pair<int, std::string>> CastSocket::end_session(const std::string& key) {
    std::shared_ptr<CastEncoder> e;
    std::optional<std::pair<int, std::string>> session;
    {
        // Both entries leave the tables under one lock, so when a stop and a disconnect meet, just
        // one of them gets the session.
        std::lock_guard lk(mu_);
        if (const auto it = ffmpeg_mc_streams_.find(key); it != ffmpeg_mc_streams_.end()) {
            e = it->second;
            ffmpeg_mc_streams_.erase(it);
        }
        if (const auto it = sessions_.find(key); it != sessions_.end()) {
            session = it->second;
            sessions_.erase(it);
        }
    }
    if (e) close_encoder(*e);
    const auto sender = ctx_.media->remove_rtp_stream(key);
    // A sender that the web's port release already ended has had its stops published.
    if (!e && !sender) return std::nullopt;
    // The session row comes first; without one, the port and client id that WebMedia kept with the
    // sender are used.
    return session ? session : sender;
}

// Must not be called with mu_ held when to_pages is set, because broadcast_to_clients locks it.
// The id, such as "microphone_5004", is the one handle_start announced.
void CastSocket::publish_stops(int port, const std::string& web_client_id, bool to_pages) {
    WebMedia& media = *ctx_.media;
    media.publish_call_topic_stop(port);
    const std::string mic = "microphone_" + std::to_string(port);
    media.publish_mc_stream_stop(mic, port, web_client_id);
    if (!to_pages) return;
    ordered_json notice = {{"client_id", mic}, {"port", port}, {"server_id", media.console_name()}};
    if (!web_client_id.empty()) notice["web_client_id"] = web_client_id;
    broadcast_to_clients("stream_stop_mic", notice);
}

void CastSocket::handle_stop(const Connection& c) {
    // Stops go out when there was a session to end, yet the client is told "stopped" either way.
    if (const auto session = end_session(key_of(*c))) publish_stops(session->first, session->second, false);
    answer(c, {{"status", "stopped"}});
}

void CastSocket::on_close(const Connection& c) {
    const std::string key = key_of(*c);
    {
        std::lock_guard lk(mu_);
        // Taken out first, so the broadcast in publish_stops no longer addresses the closed
        // connection.
        websocket_clients_.erase(key);
    }
    if (const auto session = end_session(key)) {
        publish_stops(session->first, session->second, true);
        common::log("🛑 WS disconnect cleanup: stops published (port=" + std::to_string(session->first) +
                    ")");
    }
}

void CastSocket::broadcast_to_clients(const std::string& type, const ordered_json& data) {
    // A copy of the list lets the sends run without mu_, so handlers are not held up by a
    // broadcast.
    std::vector<Connection> clients;
    {
        std::lock_guard lk(mu_);
        for (const auto& [key, c] : websocket_clients_) clients.push_back(c);
    }
    if (clients.empty()) return;
    const std::string text = ordered_json{{"type", type}, {"data", data}}.dump();
    for (const auto& c : clients) {
        // Queued on the server's own threads; a closed peer only fails its own send.
        if (!c->send_text(text) && c->is_open())
            common::log("Error broadcasting to WebSocket client: send queue full");
    }
}

// ---- the web's port release and the bridge ----

void CastSocket::stop_on_port(int port, const std::string& except_web_client_id, bool publish_stops_too) {
    std::vector<std::string> keys;
    {
        std::lock_guard lk(mu_);
        for (const auto& [key, s] : sessions_)
            if (s.first == port) keys.push_back(key);
    }
    for (const auto& key : keys) {
        const auto session = end_session(key);
        if (!session) continue;
        // The named client's session has been ended like the others; the exception just holds back
        // its stop messages.
        if (!except_web_client_id.empty() && session->second == except_web_client_id) continue;
        if (publish_stops_too) publish_stops(session->first, session->second, true);
    }
}

void CastSocket::stop_cast_on_port(int port, const std::string& web_client_id) {
    std::vector<std::string> keys;
    {
        std::lock_guard lk(mu_);
        // An empty client id matches every session on the port. Nothing is published here, unlike
        // in stop_on_port.
        for (const auto& [key, s] : sessions_)
            if (s.first == port && (web_client_id.empty() || s.second == web_client_id)) keys.push_back(key);
    }
    for (const auto& key : keys) end_session(key);
}

std::vector<std::pair<int, std::string>> CastSocket::active_ports() const {
    std::vector<std::pair<int, std::string>> out;
    std::lock_guard lk(mu_);
    // One entry per session, so a port used by two connections is listed twice.
    for (const auto& [key, s] : sessions_) out.emplace_back(s.first, "cast");
    return out;
}

std::size_t CastSocket::encoder_count() const {
    std::lock_guard lk(mu_);
    // Counts high-quality sessions alone, with ended encoders included until they are removed.
    return ffmpeg_mc_streams_.size();
}

// ---- monitor and logs ----

void CastSocket::_start_ffmpeg_monitor() {
    std::lock_guard lk(server_mu_);
    if (monitor_.joinable()) return;
    monitor_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("cast-monitor");
        // The sleep comes first, so the first pass runs 30 seconds after the start; a false result
        // ends the loop.
        while (clock_->sleep_for(std::chrono::seconds(30), st)) {
            try {
                monitor_pass();
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole process, so it is
                // logged and the next pass goes ahead.
                common::log(std::string("⚠️ FFmpeg MC monitor: ") + e.what());
            }
        }
    });
}

int CastSocket::monitor_pass() {
    std::vector<std::pair<std::string, std::shared_ptr<CastEncoder>>> dead;
    const double now = clock_->wall_seconds();
    {
        std::lock_guard lk(mu_);
        for (const auto& [key, e] : ffmpeg_mc_streams_) {
            std::optional<int> ended;
            {
                std::lock_guard plk(e->proc_mu);
                if (e->process) ended = e->process->poll();
            }
            if (!e->process || ended) {
                common::log("⚠️ FFmpeg MC process crashed for client " + key +
                            " (exit code: " + (ended ? std::to_string(*ended) : std::string("None")) + ")");
                dead.emplace_back(key, e);
            } else if (now - e->start_time > kCastMaxSessionSec) {
                dead.emplace_back(key, e);
            }
        }
        for (const auto& [key, e] : dead) {
            // With both rows gone, a later disconnect finds no encoder to end and does not publish
            // the same stops again.
            ffmpeg_mc_streams_.erase(key);
            sessions_.erase(key);
        }
    }
    // Done after mu_ is released, since close_encoder may wait for seconds and publish_stops locks
    // mu_ itself.
    for (const auto& [key, e] : dead) {
        close_encoder(*e);
        if (e->dest_port) publish_stops(e->dest_port, e->web_client_id, true);
    }
    if (!dead.empty())
        common::log("🧹 Cleaned up " + std::to_string(dead.size()) + " dead FFmpeg MC streams");
    return static_cast<int>(dead.size());
}

void CastSocket::_cast_cleanup_old_logs() {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // With the error code a missing or unreadable directory gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(ctx_.support_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("cast_ffmpeg") || !name.ends_with(".log")) continue;
        std::error_code tec;
        const auto written = fs::last_write_time(entry.path(), tec);
        // The plain "cast_ffmpeg.log" goes whatever its age, the others after 7 days; a file whose
        // time cannot be read is kept.
        if (name == "cast_ffmpeg.log" || (!tec && now - written > std::chrono::hours(24 * 7)))
            fs::remove(entry.path(), tec);
    }
}

// ---- notification WebSocket ----

void CastSocket::start_notification_websocket_server(int port) {
    core::WebSocketHandlers h;
    h.on_open = [this](const Connection& c) {
        WebMedia& media = *ctx_.media;
        ordered_json streams = ordered_json::array();
        for (const auto& id : media.stream_ids()) {
            const auto e = media.stream(id);
            // A stream may have ended between the listing of ids and this lookup.
            if (!e) continue;
            streams.push_back({{"client_id", id},
                               {"destination", e->destination},
                               {"port", e->port},
                               {"file", e->file ? ordered_json(*e->file) : ordered_json(nullptr)},
                               {"is_microphone", e->is_microphone}});
        }
        if (!streams.empty()) answer(c, {{"type", "active_streams"}, {"streams", streams}});
    };
    auto server = std::make_unique<core::WebSocketServer>(core::WebSocketOptions{}, h);
    const auto r = server->listen(listener("notify", port, nullptr));
    if (!r.ok) {
        common::log("⚠️ Notification WebSocket on " + std::to_string(port) + ": " + r.error);
        return;
    }
    server->start();
    common::log("🔔 Notification WebSocket on :" + std::to_string(r.port));
    std::lock_guard lk(server_mu_);
    notification_server_ = std::move(server);
}

}  // namespace qiv::web::media
