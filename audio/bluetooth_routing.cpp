/*
 * Finds the PulseAudio source that carries Bluetooth music, keeps Bluetooth cards on A2DP instead
 * of headset profiles, and silences local Bluetooth playback while a capture runs. The free
 * functions parse pactl listings and decide; the class runs pactl and acts on their results. A
 * capture begins with setup_bluetooth_capture_sink() and ends with
 * cleanup_bluetooth_capture_sink(). Two threads support it: the reaper removes loopbacks that come
 * back, and the watchdog stops the capture when the source is lost. Both are replaced and joined
 * through end_thread(), which also copes with a thread that ends itself.
 */
#include "audio/bluetooth_routing.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <condition_variable>

#include "audio/capture_sources.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"

namespace qiv::audio {

namespace {

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return has(text, p); });
}

// The size check keeps a lone quote character from counting as both the opening and the closing
// one.
std::string unquote(std::string v) {
    v = common::trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Lower-cased "device.description" and "bluez.alias" values of a block.
std::vector<std::string> bt_names(const PactlBlock& b) {
    std::vector<std::string> out;
    for (const char* key : {"device.description", "bluez.alias"})
        if (auto it = b.properties.find(key); it != b.properties.end() && !it->second.empty())
            out.push_back(common::to_lower(unquote(it->second)));
    return out;
}

// A block without a Name field gives an empty string, which callers have to expect.
std::string block_name(const PactlBlock& b) {
    auto it = b.fields.find("Name");
    return it == b.fields.end() ? std::string() : it->second;
}

bool mentions_bluetooth(std::string_view lower) {
    return has(lower, "bluez") || has(lower, "bluetooth");
}

// The predicate is constantly false, so just the time or a stop request ends the wait, and a
// thread being stopped does not sleep out its period.
void sleep_for(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable_any cv;
    cv.wait_for(lk, st, d, [] { return false; });
}

}  // namespace

// Collects the names of Bluetooth sinks and cards as labels, then tests each source's name and
// full block against Bluetooth words and these labels. Unsuitable sources are dropped, and the
// rest are ranked in three groups. No match gives no value; there is no fallback to a default
// input. An empty `log` is allowed.
std::optional<std::string> choose_bluetooth_source(std::string_view sources_short, std::string_view sources,
                                                   std::string_view sinks, std::string_view cards,
                                                   std::string_view online_sink,
                                                   const std::function<void(const std::string&)>& log) {
    std::vector<std::string> labels;
    for (const auto& b : parse_pactl_list(sinks)) {
        const std::string text = common::to_lower(b.text);
        if (!mentions_bluetooth(text)) continue;
        const std::string name = common::to_lower(block_name(b));
        if (!name.empty()) {
            labels.push_back(name);
            labels.push_back(name + ".monitor");
        }
        for (const auto& n : bt_names(b)) {
            labels.push_back(n);
            labels.push_back("monitor of " + n);
        }
    }
    for (const auto& b : parse_pactl_list(cards))
        if (mentions_bluetooth(common::to_lower(b.text)))
            for (const auto& n : bt_names(b)) labels.push_back(n);

    // Joins the two listings: the short one gives the order and exact names, the long one the
    // properties. Lower-cased names serve as keys, while the returned name keeps its original
    // case, as pactl needs it.
    std::map<std::string, std::string> block_of;  // lower-cased name -> lower-cased block
    for (const auto& b : parse_pactl_list(sources))
        block_of[common::to_lower(block_name(b))] = common::to_lower(b.text);

    const std::string sink = common::to_lower(online_sink);
    // Names with A2DP source win over monitors, and monitors over the rest; within a group the
    // listing order decides. If neither is excluded, "bluez_source.X.a2dp_source" is chosen even
    // when "bluez_sink.X.a2dp_sink.monitor" is listed first.
    std::vector<std::string> a2dp, monitors, others;
    for (const auto& row : parse_pactl_short(sources_short)) {
        if (row.size() < 2 || row[1].empty()) continue;
        const std::string& name = row[1];
        const std::string lower = common::to_lower(name);
        const auto it = block_of.find(lower);
        const std::string text = lower + "\n" + (it == block_of.end() ? std::string() : it->second);
        // The media.class text also admits sources without any Bluetooth word, so the exclusions
        // below have to run after this test.
        const bool looks_bt =
            has_any(text, {"bluez", "bluetooth", "device.bus = \"bluetooth\"", "api.bluez",
                           "media.class = \"audio/source\""}) ||
            std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return has(text, l); });
        if (!looks_bt) continue;
        // The empty check matters because an empty string is found in every text and would reject
        // every source. The words are searched in the whole block, so a property naming a headset
        // profile excludes a source as well as its name does.
        if ((!sink.empty() && has(text, sink)) || has(text, "qivbluetoothmusicsink") ||
            has_any(text, {"virtualsink", "built-in", "builtin", "internal microphone", "alsa_input",
                           "analog-stereo", "hsp", "hfp", "headset", "handsfree", "ofono", "hands free",
                           "hands-free", "headset_head_unit", "headset-head-unit"})) {
            if (log) log("⏭️ Ignoring non-music Bluetooth/default source: " + name);
            continue;
        }
        const bool a2dp_name = has(lower, "a2dp_source") || has(lower, "a2dp-source");
        if (a2dp_name)
            a2dp.push_back(name);
        else if (has(lower, ".monitor"))
            monitors.push_back(name);
        else
            others.push_back(name);
    }
    for (const auto* list : {&a2dp, &monitors, &others})
        if (!list->empty()) return list->front();
    return std::nullopt;
}

