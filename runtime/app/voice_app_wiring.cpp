// The backend as the voice modules see it: the hub's panel-config cache, the virtual key groups
// and `keyGroups` of home modes, the music backend's identity and the console settings.
#include "runtime/app/voice_app_wiring.hpp"

#include <nlohmann/json.hpp>

#include "audio/music_backend.hpp"
#include "audio/music_service.hpp"
#include "automation/home_modes.hpp"
#include "automation/voice_app.hpp"
#include "runtime/app/qiv_app.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime::app {

namespace {

using ordered_json = nlohmann::ordered_json;

class BackendVoiceApp : public automation::VoiceApp {
public:
    explicit BackendVoiceApp(QIVApp& app) : app_(app) {}

    std::string s_path() const override { return app_.s_path; }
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
        auto additions = cache;
        for (const auto& [topic, payload] : app_.mqtt_hub().smartpanel_config_cache()) additions.erase(topic);
        app_.mqtt_hub().seed_smartpanel_config_cache(std::move(additions));
    }
    // Home modes hold the groups once a message came; until then the file's copy stays here.
    ordered_json virtual_key_groups() const override {
        auto live = app_.home_modes().virtual_key_groups();
        if (live.is_object() && !live.empty()) return live;
        std::lock_guard lk(mu_);
        return file_groups_;
    }
    void set_virtual_key_groups(const ordered_json& groups) override {
        std::lock_guard lk(mu_);
        file_groups_ = groups;
    }
    ordered_json key_groups() const override { return app_.home_modes().key_groups(); }
    void set_key_groups(const ordered_json& groups) override { app_.home_modes().set_key_groups(groups); }
    void reload_config_cache_from_disk() override {
        if (app_.scenario_engine()) app_._load_smartpanel_config_cache_from_disk();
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

}  // namespace qiv::runtime::app
