/*
 * Keeps a live table of burglar panels from MQTT messages and hands it out merged with the
 * backend's panels and the shared cache file. A system or partition message goes through
 * _ingest_burglar_mqtt_web into the table and wakes the worker, which rewrites the file and sends
 * the merged list to the open event streams. The table, the hydration time, the flush flag and the
 * stream list each have their own mutex, and none of these is held while another is taken. The
 * file is read and written outside the table's mutex.
 */
#include "web/devices/burglar_feed.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "automation/burglar_panels.hpp"
#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"

namespace qiv::web::devices {

namespace fs = std::filesystem;

namespace {

constexpr double kHydrateIntervalS = 2.0;
constexpr const char* kFilters[] = {"+/system", "+/status", "+/partition/+/state"};

ordered_json new_snapshot(const std::string& base) {
    return {{"base", base},
            {"status", "unknown"},
            {"system", nullptr},
            {"partitions", ordered_json::object()},
            {"lastSeen", 0}};
}

// Only unknown is lifted to online; a panel already reported offline is left as it is.
void mark_online_if_unknown(ordered_json& panel) {
    if (panel["status"] == "unknown") panel["status"] = "online";
}

}  // namespace

BurglarFeed::BurglarFeed(BurglarContext ctx)
    : ctx_(std::move(ctx)),
      clock_(ctx_.clock ? ctx_.clock : common::system_clock()),
      file_(ctx_.support_dir / automation::kBurglarCacheFileName),
      cache_(std::make_unique<ordered_json>(ordered_json::object())),
      listener_("burglar discovery listener") {
    flusher_ = std::jthread([this](std::stop_token st) {
        common::name_this_thread("burglar-flush");
        flush_loop(st);
    });
}

BurglarFeed::~BurglarFeed() {
    stop();
}

double BurglarFeed::now_ms() const {
    return std::floor(clock_->wall_seconds() * 1000.0);
}

// ---------------------------------------------------------------- listener

void BurglarFeed::start_burglar_discovery_listener() {
    const auto broker = ctx_.broker ? ctx_.broker() : std::nullopt;
    TopicListener::Hooks hooks;
    hooks.message = [this](const common::MqttMessage& m) {
        // Invalid bytes are replaced first, so they do not get into the JSON table and from there
        // into the file and the events.
        _ingest_burglar_mqtt_web(m.topic, common::utf8_replace(m.payload));
    };
    listener_.start(broker, {std::begin(kFilters), std::end(kFilters)}, std::move(hooks),
                    "burglar_web_" + std::to_string(static_cast<long long>(clock_->wall_seconds()) % 100000));
}

bool BurglarFeed::listening() {
    return listener_.listening();
}

// The order matters: first the listener, so that no new message asks for a flush, then the worker,
// which still completes a flush already pending, and last the streams, so that the worker's final
// event can reach them. A second call, as from the destructor, finds the worker joined and the
// stream list empty.
void BurglarFeed::stop() {
    listener_.stop();
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
    std::vector<std::shared_ptr<core::SseStream>> streams;
    {
        std::lock_guard lk(streams_->mu);
        // Taken out under the lock but closed outside it, because the close handler set in
        // add_stream locks the same mutex.
        streams.swap(streams_->open);
    }
    for (auto& s : streams) s->close();
}

// ---------------------------------------------------------------- the table

void BurglarFeed::_ingest_burglar_mqtt_web(const std::string& topic, const std::string& payload) {
    const auto info = automation::_parse_burglar_topic(topic);
    if (!info) return;
    const std::string text = common::trim(payload);
    bool changed = false;
    {
        std::lock_guard lk(mu_);
        auto& table = *cache_;
        if (!table.contains(info->base)) table[info->base] = new_snapshot(info->base);
        auto& panel = table[info->base];
        if (info->kind == "status") {
            // Quotes are dropped so that plain online and the JSON string "online" both match; any
            // other text, even an empty one, counts as offline.
            std::string s = common::to_lower(text);
            s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
            panel["status"] = common::trim(s) == "online" ? "online" : "offline";
            return;
        }
        if ((info->kind == "system" || info->kind == "partition") && !text.empty()) {
            if (auto doc = common::parse_json(text)) {
                if (info->kind == "system") {
                    panel["system"] = std::move(*doc);
                } else {
                    normalize_burglar_partition(*doc, now_ms());
                    panel["partitions"][std::to_string(info->n)] = std::move(*doc);
                }
                panel["lastSeen"] = static_cast<long long>(now_ms());
                changed = true;
            }
        }
        // Also reached with an empty or unparsable payload: a message other than a status is
        // enough to show that the panel is talking.
        mark_online_if_unknown(panel);
    }
    if (changed) request_flush();
}

ordered_json BurglarFeed::table_list() const {
    std::lock_guard lk(mu_);
    ordered_json list = ordered_json::array();
    for (const auto& [base, snap] : cache_->items()) list.push_back(snap);
    std::sort(list.begin(), list.end(), [](const ordered_json& a, const ordered_json& b) {
        return common::field_text(a, "base") < common::field_text(b, "base");
    });
    return list;
}

int BurglarFeed::_hydrate_burglar_cache_from_file() {
    {
        std::lock_guard lk(hydrate_mu_);
        const double now = clock_->monotonic_seconds();
        if (last_hydrate_ && now - *last_hydrate_ < kHydrateIntervalS) return 0;
        // Set before the file is read, so callers arriving meanwhile skip it. After a run at 10.0
        // s a call at 11.5 s returns 0, and one at 12.0 s reads again.
        last_hydrate_ = now;
    }
    const ordered_json panels = file_.read_panels();
    if (panels.empty()) return 0;
    const auto now = static_cast<long long>(now_ms());
    std::lock_guard lk(mu_);
    auto& table = *cache_;
    for (const auto& p : panels) {
        const std::string base = common::field_text(p, "base");
        if (base.empty()) continue;
        const auto seen = static_cast<long long>(burglar_number(p, "lastSeen"));
        if (!table.contains(base)) {
            ordered_json snap = p;
            if (common::field_text(p, "status").empty()) snap["status"] = "unknown";
            if (!snap.contains("system")) snap["system"] = nullptr;
            if (!snap.contains("partitions") || !snap["partitions"].is_object())
                snap["partitions"] = ordered_json::object();
            snap["lastSeen"] = seen > 0 ? seen : now;
            table[base] = std::move(snap);
            continue;
        }
        auto& known = table[base];
        const ordered_json file_parts =
            p.contains("partitions") ? p["partitions"] : ordered_json(ordered_json::object());
        known["partitions"] = _merge_burglar_partitions(known["partitions"], file_parts);
        const auto merged_seen = std::max(static_cast<long long>(burglar_number(known, "lastSeen")), seen);
        known["lastSeen"] = merged_seen;
        const auto system = p.find("system");
        // merged_seen is the larger of the two times, so the second test holds only when the file
        // is at least as recent. Known 1500 and file 2000 give 2000 >= 2000, and the file's value
        // is taken; with file 1000 the test is 1000 >= 1500, and the table's value stays.
        if (system != p.end() && !system->is_null() && (known["system"].is_null() || seen >= merged_seen))
            known["system"] = *system;
        const std::string file_status = common::field_text(p, "status");
        const std::string own = common::field_text(known, "status");
        if (!file_status.empty() && file_status != "unknown" &&
            (own.empty() || own == "unknown" || file_status == "online"))
            known["status"] = file_status;
    }
    return static_cast<int>(panels.size());
}

ordered_json BurglarFeed::_get_burglar_panels_merged() {
    try {
        _hydrate_burglar_cache_from_file();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Burglar hydration failed: ") + e.what());
    }
    ordered_json backend = ordered_json::array();
    if (ctx_.backend_panels) {
        try {
            backend = ctx_.backend_panels();
        } catch (const std::exception&) {
            backend = ordered_json::array();
        }
    }
    // On an equal lastSeen the later list wins, so the backend's copy beats the table's and the
    // file's beats both; partitions are still chosen by `_ts`.
    return _merge_burglar_panel_lists({table_list(), backend, file_.read_panels()});
}

bool BurglarFeed::_burglar_mqtt_any_connected() {
    if (listener_.connected()) return true;
    if (!ctx_.backend_connected) return false;
    try {
        return ctx_.backend_connected().value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

// ---------------------------------------------------------------- file and streams

void BurglarFeed::request_flush() {
    {
        std::lock_guard lk(flush_mu_);
        flush_pending_ = true;
    }
    flush_cv_.notify_one();
}

void BurglarFeed::flush_loop(std::stop_token st) {
    while (true) {
        {
            std::unique_lock lk(flush_mu_);
            // On a stop request the wait returns the value of the predicate, so a pending flush is
            // still done and the loop ends on the next pass.
            if (!flush_cv_.wait(lk, st, [this] { return flush_pending_; })) return;
            // Cleared before the work, so a message that arrives during flush() sets it again and
            // gets a pass of its own.
            flush_pending_ = false;
        }
        try {
            flush();
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Burglar panel cache not written: ") + e.what());
        }
    }
}

// The table comes second in the merge and so wins over the file on an equal lastSeen. The result
// of the write is not used: write() logs a failure itself, and the streams get their event either
// way.
void BurglarFeed::flush() {
    // The backend writes the same file: what it wrote since is kept.
    file_.write(_merge_burglar_panel_lists({file_.read_panels(), table_list()}), clock_->wall_seconds());
    _push_burglar_sse();
}

ordered_json BurglarFeed::event_payload() {
    return {{"type", "burglar_panels"},
            {"panels", _get_burglar_panels_merged()},
            {"mqtt_connected", _burglar_mqtt_any_connected()}};
}

void BurglarFeed::_push_burglar_sse() {
    {
        std::lock_guard lk(streams_->mu);
        if (streams_->open.empty()) return;
    }
    // Built without the stream lock, since this reads the file and may call the backend.
    std::string payload;
    try {
        payload = common::dumps(event_payload(), common::JsonStyle::Compact);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Burglar event not built: ") + e.what());
        return;
    }
    std::lock_guard lk(streams_->mu);
    // A stream that takes no more is gone; a full one drops its oldest event itself.
    std::erase_if(streams_->open, [&payload](const auto& s) { return !s->send(payload); });
}

void BurglarFeed::add_stream(const std::shared_ptr<core::SseStream>& stream) {
    {
        std::lock_guard lk(streams_->mu);
        streams_->open.push_back(stream);
    }
    // The handler may outlive the feed, so it holds the list weakly. The stream is kept as a bare
    // pointer used only for comparison: a shared pointer inside the stream's own handler could
    // keep the stream alive for good.
    stream->on_close([weak = std::weak_ptr<Streams>(streams_), raw = stream.get()] {
        const auto streams = weak.lock();
        if (!streams) return;
        std::lock_guard lk(streams->mu);
        std::erase_if(streams->open, [raw](const auto& s) { return s.get() == raw; });
    });
}

}  // namespace qiv::web::devices
