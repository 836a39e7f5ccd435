/*
 * Keeps the speaker table file in step with what speakers report and with volume and mute
 * commands, and publishes retained lists built from it. Announcements and status messages change
 * rows inside update_speakers_file; a new speaker or a forced change then leads to
 * _publish_speaker_list, which re-reads the file and sends the numbers, the detailed records and
 * the SIP numbers. Group messages update the name cache or the group file and republish after a
 * delay. The rows live in the file, while mu_ guards the name cache, the publish counters and the
 * mute timers. Since mu_ is also taken inside a file callback, no file update may start while mu_
 * is held.
 */
#include "audio/speaker_registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <random>

#include "audio/call_topic.hpp"
#include "audio/rtp_session_registry.hpp"
#include "audio/speaker_fw.hpp"
#include "audio/speakers_status.hpp"
#include "common/clock.hpp"
#include "runtime/stores.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Window in which a repeated command with the same MAC and the same mute value is dropped.
constexpr double kMuteDedupeSec = 2.0;
// How long a commanded mute overrides a differing mute in the speaker's own announcements.
constexpr double kPendingMuteSec = 3.0;
// Window in which broadcast_mute drops a repeat of the last value it sent for a MAC.
constexpr double kMuteEchoSec = 2.0;
// Age at which echo records are purged. It must not be shorter than kMuteEchoSec, or a record
// would vanish while it still has to suppress repeats.
constexpr double kMuteEchoForgetSec = 5.0;
// Gap between unforced list publishes; forced ones skip this test.
constexpr double kListMinGapSec = 8.0;
// Gap between forced publishes caused by announcements. List requests and group changes force a
// publish without this limit.
constexpr double kForcedListMinGapSec = 2.0;
// Numbers from here up are groups: 599 is listed as a speaker, while a speaker row numbered 600 is
// left out of the lists.
constexpr int kFirstGroupNo = 600;

// A short row reads as an empty cell, so callers can ask for a column without checking the length
// first. They cannot tell a missing cell from a blank one.
std::string cell_text(const ordered_json& row, std::size_t i) {
    return row.is_array() && row.size() > i ? port_value_text(row[i]) : "";
}

// The whole trimmed text has to be the number: "12" and "+12" give 12, while "", "12a" and "1.5"
// give nothing. The plus is skipped by hand because from_chars does not accept it. A value too
// large for long long also gives nothing.
std::optional<long long> integer_text(std::string_view text) {
    const std::string t = common::trim(text);
    long long v = 0;
    const char* first = t.data();
    if (!t.empty() && t[0] == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// An integer JSON number, or text that is one.
std::optional<long long> integer_value(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A float counts if it has no fraction: 5.0 becomes 5, and 5.5 is refused rather than
        // rounded to another speaker's number.
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) return integer_text(v.get<std::string>());
    return std::nullopt;
}

// "101#2001" gives "101". Without '#', find returns npos and substr keeps the whole text, so a
// plain "101" passes through.
std::string rtp_part(const std::string& number) {
    return common::trim(number.substr(0, number.find('#')));
}

// Normalises the row's side alone; the caller must pass mac_upper already trimmed and in upper
// case, or nothing matches.
bool same_mac(const ordered_json& row, const std::string& mac_upper) {
    return row.is_array() && row.size() > 10 &&
           common::to_upper(common::trim(port_value_text(row[10]))) == mac_upper;
}

// Changes the row of `mac_upper` under the file's locks; `change` says whether it changed it.
struct RowUpdate {
    // Tells a missing row apart from a failed save, so callers check it before they report on
    // `saved`.
    bool found = false;
    bool saved = true;
    std::string error;
};
// Stops at the first row with this MAC. If there is none, `change` is not run and the callback
// reports the table as unchanged.
RowUpdate update_row_by_mac(const std::filesystem::path& file, const std::string& mac_upper,
                            const std::function<bool(ordered_json& row)>& change) {
    RowUpdate out;
    out.saved = update_speakers_file(
        file,
        [&](ordered_json& rows, SpeakersFileState) {
            for (auto& row : rows)
                if (same_mac(row, mac_upper)) {
                    // Set before `change` runs, so a row that needs no change still counts as
                    // found.
                    out.found = true;
                    return change(row);
                }
            return false;
        },
        &out.error);
    return out;
}

// A mark without a numeric value is not taken as offline; it has to be a real zero.
bool is_offline_mark(const ordered_json& v) {
    const auto n = common::number_value(v);
    return n && *n == 0;
}

const char* bool_text(bool b) {
    return b ? "true" : "false";
}

}  // namespace