// Looks for "bluez" in the card's name alone, not in its whole block. A card without an active
// profile is kept with an empty one, which counts as neither headset nor A2DP.
std::vector<std::pair<std::string, std::string>> bluez_cards(std::string_view cards) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& b : parse_pactl_list(cards)) {
        const std::string name = block_name(b);
        if (!has(common::to_lower(name), "bluez")) continue;
        auto it = b.fields.find("Active Profile");
        out.emplace_back(name, it == b.fields.end() ? std::string() : it->second);
    }
    return out;
}

bool is_headset_profile(std::string_view profile) {
    const std::string p = common::to_lower(profile);
    return has_any(p, {"headset", "hsp", "hfp", "handsfree", "hands-free"});
}

// Matches parts of the name, so "a2dp-sink-sbc" counts through "a2dp-sink", while "off" does not
// count.
bool is_a2dp_profile(std::string_view profile) {
    const std::string p = common::to_lower(profile);
    return has_any(p, {"a2dp_source", "a2dp-source", "a2dp_sink", "a2dp-sink"});
}

// switch_cards() tries these in order and keeps the first one accepted, so the order is the
// preference. In a2dp_source the remote device sends its music to this machine, which is what a
// capture needs.
const std::vector<std::string>& a2dp_profiles() {
    static const std::vector<std::string> profiles{"a2dp_source", "a2dp-source",   "a2dp_sink",
                                                   "a2dp-sink",   "a2dp-sink-sbc", "a2dp-sink-aac"};
    return profiles;
}

// Picks the loopbacks that would play Bluetooth music locally. The capture tag is tested first, so
// the capture's own loopback stays even though its text may mention bluez.
std::vector<std::string> bt_hw_loopback_modules(std::string_view modules) {
    std::vector<std::string> out;
    for (const auto& b : parse_pactl_list(modules)) {
        const std::string t = common::to_lower(b.text);
        if (!has(t, "module-loopback") || has(t, kBtRtpCaptureTag)) continue;
        const bool music_role = has_any(t, {"media.role=music", "media.role = music"}) ||
                                (has(t, "loopback from") && has(t, "media.role"));
        if (has(t, kBtConsoleMirrorTag) || mentions_bluetooth(t) || music_role) out.push_back(b.id);
    }
    return out;
}

// The text is lower-cased before the search, so `tag` must be lower case to match.
std::vector<std::string> tagged_loopback_modules(std::string_view modules, std::string_view tag) {
    std::vector<std::pair<long, std::string>> found;
    for (const auto& b : parse_pactl_list(modules)) {
        const std::string t = common::to_lower(b.text);
        if (has(t, "module-loopback") && has(t, tag)) found.emplace_back(std::atol(b.id.c_str()), b.id);
    }
    // Sorts by number, since as text "10" would come before "9".
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, id] : found) out.push_back(id);
    return out;
}

