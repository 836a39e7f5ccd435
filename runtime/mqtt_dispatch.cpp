// The hub's dispatcher: pre-handlers, the routing table, and the handlers the hub serves itself
// (smart-panel caches, ring volume, the small JSON-taking notification topics).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <stdexcept>

#include "common/exception_text.hpp"
#include "common/excerpt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime {

using common::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kClaimPrefix = "qiv/cloud_bridge/claim/";
constexpr std::string_view kConfigPrefix = "smartpanel/config/";
constexpr std::string_view kStatusPrefix = "smartpanel/status/";

bool is_id_topic(std::string_view topic) {
    return topic.ends_with("/id");
}

// Ignores a hook's own failure: the part behind it logs what it must.
template <class Fn>
void quietly(Fn&& fn) {
    // Catches every exception type, so the statements after the call run whatever the hook did.
    // The shared throttle key keeps a hook that fails on each message from flooding the log.
    try {
        fn();
    } catch (...) {
        common::log_throttled("hub-hook",
                              "⚠️ MQTT handler hook failed: " + common::current_exception_text());
    }
}

common::ordered_json parse_or_throw(const std::string& payload) {
    // Turns an unparsable payload into an exception, so each handler reports it through its own
    // catch with its own log prefix.
    auto v = common::parse_json(payload);
    if (!v) throw std::runtime_error("invalid JSON payload");
    return std::move(*v);
}

// "volume" as an integer the way a lenient caller writes it: number, numeric text, or absent.
int ring_volume_of(const common::ordered_json& obj) {
    // An absent or null volume means 80, while a value of the wrong kind throws. Examples: true
    // gives 1, 55.9 gives 55, " +70 " gives 70.
    const auto it = obj.find("volume");
    if (it == obj.end() || it->is_null()) return 80;
    long long v = 0;
    if (it->is_boolean()) {
        v = it->get<bool>() ? 1 : 0;
    } else if (it->is_number()) {
        v = static_cast<long long>(it->get<double>());
    } else if (it->is_string()) {
        const std::string text = common::trim(it->get<std::string>());
        // std::from_chars accepts a minus sign but no leading plus, so the plus is stepped over by
        // hand.
        const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
        const char* last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, v);
        // The whole text must be a number: "70%" stops before the end and throws, as do an empty
        // text, a lone "+" and a value too large for long long.
        if (ec != std::errc() || end != last || first == last)
            throw std::runtime_error("invalid volume: " + text);
    } else {
        throw std::runtime_error("volume is not a number");
    }
    // Out-of-range requests are pulled to the nearest bound instead of refused: 250 becomes 100
    // and -5 becomes 0.
    return static_cast<int>(std::clamp<long long>(v, 0, 100));
}

}  // namespace

// Used twice: build_client installs it as the client's payload gate, and on_mqtt_message asks
// again for messages that reach it. A payload of exactly the limit passes. The throttle key holds
// the limit's family, so a flood in one family does not hide drops in another.
bool accept_mqtt_payload(const std::string& topic, std::size_t size) {
    const PayloadLimit& limit = payload_limit_for(topic);
    if (size <= limit.max_bytes) return true;
    common::log_throttled("mqtt-oversize:" + std::string(limit.family),
                          "⚠️ Dropped MQTT payload on " + common::log_excerpt(topic, 200) + " (" +
                              std::to_string(size) + " bytes, over the " + std::string(limit.family) +
                              " limit of " + std::to_string(limit.max_bytes) + " bytes)");
    return false;
}