SpeakerRegistry::SpeakerRegistry(SpeakerRegistryConfig config) : config_(std::move(config)) {
    // Replaced once here, so the methods use the clock without a null check. The client and the
    // scheduler may stay unset and are tested where they are used.
    if (!config_.clock) config_.clock = common::system_clock();
}

// Numbers count as muted when non-zero, but text has to be one of the listed words: 2 gives 1, "
// ON " gives 1, and "2" gives 0. Null, arrays and objects give 0, which means not muted.
int SpeakerRegistry::_normalize_mute_value(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) return value.get<double>() != 0 ? 1 : 0;
    if (value.is_string()) {
        const std::string t = common::to_lower(common::trim(value.get<std::string>()));
        return t == "1" || t == "true" || t == "yes" || t == "on" || t == "mute" || t == "muted" ? 1 : 0;
    }
    return 0;
}

std::string SpeakerRegistry::group_name(const std::string& number) const {
    // The name is copied out under the lock, so the caller holds no reference into the cache. An
    // unknown number gives an empty string.
    std::lock_guard lk(mu_);
    auto it = _group_names_cache.find(number);
    return it == _group_names_cache.end() ? "" : it->second;
}

void SpeakerRegistry::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    // The client is asked for on each call rather than kept. Without one the message is dropped,
    // not queued.
    auto client = config_.client ? config_.client() : nullptr;
    if (client) client->publish(topic, payload, qos, retain);
}

// ---- announcements ----