// From here on deps_.pactl is callable, so the other methods use it without a check. The remaining
// callbacks may stay empty and are tested at each use.
BluetoothRouting::BluetoothRouting(BluetoothRoutingDeps deps) : deps_(std::move(deps)) {
    if (!deps_.pactl) deps_.pactl = [](const std::vector<std::string>& args) { return run_pactl(args); };
    if (deps_.online_sink.empty()) deps_.online_sink = kOnlineMusicSink;
}

// retired_ comes last, because a watchdog that ended itself was parked there and still has to be
// joined before the members go away.
BluetoothRouting::~BluetoothRouting() {
    end_thread(&BluetoothRouting::watchdog_);
    end_thread(&BluetoothRouting::reaper_);
    end_thread(&BluetoothRouting::retired_);
}

// Empties the slot under the lock but joins after releasing it: the thread being joined may call
// end_thread() itself and would otherwise wait for the lock for ever. An empty slot is a no-op, so
// stopping twice is harmless.
void BluetoothRouting::end_thread(std::jthread BluetoothRouting::*slot) {
    std::jthread t;
    {
        std::lock_guard lk(threads_mu_);
        t = std::move(this->*slot);
        if (!t.joinable()) return;
        t.request_stop();
        // A thread ending itself returns into its loop, which ends; it is joined later.
        if (t.get_id() == std::this_thread::get_id()) std::swap(retired_, t);
    }
    if (t.joinable()) t.join();
}

// A failure is logged and gives an empty string, so callers see it as a listing without entries: a
// pactl that times out looks like a machine with no cards or sources.
std::string BluetoothRouting::pactl_out(const std::vector<std::string>& args) {
    const auto r = deps_.pactl(args);
    if (r.ok()) return r.out;
    common::log("⚠️ pactl " + common::join(args, " ") + " failed: " +
                (!r.started    ? "not found"
                 : r.timed_out ? "timed out"
                               : common::trim(r.err)));
    return {};
}

bool BluetoothRouting::pactl_ok(const std::vector<std::string>& args) {
    const auto r = deps_.pactl(args);
    if (!r.ok())
        common::log("⚠️ pactl " + common::join(args, " ") + " failed: " +
                    (!r.started    ? "not found"
                     : r.timed_out ? "timed out"
                                   : common::trim(r.err)));
    return r.ok();
}

// Runs four separate listings, so a device that appears or leaves in between may be in some of
// them only. `quiet` drops the messages about the choice, which the watchdog would repeat each
// period; pactl failures are still logged.
std::optional<std::string> BluetoothRouting::get_bluetooth_pulse_source(bool quiet) {
    const std::string s_short = pactl_out({"list", "sources", "short"});
    const std::string sources = pactl_out({"list", "sources"});
    const std::string sinks = pactl_out({"list", "sinks"});
    const std::string cards = pactl_out({"list", "cards"});
    auto log =
        quiet ? std::function<void(const std::string&)>() : [](const std::string& l) { common::log(l); };
    auto source = choose_bluetooth_source(s_short, sources, sinks, cards, deps_.online_sink, log);
    if (!quiet) {
        if (source)
            common::log("🎧 Bluetooth music source: " + *source);
        else
            common::log(
                "⚠️ No Bluetooth music/monitor source found; not falling back to microphone/default "
                "input");
    }
    return source;
}

// With headset_only, cards on a headset profile are switched and others are left alone. Without
// it, every card not yet on A2DP is switched, including one that is off. `any_good` may be null.
void BluetoothRouting::switch_cards(bool headset_only, bool* any_good) {
    for (const auto& [card, active] : bluez_cards(pactl_out({"list", "cards"}))) {
        if (headset_only ? !is_headset_profile(active) : is_a2dp_profile(active)) {
            if (!headset_only && any_good) *any_good = true;
            continue;
        }
        std::optional<std::string> chosen;
        // A refusal just leads to the next name, though pactl_ok() logs each one. If the first
        // three are refused and "a2dp-sink" is accepted, the codec variants after it are not
        // tried.
        for (const auto& p : a2dp_profiles()) {
            if (pactl_ok({"set-card-profile", card, p})) {
                chosen = p;
                break;
            }
        }
        if (chosen) {
            if (any_good) *any_good = true;
            if (headset_only)
                common::log("✅ BT card " + card + " switched " + active + " → " + *chosen +
                            " (mic/HFP disabled)");
            else
                common::log("✅ BT card " + card + " switched " + active + " → " + *chosen);
        } else if (headset_only) {
            common::log("⚠️ BT card " + card + " stuck on headset profile: " + active);
        } else {
            common::log("⚠️ BT card " + card + " takes no A2DP profile: " + active);
        }
    }
}

