/*
 * Builds and tears down the web's media part, words the MQTT messages that tell speakers to play
 * or stop, and answers lookups on the tables of live senders. A play or stop starts from a port: a
 * group port is resolved to its members through Group.txt, the targets and the console name go
 * into a command, and publish() hands that to the application's publisher. The sender tables are
 * read and changed under mu_, while stopping a sender and publishing happen after the lock is
 * released. Failures of the publisher, the broadcaster or the group lookup are logged here and do
 * not reach the caller.
 */
#include "web/media/web_media.hpp"
#include "web/media/music_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "runtime/layout.hpp"
#include "runtime/version_info.hpp"
#include "web/media/radio_discovery.hpp"
#include "web/media/radio_store.hpp"
#include "web/media/rtp_stream.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;

// ctx_ is declared before clock_ in the class, so the context is already moved into place when
// clock_ reads ctx_.clock. Swapping those two members would make clock_ read an unset context.
WebMedia::WebMedia(MediaContext ctx)
    : ctx_(std::move(ctx)), clock_(ctx_.clock ? ctx_.clock : common::system_clock()) {
    scheduler_ = std::make_unique<common::Scheduler>(clock_);
    music_ = std::make_unique<MusicRoutes>(*this, ctx_, clock_);
    // The lambda keeps its own copy of the install root and reads the version when it is called,
    // not here.
    radio_ = std::make_unique<RadioDiscovery>(RadioHosts::from_env(), [root = ctx_.install_root] {
        runtime::VersionInfo info;
        info.set_base_path(root.string());
        return info.get_app_version();
    });
    radio_store_ = std::make_unique<RadioStore>(*this, ctx_);
}

WebMedia::~WebMedia() {
    stop();
}

// The order matters: the bridge goes first as the source of new work, then its pool, the timer,
// the senders and finally the watchers. The stopping_ flag makes a repeated call return at once,
// which the destructor relies on after an explicit stop().
void WebMedia::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    if (bridge_.joinable()) {
        bridge_.request_stop();
        bridge_.join();
    }
    {
        // The flag is set under the pool's lock so that a worker about to wait cannot miss both
        // the flag and the notification that follows.
        std::lock_guard lk(pool_mu_);
        pool_stopping_ = true;
    }
    pool_cv_.notify_all();
    for (auto& worker : pool_workers_)
        if (worker.joinable()) worker.join();
    scheduler_->stop();
    // Senders end before their watchers are joined, so a watcher sees a stop, not an end.
    stop_all_ffmpeg_streams();
    // Swapping the table into a local map empties the registry in one step and lets each sender be
    // stopped without holding mu_.
    std::map<std::string, std::shared_ptr<RTPStream>> chunk_senders;
    {
        std::lock_guard lk(mu_);
        chunk_senders.swap(rtp_streams_);
        mc_web_client_ids_.clear();
    }
    for (auto& [key, sender] : chunk_senders) sender->stop();
    watchers_.stop();
}

// Does nothing without a publisher. An exception is logged and dropped, so callers cannot tell
// from here that a message was not sent.
void WebMedia::publish(const std::string& topic, const std::string& payload, bool retain) const {
    if (!ctx_.publisher) return;
    try {
        ctx_.publisher->publish(topic, payload, retain);
    } catch (const std::exception& e) {
        common::log("⚠️ publish on " + topic + " failed: " + e.what());
    }
}

void WebMedia::broadcast(const std::string& type, const ordered_json& data) const {
    if (!ctx_.others) return;
    try {
        ctx_.others->broadcast(type, data);
    } catch (const std::exception& e) {
        common::log("⚠️ broadcast " + type + " failed: " + e.what());
    }
}

std::string WebMedia::console_name() const {
    std::string name = ctx_.broker_settings ? ctx_.broker_settings->console_name() : "";
    return name.empty() ? "QIV_Console" : name;
}

// Zero and negative durations return at once. Fractions survive the conversion: 0.6 becomes
// 600,000,000 ns. The stop token goes to the clock along with the duration.
void WebMedia::sleep_sec(double sec, std::stop_token st) const {
    if (sec > 0)
        clock_->sleep_for(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sec)), st);
}