void SpeakerRegistry::_handle_zem_topic(const std::string& payload) {
    // Columns are addressed by index: 0 name, 1 IP, 2 number, 3 volume, 4 mute, 10 MAC, 12 model,
    // 13 version. Stored rows add 14, the wall time of the last announcement, and 15, the online
    // mark. Fewer than 12 entries cannot be used and are ignored.
    try {
        auto parsed = common::lenient_parse(payload).value;
        if (!parsed || !parsed->is_array() || parsed->size() < 12) return;
        ordered_json ann = std::move(*parsed);
        // Short announcements come from older speakers.
        if (ann.size() == 12) {
            // Filling columns 12 and 13 here, and 13 alone in the next case, makes later reads up
            // to ann[13] valid. Extra entries are cut off below so that the two stored columns
            // land at 14 and 15.
            ann.push_back("QIV");
            ann.push_back("1403");
        } else if (ann.size() == 13) {
            ann.push_back("QIV");
        }
        while (ann.size() > 14) ann.erase(ann.size() - 1);
        // From here on the mute is the integer 0 or 1, which the get<int>() calls below rely on.
        ann[4] = _normalize_mute_value(ann[4]);
        const std::string mac_upper = common::to_upper(common::trim(port_value_text(ann[10])));
        // Wall time is written to the file and still has meaning after a restart. The in-memory
        // timers use monotonic time, so setting the system clock does not stretch or cut them.
        const double now = config_.clock->wall_seconds();
        const double mono = config_.clock->monotonic_seconds();
        // Builds a full 16-column row: the 14 announced values, the time and online mark 1. A
        // non-null `volume` replaces the announced one; null keeps the announced volume, as for a
        // new speaker.
        auto fresh = [&](const ordered_json& volume) {
            ordered_json row = ann;
            if (!volume.is_null()) row[3] = volume;
            row.push_back(now);
            row.push_back(1);
            return row;
        };

        // The callback just records what happened. Broadcasts and publishes wait until it has
        // returned, because _publish_speaker_list reads the same file again.
        std::string change, change_name, change_no, row_mac;
        bool force = false;
        std::optional<bool> report_mute;
        std::string error;
        update_speakers_file(
            speakers_file(),
            [&](ordered_json& rows, SpeakersFileState) {
                auto note = [&](const char* what, const ordered_json& row) {
                    change = what;
                    change_name = cell_text(row, 0);
                    change_no = cell_text(row, 2);
                };
                // An empty or unusable table is started anew with the sender as its first row.
                if (!rows.is_array() || rows.empty()) {
                    rows = ordered_json::array({fresh(nullptr)});
                    note("added", rows.back());
                    return true;
                }
                for (auto& row : rows) {
                    // Such a row has no MAC column, so it cannot be matched and is left as it is.
                    if (!row.is_array() || row.size() < 11) continue;
                    if (!same_mac(row, mac_upper)) {
                        // One speaker's announcement also times out others: the online mark is
                        // recomputed from the age of column 14. A row without that column cannot
                        // be judged; an unreadable time counts as offline.
                        if (row.size() < 15) continue;
                        const auto seen = common::number_value(row[14]);
                        const int online = seen && now - *seen < kSpeakerOfflineAfterSec ? 1 : 0;
                        // A missing mark counts as online here, so a stale 15-column row turns
                        // offline and gets its mark appended.
                        const int current = row.size() > 15 && is_offline_mark(row[15]) ? 0 : 1;
                        if (online == current) continue;
                        if (row.size() > 15)
                            row[15] = online;
                        else
                            row.push_back(online);
                        note(online ? "connected" : "disconnected", row);
                        continue;
                    }
                    // The sender's row.
                    {
                        // Taken while the file callback is running, which fixes the lock order:
                        // file first, then mu_.
                        std::lock_guard lk(mu_);
                        auto it = _pending_speaker_mute.find(mac_upper);
                        if (it != _pending_speaker_mute.end()) {
                            // A speaker may still announce the state it had before a command
                            // reached it. Say target 1 is set at second 10 and expires at 13: an
                            // announced 0 at 11 is stored as 1, a matching 1 at 12 removes the
                            // entry, and a 0 after that is accepted. An entry that reaches its
                            // expiry is removed and the announced value stands.
                            if (it->second.expiry > mono) {
                                const int announced = ann[4].get<int>();
                                if (announced != it->second.target) {
                                    common::log(
                                        "⏳ ZEM_topic: ignoring transient mute=" + std::to_string(announced) +
                                        " for mac=" + cell_text(ann, 10) +
                                        " (pending target=" + std::to_string(it->second.target) + ")");
                                    // Overwriting the announcement itself makes the comparison
                                    // below, the stored row and a row built by fresh() agree on
                                    // the pending value.
                                    ann[4] = it->second.target;
                                } else {
                                    _pending_speaker_mute.erase(it);
                                }
                            } else {
                                _pending_speaker_mute.erase(it);
                            }
                        }
                    }
                    // Non-empty means the sender's row was found, which decides after the loop
                    // whether a row is appended. It also keeps the stored spelling of the MAC for
                    // the broadcast.
                    row_mac = cell_text(row, 10);
                    // A new name, IP or number replaces the whole row but keeps the stored volume.
                    // The mute is then reported even if it did not change, and broadcast_mute
                    // filters quick repeats.
                    const bool moved = cell_text(row, 0) != cell_text(ann, 0) ||
                                       cell_text(row, 1) != cell_text(ann, 1) ||
                                       cell_text(row, 2) != cell_text(ann, 2);
                    if (moved) {
                        row = fresh(row[3]);
                        report_mute = row[4].get<int>() == 1;
                        note("updated", row);
                        break;
                    }
                    // Column 3 is left out so that an announcement does not undo a stored volume,
                    // and column 4 is handled below. Column 10 is the match key, and 0 to 2 are
                    // known to be equal here.
                    for (std::size_t c : {5u, 6u, 7u, 8u, 9u, 11u, 12u, 13u}) {
                        if (c < row.size() && row[c] == ann[c]) continue;
                        // These two are shown in the detailed records, and a change in them leaves
                        // the speaker count as it was, so an unforced publish would be skipped.
                        if (c == 12 || c == 13) force = true;
                        // Column 7 matters for the list just for versions that report playback;
                        // for others it is stored without a forced publish.
                        if (c == 7 && speaker_fw::reports_playback(cell_text(ann, 13))) force = true;
                        if (c < row.size()) row[c] = ann[c];
                    }
                    // Copied before row[4] is overwritten, so the old and new mute can be
                    // compared. A missing or null old value counts as a change.
                    const ordered_json old_mute = row.size() > 4 ? row[4] : ordered_json();
                    if (old_mute.is_null() || _normalize_mute_value(old_mute) != ann[4].get<int>())
                        report_mute = ann[4].get<int>() == 1;
                    row[4] = ann[4];
                    const bool was_offline = row.size() > 15 && is_offline_mark(row[15]);
                    // A row without both stored columns is rebuilt in the full layout, again
                    // keeping its volume.
                    if (row.size() < 16) {
                        row = fresh(row[3]);
                    } else {
                        row[14] = now;
                        row[15] = 1;
                    }
                    if (was_offline) note("connected", row);
                    return true;
                }
                if (row_mac.empty()) {
                    rows.push_back(fresh(nullptr));
                    note("added", rows.back());
                }
                return true;
            },
            &error);
        if (!error.empty()) common::log("❌ Speakers.txt save failed: " + error);

        if (force) {
            bool due = false;
            {
                // Test and timestamp share one lock, so two threads cannot both claim the same
                // slot. After a publish at 10.0 another is refused at 11.5 and allowed at 12.0.
                // The lock ends before _publish_speaker_list, which takes mu_ itself.
                std::lock_guard lk(mu_);
                if (!_zem_forced_pub_ts || mono - *_zem_forced_pub_ts >= kForcedListMinGapSec) {
                    _zem_forced_pub_ts = mono;
                    due = true;
                }
            }
            if (due) _publish_speaker_list(false, true);
        }
        if (report_mute) broadcast_mute(row_mac.empty() ? cell_text(ann, 10) : row_mac, *report_mute);
        if (change == "added" || change == "disconnected") {
            common::log(std::string(change == "added" ? "➕ بلندگو اضافه شد: " : "➖ بلندگو حذف شد: ") +
                        change_name + " (" + change_no + ")");
            _publish_speaker_list();
        }
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error in _handle_zem_topic: ") + e.what());
    }
}