// Takes a message through fixed stages: size limit, table-first routes, key topics, cloud mirror,
// UTF-8 check, burglar hook, then the routing table. A stage that returns ends the message, so
// moving one changes which messages the later ones see.
void MqttHub::on_mqtt_message(const common::MqttMessage& msg) {
    const std::string& topic = msg.topic;
    if (!accept_mqtt_payload(topic, msg.payload.size())) return;
    try {
        const RouteRow* row = find_route(topic);
        // A table-first row skips the mirror, the UTF-8 check and the burglar hook, so its handler
        // must cope with raw bytes.
        if (row && row->via == RouteVia::TableFirst) return call_route(*row, msg);
        // Key topics end here even when the bridge throws: they are neither mirrored nor looked up
        // in the table. The bridge gets sanitized and trimmed text, since the UTF-8 check comes
        // later.
        if (hooks_.key_bridge && hooks_.key_bridge->is_key_topic(topic)) {
            try {
                hooks_.key_bridge->key_message(topic, common::trim(common::utf8_sanitize(msg.payload)));
            } catch (const std::exception& e) {
                log("Gilsa message error (" + topic + "): " + e.what());
            }
            return;
        }
        // Mirroring precedes the UTF-8 check, so a payload that local handlers never see can still
        // be mirrored. Its failure is swallowed, because local handling must not depend on the
        // cloud.
        if (hooks_.cloud && topic != "smartpanel/ping" && hooks_.cloud->has_cloud_client()) {
            quietly([&] {
                if (!hooks_.cloud->skip_mirror(topic)) hooks_.cloud->mirror_to_cloud(msg);
            });
        }
        // From here on payloads are handled as text and put into JSON and logs, so invalid bytes
        // stop the message.
        if (!common::utf8_valid(msg.payload)) {
            log("⚠️ MQTT message error: payload on " + common::log_excerpt(topic, 200) +
                " is not valid UTF-8");
            return;
        }
        // The burglar hook sees each message that got this far, with or without a route row.
        if (hooks_.burglar) quietly([&] { hooks_.burglar->ingest_burglar(topic, msg.payload); });

        if (row) call_route(*row, msg);
    } catch (const std::exception& e) {
        // A throwing handler costs only its own message, because the exception does not travel on
        // into the client's callback.
        log(std::string("⚠️ MQTT message error: ") + e.what());
    }
}

void MqttHub::call_route(const RouteRow& row, const common::MqttMessage& msg) {
    // The handler is copied under the lock and called after it is released, so a slow handler
    // blocks nobody and a handler may itself call set_route_handler. A row without a handler drops
    // the message silently; log_unfilled_routes names such rows at set-up.
    TopicHandler handler;
    {
        std::lock_guard lk(routes_mu_);
        const auto it = handlers_.find(row.handler);
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) handler(msg.topic, msg.payload);
}

// Looks for dispatched rows whose name has no entry or an empty function. The pointers refer to
// rows of the routing table, so the caller owns nothing.
std::vector<const RouteRow*> MqttHub::unfilled_routes() const {
    std::vector<const RouteRow*> out;
    std::lock_guard lk(routes_mu_);
    for (const auto& row : mqtt_routes()) {
        if (!is_dispatched(row)) continue;
        const auto it = handlers_.find(row.handler);
        if (it == handlers_.end() || !it->second) out.push_back(&row);
    }
    return out;
}

void MqttHub::log_unfilled_routes() const {
    for (const RouteRow* row : unfilled_routes()) {
        // A row with an empty pattern has no text to print, so a label stands in for it.
        const std::string pattern = row->pattern.empty() ? "<MAC address>" : std::string(row->pattern);
        log("⚠️ MQTT route without a handler: " + pattern + " -> " + std::string(row->handler));
    }
}

// Parses on the calling thread and posts only the hook call, so a bad payload is logged at once
// and never takes up the queue. The job captures the notices pointer, not the hub, so that object
// must outlive the queue's work.
void MqttHub::json_on_thread(JobQueue& jobs, const std::string& payload,
                             void (HubNotices::*hook)(const common::ordered_json&),
                             const std::string& error) {
    try {
        auto value = parse_or_throw(payload);
        auto* notices = hooks_.notices;
        if (!notices) return;
        jobs.post([value = std::move(value), notices, hook, error] {
            // The outer catch cannot see what is thrown on the job's thread, so the job needs its
            // own.
            try {
                (notices->*hook)(value);
            } catch (const std::exception& e) {
                log(error + e.what());
            }
        });
    } catch (const std::exception& e) {
        log(error + e.what());
    }
}

