/*
 * Plays the call to prayer on network speakers at five daily slots, or on request. A periodic
 * timer step reloads settings and times when the date changes, starts a slot that has just come
 * due, and cleans up once the encoder process has ended. Starting claims the speakers, publishes
 * the play command, spawns ffmpeg and only then records the playback; stopping undoes this. op_mu_
 * serialises these operations from end to end, while mu_ guards the shared state for short copies
 * and updates, so slow work runs without it. Settings are an immutable snapshot that is replaced
 * whole.
 */
#include "audio/azan_player.hpp"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "audio/ffmpeg_encoder.hpp"
#include "audio/file_playback.hpp"
#include "audio/music_service.hpp"
#include "audio/port_arbitration.hpp"
#include "audio/prayer_times/interop.hpp"
#include "audio/rtp_output.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/stream_table.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::audio {

using common::log;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStoppedReason = "پخش متوقف شد: اذان در حال پخش است";
constexpr const char* kStoppedMessage = "پخش اذان متوقف شد";
// The timer has to step more often than this, or a slot can pass unnoticed between two steps.
constexpr double kTriggerWindowSec = 5.0;

ordered_json default_config() {
    ordered_json c = ordered_json::object();
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        // A slot needs three settings before it plays: the active flag, a speaker number other
        // than 0 and a file name. The defaults leave all five slots silent.
        c["azan" + n + "_active"] = false;
        c["azan" + n + "_No"] = 0;
        c["azan" + n + "_moazen"] = "";
        c["azan" + n + "_vol"] = 5;
    }
    c["latitude"] = 35.6892;
    c["longitude"] = 51.389;
    c["city"] = "تهران";
    c["calculation_method"] = "tehran";
    return c;
}

// A number of the settings, also when written as text.
double number(const ordered_json& c, const std::string& key, double fallback) {
    const auto* v = common::json_field(c, key.c_str());
    if (!v) return fallback;
    if (v->is_number()) return v->get<double>();
    if (v->is_string())
        if (auto d = parse_python_float(v->get<std::string>())) return *d;
    // Reached for text that does not parse and for values of other types, such as null or a list.
    return fallback;
}

// The slot's time name in the calculator's answer.
const char* slot_time_key(int slot) {
    // Slot numbers do not follow the order of the day: 3 is Maghrib and 4 is Asr. azan_slot_name
    // uses the same numbering, so the two must change together.
    switch (slot) {
        case 1:
            return "Fajr";
        case 2:
            return "Dhuhr";
        case 3:
            return "Maghrib";
        case 4:
            return "Asr";
        case 5:
            return "Isha";
        default:
            return "";
    }
}