void SpeakerRegistry::broadcast_mute(const std::string& mac, bool mute) {
    const double mono = config_.clock->monotonic_seconds();
    const std::string key = common::to_upper(common::trim(mac));
    {
        // The same value for one MAC within 2 seconds is dropped; the opposite value goes out at
        // once and replaces the record. After "mute" at 10, "mute" at 11 is dropped and "unmute"
        // at 11.5 is sent. Purging old entries keeps the map from growing.
        std::lock_guard lk(mu_);
        std::erase_if(_last_mute_echo,
                      [&](const auto& e) { return mono - e.second.second > kMuteEchoForgetSec; });
        auto it = _last_mute_echo.find(key);
        if (it != _last_mute_echo.end() && it->second.first == mute &&
            mono - it->second.second < kMuteEchoSec)
            return;
        _last_mute_echo[key] = {mute, mono};
    }
    // Carries the MAC as the caller spelled it; the upper-case form serves as map key alone. The
    // message is not retained, so a later subscriber gets no replay of it.
    ordered_json msg = {{"mac", mac}, {"mute", mute}};
    publish("music/speaker_mute", common::dumps(msg), 1, false);
    common::log("📢 ZEM_topic: broadcast mute to web mac=" + mac + " mute=" + bool_text(mute));
}

// ---- status path ----

void SpeakerRegistry::_handle_speaker_status(const std::string& payload) {
    _update_speakers_file(payload);
}

void SpeakerRegistry::_handle_speaker_info(const std::string& payload) {
    _update_speakers_file(payload);
}

void SpeakerRegistry::_update_speakers_file(const std::string& payload) {
    // Finds the row by speaker number instead of MAC. The first non-null key of the three supplies
    // the number, as 7 or as "7"; without a usable integer the message is ignored.
    try {
        auto obj = common::lenient_parse_object(payload);
        if (!obj) return;
        const ordered_json* number = nullptr;
        for (const char* key : {"speaker_no", "sp_no", "id"})
            if (obj->contains(key) && !(*obj)[key].is_null()) {
                number = &(*obj)[key];
                break;
            }
        if (!number) return;
        const auto no = integer_value(*number);
        if (!no) return;
        const std::string no_text = std::to_string(*no);
        // An explicit null is treated like a missing field, so the fallback replaces it.
        auto field = [&](const char* key, ordered_json fallback) {
            return obj->contains(key) && !(*obj)[key].is_null() ? (*obj)[key] : fallback;
        };
        // Uses the same 16 columns as stored announcements. This row replaces a stored one as a
        // whole, so a field absent from the message takes the default here, not the stored value.
        ordered_json row = ordered_json::array({field("name", "Speaker " + no_text), field("ip", "0.0.0.0"),
                                                *no, field("volume", 80), field("mute", 0), 0, 0, 0,
                                                field("cpu", "0%"), 0, field("mac", "00:00:00:00:00:00"), 0,
                                                field("model", "Unknown"), field("version", "1.0"),
                                                static_cast<long long>(config_.clock->wall_seconds()), 1});
        bool added = false;
        update_speakers_file(speakers_file(), [&](ordered_json& rows, SpeakersFileState) {
            if (!rows.is_array()) rows = ordered_json::array();
            for (auto& r : rows)
                if (r.is_array() && cell_text(r, 2) == no_text) {
                    r = row;
                    return true;
                }
            rows.push_back(row);
            added = true;
            return true;
        });
        // Published after the file callback has returned. An update of a known number does not
        // republish.
        if (added) {
            common::log("➕ بلندگو اضافه شد: " + cell_text(row, 0) + " (" + no_text + ")");
            _publish_speaker_list();
        }
    } catch (const std::exception&) {
    }
}

