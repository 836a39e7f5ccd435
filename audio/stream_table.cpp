/*
 * Keeps the live sessions in a vector of key and entry pairs that is searched linearly, and turns
 * ports and speakers between JSON and the stored form. Readers work on copies: the table hands out
 * its pairs, a StreamInfo copies its whole state, and a DictStreamEntry shares an immutable JSON
 * record that an update replaces. The two resolve functions at the end combine these parts: they
 * try the id as a key, then parse it and scan a copy of the table for a record that matches. Since
 * that scan runs on a copy, a caller that acts on the returned key must hold streams_lock across
 * both steps or accept that the entry may be gone.
 */
#include "audio/stream_table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "audio/client_ids.hpp"
#include "common/text.hpp"
#include "common/json.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;

std::string port_text(const PortValue& port) {
    if (const auto* n = std::get_if<long long>(&port)) return std::to_string(*n);
    return std::get<std::string>(port);
}

// Only JSON integers stay numeric; a fraction, boolean or string goes through json_text and is
// held as text. The number 3 and the text "3" are therefore different PortValues, although
// port_text gives "3" for both.
PortValue port_from_json(const ordered_json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    return common::json_text(value);
}

ordered_json port_to_json(const PortValue& port) {
    if (const auto* n = std::get_if<long long>(&port)) return *n;
    return std::get<std::string>(port);
}

std::vector<std::string> speaker_list(const ordered_json& value) {
    std::vector<std::string> out;
    // An empty array gives an empty list, while a non-array value gives exactly one element.
    if (value.is_array()) {
        for (const auto& v : value) out.push_back(common::json_text(v));
    } else {
        out.push_back(common::json_text(value));
    }
    return out;
}

std::string base_name(std::string_view path) {
    const auto pos = path.find_last_of('/');
    // Without a slash the whole path is the name. "/a/b.mp3" gives "b.mp3", and "a/" gives an
    // empty string because substr may start right at the end.
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

StreamInfo::StreamInfo(std::string client_id, std::vector<std::string> speakers, std::string file_path,
                       PortValue rtp_port, int volume, double created_time)
    : client_id_(std::move(client_id)), created_time_(created_time) {
    state_.speakers = std::move(speakers);
    // Must run before file_path is moved from on the next line.
    state_.file_name = base_name(file_path);
    state_.file_path = std::move(file_path);
    state_.rtp_port = std::move(rtp_port);
    state_.volume = volume;
}

StreamState StreamInfo::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

void StreamInfo::update(const std::function<void(StreamState&)>& change) {
    std::lock_guard lk(mu_);
    // The callback runs with the non-recursive mutex held, so it must be short and must not call
    // state() or update() on the same entry.
    change(state_);
}

DictStreamEntry::DictStreamEntry(ordered_json record, std::shared_ptr<SessionProcess> process)
    : record_(std::make_shared<const ordered_json>(std::move(record))), process_(std::move(process)) {}

std::shared_ptr<const ordered_json> DictStreamEntry::record() const {
    std::lock_guard lk(mu_);
    return record_;
}

void DictStreamEntry::update(const std::function<void(ordered_json&)>& change) {
    std::lock_guard lk(mu_);
    // Changing a copy leaves snapshots already handed out by record() untouched, and if the
    // callback throws, the old record stays in place.
    auto copy = std::make_shared<ordered_json>(*record_);
    change(*copy);
    record_ = std::move(copy);
}

std::shared_ptr<SessionProcess> DictStreamEntry::process() const {
    std::lock_guard lk(mu_);
    return process_;
}

void DictStreamEntry::set_process(std::shared_ptr<SessionProcess> process) {
    std::lock_guard lk(mu_);
    process_ = std::move(process);
}

namespace {

// A missing key or a non-boolean value such as 1 or "true" counts as false.
bool flag(const ordered_json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

RecordKind DictStreamEntry::kind() const {
    // One snapshot serves all the tests, so a concurrent update cannot mix two records. If several
    // flags are true, the first one tested wins.
    const auto rec = record();
    if (flag(*rec, "is_azan")) return RecordKind::Azan;
    if (flag(*rec, "is_microphone")) return RecordKind::Microphone;
    if (flag(*rec, "is_online_music")) return RecordKind::OnlineMusic;
    if (flag(*rec, "is_bluetooth")) return RecordKind::Bluetooth;
    return RecordKind::Unknown;
}

StreamItems ActiveStreams::items() const {
    std::lock_guard lk(mu_);
    return entries_;
}

std::optional<StreamEntry> ActiveStreams::get(std::string_view client_id) const {
    std::lock_guard lk(mu_);
    for (const auto& [key, entry] : entries_)
        if (key == client_id) return entry;
    return std::nullopt;
}

bool ActiveStreams::contains(std::string_view client_id) const {
    return get(client_id).has_value();
}

void ActiveStreams::set(const std::string& client_id, StreamEntry entry) {
    std::lock_guard lk(mu_);
    for (auto& [key, existing] : entries_) {
        if (key == client_id) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.emplace_back(client_id, std::move(entry));
}

bool ActiveStreams::erase(std::string_view client_id) {
    std::lock_guard lk(mu_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == client_id; });
    if (it == entries_.end()) return false;
    // Drops the table's reference without stopping the session's process; holders of the shared
    // pointer keep the entry alive.
    entries_.erase(it);
    return true;
}

std::size_t ActiveStreams::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void ActiveStreams::clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
}

namespace {

// First record of `kind` whose port, server (when given) and site (when given) match.
std::optional<std::string> find_capture_key(const ActiveStreams& streams, RecordKind kind,
                                            const std::string& speaker, const std::string& server,
                                            const std::optional<SiteId>& site) {
    for (const auto& [key, entry] : streams.items()) {
        const auto* rec_entry = std::get_if<std::shared_ptr<DictStreamEntry>>(&entry);
        if (!rec_entry || (*rec_entry)->kind() != kind) continue;
        const auto rec = (*rec_entry)->record();
        // Ports are compared as text, so a record matches whether it stores its port as a number
        // or a string.
        if (common::field_text(*rec, "rtp_port") != speaker) continue;
        if (!server.empty() && common::field_text(*rec, "server_id") != server) continue;
        if (site && common::field_text(*rec, "site_id") != site->text) continue;
        return key;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> _resolve_online_music_client_id_active_key(const ActiveStreams& streams,
                                                                      std::string_view client_id) {
    if (!client_id.starts_with("online_music_")) return std::nullopt;
    if (streams.contains(client_id)) return std::string(client_id);
    const auto parts = parse_online_music_client_id(client_id);
    if (!parts.speaker) return std::nullopt;
    // An id without a server passes an empty string, which makes the search skip the server test.
    return find_capture_key(streams, RecordKind::OnlineMusic, *parts.speaker, parts.server.value_or(""),
                            parts.site);
}

std::optional<std::string> _resolve_bluetooth_client_id_active_key(const ActiveStreams& streams,
                                                                   std::string_view client_id) {
    if (!client_id.starts_with("bluetooth_")) return std::nullopt;
    if (streams.contains(client_id)) return std::string(client_id);
    const auto parts = parse_bluetooth_client_id(client_id);
    return find_capture_key(streams, RecordKind::Bluetooth, parts.speaker, parts.server, std::nullopt);
}

}  // namespace qiv::audio