void BluetoothRouting::disable_bluetooth_mic_profile() {
    switch_cards(true, nullptr);
}

// True when at least one card is on A2DP already or was switched to it. Without Bluetooth cards,
// or when the listing fails, the result is false.
bool BluetoothRouting::_ensure_bluetooth_a2dp_profile() {
    bool good = false;
    switch_cards(false, &good);
    return good;
}

// Counts the modules really unloaded. One failure does not stop the rest, as a module may have
// gone since the listing.
int BluetoothRouting::unload(const std::vector<std::string>& indexes) {
    int n = 0;
    for (const auto& i : indexes)
        if (pactl_ok({"unload-module", i})) ++n;
    return n;
}

int BluetoothRouting::_unload_bt_hw_auto_loopbacks() {
    return unload(bt_hw_loopback_modules(pactl_out({"list", "modules"})));
}

int BluetoothRouting::_unload_bt_console_loopbacks() {
    return unload(tagged_loopback_modules(pactl_out({"list", "modules"}), kBtConsoleMirrorTag));
}

int BluetoothRouting::_unload_bt_rtp_capture_loopbacks() {
    return unload(tagged_loopback_modules(pactl_out({"list", "modules"}), kBtRtpCaptureTag));
}

void BluetoothRouting::set_bt_sinks_mute(bool mute) {
    for (const auto& row : parse_pactl_short(pactl_out({"list", "sinks", "short"}))) {
        if (row.size() < 2 || !mentions_bluetooth(common::to_lower(row[1]))) continue;
        if (pactl_ok({"set-sink-mute", row[1], mute ? "1" : "0"}))
            common::log(std::string(mute ? "🔇 Mute BT A2DP sink: " : "🔊 Unmute BT A2DP sink: ") + row[1]);
    }
}

// Sets the flag before starting the reaper, whose loop acts on it when no capture is reported.
// cleanup_bluetooth_capture_sink() uses both flags to know that a mute has to be undone.
void BluetoothRouting::silence_local() {
    _unload_bt_hw_auto_loopbacks();
    set_bt_sinks_mute(true);
    bt_a2dp_silenced_ = true;
    bt_local_silenced_ = true;
    _start_bt_hw_loopback_reaper();
}

// Stops the reaper first, so that it removes no loopback once local sound is wanted again. Modules
// unloaded earlier are not loaded again here.
void BluetoothRouting::restore_local() {
    _stop_bt_hw_loopback_reaper();
    set_bt_sinks_mute(false);
    bt_a2dp_silenced_ = false;
    bt_local_silenced_ = false;
}

void BluetoothRouting::set_bluetooth_console_speaker(bool /*enabled*/, std::optional<bool> restore) {
    _unload_bt_console_loopbacks();
    common::log("🔇 BT console-speaker mirror off");
    // An explicit `restore` decides alone. Without one, local sound comes back unless a capture is
    // active; a missing capture_active callback counts as no capture.
    const bool restore_it = restore ? *restore : !(deps_.capture_active && deps_.capture_active());
    if (restore_it)
        restore_local();
    else
        silence_local();
}

// Headset profiles are left before the search, since their sources would be excluded by it. One
// retry follows after retry_wait, which blocks the caller. Local sound is silenced only once a
// source is found, so a failed setup leaves it as it was.
std::optional<std::string> BluetoothRouting::setup_bluetooth_capture_sink() {
    disable_bluetooth_mic_profile();
    _ensure_bluetooth_a2dp_profile();
    auto source = get_bluetooth_pulse_source();
    if (!source) {
        std::this_thread::sleep_for(deps_.retry_wait);
        _ensure_bluetooth_a2dp_profile();
        source = get_bluetooth_pulse_source();
    }
    if (!source) {
        common::log("❌ No Bluetooth A2DP source for RTP capture");
        return std::nullopt;
    }
    silence_local();
    return source;
}

