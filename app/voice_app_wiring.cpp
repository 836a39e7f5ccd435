// The backend as the voice modules see it: the hub's panel-config cache, the virtual key groups
// and `keyGroups` of home modes, the music backend's identity and the console settings.
#include "app/voice_app_wiring.hpp"

#include <nlohmann/json.hpp>

#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "audio/port_arbitration.hpp"
#include "automation/home_modes.hpp"
#include "automation/scenario_engine.hpp"
#include "automation/voice_app.hpp"
#include "automation/voice_assistant.hpp"
#include "common/log.hpp"
#include "app/qiv_app.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/local_broker.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime::app {

namespace {

using ordered_json = nlohmann::ordered_json;

// Adapter that keeps no copy of the backend's state except file_groups_. Every other answer is
// fetched through app_ at the time of the call, so parts that come up later are seen without
// rebuilding this object.
class BackendVoiceApp : public automation::VoiceApp {
public:
    explicit BackendVoiceApp(QIVApp& app) : app_(app) {}

    std::string s_path() const override { return app_.s_path; }
    // An empty string means that there is no music backend at the moment.
    std::string music_server_id() const override {
        auto music = app_.music_backend();
        return music ? music->backend().server_id() : std::string();
    }
    std::string music_console_name() const override {
        auto music = app_.music_backend();
        return music ? music->backend().console_name() : std::string();
    }
    ordered_json console_settings() const override {
        auto set = app_.settings().Set();
        return set ? *set : ordered_json();
    }
    std::map<std::string, std::string> smartpanel_config_cache() const override {
        return app_.mqtt_hub().smartpanel_config_cache();
    }
    // The hub keeps what it has; only missing topics are added.
    void set_smartpanel_config_cache(const std::map<std::string, std::string>& cache) override {
        // The hub's topics are erased from the copy, so what it already has wins. With A=1 in the
        // hub and A=2, B=3 in the cache, only B=3 is handed over.
        auto additions = cache;
        for (const auto& [topic, payload] : app_.mqtt_hub().smartpanel_config_cache()) additions.erase(topic);
        app_.mqtt_hub().seed_smartpanel_config_cache(std::move(additions));
    }
    // Home modes hold the groups once a message came; until then the file's copy stays here.
    ordered_json virtual_key_groups() const override {
        // Home modes are asked before the lock is taken, so mu_ is never held during a call into
        // them. An empty object counts as no groups yet and falls back to the file's copy.
        auto live = app_.home_modes().virtual_key_groups();
        if (live.is_object() && !live.empty()) return live;
        std::lock_guard lk(mu_);
        return file_groups_;
    }
    // Sets only the fallback; groups held by home modes still take precedence in
    // virtual_key_groups().
    void set_virtual_key_groups(const ordered_json& groups) override {
        std::lock_guard lk(mu_);
        file_groups_ = groups;
    }
    ordered_json key_groups() const override { return app_.home_modes().key_groups(); }
    void set_key_groups(const ordered_json& groups) override { app_.home_modes().set_key_groups(groups); }
    void reload_config_cache_from_disk() override {
        if (app_.scenario_engine()) app_._load_smartpanel_config_cache_from_disk();
    }

    bool has_music_backend() const override { return app_.music_backend() != nullptr; }
    // Takes the entry that items() lists first. The result is empty without a backend or without
    // streams.
    std::optional<automation::VoiceMusicSession> first_music_session() const override {
        auto music = app_.music_backend();
        if (!music) return std::nullopt;
        auto& streams = music->backend().active_streams();
        std::optional<std::pair<std::string, audio::StreamEntry>> first;
        {
            // The entry is copied under the lock, and its shared pointer keeps the stream alive
            // afterwards, so the state can be read below without holding up the stream table.
            std::lock_guard lk(streams.streams_lock());
            auto items = streams.items();
            if (items.empty()) return std::nullopt;
            first = items.front();
        }
        automation::VoiceMusicSession session{first->first, std::nullopt};
        // Only a StreamInfo has a typed volume to read. For an entry kept as a JSON record the
        // session has its id but no volume.
        if (auto* info = std::get_if<std::shared_ptr<audio::StreamInfo>>(&first->second); info && *info)
            session.volume = (*info)->state().volume;
        return session;
    }
    bool publish_music_command_raw(const std::string& json_text) override {
        auto music = app_.music_backend();
        return music && music->arbitration()._publish_music_command_raw(json_text);
    }
    // Without an engine the result is empty rather than false, so the caller can tell a missing
    // engine from a refused change.
    std::optional<bool> publish_relay_string_changes(const std::string& serial,
                                                     const std::map<int, std::string>& changes) override {
        auto engine = app_.scenario_engine();
        if (!engine) return std::nullopt;
        return engine->_publish_relay_string_changes(serial, changes);
    }
    // Reads the broker configuration again on each call, so the address follows changed settings.
    common::BrokerAddress local_broker() const override {
        const auto cfg =
            runtime::_read_local_mqtt_broker_config(app_.s_path, app_.settings().snapshot().Mqtt_server);
        return {cfg.host, cfg.port, cfg.username, cfg.password};
    }

private:
    QIVApp& app_;
    mutable std::mutex mu_;
    ordered_json file_groups_;
};

}  // namespace

std::shared_ptr<automation::VoiceApp> make_backend_voice_app(QIVApp& app) {
    return std::make_shared<BackendVoiceApp>(app);
}

void start_voice_assistant(automation::VoiceApp& voice) {
    try {
        auto assistant = std::make_shared<automation::VoiceAssistant>(voice);
        assistant->start();
        // Handed over only after start() has returned, so an assistant that failed to start never
        // becomes reachable through voice.
        voice.set_voice_assistant(assistant);
        common::log("✅ Voice assistant initialized");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Voice assistant disabled: ") + e.what());
    }
}

// Does nothing when no assistant was set. An exception from stop() is swallowed so that the
// caller's shutdown can go on.
void stop_voice_assistant(automation::VoiceApp& voice) {
    try {
        if (auto assistant = voice.voice_assistant()) assistant->stop();
    } catch (const std::exception&) {
    }
}

}  // namespace qiv::runtime::app
