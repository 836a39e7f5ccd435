#pragma once
// What the voice settings, the switch catalogue and the resolver read of the application: the
// backend's or the web console's own. Every member is optional: the defaults say "absent".
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qiv::automation {

class VoiceApp {
public:
    virtual ~VoiceApp() = default;

    // `s_path`: the install root; empty: none (the working directory counts).
    virtual std::string s_path() const { return {}; }
    // The music backend's `server_id` and `console_name`; empty without a music backend.
    virtual std::string music_server_id() const { return {}; }
    virtual std::string music_console_name() const { return {}; }
    // `console_settings` in memory; null without one.
    virtual nlohmann::ordered_json console_settings() const;

    // `_smartpanel_config_cache`: topic -> payload.
    virtual std::map<std::string, std::string> smartpanel_config_cache() const { return {}; }
    virtual void set_smartpanel_config_cache(const std::map<std::string, std::string>&) {}
    // `virtual_key_groups`: group id -> group; null or empty when none.
    virtual nlohmann::ordered_json virtual_key_groups() const;
    virtual void set_virtual_key_groups(const nlohmann::ordered_json&) {}
    // `keyGroups`.
    virtual nlohmann::ordered_json key_groups() const;
    virtual void set_key_groups(const nlohmann::ordered_json&) {}

    // The scenario engine reloads its panel-config cache from disk; nothing without one.
    virtual void reload_config_cache_from_disk() {}
};

// The web console's own application object when it runs without the backend: the install root
// and the switch sources that hydration stores on it.
class PathVoiceApp : public VoiceApp {
public:
    explicit PathVoiceApp(std::string install_root);
    ~PathVoiceApp() override;

    std::string s_path() const override { return root_; }
    std::map<std::string, std::string> smartpanel_config_cache() const override;
    void set_smartpanel_config_cache(const std::map<std::string, std::string>& cache) override;
    nlohmann::ordered_json virtual_key_groups() const override;
    void set_virtual_key_groups(const nlohmann::ordered_json& groups) override;
    nlohmann::ordered_json key_groups() const override;
    void set_key_groups(const nlohmann::ordered_json& groups) override;

private:
    const std::string root_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> cache_;
    struct Groups;
    std::unique_ptr<Groups> groups_;
};

}  // namespace qiv::automation
