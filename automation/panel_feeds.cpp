/*
 * Feeds the smart panels from two threads. The timer thread calls handle_time_weather_updates,
 * which publishes the clock or the timestamp when due and then ticks the attached weather service.
 * A worker thread owned by this object sleeps until a background picture is requested, then
 * encodes and publishes it if the file has changed. Chip ids reported by panels are kept in a map
 * under chip_mu_, mirrored to a JSON file, and filtered against cached configurations to find the
 * panels this server may address.
 */
#include "automation/panel_feeds.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "automation/panel_weather.hpp"
#include "image/smartpanel_ix.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "common/time_util.hpp"

namespace qiv::automation {

namespace ix = image::ix;

namespace {

constexpr double kTimeInterval = 10;
constexpr double kTimestampInterval = 3600;
constexpr double kTimeLogEvery = 300;
constexpr double kChipWriteEvery = 60;
// Seven days in seconds; applied when the cache file is loaded, not while the map is in use.
constexpr double kChipMaxAge = 604800;
constexpr std::size_t kMaxChipIdLength = 32;

bool client_connected(const std::shared_ptr<common::MqttClient>& c) {
    return c && c->is_connected();
}

}  // namespace

PanelFeeds::PanelFeeds(PanelFeedsHooks hooks, PanelFeedsOptions opts)
    : hooks_(std::move(hooks)), opts_(std::move(opts)) {
    if (!opts_.clock) opts_.clock = common::system_clock();
    last_time_pub_ = -kTimeInterval;  // the first tick publishes
    // Makes the timestamp due one second after start instead of at once. Started at T, the value
    // is T - 3599: the tick at T publishes the time, and the tick at T + 1 reaches 3600 and
    // publishes the timestamp.
    last_timestamp_pub_ = opts_.clock->wall_seconds() - (kTimestampInterval - 1);
    bg_thread_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("panel-feeds");
        background_loop(st);
    });
}

PanelFeeds::~PanelFeeds() {
    stop();
}

void PanelFeeds::attach_weather(std::unique_ptr<PanelWeather> weather) {
    weather_ = std::move(weather);
}

// Weather goes first, then the picture worker; each join waits for work in progress. A joined
// thread is no longer joinable, so the destructor may call this again after an explicit stop.
void PanelFeeds::stop() {
    if (weather_) weather_->stop();
    if (bg_thread_.joinable()) {
        bg_thread_.request_stop();
        bg_cv_.notify_all();
        bg_thread_.join();
    }
}

// ---------------------------------------------------------------- time

void PanelFeeds::handle_time_weather_updates() {
    const auto c = hooks_.client ? hooks_.client() : nullptr;
    // An unset is_server_mode hook counts as server mode; only a hook that returns false holds the
    // feeds back.
    if (!c || (hooks_.is_server_mode && !hooks_.is_server_mode()) || !c->is_connected()) return;
    const double now = opts_.clock->wall_seconds();
    const bool time_due = now - last_time_pub_ >= kTimeInterval;
    // last_time_pub_ moves only on success, so after a failure the time stays due and is tried
    // again on the next tick.
    if (time_due && publish_panel_time()) {
        last_time_pub_ = now;
        const std::string hhmm = last_time_text_.value_or("");
        if (now - last_time_log_ >= kTimeLogEvery) {
            last_time_log_ = now;
            common::log("✅ Published time to MQTT: " + hhmm);
        }
        // Time and timestamp never go out on the same tick. The return leaves the timestamp due,
        // so a following tick on which the time is not due sends it; the weather tick is skipped
        // this once as well.
        if (now - last_timestamp_pub_ >= kTimestampInterval) {
            common::log("⏳ Skipping timestamp publish this cycle to ensure time (" + hhmm + ") is retained");
            return;
        }
    }
    if (!time_due && now - last_timestamp_pub_ >= kTimestampInterval && publish_panel_timestamp())
        last_timestamp_pub_ = now;
    if (weather_) weather_->tick();
}