void MqttHub::install_builtin_routes() {
    using namespace route;
    // Runs from the constructor, before a client exists, and therefore writes the map without
    // routes_mu_. Later changes must go through set_route_handler, which takes the lock.
    auto& h = handlers_;
    h[std::string(kCloudInjected)] = [this](const std::string&, const std::string& payload) {
        const std::string local = common::trim(common::utf8_sanitize(payload));
        if (!local.empty() && hooks_.cloud) hooks_.cloud->note_injected_topic(local);
    };
    h[std::string(kCloudClaim)] = [this](const std::string& topic, const std::string& payload) {
        // Relies on the route matching only topics under the claim prefix: substr throws for a
        // topic shorter than that.
        const std::string key = topic.substr(kClaimPrefix.size());
        // Counts levels as slashes plus one: "a/b" has two and is accepted, "a/b/c" has three and
        // is ignored. An empty key would count as one level, so it is tested separately.
        const auto levels = std::count(key.begin(), key.end(), '/') + 1;
        if (key.empty() || levels > 2) return;
        const std::string text = common::trim(common::utf8_sanitize(payload));
        // An empty payload gives time 0. Text that does not start with a number makes std::stod
        // throw, and on_mqtt_message logs that.
        const double ts = text.empty() ? 0.0 : std::stod(text);
        if (hooks_.cloud) hooks_.cloud->note_claim(key, ts);
    };
    // Deliberately does nothing. An empty lambda still counts as a handler, so the row is not
    // reported as unfilled.
    h[std::string(kCloudOwn)] = [](const std::string&, const std::string&) {};
    // The app fills the music rows with the backend's entries (audio::music_routes); these
    // stand for an absent backend.
    for (const auto name : {kMusicCommand, kMusicPlaylistUpdate, kMusicAirplayStatus, kMusicEqualizer}) {
        h[std::string(name)] = [](const std::string& topic, const std::string&) {
            log("⚠️ MusicBackend not available, ignoring " + topic);
        };
    }
    h[std::string(kMusicRtpLease)] = [](const std::string&, const std::string&) {};
    h[std::string(kCallTopic)] = [this](const std::string&, const std::string& payload) {
        handle_call_topic(payload);
    };
    // The payload is ignored, because the arrival of the message is itself the request.
    h[std::string(kSipSettings)] = [this](const std::string&, const std::string&) {
        if (hooks_.sip) hooks_.sip->request_sip_reload();
        log("📞 qiv/sip/settings received → change_SIP=True (SIP reload from Set_Console)");
    };
    h[std::string(kRingVolume)] = [this](const std::string&, const std::string& payload) {
        handle_ring_volume(payload);
    };
    h[std::string(kFactoryReset)] = [this](const std::string&, const std::string&) {
        // A repeat while one waits is the same request: that one stands for it.
        if (auto* notices = hooks_.notices)
            jobs_.factory_reset.post([notices] { notices->factory_reset_prepare(); });
    };
    h[std::string(kWeatherRefresh)] = [this](const std::string&, const std::string& payload) {
        handle_weather_refresh(payload);
    };
    h[std::string(kStatusCache)] = [this](const std::string& topic, const std::string& payload) {
        handle_status_cache(topic, payload);
    };
    h[std::string(kAcCache)] = [this](const std::string& topic, const std::string& payload) {
        handle_ac_cache(topic, payload);
    };
    h[std::string(kConfigCache)] = [this](const std::string& topic, const std::string& payload) {
        handle_config_cache(topic, payload);
    };
    h[std::string(kPushSubscribe)] = [this](const std::string&, const std::string& payload) {
        json_on_thread(jobs_.push_subscribe, payload, &HubNotices::add_push_subscription,
                       "⚠️ push subscribe error: ");
    };
    // Unlike subscribing, this runs on the dispatching thread. A payload without a text
    // "endpoint", including JSON that is not an object, passes an empty endpoint to the hook.
    h[std::string(kPushUnsubscribe)] = [this](const std::string&, const std::string& payload) {
        try {
            const auto req = parse_or_throw(payload);
            const auto it = req.find("endpoint");
            const std::string endpoint = it != req.end() && it->is_string() ? it->get<std::string>() : "";
            if (hooks_.notices) hooks_.notices->remove_push_subscription(endpoint);
        } catch (const std::exception& e) {
            log(std::string("⚠️ push unsubscribe error: ") + e.what());
        }
    };
    h[std::string(kNotificationSend)] = [this](const std::string&, const std::string& payload) {
        json_on_thread(jobs_.web_push, payload, &HubNotices::send_web_push,
                       "⚠️ notification send error: ");
    };
    h[std::string(kNotificationsReload)] = [this](const std::string&, const std::string&) {
        try {
            if (hooks_.notices) hooks_.notices->load_notification_settings();
            log("🔔 notification settings reloaded");
        } catch (const std::exception& e) {
            log(std::string("⚠️ notification reload error: ") + e.what());
        }
    };
}

