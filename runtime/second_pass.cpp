/*
 * Carries out, once per pass, the work that callers queued: SIP commands first, then the azan
 * step, then the feed step. Requests wait in SipHandover behind its mutex, where a newer call or
 * music command replaces one still waiting. Inside the SIP part a rebuild comes before the call
 * and music commands, which both fetch the facade afresh and so meet the rebuilt one. Music starts
 * on a separate loader thread, and its command stays queued over several passes until an outcome
 * settles it or the time limit drops it.
 */
#include "runtime/second_pass.hpp"

#include <cstdlib>
#include <map>

#include "common/clock.hpp"
#include "common/exception_text.hpp"
#include "common/thread_name.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "runtime/sip_service.hpp"

namespace qiv::runtime {

namespace {

// The whole trimmed text must be a number: strtod stops at the first character it cannot use, so "
// 80 " gives 80 while "80%" stops at "%" and gives nothing.
std::optional<double> to_number(const std::string& s) {
    const std::string t = common::trim(s);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (!end || *end != '\0') return std::nullopt;
    return v;
}

// Only `s` is lowered, so `prefix` must be passed in lower case. An `s` shorter than the prefix
// simply compares unequal.
bool starts_with_ci(const std::string& s, const std::string& prefix) {
    return common::to_lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

// --- SipHandover ---

void SipHandover::request_sip_rebuild() {
    std::lock_guard lk(mu_);
    change_sip_ = true;
}

void SipHandover::queue_call(std::vector<std::string> call_info) {
    std::lock_guard lk(mu_);
    call_info_ = std::move(call_info);
    make_call_ = true;
}

void SipHandover::queue_music(SipMusicCommand cmd) {
    std::lock_guard lk(mu_);
    music_ = std::move(cmd);
}

void SipHandover::clear_music() {
    std::lock_guard lk(mu_);
    music_.reset();
}

void SipHandover::set_force_hangup(bool v) {
    std::lock_guard lk(mu_);
    force_hangup_ = v;
}

bool SipHandover::take_sip_rebuild() {
    std::lock_guard lk(mu_);
    return std::exchange(change_sip_, false);
}

std::optional<std::vector<std::string>> SipHandover::take_call() {
    std::lock_guard lk(mu_);
    // The flag, not the content, marks a waiting call: call_info_ keeps its last value after being
    // taken, and the cleared flag stops the next pass from running it again.
    if (!std::exchange(make_call_, false)) return std::nullopt;
    return call_info_;
}

std::optional<SipMusicCommand> SipHandover::music() const {
    std::lock_guard lk(mu_);
    return music_;
}

void SipHandover::set_music_ts_if_missing(double ts) {
    std::lock_guard lk(mu_);
    // The first time stamp sticks, so retries do not push back the time limit that music_command()
    // measures from it. A newly queued command replaces the old one together with its stamp.
    if (music_ && !music_->ts) music_->ts = ts;
}

bool SipHandover::force_hangup() const {
    std::lock_guard lk(mu_);
    return force_hangup_;
}

// --- SecondPass ---

SecondPass::SecondPass(SecondPassContext ctx) : ctx_(std::move(ctx)) {
    if (!ctx_.clock) ctx_.clock = common::system_clock();
}

SecondPass::~SecondPass() {
    // The loader thread uses this object's clock, hand-over and loading flag, so it has to end
    // before they are destroyed.
    join_loader();
}

void SecondPass::join_loader() {
    std::lock_guard lk(loader_mu_);
    if (loader_.joinable()) loader_.join();
}

void SecondPass::run() {
    ++loop_time_index_;
    try {
        sip_step();
    } catch (...) {
        // The SIP step's own failures never stop the other steps.
        common::log("⚠️ SIP step failed: " + common::current_exception_text());
    }
    // This step and the next let only std::exception be caught; anything else thrown by a hook
    // leaves run().
    try {
        if (ctx_.azan_step) ctx_.azan_step();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Azan check error: ") + e.what());
    }
    try {
        if (ctx_.feed_step) ctx_.feed_step();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ handle_time_weather_updates error: ") + e.what());
    }
}

void SecondPass::sip_step() {
    try {
        if (ctx_.ring_sync) ctx_.ring_sync();
    } catch (...) {
        common::log("⚠️ Ring settings sync failed: " + common::current_exception_text());
    }
    // Taking the request clears it before the work starts, so a rebuild that fails is not repeated
    // on the next pass unless it is requested again.
    if (handover_.take_sip_rebuild()) {
        try {
            const std::string who = ctx_.reload_sip_settings ? ctx_.reload_sip_settings() : std::string();
            common::log("📞 SIP settings reloaded: " + who);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Error reloading settings: ") + e.what());
        }
        // Reached even when the reload above failed. The old library is destroyed before
        // init_sip() brings SIP up again, and a failed destroy does not prevent that. An exception
        // from init_sip() ends the SIP step for this pass, leaving queued call and music commands
        // for the next one.
        if (ctx_.sip) {
            try {
                if (auto lib = ctx_.sip->facade()) lib->destroy();
            } catch (...) {
                common::log("⚠️ SIP library destroy before the rebuild failed: " +
                            common::current_exception_text());
            }
            ctx_.sip->init_sip();
        }
    }
    call_command();
    music_command();
}

// The first element picks the action: "volume" with two levels, one of the hang-up words, "call"
// without a number to answer, or "call" and "paging" with a number to dial. The command is taken
// before the checks, so it is dropped when there is no SIP service or the action is unknown.
void SecondPass::call_command() {
    auto call = handover_.take_call();
    if (!call || call->empty() || !ctx_.sip) return;
    const std::string action = common::trim((*call)[0]);
    auto lib = ctx_.sip->facade();
    if (action == "volume") {
        if (call->size() < 3) return;
        try {
            const auto tx = to_number((*call)[1]);
            const auto rx = to_number((*call)[2]);
            std::map<std::string, int> applied;
            if (lib) {
                // A level that is negative or not a number leaves its direction alone: {"volume",
                // "80", "-1"} sets only the transmit level and saves {"tx": 80}.
                if (tx && *tx >= 0) {
                    lib->conf_set_tx_level(0, *tx);
                    applied["tx"] = static_cast<int>(*tx);
                }
                if (rx && *rx >= 0) {
                    // While music plays into a call the receive level is a temporary one, so the
                    // new value goes into the saved level instead of the live one. It is recorded
                    // as applied in both cases.
                    if (lib->music_prev_rx_volume()) {
                        lib->set_music_prev_rx_volume(*rx);  // applies when the music ends
                    } else {
                        lib->conf_set_rx_level(0, *rx);
                    }
                    applied["rx"] = static_cast<int>(*rx);
                }
            }
            // Without a facade nothing was applied, so the saved volumes stay as they were. Saved
            // values are whole numbers: 80.7 is applied as given but saved as 80.
            if (!applied.empty()) ctx_.sip->persist_sip_volume(applied);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ SIP volume apply error: ") + e.what());
        }
        return;
    }
    if (action == "discal" || action == "bye" || action == "hangup" || action == "stop") {
        try {
            if (lib) lib->hangup();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ SIP hangup error: ") + e.what());
        }
        return;
    }
    const std::string number = call->size() > 1 ? common::trim((*call)[1]) : std::string();
    if (action == "call" && number.empty()) {
        try {
            // 200 is the SIP status "OK", which accepts the incoming call.
            if (lib) lib->answer_call(200);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ SIP answer error: ") + e.what());
        }
        return;
    }
    if ((action == "call" || action == "paging") && !number.empty() && ctx_.sip->sip_available() && lib) {
        try {
            const std::string host = ctx_.sip_host ? common::trim(ctx_.sip_host()) : std::string();
            // Number 101 with host "pbx" gives "sip:101@pbx"; with no host it is "sip:101".
            const std::string uri = host.empty() ? "sip:" + number : "sip:" + number + "@" + host;
            lib->make_call(uri);
            common::log("📞 Outgoing SIP " + action + ": " + uri);
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ SIP make_call error: ") + e.what());
        }
    }
}

std::optional<std::string> SecondPass::resolve_music_path(const std::string& path) const {
    // Keeps only the last component, so subfolders in the request are dropped: "music\a\b.mp3"
    // becomes "b.mp3". Backslashes are turned first because filename() does not split on them on
    // every platform.
    const auto base = [&] {
        std::string p = path;
        for (auto& c : p)
            if (c == '\\') c = '/';
        return std::filesystem::path(p).filename().string();
    };
    // A link may lead elsewhere inside the folder, never out of it. A missing file stays as
    // named: the player reports it.
    const auto confined = [](const std::filesystem::path& dir,
                             const std::filesystem::path& p) -> std::optional<std::string> {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is missing still counts
        // as present and has to pass the real-path check.
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec)) &&
            !common::real_path_inside(dir, p))
            return std::nullopt;
        return p.string();
    };
    if (starts_with_ci(path, "music/") || starts_with_ci(path, "music\\"))
        return confined(ctx_.music_dir, ctx_.music_dir / base());
    if (starts_with_ci(path, "alarm/") || starts_with_ci(path, "alarm\\"))
        return confined(ctx_.alarm_dir, ctx_.alarm_dir / base());
    // Any other path comes from the broker as is: it must already lie inside the music or
    // alarm folder.
    const auto p = std::filesystem::path(path).lexically_normal();
    for (const auto& dir : {ctx_.music_dir, ctx_.alarm_dir}) {
        if (dir.empty() || !p.is_absolute()) continue;
        // Compares by path component, not by characters: under "/music", "/music/a/b.mp3" gives
        // "a/b.mp3", while "/music2/b.mp3" gives "../music2/b.mp3" and is turned down. "." would
        // be the folder itself.
        const auto rel = p.lexically_relative(dir.lexically_normal());
        if (!rel.empty() && rel != "." && *rel.begin() != "..") return confined(dir, p);
    }
    return std::nullopt;
}