bool PanelFeeds::publish_panel_time() {
    const std::string text = common::format_local(opts_.clock->system_now(), "%H:%M");
    // The tick asks every 10 s but the text changes once a minute, so an unchanged text counts as
    // published without sending. When the client is disconnected, it falls through to
    // publish_feed, which logs and returns false.
    if (text == last_time_text_ && client_connected(hooks_.client ? hooks_.client() : nullptr)) return true;
    if (!publish_feed("time", "smartpanel/time", text, true)) return false;
    last_time_text_ = text;
    return true;
}

bool PanelFeeds::publish_panel_timestamp() {
    const auto secs = static_cast<long long>(opts_.clock->wall_seconds());
    return publish_feed("timestamp", "smartpanel/timestamp", std::to_string(secs), false);
}

bool PanelFeeds::publish_feed(const char* what, const std::string& topic, const std::string& payload,
                              bool retain) {
    try {
        const auto c = hooks_.client ? hooks_.client() : nullptr;
        if (!client_connected(c)) {
            common::log(std::string("⚠️ MQTT client not connected for ") + what + " publish");
            return false;
        }
        const auto r = c->publish(topic, payload, 1, retain);
        // Only a publish that has already finished with an error is a failure; one still in flight
        // counts as sent. The throw leads to the same log line as an exception from the client.
        if (r.done() && !r.ok()) throw std::runtime_error(r.error());
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Unable to publish ") + what + " to MQTT: " + e.what());
        return false;
    }
}

// ---------------------------------------------------------------- background

void PanelFeeds::_schedule_smartpanel_background_publish() {
    // Without the IX encoder no request is queued, so the worker stays asleep.
    if (!ix::available()) return;
    {
        std::lock_guard lk(bg_mu_);
        bg_pending_ = true;
    }
    bg_cv_.notify_all();
}

void PanelFeeds::background_loop(std::stop_token st) {
    pthread_setname_np(pthread_self(), "BackgroundIX");
    while (true) {
        {
            std::unique_lock lk(bg_mu_);
            // Returns false only when a stop is requested and nothing is pending; a request made
            // before the stop is therefore still carried out once. The flag is cleared before the
            // run, so a request arriving during it causes another.
            if (!bg_cv_.wait(lk, st, [this] { return bg_pending_; })) return;
            bg_pending_ = false;
        }
        try {
            background_run();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ smartpanel background publish error: ") + e.what());
        }
    }
}

void PanelFeeds::background_run() {
    if (!hooks_.client || !hooks_.client()) return;
    const auto path = opts_.support_dir / "smartpanel_background.img";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // An empty retained payload removes the retained picture from the broker. It is sent only
        // if this object published one earlier, and the reset digest lets the same file be
        // published again if it returns.
        if (bg_digest_) {
            hooks_.publish_original("smartpanel/background", "", 1, true);
            bg_digest_.reset();
        }
        return;
    }
    const auto data = common::read_file(path);
    if (!data) {
        common::log("⚠️ Error reading smartpanel background file: cannot read " + path.string());
        return;
    }
    // SHA-1 only tells an unchanged picture file from a new one.
    const std::string digest = common::sha1_hex(*data);
    if (digest == bg_digest_) return;
    std::string why;
    const auto img = ix::decode_image(*data, &why);
    if (!img) {
        common::log("⚠️ Error opening smartpanel background image: " + why);
        return;
    }
    // The cover mode is asked to fill 480 x 480; no result means the picture is not published and
    // the panels keep the previous one.
    const auto ix = ix::encode_ix_fit(*img, 480, 480, "cover", ix::IX_BACKGROUND_CAP);
    if (!ix) {
        common::log("⚠️ smartpanel background IX encode failed or exceeded size cap");
        return;
    }
    if (!hooks_.publish_original("smartpanel/background", *ix, 1, true)) return;
    // Stored only after a successful publish, so a failed one is repeated at the next request even
    // though the file is unchanged.
    bg_digest_ = digest;
    common::log("✅ Published smartpanel/background IX (" + std::to_string(ix->size()) + " bytes)");
}