// ---- lists ----

void SpeakerRegistry::_publish_speaker_list(bool silent, bool force) {
    try {
        // Checked before the counters are touched, so a call without a client does not make a
        // later one look unchanged.
        auto client = config_.client ? config_.client() : nullptr;
        if (!client) return;
        // An unset is_server_mode counts as server mode; when it returns false, nothing is
        // published, even with force.
        if (config_.is_server_mode && !config_.is_server_mode()) {
            if (!silent) common::log("🔇 Speaker list publish skipped (client console — Server Mode off)");
            return;
        }
        ordered_json rows = ordered_json::array();
        if (read_speakers_file(speakers_file(), [&](const ordered_json& r) { rows = r; }) ==
            SpeakersFileState::Unreadable)
            common::log("⚠️ Speakers.txt could not be read; publishing an empty speaker list");
        ordered_json groups = ordered_json::array();
        if (auto text = runtime::read_store(group_file()))
            if (auto parsed = common::parse_json(*text); parsed && parsed->is_array())
                groups = std::move(*parsed);

        // Must apply the same filter as the group loop below (not deleted, integer, 600 or more),
        // since this count stands for the published groups when looking for changes.
        std::size_t group_count = 0;
        for (const auto& g : groups) {
            if (!g.is_object() || group_entry_deleted(g)) continue;
            const auto no = integer_text(port_value_text(g.value("G.No", ordered_json())));
            if (no && *no >= kFirstGroupNo) ++group_count;
        }
        const double mono = config_.clock->monotonic_seconds();
        std::map<std::string, std::string> names;
        {
            std::lock_guard lk(mu_);
            // An unforced call needs a changed count and 8 seconds since the last publish. A
            // rename leaves both counts equal, so it needs force. A skipped call leaves the
            // counters alone, so the difference is still there for the next one.
            if (!force) {
                if (rows.size() == _last_speaker_count && group_count == _last_group_count) return;
                if (_last_speaker_list_publish_time &&
                    mono - *_last_speaker_list_publish_time < kListMinGapSec)
                    return;
            }
            // Copied so that the list is built without holding mu_.
            names = _group_names_cache;
        }

        ordered_json list = ordered_json::array();
        std::size_t group_items = 0, speaker_items = 0;
        for (const auto& g : groups) {
            if (!g.is_object() || group_entry_deleted(g)) continue;
            const std::string no_text = common::trim(port_value_text(g.value("G.No", ordered_json())));
            const auto no = integer_text(no_text);
            if (!no) {
                common::log("⚠️ Invalid group number in Group.txt: " + no_text +
                            ", error: not an integer");
                continue;
            }
            if (*no < kFirstGroupNo) continue;
            // The key is made from the parsed integer, so "+600" and "0600" both find the cached
            // name of "600".
            const std::string key = std::to_string(*no);
            std::string name;
            // The cached name wins, then the name in the file, then a default made from the
            // number. _handle_speaker_groups_config strips names from the file, so for its entries
            // the cache is the source.
            if (auto it = names.find(key); it != names.end() && !it->second.empty()) name = it->second;
            if (name.empty()) name = common::trim(port_value_text(g.value("G.Name", ordered_json())));
            if (name.empty()) name = "گروه " + key;
            list.push_back(name + " : " + key);
            ++group_items;
        }
        for (const auto& row : rows) {
            if (!row.is_array() || row.size() < 3) continue;
            const std::string name = cell_text(row, 0), number = cell_text(row, 2);
            if (name.empty() || number.empty()) continue;
            // "101#2001" is listed under 101. A number that is not an integer stays in the list;
            // just integers from 600 up are dropped.
            const std::string rtp = rtp_part(number);
            if (auto n = integer_text(rtp); n && *n >= kFirstGroupNo) continue;
            list.push_back(name + " : " + rtp);
            ++speaker_items;
        }
        {
            std::lock_guard lk(mu_);
            // Counts the rows as read, including those left out of the list, because the change
            // test above compares the same figure.
            _last_speaker_count = rows.size();
            _last_group_count = group_count;
            _last_speaker_list_publish_time = mono;
        }
        publish("smartpanel/speaker_no", common::dumps(ordered_json{{"list", list}}), 1, true);
        if (!silent)
            common::log("📢 Published speaker list (RTP only): " + std::to_string(list.size()) + " items (" +
                        std::to_string(group_items) + " گروه، " + std::to_string(speaker_items) + " بلندگو)");
        // Reuses the rows read above, whereas the SIP list reads the file again and can see a
        // newer state.
        _publish_speakers_detailed_from_data(rows, silent);
        _publish_speaker_sip_list(silent, force);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error publishing speaker list: ") + e.what());
    }
}