// Combines a date and a clock time, both as text, into a moment in the machine's local time zone.
// Nothing is returned when either lacks its three numbers or mktime cannot represent the result.
std::optional<AzanPlayer::TimePoint> local_time_on(const std::string& date, const std::string& clock) {
    std::tm tm{};
    if (std::sscanf(date.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) return std::nullopt;
    if (std::sscanf(clock.c_str(), "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 3) return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2025-03-09 becomes 125, 2, 9. The -1
    // for tm_isdst below lets mktime work out whether daylight saving applies on that date.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

int port_of(const std::string& target) {
    std::size_t used = 0;
    int port = 0;
    try {
        port = std::stoi(target, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Spaces after the number are accepted, other text is not: "5004 " gives 5004 while "5004x"
    // throws. Text without a number and numbers too large for an int end here as well, since used
    // stays 0.
    if (used == 0 || common::trim(target.substr(used)) != "")
        throw std::runtime_error("invalid literal for int() with base 10: '" + target + "'");
    return port;
}

}  // namespace

std::string azan_slot_name(int slot) {
    switch (slot) {
        case 1:
            return "اذان صبح";
        case 2:
            return "اذان ظهر";
        case 3:
            return "اذان مغرب";
        case 4:
            return "اذان عصر";
        case 5:
            return "اذان عشاء";
        default:
            return "اذان";
    }
}

AzanPlayer::AzanPlayer(AzanPlayerDeps deps) : deps_(std::move(deps)) {
    // The clock has to be in place before the status write below, which stamps the record with it.
    // That write also replaces a "playing" status left on disk by an earlier run.
    if (!deps_.clock) deps_.clock = common::system_clock();
    config_ = std::make_shared<const ordered_json>(default_config());
    _write_azan_status_file(false);
}

AzanPlayer::~AzanPlayer() = default;

std::string AzanPlayer::today() const {
    return common::format_local(deps_.clock->system_now(), "%Y-%m-%d");
}

// Settings are loaded first because the calculation reads its place and method from them. Setting
// new_day_ keeps the first timer step from repeating the work, and clearing shut_down_ allows
// playback again after a shutdown.
void AzanPlayer::initialize() {
    try {
        load_azan_config();
        _azan_time();
        std::lock_guard lk(mu_);
        new_day_ = today();
        shut_down_ = false;
        log("✅ Azan system initialized");
    } catch (const std::exception& e) {
        log(std::string("⚠️ Azan initialization error: ") + e.what());
    }
}

// Starts from the defaults each time, not from the settings in use, so a missing or unreadable
// file puts the defaults back.
void AzanPlayer::load_azan_config() {
    ordered_json config = default_config();
    const auto path = deps_.support_dir / "azan.txt";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        log("ℹ️ No azan config file found, using defaults");
    } else {
        const auto text = common::read_file(path);
        auto parsed = text ? common::parse_json(*text) : std::nullopt;
        if (!parsed || !parsed->is_object()) {
            log(std::string("⚠️ Error loading azan config: ") +
                (text ? "not a JSON object" : "unreadable"));
        } else {
            // The file is laid over the defaults key by key: a key it lacks keeps its default, and
            // keys unknown here are kept too.
            for (const auto& [k, v] : parsed->items()) config[k] = v;
            log("✅ Azan config loaded: " + common::field_text(config, "city"));
        }
    }
    std::lock_guard lk(mu_);
    // Readers that copied the old pointer keep a complete, unchanged snapshot; the new one is seen
    // from their next copy on.
    config_ = std::make_shared<const ordered_json>(std::move(config));
}

// Works out today's five moments from a settings snapshot, all or nothing. On an error the table
// is emptied, and trigger stays idle until a later calculation or set_azan_times fills it.
void AzanPlayer::_azan_time() {
    std::shared_ptr<const ordered_json> config;
    {
        std::lock_guard lk(mu_);
        config = config_;
    }
    std::map<int, TimePoint> times;
    try {
        const std::string date = today();
        std::string method = common::field_text(*config, "calculation_method");
        if (method.empty()) method = "tehran";
        const prayer_times::PrayerTimesCalculator calc(number(*config, "latitude", 35.6892),
                                                       number(*config, "longitude", 51.389), method, date);
        const auto record = calc.fetch_prayer_times();
        for (int slot = 1; slot <= 5; ++slot) {
            const std::string clock = record.at(slot_time_key(slot)).get<std::string>();
            auto at = local_time_on(date, clock);
            if (!at) throw std::runtime_error("unreadable time " + clock);
            times[slot] = *at;
        }
    } catch (const std::exception& e) {
        log(std::string("⚠️ Error calculating azan times: ") + e.what());
        // Drops slots already filled before the error, so a half-built day is not used.
        times.clear();
    }
    set_azan_times(std::move(times));
}

// Replaces the whole table; a slot missing from the new one does not fire.
void AzanPlayer::set_azan_times(std::map<int, TimePoint> times) {
    std::lock_guard lk(mu_);
    times_ = std::move(times);
    // New times (a new day, a clock set back over a slot) may fire every slot again.
    fired_.clear();
}

std::map<int, AzanPlayer::TimePoint> AzanPlayer::azan_times() const {
    std::lock_guard lk(mu_);
    return times_;
}

std::string AzanPlayer::azan_status() const {
    std::lock_guard lk(mu_);
    return playing_ ? "playing" : "idle";
}

std::optional<int> AzanPlayer::encoder_pid() const {
    std::lock_guard lk(mu_);
    if (!playing_ || !playing_->encoder) return std::nullopt;
    auto pid = playing_->encoder->process().pid();
    return pid ? std::optional<int>(*pid) : std::nullopt;
}

void AzanPlayer::timer_step() {
    // Held across all three steps, so a manual start or stop cannot slip in between. The date
    // check comes first so that trigger sees the new day's times. A slot due in the step that
    // notices the end of a playback is still blocked by playing_ and gets its chance in the next
    // step, if its window is still open.
    std::lock_guard op(op_mu_);
    daily_step();
    trigger();
    end_check();
}

void AzanPlayer::daily_step() {
    const std::string now = today();
    {
        std::lock_guard lk(mu_);
        if (now == new_day_) return;
        // Recorded before the reload, so a day whose calculation fails is not tried again at every
        // step.
        new_day_ = now;
    }
    load_azan_config();
    _azan_time();
}

// Starts at most one due slot. The caller holds op_mu_; the state is copied under mu_ and the lock
// released, because start takes mu_ itself.
void AzanPlayer::trigger() {
    std::shared_ptr<const ordered_json> config;
    std::map<int, TimePoint> times;
    std::string date;
    {
        std::lock_guard lk(mu_);
        if (playing_ || times_.empty() || shut_down_) return;
        config = config_;
        times = times_;
        date = new_day_;
    }
    const auto now = deps_.clock->system_now();
    for (int slot = 1; slot <= 5; ++slot) {
        const std::string n = std::to_string(slot);
        if (!common::field_flag(*config, ("azan" + n + "_active").c_str())) continue;
        const auto it = times.find(slot);
        if (it == times.end()) continue;
        const double past = std::chrono::duration<double>(now - it->second).count();
        // A slot due at 12:04:00 fires at 12:04:03 (past = 3) but not at 12:04:06 (past = 6).
        // Times long gone when the application starts are therefore skipped, not played late.
        if (!(past > 0 && past < kTriggerWindowSec)) continue;
        {
            std::lock_guard lk(mu_);
            if (fired_.count({slot, date})) continue;
        }
        const std::string name = common::trim(common::field_text(*config, ("azan" + n + "_moazen").c_str()));
        std::string target = common::field_text(*config, ("azan" + n + "_No").c_str());
        if (target.empty()) target = "0";
        // The setting is a tenth of the volume start expects: 5 becomes 50.
        const double volume = number(*config, "azan" + n + "_vol", 5) * 10;
        if (!name.empty() && target != "0") {
            log("🕌 Azan " + n + " time reached! Triggering playback...");
            // The name comes from the web console's settings: a plain file of the folder only.
            const auto file =
                common::is_plain_name(name) ? common::safe_join(deps_.azan_dir, name) : std::nullopt;
            const auto real = file ? common::confined_file(deps_.azan_dir, name) : std::nullopt;
            if (!file) {
                log("⚠️ Azan file name refused (not a plain name in the azan folder): " + name);
            } else if (!real) {
                // Missing, or a link that leads out of the folder.
                log("⚠️ Azan file not found: " + file->string());
            } else {
                start(file->string(), target, volume, slot);
                std::lock_guard lk(mu_);
                // start returns no result, so playing_ tells whether it worked. A failed start is
                // not marked and is tried again at the next step while the window lasts.
                if (playing_) fired_.insert({slot, date});
            }
        }
        // One slot per step, lowest number first, even when that slot had no usable file or
        // speaker.
        break;
    }
}

// Detects the natural end of a playback. The copied shared_ptr keeps the encoder alive while it is
// queried outside mu_, and stop then does the same clean-up as a requested stop.
void AzanPlayer::end_check() {
    std::shared_ptr<EncoderHandle> encoder;
    {
        std::lock_guard lk(mu_);
        if (!playing_ || !playing_->encoder) return;
        encoder = playing_->encoder;
    }
    if (encoder->is_running()) return;
    log("🕌 Azan playback finished (process ended)");
    stop(std::nullopt);
}

// Starts at once, without looking at the slot's time or active flag, and does not mark the slot as
// fired. The volume is on start's scale, ten times the setting. With play false nothing happens;
// stopping goes through _stop_azan_playback.
void AzanPlayer::azan_call(bool play, const std::string& file, const std::string& target, double volume,
                           int slot) {
    if (!play) return;
    std::lock_guard op(op_mu_);
    start(file, target, volume, slot);
}

std::vector<std::string> AzanPlayer::_build_azan_ffmpeg_command(const std::string& file, int port,
                                                                double volume, const std::string& address,
                                                                const std::filesystem::path& install_root) {
    const std::string gain = float_text(ui_volume_to_gain(ordered_json(volume)));
    const auto [channels, bitrate] = rtp_audio_channels(install_root);
    // -re makes ffmpeg read the file at its natural speed. Without it the whole file would be sent
    // as fast as it can be encoded, and the end of the process would no longer mark the end of the
    // sound.
    std::vector<std::string> cmd{"ffmpeg", "-re", "-i", file};
    const Mp3RtpOutput rtp{.host = address,
                           .port = std::to_string(port),
                           .channels = channels,
                           .bitrate = bitrate,
                           .filter = "aresample=async=1:first_pts=0,volume=" + gain};
    for (auto& a : mp3_rtp_output_args(rtp)) cmd.push_back(std::move(a));
    return cmd;
}

// Gives the members of a group as one text, such as "12, 14", which start splits at the commas and
// trims. A group without members falls back to its own number, so the result is not empty for a
// non-empty target.
std::string AzanPlayer::_get_speakers_for_azan(const std::string& target, bool is_group) const {
    if (!is_group) return target;
    const auto members = _get_group_members(deps_.support_dir / "Group.txt", target);
    if (members.empty()) return target;
    std::string out;
    for (const auto& m : members) out += (out.empty() ? "" : ", ") + m;
    return out;
}

// Needs op_mu_ held by the caller: the check of playing_ below stays true to the end only because
// no other start or stop can run meanwhile. Errors are logged, not returned, so a caller looks at
// playing_ to learn the outcome.
void AzanPlayer::start(const std::string& file, const std::string& target, double volume, int slot) {
    {
        std::lock_guard lk(mu_);
        if (target.empty() || playing_ || shut_down_) return;
    }
    try {
        // Throws on a bad number before any speaker, lease or process has been touched.
        const int port = port_of(target);
        auto music = deps_.music ? deps_.music() : nullptr;
        std::string address = RTP_MULTICAST_IP, server_id;
        std::string caching = std::to_string(caching_ms_for("azan")), preamp = DEFAULT_EQ_PREAMP,
                    bands = DEFAULT_EQ_BANDS;
        if (music) {
            address = MusicBackend::rtp_ip;
            const auto eq = music->backend().equalizer_settings();
            // An empty setting keeps the default caching for azan, while the equalizer values
            // below are taken as they are.
            if (!eq.network_caching.empty()) caching = eq.network_caching;
            preamp = eq.equalizer_preamp;
            bands = eq.equalizer_bands;
            server_id = music->backend().server_id();
        } else {
            server_id = deps_.console_name ? deps_.console_name() : "";
            if (server_id.empty()) server_id = "QIV";
        }
        Playing p;
        p.target = target;
        p.server_id = server_id;
        p.client_id = "azan_" + server_id;
        p.url = build_speaker_play_url(address, std::to_string(port), caching, preamp, bands);
        p.file_name = base_name(file);
        p.slot = slot;
        p.volume = volume;

        std::error_code ec;
        // Checked before any speaker is told to play, so a missing file leaves nothing to undo.
        if (!std::filesystem::is_regular_file(file, ec)) {
            log("⚠️ Azan file not found: " + file);
            return;
        }
        log("🕌 Starting azan playback: " + p.file_name + " -> Speaker " + target);

        if (is_group_port(target)) {
            for (const auto& s : common::split(_get_speakers_for_azan(target, true), ','))
                if (auto t = common::trim(s); !t.empty()) p.speakers.push_back(t);
        }
        // Covers a single speaker and a group that gave no names; from here on the list has at
        // least one entry.
        if (p.speakers.empty()) p.speakers = {target};
        p.targets = call_topic_targets(p.speakers);

        if (music) {
            try {
                AcquireOptions opts;
                opts.source_type = "azan";
                opts.policy = "preempt";
                opts.stopped_reason = kStoppedReason;
                const auto r = music->arbitration().acquire_speaker_rtp(p.client_id, ordered_json(p.speakers),
                                                                        ordered_json(port), opts);
                // Waits only when another stream was really stopped, giving it time to end before
                // this one begins. If the claim itself throws, the error is logged and the azan
                // plays anyway.
                if (r.local_stopped > 0 || r.remote_stops > 0) deps_.clock->sleep_for(300ms);
            } catch (const std::exception& e) {
                log(std::string("⚠️ azan acquire_speaker_rtp: ") + e.what());
            }
        }

        auto client = deps_.client ? deps_.client() : nullptr;
        if (client) {
            const std::string message = call_topic_command(p.url, "play", p.targets, server_id) + "#azan";
            // Sent with QoS 1 and retained, so a speaker that connects during the playback still
            // gets the command. The broker keeps it until release_speakers replaces it with the
            // stop command on the same topic.
            client->publish(CALL_TOPIC, message, 1, true);
            if (deps_.on_call_topic) deps_.on_call_topic(message);
        }

        common::Child::Options copts;
        copts.new_session = true;
        auto child = common::Child::spawn(
            _build_azan_ffmpeg_command(file, port, volume, address, deps_.install_root), copts);
        if (!child) {
            // The speakers were told to play: tell them to stop now rather than leave them waiting.
            log("❌ Azan playback error: the encoder could not be started");
            // Also gives back the lease. playing_ has not been set yet, so the status stays idle
            // and trigger may try again.
            release_speakers(p);
            return;
        }
        p.encoder = std::make_shared<EncoderHandle>(std::make_shared<FfmpegProcess>(std::move(child)), false);
        const auto now = deps_.clock->system_now();
        p.start_time = common::epoch_seconds(now);
        {
            std::lock_guard lk(mu_);
            // From here on other threads see the playback and stop can find it. It must come
            // before the status write below, which takes the file name, slot and speaker from
            // playing_.
            playing_ = p;
        }
        _write_azan_status_file(true);

        if (music) {
            auto& backend = music->backend();
            const std::string display = azan_slot_name(slot) + " - " + p.file_name;
            ordered_json rec = {
                {"is_azan", true},
                {"azan_index", slot},
                {"file", file},
                {"file_path", file},
                {"file_name", p.file_name},
                {"display_name", display},
                {"rtp_port", port},
                {"port", port},
                {"speakers", p.speakers},
                {"volume", volume},
                {"is_playing", true},
                {"playback_start_time", p.start_time},
                {"created_time", p.start_time},
                {"start_time", common::format_local(now, "%H:%M:%S")},
                {"status", "playing"},
                {"console_name", server_id},
                {"server_id", server_id},
                {"stream_type", "azan"},
            };
            {
                std::lock_guard lk(backend.streams_lock());
                // The table entry shares the encoder with playing_. The lock ends with this block,
                // so the messages that follow are not sent while holding it.
                backend.active_streams().set(p.client_id, std::make_shared<DictStreamEntry>(rec, p.encoder));
            }
            backend.send_status_to_client(p.client_id, "playing", "در حال پخش: " + azan_slot_name(slot));
            backend.send_active_clients_list(true);
        }
    } catch (const std::exception& e) {
        // If the error came after playing_ was set, the playback stays recorded and end_check or a
        // stop request ends it later.
        log(std::string("❌ Azan playback error: ") + e.what());
    }
}

// Takes the playback as an argument instead of reading playing_, because a start whose encoder
// failed calls this before playing_ is set. The stop command repeats the URL and targets of the
// play command.
void AzanPlayer::release_speakers(const Playing& p) {
    if (auto client = deps_.client ? deps_.client() : nullptr)
        client->publish(CALL_TOPIC, call_topic_command(p.url, "stop", p.targets, p.server_id) + "#azan", 1,
                        true);
    // The lease the start published goes with the playback.
    if (auto music = deps_.music ? deps_.music() : nullptr) {
        SessionView view;
        view.client_id = p.client_id;
        view.speakers = p.speakers;
        view.rtp_port = p.target;
        music->arbitration()._clear_rtp_lease_for_stream(view);
    }
}

// The client id matters only when nothing is playing; otherwise the current playback is stopped,
// whatever id was given.
void AzanPlayer::_stop_azan_playback(const std::optional<std::string>& client_id) {
    std::lock_guard op(op_mu_);
    stop(client_id);
}

void AzanPlayer::shutdown() {
    std::lock_guard op(op_mu_);
    bool playing = false;
    {
        std::lock_guard lk(mu_);
        // Set before stopping, so that no start can follow. Taking op_mu_ first means a start
        // already under way finishes and is then seen as playing. The flag stays until initialize
        // clears it.
        shut_down_ = true;
        playing = playing_.has_value();
    }
    if (playing) stop(std::nullopt);
}

// Needs op_mu_ held. The encoder goes first, then the speakers and lease, then the client's status
// and table row; playing_ is cleared near the end, so azan_status reports "playing" until the
// clean-up is done. With nothing playing, a named client is still told "stopped" and loses its
// row.
void AzanPlayer::stop(const std::optional<std::string>& named) {
    log("🛑 Stopping azan playback...");
    std::optional<Playing> p;
    {
        std::lock_guard lk(mu_);
        p = playing_;
    }
    try {
        if (p && p->encoder) {
            try {
                p->encoder->stop();
            } catch (const std::exception& e) {
                // Only logged, so the speakers are still released when the encoder cannot be
                // stopped properly.
                log(std::string("⚠️ Error terminating azan FFmpeg: ") + e.what());
            }
        }
        if (p) release_speakers(*p);
        const std::string id = p ? p->client_id : named.value_or("");
        if (auto music = deps_.music ? deps_.music() : nullptr; music && !id.empty()) {
            auto& backend = music->backend();
            backend.send_status_to_client(id, "stopped", kStoppedMessage);
            {
                std::lock_guard lk(backend.streams_lock());
                backend.active_streams().erase(id);
            }
            backend.send_active_clients_list(true);
        }
        {
            std::lock_guard lk(mu_);
            playing_.reset();
        }
        _write_azan_status_file(false);
        log("✅ Azan playback stopped");
    } catch (const std::exception& e) {
        log(std::string("❌ Error stopping azan playback: ") + e.what());
        {
            std::lock_guard lk(mu_);
            // Cleared on failure as well, because a leftover value would make start and trigger
            // refuse every later playback.
            playing_.reset();
        }
        _write_azan_status_file(false);
    }
}

// Writes the current state to azan_status.json. The record is built under mu_ and written after
// its release, so a slow disk does not hold up readers of the state.
void AzanPlayer::_write_azan_status_file(bool playing) {
    ordered_json rec;
    {
        std::lock_guard lk(mu_);
        const Playing* p = playing && playing_ ? &*playing_ : nullptr;
        rec["playing"] = playing;
        rec["status"] = playing ? "playing" : "idle";
        // When idle, the details are written as null instead of being left out, so the file has
        // the same keys in both states.
        rec["client_id"] = p ? ordered_json(p->client_id) : ordered_json(nullptr);
        rec["file_name"] = p ? ordered_json(p->file_name) : ordered_json(nullptr);
        rec["azan_index"] = p ? ordered_json(p->slot) : ordered_json(nullptr);
        rec["speaker"] = p ? ordered_json(p->target) : ordered_json(nullptr);
    }
    rec["updated_at"] = deps_.clock->wall_seconds();
    std::string error;
    common::ensure_dir(deps_.support_dir);
    if (!common::write_store(deps_.support_dir / "azan_status.json", common::dumps(rec), &error))
        log("⚠️ azan_status.json write failed: " + error);
}

}  // namespace qiv::audio
