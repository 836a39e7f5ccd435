/*
 * Drives the background work around SIP and owns the ringtone player process. start launches a
 * loop that writes a not-registered status while no SIP client exists, a loop that runs the config
 * steps, and a thread that fetches network information once. ensure_ring_state_for_sip reads the
 * call status file and starts or stops the ringtone to match. ring_mu_ guards the ringtone state:
 * public methods take it and the _locked helpers expect it held. stop ends the ringtone first,
 * then joins the threads.
 */
#include "runtime/backend_manager.hpp"

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/sip_service.hpp"

namespace qiv::runtime {

using namespace std::chrono_literals;

namespace {

// Wall-clock seconds after a stop during which an unforced start is refused, so a status file that
// still says "Incoming:" cannot restart a ringtone just silenced. Stopped at 100.0, unforced
// starts do nothing until 104.0.
constexpr double kRingSuppressSeconds = 4.0;

common::RunOptions with_timeout(std::chrono::milliseconds t) {
    common::RunOptions o;
    o.timeout = t;
    return o;
}

// The pass runs before the first sleep, and the period counts from the end of one pass to the
// start of the next. An exception leaving a thread function ends the process, so each pass has to
// catch its own.
void loop_every(std::stop_token st, common::Clock& clock, std::chrono::milliseconds period,
                const std::function<void()>& pass) {
    while (!st.stop_requested()) {
        pass();
        clock.sleep_for(period, st);
    }
}

}  // namespace

BackendManager::BackendManager(BackendManagerContext ctx) : ctx_(std::move(ctx)) {
    if (!ctx_.clock) ctx_.clock = common::system_clock();
}

BackendManager::~BackendManager() {
    // The threads capture this, and the mutexes, declared after them, are destroyed before them.
    // They have to be joined here, while the members they use still exist.
    stop();
}

void BackendManager::start() {
    if (running_.exchange(true)) {
        common::log("⚠️ BackendManager already running");
        return;
    }
    auto& clock = *ctx_.clock;
    sip_thread_ = std::jthread([this, &clock](std::stop_token st) {
        common::name_this_thread("bm-sip-status");
        loop_every(st, clock, 500ms, [this] { sip_status_pass(); });
    });
    config_thread_ = std::jthread([this, &clock](std::stop_token st) {
        common::name_this_thread("bm-mqtt-config");
        loop_every(st, clock, 500ms, [this] {
            try {
                if (ctx_.config_step) ctx_.config_step();
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ MQTT reconnect error: ") + e.what());
            }
        });
    });
    network_thread_ = std::jthread([this](std::stop_token) {
        common::name_this_thread("bm-network-info");
        try {
            if (ctx_.fetch_network_info) ctx_.fetch_network_info();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Network info error: ") + e.what());
        }
    });
    common::log("✅ BackendManager started");
}

void BackendManager::stop() {
    const bool was_running = running_.exchange(false);
    _stop_ring();
    for (auto* t : {&sip_thread_, &config_thread_, &network_thread_}) {
        t->request_stop();
        if (t->joinable()) t->join();
    }
    if (was_running) common::log("⏹️ BackendManager stopped");
}

void BackendManager::set_sip_references(std::shared_ptr<SipFacade> lib) {
    {
        std::lock_guard lk(sip_mu_);
        lib_ = lib;
    }
    // Registered after sip_mu_ is released, so the facade is not called with the lock held. The
    // callback holds a bare pointer to this manager, which has to outlive its use by the facade.
    if (lib) lib->set_stop_ring_callback([this] { _stop_ring(); });
}

void BackendManager::sip_status_pass() {
    try {
        const double now = ctx_.clock->monotonic_seconds();
        {
            std::lock_guard lk(sip_mu_);
            // The first pass reads the flag because last_enabled_check_ starts at -1e18. After
            // that the 0.5 s loop reuses the cached answer for about ten passes. Without a reader
            // SIP counts as enabled, and when it is off no status is written.
            if (now - last_enabled_check_ >= 5.0) {
                last_enabled_check_ = now;
                sip_enabled_ = ctx_.sip_enabled_from_file ? ctx_.sip_enabled_from_file() : true;
            }
            if (!sip_enabled_) return;
        }
        auto lib = ctx_.sip ? ctx_.sip() : nullptr;
        if (lib && lib->has_client()) return;  // the client keeps the call status itself
        nlohmann::ordered_json rec;
        rec["console_name"] = ctx_.console_name ? ctx_.console_name() : std::string("Console");
        rec["registered"] = false;
        rec["in_call"] = false;
        rec["call_info"] = "";
        common::write_store(ctx_.support_dir / "sip_status.json", common::dumps(rec));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ SIP check error: ") + e.what());
    }
}

// Directories in the setting are dropped: "../x/bell.mp3" looks for bell.mp3 in the alarm folder,
// and "tones/" leaves an empty name and gives ring.mp3. The fallback is returned without a test,
// so the caller has to check that it exists.
std::filesystem::path BackendManager::ring_file(const RingSettings& s) const {
    const auto dir = ctx_.alarm_dir.empty() ? ctx_.install_root / "alarm" : ctx_.alarm_dir;
    std::string name = common::trim(s.ringtone);
    name = std::filesystem::path(name).filename().string();  // base name only
    if (!name.empty() && name != "." && name != "..") {
        auto candidate = dir / name;
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return dir / "ring.mp3";
}

// The second column is the sink name. A name starting with alsa_output wins at once, even after
// other candidates; otherwise the first name left over is used. With bluez_sink.a listed before
// alsa_output.b the result is alsa_output.b, and with only virtual or null sinks it is empty.
std::optional<std::string> BackendManager::pick_hw_sink(const std::string& out) {
    std::optional<std::string> other;
    for (const auto& raw : common::split(out, '\n')) {
        const std::string line = common::trim(raw);
        if (line.empty()) continue;
        std::vector<std::string> fields;
        if (line.find('\t') != std::string::npos) {
            fields = common::split(line, '\t');
        } else {
            for (auto& f : common::split(line, ' '))
                if (!f.empty()) fields.push_back(f);
        }
        if (fields.size() < 2) continue;
        const std::string name = common::trim(fields[1]);
        const std::string lower = common::to_lower(name);
        if (name.empty() || lower.find("virtualsink") != std::string::npos ||
            lower.find("null") != std::string::npos)
            continue;
        if (name.rfind("alsa_output", 0) == 0) return name;
        if (!other) other = name;
    }
    return other;
}

std::optional<std::string> BackendManager::find_sink_input(const std::string& out, pid_t pid) {
    std::string current;
    // The quotes make the match exact: pid 123 must not match the line for "1234".
    const std::string needle = "\"" + std::to_string(pid) + "\"";
    for (const auto& raw : common::split(out, '\n')) {
        const std::string line = common::trim(raw);
        if (line.rfind("Sink Input #", 0) == 0) {
            current = line.substr(std::string("Sink Input #").size());
        } else if (line.find("application.process.id") != std::string::npos &&
                   line.find(needle) != std::string::npos && !current.empty()) {
            return current;
        }
    }
    return std::nullopt;
}

void BackendManager::_play_ring(bool force) {
    std::lock_guard lk(ring_mu_);
    play_ring_locked(force);
}

// Needs ring_mu_ held. A live player turns the call into a no-op, even with force, while an exited
// one is dropped and replaced. A missing file leaves ring_state_ true and a failed spawn sets it
// false; in both cases a later call tries again.
void BackendManager::play_ring_locked(bool force) {
    try {
        const double now = ctx_.clock->wall_seconds();
        if (force) {
            ring_suppress_until_ = 0;
        } else if (now < ring_suppress_until_) {
            return;
        }
        if (ring_state_ && ring_process_ && !ring_process_->poll()) return;
        ring_state_ = true;
        if (ring_process_ && ring_process_->poll()) ring_process_.reset();

        const RingSettings settings = ctx_.ring_settings ? ctx_.ring_settings() : RingSettings{};
        const auto file = ring_file(settings);
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            common::log("⚠️ Ringtone file not found: " + file.string());
            return;  // wanted but silent; the next sync pass tries again
        }
        std::string player = "ffplay";
        if (auto found = common::which("ffplay")) {
            player = *found;
        } else if (std::filesystem::exists("/usr/bin/ffplay", ec)) {
            player = "/usr/bin/ffplay";
        }
        const int vol = std::clamp(settings.volume, 0, 100);
        common::Child::Options opts;
        std::optional<std::string> sink;
        if (auto r = common::run({"pactl", "list", "sinks", "short"}, with_timeout(2000ms)); r.ok())
            sink = pick_hw_sink(r.out);
        // PULSE_SINK steers this one player and leaves the system's default sink alone. If pactl
        // fails or lists no usable sink, the player goes to the default.
        if (sink) opts.extra_env["PULSE_SINK"] = *sink;
        ring_process_ = common::Child::spawn(
            {player, "-nodisp", "-loop", "0", "-volume", std::to_string(vol), file.string()}, opts);
        if (!ring_process_) {
            common::log("⚠️ ffplay not found (tried " + player + "), install ffmpeg or set PATH");
            ring_state_ = false;
            return;
        }
        common::log("🔔 Ringtone started: " + file.string() + " (volume=" + std::to_string(vol) +
                    "%, sink=" + (sink ? *sink : std::string("default")) + ")");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Ring play failed: ") + e.what());
        ring_state_ = false;
        ring_process_.reset();
    }
}

void BackendManager::_stop_ring() {
    std::lock_guard lk(ring_mu_);
    stop_ring_locked();
}

// Needs ring_mu_ held. The player gets 2 s to exit after terminate, then is killed and waited for
// up to 0.5 s more. The lock stays held meanwhile, so callers of ring_state and ring_pid can wait
// that long.
void BackendManager::stop_ring_locked() {
    ring_state_ = false;
    ring_suppress_until_ = ctx_.clock->wall_seconds() + kRingSuppressSeconds;
    auto proc = std::move(ring_process_);
    if (!proc) return;
    proc->terminate();
    if (!proc->wait(2000ms)) {
        proc->kill();
        proc->wait(500ms);
    }
}

std::filesystem::path BackendManager::status_file() const {
    auto lib = ctx_.sip ? ctx_.sip() : nullptr;
    if (lib) {
        const std::string p = lib->status_file_path();
        if (!p.empty()) return p;
    }
    if (ctx_.support_dir.empty()) return {};
    return ctx_.support_dir / "sip_status.json";
}

void BackendManager::ensure_ring_state_for_sip() {
    try {
        const auto path = status_file();
        if (path.empty()) return;
        const auto text = common::read_file(path);
        if (!text) return;
        const auto rec = common::parse_json(*text);
        if (!rec || !rec->is_object() || !rec->contains("in_call")) return;
        const auto& in_call = (*rec)["in_call"];
        const bool calling = in_call.is_boolean() ? in_call.get<bool>() : false;
        std::string info;
        if (rec->contains("call_info")) {
            const auto& ci = (*rec)["call_info"];
            info = ci.is_string() ? ci.get<std::string>() : common::dumps(ci);
        }
        std::lock_guard lk(ring_mu_);
        // Stopping takes two passes in a row without an incoming call, so one stray status does
        // not cut the ringtone. Incoming, idle, incoming counts 0, 1, 0 and keeps ringing; idle
        // twice reaches 2 and stops. An unreadable or malformed file returns earlier and leaves
        // the counter alone.
        if (calling && info.rfind("Incoming:", 0) == 0) {
            ring_stop_confirm_ = 0;
            play_ring_locked(false);
        } else if (++ring_stop_confirm_ >= 2) {
            ring_stop_confirm_ = 0;
            stop_ring_locked();
        }
    } catch (const std::exception&) {
    }
}

void BackendManager::set_ring_volume_live(int vol) {
    vol = std::clamp(vol, 0, 100);
    // The pid is copied and the lock released before pactl runs, since its two calls may take 3 s
    // each.
    std::optional<pid_t> pid = ring_pid();
    if (!pid) return;
    try {
        auto r = common::run({"pactl", "list", "sink-inputs"}, with_timeout(3000ms));
        if (r.ok()) {
            if (auto idx = find_sink_input(r.out, *pid)) {
                common::run({"pactl", "set-sink-input-volume", *idx, std::to_string(vol) + "%"},
                            with_timeout(3000ms));
                common::log("ring volume live -> " + std::to_string(vol) + "% (sink-input " + *idx + ")");
                return;
            }
        }
    } catch (const std::exception& e) {
        common::log(std::string("ring live pactl failed: ") + e.what());
    }
    try {
        std::lock_guard lk(ring_mu_);
        stop_ring_locked();
        // Forced because the stop just above opened the 4 s suppression window. Both steps run
        // under one lock so that no other start or stop falls between them.
        play_ring_locked(true);
        common::log("ring volume live -> " + std::to_string(vol) + "% (respawn)");
    } catch (const std::exception& e) {
        common::log(std::string("ring respawn failed: ") + e.what());
    }
}

bool BackendManager::ring_state() const {
    std::lock_guard lk(ring_mu_);
    return ring_state_;
}

std::optional<pid_t> BackendManager::ring_pid() const {
    std::lock_guard lk(ring_mu_);
    if (!ring_process_) return std::nullopt;
    return ring_process_->pid();
}

}  // namespace qiv::runtime