void SpeakerRegistry::_publish_speakers_detailed_from_data(const ordered_json& rows, bool) {
    // Filters by number like the plain list but does not need a name, so an unnamed speaker
    // appears here and not there.
    ordered_json speakers = ordered_json::array();
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() < 3) continue;
        const std::string number = cell_text(row, 2);
        if (number.empty()) continue;
        const std::string rtp = rtp_part(number);
        if (auto n = integer_text(rtp); n && *n >= kFirstGroupNo) continue;
        const auto hash = number.find('#');
        const auto volume = row.size() > 3 ? common::number_value(row[3]) : std::nullopt;
        // Here the mark has to be 1: a row without it is shown as offline, although the
        // announcement handler takes a missing mark as online.
        const bool online = row.size() > 15 && common::number_value(row[15]) == 1.0;
        const std::string version = cell_text(row, 13);
        ordered_json rec;
        rec["name"] = cell_text(row, 0);
        rec["ip"] = cell_text(row, 1);
        rec["spNo"] = number;
        rec["rtpNo"] = rtp;
        // "101#2001" gives rtpNo "101" and sipNo "2001"; without '#' sipNo is empty.
        rec["sipNo"] = hash == std::string::npos ? "" : common::trim(number.substr(hash + 1));
        // A fraction is cut off, not rounded, and an unreadable volume is shown as 0.
        rec["volume"] = volume ? static_cast<long long>(*volume) : 0;
        rec["mute"] = row.size() > 4 && _normalize_mute_value(row[4]) == 1;
        rec["cpu"] = row.size() > 8 && !row[8].is_null() ? cell_text(row, 8) : "0%";
        rec["mac"] = cell_text(row, 10);
        rec["status"] = online ? "online" : "offline";
        rec["model"] = cell_text(row, 12);
        rec["version"] = version;
        rec["lastUpdate"] = row.size() > 14 && row[14].is_number() ? row[14] : ordered_json(0);
        rec["playback"] = speaker_fw::speaker_playback(row);
        rec["fwNew"] = speaker_fw::is_vodizud(version);
        rec["isOnline"] = online;
        speakers.push_back(std::move(rec));
    }
    publish("smartpanel/speakers_detailed",
            common::dumps(ordered_json{{"success", true}, {"speakers", speakers}}), 1, true);
}

void SpeakerRegistry::_publish_speaker_sip_list(bool silent, bool force) {
    ordered_json rows = ordered_json::array();
    // Unlike the plain list, nothing is sent when the file cannot be read, so the list already
    // retained at the broker stays in place.
    if (read_speakers_file(speakers_file(), [&](const ordered_json& r) { rows = r; }) ==
        SpeakersFileState::Unreadable) {
        common::log("⚠️ Speakers.txt could not be read; SIP list not published");
        return;
    }
    ordered_json list = ordered_json::array();
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() < 3) continue;
        const std::string name = cell_text(row, 0);
        // Takes exactly two non-empty parts: "101#2001" is listed as 2001, while "101" and
        // "101#1#2" are skipped.
        const auto parts = common::split(cell_text(row, 2), '#');
        if (name.empty() || parts.size() != 2 || parts[0].empty() || parts[1].empty()) continue;
        const auto rtp = integer_text(parts[0]);
        // Stricter than the other lists: an RTP part that is not an integer is dropped as well.
        if (!rtp || *rtp >= kFirstGroupNo) continue;
        list.push_back(name + " : " + common::trim(parts[1]));
    }
    {
        std::lock_guard lk(mu_);
        // Compares the number of entries, not their content, so a changed SIP number with an equal
        // count goes out just when forced.
        if (!force && list.size() == _last_sip_count) return;
        _last_sip_count = list.size();
    }
    publish("smartpanel/speaker_sipno", common::dumps(ordered_json{{"list", list}}), 1, true);
    if (!silent) common::log("📢 Published speaker SIP list: " + std::to_string(list.size()) + " items");
}

void SpeakerRegistry::_handle_speaker_list_get_list_request(const std::string& payload) {
    auto obj = common::lenient_parse_object(payload);
    // Forced, so the requester gets an answer even if nothing has changed since the last publish.
    if (obj && obj->value("command", ordered_json()) == "get_list") _publish_speaker_list(false, true);
}