// Works on a copy and leaves the command queued, so a play command that cannot start yet, for
// instance because the call is not connected, is tried again on later passes.
void SecondPass::music_command() {
    auto cmd = handover_.music();
    if (!cmd) return;
    auto lib = ctx_.sip ? ctx_.sip->facade() : nullptr;
    if (cmd->action == "stop_music") {
        try {
            if (lib) {
                lib->set_music_broadcast_active(false);
                if (lib->has_music_file_player()) {
                    lib->stop_music_file();
                    common::log("🎵 SIP baresip music stopped");
                } else if (lib->has_media()) {
                    lib->media_stop_music();
                    common::log("🎵 SIP music stopped");
                }
            }
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ SIP stop_music error: ") + e.what());
        }
        // Cleared even when stopping failed or there is no facade, so a stop is tried once.
        handover_.clear_music();
        return;
    }
    if (cmd->action != "play_music") return;
    try {
        if (lib) {
            lib->set_music_broadcast_active(true);
            if (lib->has_media()) lib->media_set_music_mode(true);
        }
        const auto resolved = resolve_music_path(cmd->music_path);
        if (!resolved) {
            common::log("⚠️ SIP music: path outside the music and alarm folders refused: " +
                        cmd->music_path);
            handover_.clear_music();
            return;
        }
        // The flag admits one loader at a time. A pass that finds it set starts nothing but still
        // reaches the time limit check below.
        if (!music_loading_.exchange(true)) {
            const std::string file = *resolved;
            const bool mute = cmd->mute_remote;
            std::lock_guard lk(loader_mu_);
            // The earlier loader cleared the flag as its last step, so this join waits only for
            // its exit. The lock keeps join_loader() from joining the same thread at once.
            if (loader_.joinable()) loader_.join();
            // File, mute setting and facade are captured by value: the thread's shared pointer
            // keeps the facade object alive even if a rebuild replaces it meanwhile.
            loader_ = std::jthread([this, lib, file, mute] {
                common::name_this_thread("music-loader");
                const double now = ctx_.clock->monotonic_seconds();
                try {
                    if (!lib) {
                        common::log("⚠️ SIP music: RTP not ready yet (call not connected).");
                    } else if (lib->has_music_file_player()) {
                        if (lib->start_music_file(file, mute)) {
                            common::log("🎵 SIP baresip music started: " + file +
                                        " (mute_remote=" + (mute ? "True" : "False") + ")");
                        } else {
                            common::log("⚠️ SIP baresip music failed: " + file);
                        }
                        // With the native player the first result is final, started or failed,
                        // whereas the media engine below clears the command only on success and
                        // leaves a failure to be retried.
                        handover_.clear_music();
                    } else if (!lib->has_media()) {
                        common::log("⚠️ SIP music: RTP not ready yet (call not connected).");
                    } else {
                        lib->media_set_mute_remote(mute);
                        if (lib->media_set_music_file(file)) {
                            common::log("🎵 SIP music started: " + file +
                                        " (mute_remote=" + (mute ? "True" : "False") + ")");
                            handover_.clear_music();
                        } else {
                            common::log("⚠️ SIP music failed to start (file not found/ffmpeg error): " +
                                        file);
                        }
                    }
                } catch (const std::exception& e) {
                    common::log(std::string("⚠️ SIP play_music error: ") + e.what());
                }
                handover_.set_music_ts_if_missing(now);
                music_loading_ = false;
            });
        }
        const double now = ctx_.clock->monotonic_seconds();
        handover_.set_music_ts_if_missing(now);
        // A command first tried at 100.0 is still retried at 110.0 and dropped at the first pass
        // after that. The time is monotonic, so changes to the wall clock do not shift the limit.
        if (auto cur = handover_.music(); cur && cur->ts && now - *cur->ts > 10.0) handover_.clear_music();
    } catch (const std::exception& e) {
        // The flag is raised before the thread exists, and creating a thread can throw; left
        // raised, it would keep later passes from starting a loader.
        music_loading_ = false;
        common::log(std::string("⚠️ SIP play_music error: ") + e.what());
    }
}

}  // namespace qiv::runtime