// The installed Support/Group.txt is the main file, with the same relative path beside the
// executable and in the working directory as fallbacks. An exception gives an empty list, which
// callers treat like a group without members and answer with the port itself.
std::vector<std::string> WebMedia::get_group_members(const std::string& group_number) const {
    const fs::path name = fs::path("Support") / "Group.txt";
    try {
        audio::GroupLookup lookup;
        lookup.first_with_members = true;
        lookup.fallback_files = {fs::path(runtime::executable_dir()) / name, fs::current_path() / name};
        return audio::_get_group_members(ctx_.install_root / name, group_number, lookup);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ get_group_members: ") + e.what());
        return {};
    }
}

namespace {

// Reads text, not JSON: plain digits, at most nine.
std::optional<long long> whole_number(const std::string& text) {
    const std::string t = common::trim(text);
    // Nine digits at most keep the value below 1,000,000,000, so stoll cannot overflow and the
    // result also fits an int. Signs and decimals are refused by the digit check.
    if (t.empty() || t.size() > 9) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(t);
}

}  // namespace

// Text that is not a plain number comes back unchanged. A number from 600 to 699 becomes its
// members' targets if it has any; otherwise the number is written out afresh, so " 0100 " gives
// "100".
std::string WebMedia::call_topic_stop_targets(const std::string& port) const {
    const auto n = whole_number(port);
    if (!n) return port;
    if (*n >= 600 && *n <= 699) {
        const auto members = get_group_members(std::to_string(*n));
        if (!members.empty()) return audio::call_topic_targets(members);
    }
    return std::to_string(*n);
}

// A group port (600..699, or a text that begins with "6") with live members names them;
// anything else names the port and ends with the stream type.
std::string WebMedia::play_message(const std::string& url, int port, const std::string& stream_type) const {
    const std::string text = std::to_string(port);
    // The text test reaches further than the range: 6 and 6001 are looked up as groups too, which
    // call_topic_stop_targets does not do.
    if ((port >= 600 && port <= 699) || text.starts_with("6")) {
        const auto members = get_group_members(text);
        if (!members.empty())
            return audio::call_topic_command(url, "play", audio::call_topic_targets(members), console_name());
    }
    return audio::call_topic_command(url, "play", text, console_name()) + "#" + stream_type;
}

// Retained on the same topic as publish_play, so the broker replaces a kept play with this stop
// and a speaker that subscribes later does not receive the old play.
void WebMedia::publish_call_topic_stop(int port) const {
    publish(audio::CALL_TOPIC,
            audio::call_topic_command("stop", "stop", call_topic_stop_targets(std::to_string(port)),
                                      console_name()),
            true);
}

void WebMedia::publish_play(const std::string& destination, int port, const std::string& source_type) const {
    // The equalizer is part of the play URL, so this message carries the settings as they are at
    // this moment; a later change needs a new play message.
    const auto [preamp, bands] = get_equalizer_settings();
    const std::string url = audio::build_speaker_play_url(destination, std::to_string(port),
                                                          audio::caching_ms_for(source_type), preamp, bands);
    publish(
        audio::CALL_TOPIC,
        audio::call_topic_command(url, "play", call_topic_stop_targets(std::to_string(port)), console_name()),
        true);
}

// Copies of a stop_source share one stop state, so a stop requested through the entry is also seen
// by holders of the one in `started`. The microphone, type and temporary-file fields keep their
// defaults for the caller to fill in.
WebStreamEntry WebMedia::entry_of(const FfmpegStreamResult& started, const std::string& destination, int port,
                                  std::optional<std::string> file, double volume) const {
    WebStreamEntry entry;
    entry.process = started.process;
    entry.stop_event = started.stop_event;
    entry.engine = started.engine;
    entry.log_file = started.log_file;
    entry.destination = destination;
    entry.port = port;
    entry.file = std::move(file);
    entry.start_time = clock_->wall_seconds();
    entry.volume = volume;
    return entry;
}

void WebMedia::publish_mc_stream_stop(const std::string& client_id, int port,
                                      const std::string& web_client_id) const {
    ordered_json stop = {{"client_id", client_id}, {"port", port}, {"server_id", console_name()}};
    // The key is left out, not sent empty, when no web client is known.
    if (!web_client_id.empty()) stop["web_client_id"] = web_client_id;
    publish("qiv/mc_stream/stop", stop.dump(), false);
}