// ---- groups ----

void SpeakerRegistry::schedule_republish() {
    // The default delay is random, from 0 to 2500 ms, so processes that get the same group message
    // do not all publish at one instant.
    std::chrono::milliseconds delay;
    if (config_.republish_delay) {
        delay = config_.republish_delay();
    } else {
        // The generator is not thread-safe, so each calling thread seeds and keeps its own.
        thread_local std::mt19937 rng{std::random_device{}()};
        delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng));
    }
    if (config_.scheduler)
        config_.scheduler->run_after("speaker_list_group_republish", delay,
                                     [this] { _publish_speaker_list(false, true); });
    else
        _publish_speaker_list(false, true);
}

void SpeakerRegistry::_handle_speaker_groups_update(const std::string&) {
    // The payload is not used; the publish reads the groups from the file.
    schedule_republish();
}

void SpeakerRegistry::_handle_group_names_update(const std::string& payload) {
    auto obj = common::lenient_parse_object(payload);
    if (!obj) return;
    {
        std::lock_guard lk(mu_);
        // Merges into the cache: numbers absent from the payload keep their names. An empty name
        // makes the list fall back to the file's name or the default.
        for (const auto& [no, name] : obj->items())
            _group_names_cache[common::trim(no)] = port_value_text(name);
    }
    schedule_republish();
}

void SpeakerRegistry::_handle_speaker_groups_config(const std::string& payload) {
    try {
        // A payload that is not an array leaves the file and the cache as they are and schedules
        // nothing.
        auto parsed = common::lenient_parse(payload).value;
        if (!parsed || !parsed->is_array()) return;
        ordered_json stored = ordered_json::array();
        {
            // Held for the loop alone and released before the file is written.
            std::lock_guard lk(mu_);
            for (auto entry : *parsed) {
                if (!entry.is_object()) continue;
                const std::string no = common::trim(port_value_text(entry.value("G.No", ordered_json())));
                const std::string name = common::trim(port_value_text(entry.value("G.Name", ordered_json())));
                // An entry without a name does not wipe the one already cached.
                if (!no.empty() && !name.empty()) _group_names_cache[no] = name;
                entry.erase("G.Name");
                stored.push_back(std::move(entry));
            }
        }
        std::string error;
        common::ensure_dir(config_.support_dir);
        // Whole or not at all: the web console reads this file before each change of its own.
        if (!common::write_store(group_file(), common::dumps(stored, common::JsonStyle::Indent2), &error))
            common::log("Error in _handle_speaker_groups_config: " + error);
    } catch (const std::exception& e) {
        common::log(std::string("Error in _handle_speaker_groups_config: ") + e.what());
    }
    // Reached after a failed write or an exception too, since cached names may have changed by
    // then.
    schedule_republish();
}

// ---- volume and mute ----

void SpeakerRegistry::_handle_console_topic(const std::string& payload) {
    // Expects text such as "volume:45" and ignores other commands. The value is remembered and
    // logged, not written to the speaker table; a repeat of the last value is not logged again.
    const std::string text = common::trim(payload);
    if (text.rfind("volume:", 0) != 0) return;
    const std::string value = common::trim(text.substr(7));
    const auto v = integer_text(value);
    if (!v) {
        common::log("⚠️ Invalid volume value in console_topic: " + value);
        return;
    }
    {
        std::lock_guard lk(mu_);
        if (_last_console_volume == static_cast<int>(*v)) return;
        _last_console_volume = static_cast<int>(*v);
    }
    common::log("🔊 Console volume changed to: " + std::to_string(*v) + "%");
}