void MqttHub::handle_call_topic(const std::string& payload) {
    if (hooks_.speaker_sync) {
        // The name is copied under the lock and the hook runs without it, so the hook may call hub
        // methods that take config_mu_.
        std::string own;
        {
            std::lock_guard lk(config_mu_);
            own = config_.console_name;
        }
        try {
            hooks_.speaker_sync->on_call_topic(payload, own);
        } catch (const std::exception& e) {
            log(std::string("⚠️ speaker_sync.on_call_topic: ") + e.what());
        }
    }
}

void MqttHub::handle_ring_volume(const std::string& payload) {
    try {
        const auto req = parse_or_throw(payload);
        if (!req.is_object()) throw std::runtime_error("payload is not a JSON object");
        std::string name;
        if (const auto it = req.find("console_name"); it != req.end() && it->is_string()) {
            name = common::trim(it->get<std::string>());
        }
        std::string own;
        {
            std::lock_guard lk(config_mu_);
            own = config_.console_name;
        }
        // No name or "Console" addresses every console; another name must equal this console's
        // own. On a console named "Hall", a request for "Kitchen" ends here without a log line.
        if (!name.empty() && name != "Console" && name != own) return;
        const int volume = ring_volume_of(req);
        if (hooks_.sip) {
            // The value is stored at once on this thread, and applying it to the live part goes to
            // the ring-volume queue, so message handling does not wait for it.
            hooks_.sip->store_ring_volume(volume);
            jobs_.ring_volume.post([this, volume] {
                try {
                    hooks_.sip->set_ring_volume_live(volume);
                } catch (const std::exception& e) {
                    log(std::string("ring volume apply error: ") + e.what());
                }
            });
        }
    } catch (const std::exception& e) {
        log(std::string("ring volume apply error: ") + e.what());
    }
}

void MqttHub::handle_weather_refresh(const std::string& payload) {
    try {
        bool from_location = false;
        // Unparsable JSON is no error here: the refresh still runs, with from_location false. Only
        // the two location actions set it, compared after trimming and lowercasing, so " Location
        // " counts.
        if (auto v = common::parse_json(payload); v && v->is_object()) {
            if (const auto it = v->find("action"); it != v->end() && it->is_string()) {
                const std::string action = common::to_lower(common::trim(it->get<std::string>()));
                from_location = action == "location_change" || action == "location";
            }
        }
        if (hooks_.notices) hooks_.notices->trigger_weather_update(from_location);
    } catch (const std::exception& e) {
        log(std::string("Error handling qiv/weather/refresh: ") + e.what());
    }
}

// ---- caches ----------------------------------------------------------------------------------

void MqttHub::store_or_remove(std::map<std::string, std::string>& cache, const std::string& topic,
                              const std::string& payload) {
    std::lock_guard lk(cache_mu_);
    // An empty payload is how MQTT clears a retained message, so it removes the entry instead of
    // storing an empty one.
    if (payload.empty()) {
        cache.erase(topic);
    } else {
        cache[topic] = payload;
    }
}

void MqttHub::handle_status_cache(const std::string& topic, const std::string& payload) {
    // The cache is updated before the hooks run, so a hook that reads it back finds the new state.
    // Each hook has its own guard, so one failing does not keep the next from running.
    store_or_remove(caches_.status, topic, payload);
    if (hooks_.notices) quietly([&] { hooks_.notices->thermostat_notice(topic, payload); });
    // What follows the prefix is the group: "smartpanel/status/12" gives "12". The route must
    // guarantee the prefix, because substr throws on a shorter topic.
    const std::string group = common::trim(std::string_view(topic).substr(kStatusPrefix.size()));
    if (hooks_.scenario) {
        quietly([&] { hooks_.scenario->note_manual_change("thermostat", group, payload); });
        quietly([&] { hooks_.scenario->group_thermostat(group, payload); });
    }
}