std::pair<std::string, std::string> WebMedia::get_equalizer_settings() const {
    {
        // The lock covers only the live state and is released before the file is read.
        std::lock_guard lk(eq_mu_);
        if (eq_state_) return *eq_state_;
    }
    std::string preamp = audio::DEFAULT_EQ_PREAMP;
    std::string bands = audio::DEFAULT_EQ_BANDS;
    const auto text = common::read_file(ctx_.install_root / "Support" / "equalizer.json");
    if (const auto stored = text ? common::parse_json(*text) : std::nullopt; stored && stored->is_object()) {
        // Each key falls back on its own: a file with only "preamp" keeps the default bands. A
        // missing file or one that is not a JSON object leaves both defaults.
        const auto value = [&](const char* key, const std::string& fallback) {
            const auto it = stored->find(key);
            return it == stored->end() ? fallback : eq_value_text(*it);
        };
        preamp = value("preamp", preamp);
        bands = value("bands", bands);
    }
    return {preamp, bands};
}

ordered_json WebMedia::speaker_list(int port) const {
    ordered_json speakers = ordered_json::array();
    const auto members =
        (port >= 600 && port <= 699) ? get_group_members(std::to_string(port)) : std::vector<std::string>{};
    for (const auto& m : members) {
        // Fewer than ten digits keeps stoll in range. "101" becomes the number 101, while "10a" or
        // a longer text stays a string.
        const bool digits = !m.empty() && m.size() < 10 &&
                            std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; });
        speakers.push_back(digits ? ordered_json(std::stoll(m)) : ordered_json(m));
    }
    if (speakers.empty()) speakers.push_back(port);
    return speakers;
}

void WebMedia::add_rtp_stream(const std::string& key, std::shared_ptr<RTPStream> sender,
                              const std::string& web_client_id) {
    std::lock_guard lk(mu_);
    rtp_streams_[key] = std::move(sender);
    // Without a web client id, an id left by an earlier sender under this key is erased, so
    // remove_rtp_stream cannot report it for the new one.
    if (web_client_id.empty())
        mc_web_client_ids_.erase(key);
    else
        mc_web_client_ids_[key] = web_client_id;
}

std::shared_ptr<RTPStream> WebMedia::rtp_stream(const std::string& key) const {
    std::lock_guard lk(mu_);
    const auto it = rtp_streams_.find(key);
    return it == rtp_streams_.end() ? nullptr : it->second;
}

std::optional<std::pair<int, std::string>> WebMedia::remove_rtp_stream(const std::string& key) {
    std::shared_ptr<RTPStream> sender;
    std::string web_client_id;
    {
        std::lock_guard lk(mu_);
        const auto it = rtp_streams_.find(key);
        if (it == rtp_streams_.end()) return std::nullopt;
        // This reference keeps the sender alive after its table entry is erased, so it can be
        // stopped and asked for its port outside the lock.
        sender = it->second;
        rtp_streams_.erase(it);
        if (const auto w = mc_web_client_ids_.find(key); w != mc_web_client_ids_.end()) {
            web_client_id = w->second;
            mc_web_client_ids_.erase(w);
        }
    }
    sender->stop();
    return std::make_pair(sender->dest_port(), web_client_id);
}

// Returns a copy that stays valid after the entry is removed, but its process and stop state are
// shared with the registry's entry.
std::optional<WebStreamEntry> WebMedia::stream(const std::string& client_id) const {
    std::lock_guard lk(mu_);
    const auto it = web_streams_.find(client_id);
    if (it == web_streams_.end()) return std::nullopt;
    return it->second;
}

// A snapshot: an id may be gone by the time it is used, in which case stream() gives nullopt.
std::vector<std::string> WebMedia::stream_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : web_streams_) ids.push_back(id);
    return ids;
}

std::size_t WebMedia::rtp_stream_count() const {
    std::lock_guard lk(mu_);
    return rtp_streams_.size();
}

}  // namespace qiv::web::media