void SpeakerRegistry::_handle_speaker_volume(const std::string& mac, const std::string& payload) {
    try {
        const std::string text = common::trim(payload);
        // This prefix marks the mute commands built in _handle_speaker_mute_command, which carry
        // no volume, so they are passed over without a warning.
        if (text.empty() || text.rfind("fan_mute_amp:", 0) == 0) return;
        std::optional<long long> v;
        if (text.rfind("volume:", 0) == 0) {
            const std::string value = common::trim(text.substr(7));
            v = integer_text(value);
            if (!v) {
                common::log("⚠️ Invalid volume value for speaker " + mac + ": " + value);
                return;
            }
        } else {
            v = integer_text(text);
            if (!v) {
                common::log("⚠️ Invalid volume payload for speaker " + mac + ": " + text);
                return;
            }
        }
        // Out-of-range values are pulled to the nearest limit, not refused: 130 is stored as 100
        // and -5 as 0.
        const long long volume = std::clamp<long long>(*v, 0, 100);
        const auto update =
            update_row_by_mac(speakers_file(), common::to_upper(common::trim(mac)), [&](ordered_json& row) {
                const std::string old = cell_text(row, 3);
                while (row.size() < 4) row.push_back(nullptr);
                // Stored as text, such as "45"; the padding above makes index 3 valid in a short
                // row.
                row[3] = std::to_string(volume);
                common::log("🔊 Updated volume for speaker " + mac + ": " + old + " → " +
                            std::to_string(volume) + "%");
                return true;
            });
        // Tested before `saved`, so that an unknown MAC is not reported as a stored change.
        if (!update.found) {
            common::log("⚠️ Speaker with MAC " + mac +
                        " not found in Speakers.txt, cannot update volume");
            return;
        }
        if (update.saved)
            common::log("💾 Saved volume change to Speakers.txt for " + mac);
        else
            common::log("❌ Could not save volume change for " + mac + ": " + update.error);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error handling speaker volume: ") + e.what());
    }
}

void SpeakerRegistry::_handle_speaker_mute_command(const std::string& payload) {
    try {
        auto parsed = common::lenient_parse(payload).value;
        if (!parsed || !parsed->is_object()) {
            common::log(std::string("⚠️ Invalid music/speaker_mute payload type: ") +
                        (parsed ? parsed->type_name() : "string"));
            return;
        }
        const std::string mac = common::trim(port_value_text(parsed->value("mac", ordered_json())));
        if (mac.empty()) {
            common::log("⚠️ music/speaker_mute payload missing mac");
            return;
        }
        const int mute = _normalize_mute_value(parsed->value("mute", ordered_json()));
        const std::string mac_upper = common::to_upper(mac);
        const double mono = config_.clock->monotonic_seconds();
        {
            std::lock_guard lk(mu_);
            // The key joins MAC and mute value, so an unmute right after a mute is not taken for a
            // duplicate. A dropped duplicate does not renew the time: the 2 seconds run from the
            // command that was forwarded.
            std::erase_if(_recent_speaker_mute_commands,
                          [&](const auto& e) { return mono - e.second > kMuteDedupeSec; });
            const std::string key = mac_upper + ":" + std::to_string(mute);
            if (_recent_speaker_mute_commands.contains(key)) {
                common::log("⏭️ Ignored duplicate speaker mute command: mac=" + mac +
                            " mute=" + bool_text(mute));
                return;
            }
            _recent_speaker_mute_commands[key] = mono;
            std::erase_if(_pending_speaker_mute, [&](const auto& e) { return e.second.expiry <= mono; });
            // Recorded before the file change and the publish, so an announcement arriving in
            // between is already held to the new target. A later command for the same MAC replaces
            // the target and its expiry.
            _pending_speaker_mute[mac_upper] = {mute, mono + kPendingMuteSec};
        }
        // Starts as the MAC that was sent, for a speaker without a row. If there is a row, its
        // spelling is used instead, because MQTT topics are case-sensitive.
        std::string target = mac;
        bool changed = false;
        const auto update = update_row_by_mac(speakers_file(), mac_upper, [&](ordered_json& row) {
            target = common::trim(cell_text(row, 10));
            while (row.size() < 4) row.push_back(nullptr);
            if (row.size() < 5) row.push_back(nullptr);
            // Compares JSON values, not meanings: a stored true or "1" differs from 1 and is
            // rewritten as a number.
            changed = row[4] != ordered_json(mute);
            row[4] = mute;
            return changed;
        });
        // Mute gives "fan_mute_amp:[true, true, false]" and unmute "fan_mute_amp:[true, false,
        // true]".
        const std::string command =
            std::string("fan_mute_amp:[true, ") + bool_text(mute) + ", " + bool_text(!mute) + "]";
        // Sent even if the row is missing or already holds this value. It is retained, so a
        // speaker that subscribes to its topic later receives the last command.
        publish(target, command, 1, true);
        common::log("🔇 Forwarded speaker mute command: mac=" + target + " mute=" + bool_text(mute));
        // Also ends here when no row matched, since then `changed` was not set and there is no
        // save to report.
        if (!changed) return;
        if (update.saved)
            common::log("💾 Saved mute state in Speakers.txt: mac=" + target + " mute=" + bool_text(mute));
        else
            common::log("❌ Could not save mute state for " + target + ": " + update.error);
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error in _handle_speaker_mute_command: ") + e.what());
    }
}

}  // namespace qiv::audio