void MqttHub::handle_ac_cache(const std::string& topic, const std::string& payload) {
    store_or_remove(caches_.ac, topic, payload);
    // "ac/<chip>/state"; the row guarantees the prefix and the suffix.
    const std::string_view t(topic);
    // Cuts 3 characters of "ac/" and 6 of "/state": "ac/a1b2/state" has 13 characters, so end is 7
    // and the chip is the 4 characters from index 3, "a1b2". Under 9 characters, end is 3 and the
    // chip comes out empty.
    const std::size_t end = t.size() >= 9 ? t.size() - 6 : 3;
    const std::string chip = common::trim(t.substr(3, end - 3));
    if (hooks_.scenario) quietly([&] { hooks_.scenario->note_manual_change("midea", chip, payload); });
}

void MqttHub::handle_config_cache(const std::string& topic, const std::string& payload) {
    // Decided under cache_mu_ but acted on after it is released. Publishing must not run under the
    // lock, and the fallback further down takes the same mutex again.
    bool clear_on_broker = false;
    {
        std::lock_guard lk(cache_mu_);
        // The caller must hold cache_mu_. Removed topics are marked as well as stored ones, since
        // both were delivered during the replay window.
        auto mark_seen = [&] {
            if (caches_.replay_active) caches_.replay_seen.insert(topic);
        };
        // A payload of only whitespace counts as cleared, unlike in store_or_remove, where only an
        // empty one does.
        if (common::trim(payload).empty()) {
            caches_.config.erase(topic);
            mark_seen();
        } else {
            // Parsed only to inspect it. Text that is not valid JSON but not too deep either falls
            // through to the last branch and is cached as it came.
            const auto outcome = common::parse_json_detail(common::utf8_sanitize(payload));
            const auto& parsed = outcome.value;
            // Only the JSON boolean true marks a deletion; "true" as text or the number 1 is
            // stored like any other config.
            const bool deleted = parsed && parsed->is_object() && parsed->contains("deleted") &&
                                 (*parsed)["deleted"].is_boolean() && (*parsed)["deleted"].get<bool>();
            if (outcome.too_deep) {
                // Kept, it would reach every reader of the cache (panel feeds on each play, the
                // cache file): dropped like a cleared entry.
                caches_.config.erase(topic);
                mark_seen();
                common::log_throttled("mqtt-config-too-deep", "⚠️ Dropped smartpanel config " +
                                                                  common::log_excerpt(topic, 200) +
                                                                  ": JSON too deeply nested");
            } else if (deleted) {
                caches_.config.erase(topic);
                mark_seen();
                // The insert succeeds only for the first marker, so a repeat within the next two
                // seconds does not publish a second clear. Topics ending in "/id" leave the cache
                // but are not cleared on the broker.
                if (!is_id_topic(topic) && caches_.clearing.insert(topic).second) clear_on_broker = true;
            } else {
                caches_.config[topic] = payload;
                mark_seen();
            }
        }
    }
    if (clear_on_broker) {
        const auto c = client();
        // An empty payload with the retain flag makes the broker forget its retained message.
        // Otherwise the deletion marker would come back with each new subscription.
        auto r = c ? c->publish(topic, "", 1, true) : common::MqttResult();
        if (r.done() && !r.ok()) {
            log("⚠️ Failed to clear deleted smartpanel config " + topic + ": " +
                (c ? r.error() : "no MQTT client"));
        } else {
            log("🧹 Cleared retained deleted smartpanel config: " + topic);
        }
        // Lifts the mark after two seconds, so a later deletion of the same topic can clear the
        // broker again. The topic is part of the key, which keeps timers of different topics
        // apart.
        const bool scheduled = schedule("mqtt_hub.config_clear:" + topic, 2s, [this, topic] {
            std::lock_guard lk(cache_mu_);
            caches_.clearing.erase(topic);
        });
        // The hub is stopping and no timer will run, so the mark is removed here.
        if (!scheduled) {
            std::lock_guard lk(cache_mu_);
            caches_.clearing.erase(topic);
        }
    }
    // Must come after the cache lock is released, because the snapshot takes cache_mu_ again and
    // the mutex is not recursive.
    save_config_cache();
}

void MqttHub::save_config_cache() {
    if (!hooks_.scenario) return;
    // Works on a copy, so the hook can take its time without holding up message handling.
    const auto snapshot = smartpanel_config_cache();
    quietly([&] { hooks_.scenario->save_config_cache(snapshot); });
}