// ---------------------------------------------------------------- chip ids

void PanelFeeds::_on_smartpanel_chipids_message(const std::string& payload) {
    const std::string id = common::trim(payload);
    // The id becomes the last level of a smartpanel/config/ topic, so the MQTT level separator and
    // wildcards are refused, as are empty and overlong ids.
    if (id.empty() || id.size() > kMaxChipIdLength || id.find_first_of("/+#") != std::string::npos) return;
    {
        std::lock_guard lk(chip_mu_);
        chipids_[id] = opts_.clock->wall_seconds();
    }
    persist_chipids(false);
}

void PanelFeeds::persist_chipids(bool force) {
    std::string text;
    {
        std::lock_guard lk(chip_mu_);
        // The write throttle uses monotonic time so that a clock change cannot stall it, while the
        // map holds wall time, which still has meaning after a restart. Skipped sightings stay in
        // the map and reach the file with a later write.
        const double now = opts_.clock->monotonic_seconds();
        if (!force && chip_last_write_ && now - *chip_last_write_ < kChipWriteEvery) return;
        chip_last_write_ = now;
        text = nlohmann::json(chipids_).dump();
    }
    // Written after chip_mu_ is released, from the text copied above, so slow storage does not
    // block readers of the map.
    std::string err;
    if (!common::write_store(opts_.support_dir / "smartpanel_chipids.json", text, &err))
        common::log("⚠️ Error persisting smartpanel chipids cache: " + err);
}

void PanelFeeds::_load_smartpanel_chipids_cache() {
    const auto path = opts_.support_dir / "smartpanel_chipids.json";
    const auto text = common::read_file(path);
    if (!text) return;
    const auto doc = common::parse_json(*text).value_or(common::ordered_json());
    if (!doc.is_object()) {
        common::log("⚠️ Error loading smartpanel chipids cache: not a JSON object");
        return;
    }
    const double now = opts_.clock->wall_seconds();
    std::lock_guard lk(chip_mu_);
    // try_emplace keeps an id already heard from a live panel instead of replacing its newer time
    // with the stored one.
    for (const auto& [id, seen] : doc.items())
        if (seen.is_number() && now - seen.get<double>() < kChipMaxAge)
            chipids_.try_emplace(id, seen.get<double>());
}

std::map<std::string, double> PanelFeeds::known_chipids() const {
    std::lock_guard lk(chip_mu_);
    return chipids_;
}

std::vector<std::string> PanelFeeds::_smartpanel_target_chipids(
    const std::string& server_id, const std::map<std::string, std::string>& config_cache) {
    std::vector<std::string> out;
    // Iterates over a copy, so chip_mu_ is not held while configurations are parsed.
    for (const auto& [id, seen] : known_chipids()) {
        (void)seen;
        bool other = false;
        if (auto it = config_cache.find("smartpanel/config/" + id); it != config_cache.end()) {
            // The cache holds panels' payloads as they came: bounded parse only.
            const auto cfg = common::parse_json(it->second).value_or(common::ordered_json());
            const auto* global = cfg.is_object() && cfg.contains("global") ? &cfg["global"] : nullptr;
            if (global && global->is_array() && !global->empty() && (*global)[0].is_object()) {
                const auto& first = (*global)[0];
                if (auto sid = first.find("server_id"); sid != first.end() && !sid->is_null()) {
                    const std::string text = sid->is_string() ? sid->get<std::string>() : sid->dump();
                    // Only a non-empty, different server_id excludes a panel. With no cached
                    // configuration, an unreadable one or a null id, the panel stays a target; a
                    // numeric 7 compares as the text "7".
                    other = !text.empty() && text != server_id;
                }
            }
        }
        if (!other) out.push_back(id);
    }
    return out;
}

}  // namespace qiv::automation