// Ends the watchdog first, so that it does not take the teardown for a lost device. Sinks are
// unmuted only when a flag says they were silenced here, which leaves other mutes alone.
void BluetoothRouting::cleanup_bluetooth_capture_sink() {
    _stop_bt_rtp_watchdog();
    _stop_bt_hw_loopback_reaper();
    _unload_bt_rtp_capture_loopbacks();
    if (bt_a2dp_silenced_ || bt_local_silenced_) {
        set_bt_sinks_mute(false);
        bt_a2dp_silenced_ = false;
        bt_local_silenced_ = false;
    }
}

void BluetoothRouting::_start_bt_hw_loopback_reaper() {
    _stop_bt_hw_loopback_reaper();
    // Taken after the stop and not before it, since end_thread() locks the same mutex.
    std::lock_guard lk(threads_mu_);
    reaper_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("bt-reaper");
        reaper_loop(st);
    });
}

void BluetoothRouting::_stop_bt_hw_loopback_reaper() {
    end_thread(&BluetoothRouting::reaper_);
}

void BluetoothRouting::reaper_loop(std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), "bt-hw-loopback-");
    while (!st.stop_requested()) {
        // Waits before the first pass, because silence_local() has just unloaded the loopbacks
        // itself.
        sleep_for(st, deps_.reaper_period);
        if (st.stop_requested()) break;
        // An exception leaving a thread function would end the process, so it is logged here and
        // the next period tries again.
        try {
            if ((deps_.capture_active && deps_.capture_active()) || bt_local_silenced_)
                _unload_bt_hw_auto_loopbacks();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ BT loopback reaper: ") + e.what());
        }
    }
}

void BluetoothRouting::_start_bt_rtp_watchdog() {
    _stop_bt_rtp_watchdog();
    // Joins a watchdog that ended itself earlier, so that the parking slot is free before a new
    // one runs.
    end_thread(&BluetoothRouting::retired_);
    std::lock_guard lk(threads_mu_);
    watchdog_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("bt-rtp-watchdog");
        watchdog_loop(st);
    });
    common::log("👀 Bluetooth RTP disconnect watchdog started");
}

void BluetoothRouting::_stop_bt_rtp_watchdog() {
    end_thread(&BluetoothRouting::watchdog_);
}

void BluetoothRouting::watchdog_loop(std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), "bt-rtp-watchdog");
    int misses = 0;
    while (!st.stop_requested()) {
        sleep_for(st, deps_.watchdog_period);
        if (st.stop_requested()) break;
        try {
            // Without an active capture there is nothing to guard, and the count starts over;
            // misses must be consecutive.
            if (!(deps_.capture_active && deps_.capture_active()) || get_bluetooth_pulse_source(true)) {
                misses = 0;
                continue;
            }
            // A phone may just have changed its profile, so A2DP is requested again and the search
            // repeated before the period counts as a miss.
            _ensure_bluetooth_a2dp_profile();
            if (get_bluetooth_pulse_source(true)) {
                misses = 0;
                common::log("↩️ Bluetooth A2DP source restored after brief dropout");
                continue;
            }
            // Misses 1 and 2 only wait; the third in a row stops the capture. Because || stops at
            // the first true operand, the flag is set on that third miss and not earlier, and a
            // flag already set means that a stop is under way.
            if (++misses < 3 || bt_rtp_watchdog_stopping_.exchange(true)) continue;
            common::log("🛑 Bluetooth A2DP disconnected — stopping RTP (no microphone fallback)");
            // Passes an explicit true because the capture still counts as active at this point,
            // and the default would silence local sound again.
            set_bluetooth_console_speaker(false, true);
            // The callback runs on this thread. If it leads to _stop_bt_rtp_watchdog(),
            // end_thread() parks the thread instead of joining it, which would be a deadlock.
            if (deps_.stop_capture) deps_.stop_capture();
            bt_rtp_watchdog_stopping_ = false;
            return;
        } catch (const std::exception& e) {
            // Releases the flag so that a later pass can try to stop again. The count is not
            // reset, so after a failed stop the next miss retries at once.
            bt_rtp_watchdog_stopping_ = false;
            common::log(std::string("⚠️ BT RTP watchdog: ") + e.what());
        }
    }
}

}  // namespace qiv::audio