void MqttHub::begin_smartpanel_config_retained_replay() {
    // Called on connect as a subscription step. It empties the config cache, lets the broker's
    // retained messages refill it for six seconds, and leaves the final sweep to
    // finish_config_replay.
    std::uint64_t gen = 0;
    {
        std::lock_guard lk(cache_mu_);
        // Numbers the window, so a finish task left from an earlier connect can tell that it is
        // out of date.
        gen = ++caches_.replay_gen;
        caches_.replay_seen.clear();
        caches_.replay_active = true;
        // Entries under ".../id" are not replayed by panels; they stay.
        std::erase_if(caches_.config, [](const auto& kv) { return !is_id_topic(kv.first); });
    }
    schedule("mqtt_hub.config_replay", 6s, [this, gen] { finish_config_replay(gen); });
}

void MqttHub::finish_config_replay(std::uint64_t gen) {
    try {
        std::vector<std::string> dropped;
        {
            std::lock_guard lk(cache_mu_);
            // With two connects three seconds apart, a finish task of window 1 finds replay_gen at
            // 2 and leaves, so window 2 keeps its full time and its seen set.
            if (gen != caches_.replay_gen) return;  // a newer window took over
            for (auto it = caches_.config.begin(); it != caches_.config.end();) {
                const std::string& t = it->first;
                // The cache was emptied at the start and the message handler marks what it stores,
                // so the entries that fail this test came in another way, such as through
                // seed_smartpanel_config_cache.
                if (t.starts_with(kConfigPrefix) && !is_id_topic(t) && !caches_.replay_seen.contains(t)) {
                    dropped.push_back(t);
                    it = caches_.config.erase(it);
                } else {
                    ++it;
                }
            }
            caches_.replay_active = false;
        }
        if (!dropped.empty()) {
            std::string text = "🧹 Dropped " + std::to_string(dropped.size()) +
                               " stale smartpanel/config cache entries (not in MQTT retain)";
            // The count is complete but at most 12 names are listed: 40 dropped entries give the
            // number 40 and 12 lines.
            for (std::size_t i = 0; i < dropped.size() && i < 12; ++i) text += "\n   - " + dropped[i];
            log(text);
        }
        save_config_cache();
    } catch (const std::exception& e) {
        log(std::string("⚠️ smartpanel config retain replay finalize: ") + e.what());
    }
}

std::map<std::string, std::string> MqttHub::smartpanel_config_cache() const {
    // Returns a copy made under the lock, so callers can walk it while messages keep changing the
    // cache.
    std::lock_guard lk(cache_mu_);
    return caches_.config;
}
std::map<std::string, std::string> MqttHub::smartpanel_status_cache() const {
    std::lock_guard lk(cache_mu_);
    return caches_.status;
}
int MqttHub::forget_smartpanel_serial(const std::string& serial) {
    // Matches the serial anywhere in a topic, ignoring case, so "ab12" also drops topics holding a
    // longer id that contains "AB12". An empty serial is found in every topic. The AC cache and
    // the broker's retained messages stay untouched.
    const auto upper = [](std::string s) {
        // std::toupper is undefined for negative values, so each char goes through unsigned char
        // first.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string wanted = upper(serial);
    int dropped = 0;
    std::lock_guard lk(cache_mu_);
    for (auto* cache : {&caches_.status, &caches_.config})
        dropped += static_cast<int>(std::erase_if(
            *cache, [&](const auto& item) { return upper(item.first).find(wanted) != std::string::npos; }));
    return dropped;
}
std::map<std::string, std::string> MqttHub::midea_ac_state_cache() const {
    std::lock_guard lk(cache_mu_);
    return caches_.ac;
}
void MqttHub::seed_smartpanel_config_cache(std::map<std::string, std::string> cache) {
    // Overwrites entries with the same topic and keeps the rest. Seeded topics are not marked as
    // seen, so those seeded during a replay window go at its end unless the broker delivers them
    // too.
    std::lock_guard lk(cache_mu_);
    for (auto& [k, v] : cache) caches_.config.insert_or_assign(k, std::move(v));
}

}  // namespace qiv::runtime
