/*
 * Holds the home modes, their actions, the curtains and the virtual key groups in one State
 * guarded by mu_, fed by callbacks on smartpanel/ topics. A registry or config message passes
 * through take_in, which compares an empty-looking one with the support file before it replaces
 * the state and rewrites that file. A selection is checked against the state, carried out, and
 * then announced on the retained active topic, whose handler sends the notification. When no
 * retained modes were taken in, seeding goes the other way, from the file to the broker. Icons and
 * music commands run on job queues that stop() ends.
 */
#include "automation/home_modes.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "automation/home_mode_registry.hpp"
#include "common/clock.hpp"
#include "common/exception_text.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "runtime/stores.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using common::MqttMessage;
using nlohmann::ordered_json;

namespace {

// The object a retained message holds; nullopt for a blank payload or other JSON. Throws when it
// does not parse.
std::optional<ordered_json> object_payload(const MqttMessage& msg) {
    const std::string text = common::utf8_sanitize(msg.payload);
    // An empty retained payload is how MQTT deletes a retained message. It gives nullopt, so the
    // callers leave their state as it is and log nothing, while malformed JSON reaches their catch
    // blocks and is logged.
    if (common::trim(text).empty()) return std::nullopt;
    auto parsed = common::parse_json(text);
    if (!parsed) throw std::runtime_error("invalid JSON");
    if (!parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

// The fields are read and written under mu_. Registry and config start as the built-in defaults,
// so the snapshot getters have something usable before the first message arrives.
struct HomeModes::State {
    ordered_json registry = _default_home_modes_registry();
    ordered_json config = default_home_modes_config();
    ordered_json curtains = ordered_json::array();
    ordered_json groups;  // null until smartpanel/groupkeys arrived
    // Filled by set_key_groups() and kept apart from `groups`, which comes from the groupkeys
    // topic.
    ordered_json key_groups = ordered_json::array();
    // Id of the active mode; empty means that no mode is active.
    std::string active;
    // Set when take_in accepts a message. A message ignored as stale leaves it false, so the modes
    // can still be seeded from the support file.
    bool retained_seen = false;
    // Last id a notification was decided for, used when there is no notif_state_changed hook.
    // Clearing the mode does not reset it: the sequence night, empty, night notifies once.
    std::string last_notified_active;
};

HomeModes::HomeModes(HomeModesHooks hooks, HomeModesOptions opts)
    : hooks_(std::move(hooks)), opts_(std::move(opts)), state_(std::make_unique<State>()) {
    // The clock has to be filled in before the scheduler, because a default scheduler is built on
    // it. Both tests read opts_, as the parameter has been moved from.
    if (!opts_.clock) opts_.clock = common::system_clock();
    if (!opts_.scheduler) opts_.scheduler = std::make_shared<common::Scheduler>(opts_.clock);
}

HomeModes::~HomeModes() {
    // Queued jobs hold a plain `this`, so the queues have to end before the members go away.
    stop();
}

void HomeModes::stop() {
    // The flag goes up before the queues stop. From then on client() gives null and spawn() drops
    // new work, so a job that is still winding down can no longer send through publish().
    stopped_ = true;
    icon_jobs_.stop();
    music_jobs_.stop();
}

void HomeModes::spawn(std::function<void(std::stop_token)> work) {
    // Work offered after stop() is dropped here.
    if (stopped_) return;
    music_jobs_.post(std::move(work));
}

// The object must already be owned by a shared_ptr when this is called. Otherwise weak_from_this()
// gives an empty pointer and the callbacks do nothing.
std::vector<TopicRegistration> HomeModes::topic_registrations() {
    using Handler = void (HomeModes::*)(const MqttMessage&);
    const std::pair<const char*, Handler> table[] = {
        {"smartpanel/groupkeys", &HomeModes::_on_groupkeys_message},
        {"smartpanel/home_modes", &HomeModes::_on_home_modes_legacy_message},
        {"smartpanel/home_modes/registry", &HomeModes::_on_home_modes_registry_message},
        {"smartpanel/home_modes/config", &HomeModes::_on_home_modes_config_message},
        {"smartpanel/home_modes/select", &HomeModes::_on_home_modes_select_message},
        {"smartpanel/home_modes/active", &HomeModes::_on_home_modes_active_message},
        {"smartpanel/curtains", &HomeModes::_on_curtains_message},
    };
    std::vector<TopicRegistration> out;
    for (const auto& [topic, fn] : table) {
        TopicRegistration t;
        t.filter = topic;
        t.qos = 1;
        // The weak pointer lets a registration outlive the object without keeping it alive. During
        // a call, `self` holds a strong reference, so the object cannot be destroyed in the middle
        // of a handler.
        t.callback = [weak = weak_from_this(), fn](common::MqttClient&, const MqttMessage& m) {
            if (auto self = weak.lock()) (self.get()->*fn)(m);
        };
        out.push_back(std::move(t));
    }
    return out;
}

// ---------------------------------------------------------------- snapshots

ordered_json HomeModes::home_modes_registry() const {
    // The returned copy is made before the lock is released, so the caller may read it without
    // locking. The getters below work the same way.
    std::lock_guard lk(mu_);
    return state_->registry;
}
ordered_json HomeModes::home_modes_config() const {
    std::lock_guard lk(mu_);
    return state_->config;
}
std::string HomeModes::home_modes_active() const {
    std::lock_guard lk(mu_);
    return state_->active;
}
bool HomeModes::home_modes_retained_seen() const {
    std::lock_guard lk(mu_);
    return state_->retained_seen;
}
ordered_json HomeModes::curtains_config() const {
    std::lock_guard lk(mu_);
    return state_->curtains;
}
ordered_json HomeModes::virtual_key_groups() const {
    std::lock_guard lk(mu_);
    return state_->groups;
}
ordered_json HomeModes::key_groups() const {
    std::lock_guard lk(mu_);
    return state_->key_groups;
}
void HomeModes::set_key_groups(const ordered_json& groups) {
    std::lock_guard lk(mu_);
    // Anything that is not an array becomes an empty one, so readers of key_groups() can iterate
    // over it without a type check.
    state_->key_groups = groups.is_array() ? groups : ordered_json::array();
}

// ---------------------------------------------------------------- plumbing

std::shared_ptr<common::MqttClient> HomeModes::client() const {
    // Null after stop() as well, which turns later publish() calls into a plain false.
    if (stopped_ || !hooks_.client) return nullptr;
    return hooks_.client();
}

bool HomeModes::server_console() const {
    return !hooks_.is_server_mode || hooks_.is_server_mode();
}

void HomeModes::mirror(const MqttMessage& msg) const {
    // Forwards the payload as received. The handlers call this before parsing, so a blank or
    // malformed message is mirrored too.
    if (!hooks_.cloud_mirror_publish) return;
    try {
        // The skip test sits inside the try as well. Whatever either hook throws ends here, even
        // if it is not a std::exception, and the local handling of the message goes on.
        if (hooks_.check_skip_mirror && hooks_.check_skip_mirror(msg.topic)) return;
        hooks_.cloud_mirror_publish(msg.topic, msg.payload, 1, true);
    } catch (...) {
        common::log_throttled("home-modes-mirror", "⚠️ Home modes: cloud mirror of " + msg.topic +
                                                       " failed: " + common::current_exception_text());
    }
}

bool HomeModes::publish(const std::string& topic, const std::string& payload, int qos, bool retain) const {
    auto c = client();
    if (!c) return false;
    auto r = c->publish(topic, payload, qos, retain);
    // False means a failure that is already known. A publish still waiting for its acknowledgement
    // counts as accepted: not done gives true, done and ok gives true, done with an error gives
    // false.
    return !(r.done() && !r.ok());
}

std::string HomeModes::file_path(const char* name) const {
    // An empty path tells the callers that there is no support directory, and they skip the file.
    if (opts_.support_dir.empty()) return {};
    return (fs::path(opts_.support_dir) / name).string();
}

void HomeModes::notify(const std::string& category, const std::string& body, const std::string& tag) {
    // Notifications are optional: a missing hook is ignored and a throwing one is logged, so
    // neither disturbs the handler that called.
    if (!hooks_.emit_notification) return;
    try {
        hooks_.emit_notification(category, "QIV", body, "info", tag);
    } catch (...) {
        common::log("⚠️ Home modes: notification not sent: " + common::current_exception_text());
    }
}

// ---------------------------------------------------------------- file

void HomeModes::_persist_home_modes_v2() {
    // The document is put together under the lock but written after it is released, so slow disk
    // access does not hold up readers of the state.
    const std::string path = file_path(kHomeModesFileName);
    if (path.empty()) return;
    ordered_json doc;
    {
        std::lock_guard lk(mu_);
        // An empty or null registry is written as the defaults and an empty or null config as {},
        // so the file has an object under "config" in that case rather than null.
        doc = {{"version", 2},
               {"registry", state_->registry.empty() ? _default_home_modes_registry() : state_->registry},
               {"config", state_->config.empty() ? ordered_json::object() : state_->config}};
    }
    // A failed write is logged and nothing more; the state in memory stays as taken in.
    std::string error;
    if (!common::write_store(path, common::dumps(doc, common::JsonStyle::Indent2), &error))
        common::log("[ScenarioEngine] ⚠️ Could not persist home_modes to " + path + ": " + error);
}

std::optional<std::pair<ordered_json, ordered_json>> HomeModes::_home_modes_file_snapshot() const {
    const std::string path = file_path(kHomeModesFileName);
    if (path.empty()) return std::nullopt;
    // A file cut short or emptied by something else is not "no modes": its last good copy.
    const auto text = runtime::read_store(path);
    const auto data = text ? common::parse_json(*text) : std::nullopt;
    // No text and unparsable text both end here. Callers take nullopt as having nothing to compare
    // with or to seed from.
    if (!data) return std::nullopt;
    // Migration also handles older layouts of the file, so callers get the same (registry, config)
    // pair whatever its version.
    return migrate_home_modes_payload(*data);
}

// ---------------------------------------------------------------- registry, config, legacy

bool HomeModes::take_in(std::optional<ordered_json> registry, std::optional<ordered_json> config,
                        const char* stale_line) {
    // A registry alone is judged by its custom modes, anything with a config by its actions.
    const bool registry_stale = registry && !config && !_home_modes_registry_has_custom_data(*registry);
    // This applies to a legacy message too, which brings both parts. If its config has no actions
    // and the file's has some, the whole message is ignored, its registry included.
    const bool config_stale = config && !_home_modes_config_has_actions(*config);
    // The file is read just for input that looks empty. For example, a config whose built-ins have
    // six empty lists is ignored when the file has a relay under "night", but accepted when the
    // file is missing or has no actions either.
    if (registry_stale || config_stale) {
        const auto file = _home_modes_file_snapshot();
        if (file && ((registry_stale && _home_modes_registry_has_custom_data(file->first)) ||
                     (config_stale && _home_modes_config_has_actions(file->second)))) {
            common::log(stale_line);
            return false;
        }
    }
    {
        // Both parts and the seen flag change under one lock, so a reader cannot meet a new
        // registry without the flag. A part that was not brought keeps its old value.
        std::lock_guard lk(mu_);
        if (registry) state_->registry = std::move(*registry);
        if (config) state_->config = std::move(*config);
        state_->retained_seen = true;
    }
    // Must stay outside the block above: _persist_home_modes_v2 locks mu_ itself, and std::mutex
    // is not recursive, so calling it with the lock held would deadlock.
    _persist_home_modes_v2();
    return true;
}

void HomeModes::_on_home_modes_registry_message(const MqttMessage& msg) {
    try {
        mirror(msg);
        auto parsed = object_payload(msg);
        if (!parsed) return;
        // Passes a copy, because the parsed registry is needed again for the icons.
        if (!take_in(*parsed, std::nullopt,
                     "[ScenarioEngine] ⚠️ Ignored default/stale home_modes registry; Support file has "
                     "custom modes"))
            return;
        // Reached after acceptance only. Syncing an ignored registry would remove the published
        // icons of custom modes that it lacks.
        _sync_home_mode_icons_async(*parsed);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Error loading home_modes/registry: ") + e.what());
    }
}

void HomeModes::_on_home_modes_config_message(const MqttMessage& msg) {
    try {
        mirror(msg);
        auto parsed = object_payload(msg);
        if (!parsed) return;
        // The config is rebuilt instead of stored as received: entries that are not objects are
        // dropped and the others are normalized.
        ordered_json config = ordered_json::object();
        for (const auto& [id, entry] : parsed->items())
            if (entry.is_object()) config[id] = _normalize_home_mode_config_entry(entry);
        // The entries added here are empty, so they do not count as actions: a payload of {} still
        // looks empty to the stale test in take_in.
        add_missing_builtin_entries(config);
        take_in(
            std::nullopt, std::move(config),
            "[ScenarioEngine] ⚠️ Ignored empty/stale home_modes config; Support file has saved actions");
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Error loading home_modes/config: ") + e.what());
    }
}

void HomeModes::_on_home_modes_legacy_message(const MqttMessage& msg) {
    try {
        mirror(msg);
        const std::string text = common::trim(common::utf8_sanitize(msg.payload));
        // Unlike the two handlers above, a blank payload is read as {} and goes on through
        // migration and the stale test instead of being skipped.
        auto parsed =
            text.empty() ? std::optional<ordered_json>(ordered_json::object()) : common::parse_json(text);
        if (!parsed) throw std::runtime_error("invalid JSON");
        auto [registry, config] = migrate_home_modes_payload(*parsed);
        take_in(
            std::move(registry), std::move(config),
            "[ScenarioEngine] ⚠️ Ignored empty/stale legacy home_modes; Support file has saved actions");
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Error loading home_modes: ") + e.what());
    }
}

// ---------------------------------------------------------------- selection and active mode

void HomeModes::_on_home_modes_select_message(const MqttMessage& msg) {
    try {
        // A blank payload arrives as an empty id, which clears the active mode.
        _handle_home_mode_select(common::trim(common::utf8_replace(msg.payload)));
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Error handling home_modes/select: ") + e.what());
    }
}

bool HomeModes::_home_mode_id_is_valid(const std::string& mode_id) const {
    const std::string id = common::trim(mode_id);
    // Has to be ruled out first: a mode without an "id" reads as empty text and would match an
    // empty id.
    if (id.empty()) return false;
    std::lock_guard lk(mu_);
    // find() on JSON that is not an object gives end(), so a registry of another type is passed
    // over. Ids are compared as trimmed text, so a numeric id 7 matches "7".
    if (auto modes = state_->registry.find("modes"); modes != state_->registry.end() && modes->is_array())
        for (const auto& m : *modes)
            if (m.is_object() && common::trim(json_scalar_text(m.value("id", ordered_json()))) == id)
                return true;
    // An id that has a config entry but is not listed in the registry is valid too.
    return state_->config.is_object() && state_->config.contains(id);
}

void HomeModes::_handle_home_mode_select(const std::string& mode_id, std::optional<int> key_number) {
    // On a console that is not the server a selection does nothing, neither actions nor an active
    // message.
    if (!server_console()) return;
    if (mode_id.empty()) {
        // Clearing the mode runs no actions; it just announces that none is active.
        _publish_home_modes_active("");
        return;
    }
    if (!_home_mode_id_is_valid(mode_id)) {
        common::log("[VirtualKeyGroups] ⚠️ Unknown home mode id: " + mode_id);
        return;
    }
    // Actions come before the announcement. If applying throws, the active mode keeps its previous
    // value, because the line below is not reached.
    _apply_home_mode(mode_id, key_number);
    _publish_home_modes_active(mode_id);
}

void HomeModes::_publish_home_modes_active(const std::string& mode_id) {
    {
        // Stored before publishing, so home_modes_active() shows the new mode at once and keeps it
        // even when the publish fails.
        std::lock_guard lk(mu_);
        state_->active = mode_id;
    }
    try {
        // Retained, so a later subscriber learns the current mode. With an empty id the broker
        // drops the retained message instead of storing a new one.
        if (!publish("smartpanel/home_modes/active", mode_id, 1, true))
            throw std::runtime_error("publish refused");
    } catch (const std::exception& e) {
        common::log(std::string("[VirtualKeyGroups] ⚠️ publish home_modes/active: ") + e.what());
    }
}

void HomeModes::_on_home_modes_active_message(const MqttMessage& msg) {
    try {
        mirror(msg);
        const std::string id = common::trim(common::utf8_replace(msg.payload));
        // Fallback for the notification text when the registry does not list the mode.
        std::string name = id;
        bool changed = false;
        {
            std::lock_guard lk(mu_);
            state_->active = id;
            // Without the hook, the comparison and the update happen under one lock, so a repeated
            // "night" notifies once.
            if (!id.empty() && !hooks_.notif_state_changed) {
                changed = id != state_->last_notified_active;
                if (changed) state_->last_notified_active = id;
            }
            if (auto modes = state_->registry.find("modes");
                modes != state_->registry.end() && modes->is_array())
                for (const auto& m : *modes)
                    if (m.is_object() &&
                        common::trim(json_scalar_text(m.value("id", ordered_json()))) == id) {
                        name = json_scalar_text(m.value("name", ordered_json()));
                        break;
                    }
        }
        // Clearing the mode has already updated the state above, but it sends no notification.
        if (id.empty()) return;
        // Called after mu_ is released, so the hook may use the getters of this class without
        // deadlock.
        if (hooks_.notif_state_changed) changed = hooks_.notif_state_changed("home_mode_active", id);
        if (changed) notify("home_modes", "حالت خانه: " + name, "home-mode");
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Error loading home_modes/active: ") + e.what());
    }
}

// ---------------------------------------------------------------- seeding

bool HomeModes::_publish_home_modes_v2_from_support() {
    try {
        // Checked before anything else, so the state is not replaced by the file's content when
        // there is no client to publish it.
        if (!client()) return false;
        auto snapshot = _home_modes_file_snapshot();
        if (!snapshot) return false;
        auto [registry, config] = std::move(*snapshot);
        std::string active;
        {
            // The active id is read under the same lock that installs the file's modes. It comes
            // from memory, as the file does not hold it.
            std::lock_guard lk(mu_);
            state_->registry = registry;
            state_->config = config;
            active = state_->active;
        }
        publish("smartpanel/home_modes/registry", common::dumps(registry, common::JsonStyle::Compact), 1,
                true);
        publish("smartpanel/home_modes/config", common::dumps(config, common::JsonStyle::Compact), 1, true);
        publish("smartpanel/home_modes/active", active, 1, true);
        common::log("[VirtualKeyGroups] ✅ Seeded home_modes v2 from Support file → MQTT retained");
        _sync_home_mode_icons_async(registry);
        // True means that a snapshot was found and the sends were attempted, not that the broker
        // has confirmed them.
        return true;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ publish home_modes from support: ") + e.what());
        return false;
    }
}

void HomeModes::_maybe_seed_home_modes_from_support() {
    // Call this after the retained messages have had their chance to arrive. Earlier, the flag is
    // still false and the file's copy would replace what the broker retains.
    if (home_modes_retained_seen()) return;
    _publish_home_modes_v2_from_support();
}

// ---------------------------------------------------------------- icons

void HomeModes::_sync_home_mode_icons_async(const ordered_json& registry) {
    if (!hooks_.render_mode_icon || stopped_) return;
    const auto modes = registry.find("modes");
    // icon_sync indexes registry["modes"] without a check and relies on this test.
    if (modes == registry.end() || !modes->is_array()) return;
    // One sync at a time, so the cache decides for each; a registry that comes while one runs
    // waits as the next (a newer one replaces it). No lock is held while a sync sends.
    icon_jobs_.post([this, registry](std::stop_token st) { icon_sync(registry, st); });
}

void HomeModes::icon_sync(ordered_json registry, std::stop_token st) {
    try {
        // Comes before the flag below is taken, so a sync without a client does not use up the one
        // forced pass.
        if (!client()) return;
        std::map<std::string, std::string> cache;
        bool forced = false;
        {
            std::lock_guard lk(icon_mu_);
            // The sync works on a copy that is written back at the end. A stop or an exception on
            // the way leaves the old cache, and the next sync sends those icons again.
            cache = icon_cache_;
            // The first sync that has a client ignores the cache. The flag is set before sending,
            // so the forced pass happens once even if it fails.
            forced = !icons_forced_done_;
            icons_forced_done_ = true;
        }
        const auto send = [&](const std::string& topic, const std::string& payload) {
            if (hooks_.mqtt_publish_original) return hooks_.mqtt_publish_original(topic, payload, 1, true);
            return publish(topic, payload, 1, true);
        };
        std::set<std::string> seen;
        for (const auto& m : registry["modes"]) {
            if (st.stop_requested()) return;
            if (!m.is_object()) continue;
            const std::string id = common::trim(json_scalar_text(m.value("id", ordered_json())));
            // The id becomes the last level of a topic. A slash would add a level, and + and # are
            // wildcards that MQTT does not allow in a publish topic.
            if (id.empty() || id.find_first_of("/+#") != std::string::npos) continue;
            // Recorded before the icon is looked at. A mode whose icon is unchanged or cannot be
            // rendered must still count as present, or the loop below would clear its image.
            seen.insert(id);
            std::string cls = common::trim(json_scalar_text(m.value("icon", ordered_json())));
            if (cls.empty()) cls = "fa-circle";
            // With "night" cached as "fa-moon", the same class is skipped, while "fa-bed" is
            // rendered and sent.
            if (!forced)
                if (auto it = cache.find(id); it != cache.end() && it->second == cls) continue;
            const std::string image = hooks_.render_mode_icon(cls);
            // Sending an empty image would delete the retained icon. The cache is not updated
            // either, so the next sync tries this mode again.
            if (image.empty()) continue;
            send("smartpanel/home_modes/icon/" + id, image);
            cache[id] = cls;
        }
        // Modes that were sent before but are gone from the registry: an empty retained payload
        // removes their icon from the broker. The loop header has no increment because erase()
        // already returns the next entry.
        for (auto it = cache.begin(); it != cache.end();) {
            if (seen.contains(it->first)) {
                ++it;
                continue;
            }
            send("smartpanel/home_modes/icon/" + it->first, "");
            it = cache.erase(it);
        }
        // Replacing the whole cache loses nothing, since the queue runs one sync at a time and no
        // other one can have changed it meanwhile.
        std::lock_guard lk(icon_mu_);
        icon_cache_ = std::move(cache);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Home-mode icon sync error: ") + e.what());
    }
}

// ---------------------------------------------------------------- key groups and curtains

void HomeModes::_on_groupkeys_message(const MqttMessage& msg) {
    try {
        mirror(msg);
        std::string text = msg.payload;
        // A blank message empties the groups and the file: both become {}, which differs from the
        // null that stands for no message yet.
        if (common::trim(text).empty()) text = "{}";
        // Parsed before the file is touched: a malformed message must not replace the saved groups.
        auto parsed = common::lenient_parse(text);
        if (!parsed.value) throw std::runtime_error(parsed.error);
        if (const std::string path = file_path(kVirtualKeyGroupsFileName); !path.empty()) {
            std::string error;
            // The text is saved as received, not re-serialized. A failed write is logged, and the
            // groups in memory are still updated.
            if (!common::write_store(path, text, &error))
                common::log("[ScenarioEngine] ⚠️ Could not persist groupkeys to " + path + ": " + error);
        }
        // Taken after the file write, so readers do not wait for the disk.
        std::lock_guard lk(mu_);
        state_->groups = std::move(*parsed.value);
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️  Error loading virtual key groups: ") + e.what());
    }
}

void HomeModes::_on_curtains_message(const MqttMessage& msg) {
    try {
        mirror(msg);
        std::string text = common::utf8_sanitize(msg.payload);
        // A blank message means no curtains.
        if (common::trim(text).empty()) text = "[]";
        auto parsed = common::parse_json(text);
        if (!parsed) throw std::runtime_error("invalid JSON");
        std::lock_guard lk(mu_);
        // Valid JSON of another type, such as {}, also empties the list, while malformed JSON has
        // thrown above and leaves the previous list in place.
        state_->curtains = parsed->is_array() ? std::move(*parsed) : ordered_json::array();
    } catch (const std::exception& e) {
        common::log(std::string("[ScenarioEngine] ⚠️ Error loading curtains: ") + e.what());
    }
}

// ---------------------------------------------------------------- config cache

void HomeModes::_persist_smartpanel_config_cache(const std::map<std::string, std::string>& cache) {
    const std::string path = file_path(kConfigCacheFileName);
    if (path.empty()) return;
    std::string error;
    // Replaces the whole file, so the caller has to pass the full cache and not just the changed
    // topics.
    if (!common::write_store(path, config_cache_file_text(cache), &error))
        common::log("[ScenarioEngine] ⚠️ Could not persist config cache to " + path + ": " + error);
}

std::map<std::string, std::string> HomeModes::_load_smartpanel_config_cache_from_disk(
    const std::map<std::string, std::string>& cache) const {
    const std::string path = file_path(kConfigCacheFileName);
    if (path.empty()) return {};
    const auto text = common::read_file(path);
    if (!text) return {};
    // Returns just what the caller should add, leaving `cache` untouched. If the cache has a
    // payload for topic A and the file holds A and B, the result is B, so a live configuration
    // wins over the saved one.
    return config_cache_additions(*text, cache);
}

}  // namespace qiv::automation
