/*
 * Lists, upserts and deletes the player blocks of `player_blocks.json` for commands, and matches a
 * player-block client to one that is already running. No block stays in memory between commands: a
 * changing handler loads the file into a local document, edits its `blocks` list, saves it and
 * publishes a response built from a fresh load. load_blocks and save_blocks each take the block
 * lock for themselves, so the edit between them is outside the lock and relies on commands
 * arriving one at a time.
 */
#include "audio/music_library.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>

#include "audio/client_ids.hpp"
#include "audio/music_backend.hpp"
#include "audio/music_router.hpp"
#include "audio/stream_table.hpp"
#include "common/clock.hpp"
#include "runtime/stores.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "audio/music_library_internal.hpp"

namespace qiv::audio {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- player-block clients

namespace {

// "playerblock_<block id>_<6+ digits>", optionally behind "cpb_sync_": the block id part.
std::string player_block_identity(std::string_view id) {
    if (id.starts_with("cpb_sync_")) id.remove_prefix(9);
    if (!id.starts_with("playerblock_")) return {};
    id.remove_prefix(12);
    const auto us = id.rfind('_');
    // Six or more digits after the last underscore are cut as a suffix:
    // `cpb_sync_playerblock_7_1712345` gives `7`, while `playerblock_7_12345` has only five and
    // stays `7_12345`.
    if (us != std::string_view::npos && id.size() - us - 1 >= 6 && is_all_digits(id.substr(us + 1)))
        id = id.substr(0, us);
    return std::string(id);
}

}  // namespace

// A client whose id differs from a running one only in the numeric suffix or the `cpb_sync_`
// prefix gets the running id back. The first match in table order wins; without one the client's
// own id is returned, so a result does not prove that a stream is running.
std::string MusicLibrary::_resolve_existing_logical_client_id(
    const std::string& client_id, const std::vector<std::string>& running_ids) const {
    const std::string identity = player_block_identity(client_id);
    for (const auto& running : running_ids) {
        if (running == client_id) return running;
        // An empty identity means the id is not a player block's. Without this test two ordinary
        // clients would both compare as empty and be taken for the same one.
        if (!identity.empty() && player_block_identity(running) == identity) return running;
    }
    return client_id;
}

// ---------------------------------------------------------------- player blocks

FileState MusicLibrary::Impl::load_blocks(ordered_json& data) {
    std::unique_lock lk(player_blocks_lock);
    // Set before anything can return, so callers can index `blocks` and `updated_at` whatever the
    // state is.
    data = {{"blocks", ordered_json::array()}, {"updated_at", nullptr}};
    ordered_json doc;
    std::string error;
    const auto state = read_object_file(blocks_file(), doc, error);
    if (state == FileState::Unreadable) common::log("❌ Error loading player_blocks.json: " + error);
    // A missing file is returned without a log line; the handlers refuse only Unreadable, so the
    // first upsert creates the file.
    if (state != FileState::Ok) return state;
    auto it = doc.find("blocks");
    if (it == doc.end() || !it->is_array()) return FileState::Ok;
    data["blocks"] = *it;
    if (doc.contains("updated_at")) data["updated_at"] = doc["updated_at"];
    if (player_blocks_stamped) return FileState::Ok;
    // The marking of ownerless blocks runs once per library object, on the first load that finds a
    // `blocks` array.
    player_blocks_stamped = true;
    int stamped = 0;
    for (auto& block : data["blocks"]) {
        if (!block.is_object() || !common::field_text(block, "owner_username").empty() ||
            !common::field_text(block, "owner_id").empty())
            continue;
        block["owner_username"] = kShared;
        block["owner_id"] = kShared;
        ++stamped;
    }
    if (stamped > 0) {
        // save_blocks takes the same mutex, which is not recursive, so keeping it here would
        // deadlock.
        lk.unlock();
        if (save_blocks(data["blocks"])) {
            common::log("ℹ️ Marked " + std::to_string(stamped) +
                        " player block(s) without owner as shared");
        }
    }
    return FileState::Ok;
}

bool MusicLibrary::Impl::save_blocks(ordered_json blocks) {
    std::lock_guard lk(player_blocks_lock);
    const ordered_json doc = {{"blocks", std::move(blocks)}, {"updated_at", iso_local_micro(*clock)}};
    std::string error;
    if (!common::write_store(blocks_file(), common::dumps(doc, common::JsonStyle::Indent2), &error)) {
        common::log("❌ Error saving player_blocks.json: " + error);
        return false;
    }
    return true;
}

namespace {

// An empty owner matches every block. `owner_id` counts for a named owner only when
// `owner_username` is empty, while for the shared owner either field is enough.
bool owner_matches(const ordered_json& block, const std::string& owner) {
    if (owner.empty()) return true;
    const std::string username = common::field_text(block, "owner_username");
    const std::string owner_id = common::field_text(block, "owner_id");
    if (owner == kShared) return username == kShared || owner_id == kShared;
    return username == owner || (username.empty() && owner_id == owner);
}

// Whether the command may change an existing block.
bool may_change(const ordered_json& block, const ordered_json& command, const std::string& owner) {
    const std::string block_owner = common::field_text(block, "owner_username");
    // Blocks that are shared or have no `owner_username` may be changed by anyone; `owner_id` is
    // not consulted.
    if (block_owner.empty() || block_owner == kShared) return true;
    return is_true(command, "is_admin") || owner == block_owner;
}

// Volume of an upserted block: 0, missing, empty, null or not a number gives 80.
long long block_volume(const ordered_json& block) {
    const auto* v = common::json_field(block, "volume");
    if (!v) return 80;
    auto n = as_integer(*v);
    // The second look at the raw number separates a real 0 from a fraction cut to 0: 0 gives 80,
    // but 0.4 gives 0. The text "35" gives 35 and 150 is clamped to 100.
    if (!n || (v->is_number() && *n == 0 && v->get<double>() == 0.0) || v->is_boolean()) return 80;
    return clamp_volume(*n);
}

}  // namespace

void MusicLibrary::_publish_player_blocks_response(common::MqttClient* client, const std::string& owner,
                                                   const ordered_json& request_id) {
    if (!client) return;
    ordered_json data;
    // Read again from the file, so after a change the answer shows what was really stored, even
    // when the save failed.
    impl_->load_blocks(data);
    ordered_json blocks = ordered_json::array();
    for (const auto& b : data["blocks"])
        if (b.is_object() && owner_matches(b, owner)) blocks.push_back(b);
    ordered_json msg = {
        {"success", true},          {"blocks", std::move(blocks)}, {"updated_at", data["updated_at"]},
        {"server_id", server_id()}, {"console_name", server_id()}, {"timestamp", impl_->now()}};
    if (!owner.empty()) msg["owner_username"] = owner;
    if (!request_id.is_null()) msg["request_id"] = request_id;
    try {
        auto r = client->publish("music/player_blocks_response", common::dumps(msg), 0, false);
        // Only a failure already known at this point is logged; the call does not wait for a
        // pending publish.
        if (r.done() && !r.ok()) common::log("⚠️ Player blocks response not published: " + r.error());
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error publishing player blocks: ") + e.what());
    }
}

void MusicLibrary::_handle_player_blocks_get(common::MqttClient* client, const ordered_json& command) {
    const std::string console = payload_console(command);
    // An empty console is accepted here, unlike in upsert and delete, which need this console's
    // exact name.
    if (!console.empty() && console != server_id()) return;
    _publish_player_blocks_response(client, common::trim(common::field_text(command, "owner_username")),
                                    command.value("request_id", ordered_json()));
}

void MusicLibrary::_handle_player_block_upsert(common::MqttClient* client, const ordered_json& command) {
    if (payload_console(command) != server_id()) return;
    const auto* incoming = common::json_field(command, "block");
    if (!incoming || !incoming->is_object()) return;
    const std::string id = common::trim(common::field_text(*incoming, "id"));
    if (id.empty()) return;
    const std::string owner = common::trim(common::field_text(command, "owner_username"));

    ordered_json data;
    // The loaded list is empty in this state, so saving it with the new block would replace all
    // the others.
    if (impl_->load_blocks(data) == FileState::Unreadable) {
        common::log("❌ player_blocks.json is unreadable; upsert of " + id + " refused, file kept");
        return;
    }
    auto given = [&](const char* key, ordered_json fallback) {
        const auto* v = common::json_field(*incoming, key);
        return v ? *v : fallback;
    };
    // Every field gets a value, so an upsert is not a partial edit: leaving out `volume` sets a
    // stored 40 to 80. Other keys of the incoming block are ignored, and the owner is decided
    // separately below.
    ordered_json fields = {
        {"id", id},
        {"name", given("name", id)},
        {"playlist_id", given("playlist_id", "__all__")},
        {"speaker", speaker_of(common::field_text(*incoming, "speaker"))},
        {"volume", block_volume(*incoming)},
        {"play_mode", given("play_mode", "off")},
        {"current_file", given("current_file", "")},
    };
    auto& blocks = data["blocks"];
    auto existing = std::find_if(blocks.begin(), blocks.end(), [&](const ordered_json& b) {
        return b.is_object() && common::field_text(b, "id") == id;
    });
    if (existing != blocks.end()) {
        if (!may_change(*existing, command, owner)) return;
        // Merging into a copy of the stored block keeps its owner and any keys that `fields` does
        // not have.
        ordered_json updated = *existing;
        updated.update(fields);
        const std::string old_owner = common::field_text(*existing, "owner_username");
        // An existing owner is never replaced, not even by an admin's edit; only a blank
        // `owner_id` is filled in. A block without `owner_username` goes to the sender, or becomes
        // shared when the command names nobody.
        if (!old_owner.empty()) {
            if (common::field_text(*existing, "owner_id").empty()) updated["owner_id"] = old_owner;
        } else {
            const std::string new_owner = owner.empty() ? std::string(kShared) : owner;
            updated["owner_username"] = new_owner;
            updated["owner_id"] = new_owner;
        }
        *existing = std::move(updated);
    } else {
        // Only an admin may create a block without naming an owner, and it is then shared.
        if (owner.empty() && !is_true(command, "is_admin")) return;
        const std::string new_owner = owner.empty() ? std::string(kShared) : owner;
        fields["owner_username"] = new_owner;
        fields["owner_id"] = new_owner;
        blocks.push_back(std::move(fields));
    }
    impl_->save_blocks(blocks);
    _publish_player_blocks_response(client, owner, command.value("request_id", ordered_json()));
}

void MusicLibrary::_handle_player_block_delete(common::MqttClient* client, const ordered_json& command) {
    if (payload_console(command) != server_id()) return;
    const std::string id = common::trim(common::field_text(command, "id"));
    if (id.empty()) return;
    const std::string owner = common::trim(common::field_text(command, "owner_username"));
    const auto request_id = command.value("request_id", ordered_json());
    ordered_json data;
    if (impl_->load_blocks(data) == FileState::Unreadable) {
        common::log("❌ player_blocks.json is unreadable; delete of " + id + " refused, file kept");
        return;
    }
    auto& blocks = data["blocks"];
    bool found = false;
    // Every entry with this id is checked before anything is removed, so one refusal leaves all
    // duplicates in place.
    for (const auto& b : blocks) {
        if (!b.is_object() || common::field_text(b, "id") != id) continue;
        found = true;
        if (!may_change(b, command, owner)) return;
    }
    // An unknown id writes nothing but still gets the current list as its answer, so a repeated
    // delete is harmless.
    if (found) {
        ordered_json kept = ordered_json::array();
        for (auto& b : blocks)
            if (!b.is_object() || common::field_text(b, "id") != id) kept.push_back(std::move(b));
        impl_->save_blocks(std::move(kept));
    }
    _publish_player_blocks_response(client, owner, request_id);
}

}  // namespace qiv::audio
