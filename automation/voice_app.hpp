#pragma once
// What the voice settings, the switch catalogue and the resolver read of the application: the
// backend's or the web console's own. Every member is optional: the defaults say "absent".
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/broker_address.hpp"

namespace qiv::automation {

class VoiceAssistant;

// The first music session: its id, and its volume when the music backend encodes it itself.
struct VoiceMusicSession {
    std::string client_id;
    std::optional<int> volume;
};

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

    // What the assistant acts through. Without a music backend the music members are unused.
    virtual bool has_music_backend() const { return false; }
    virtual std::optional<VoiceMusicSession> first_music_session() const { return std::nullopt; }
    // Publishes on music/command and waits for the broker's confirmation.
    virtual bool publish_music_command_raw(const std::string&) { return false; }
    // The scenario engine's relay publisher; nullopt without an engine.
    virtual std::optional<bool> publish_relay_string_changes(const std::string&,
                                                             const std::map<int, std::string>&) {
        return std::nullopt;
    }
    // The console's local broker with its account.
    virtual common::BrokerAddress local_broker() const;

    // `voice_relay_publish(serial, number, state)`: the relay hook the web console lends.
    using RelayHook = std::function<bool(const std::string&, long long, const std::string&)>;
    void set_voice_relay_publish(RelayHook hook);
    RelayHook voice_relay_publish() const;

    // `voice_assistant`: the assistant built on this object; null until one is.
    void set_voice_assistant(std::shared_ptr<VoiceAssistant> assistant);
    std::shared_ptr<VoiceAssistant> voice_assistant() const;

private:
    mutable std::mutex hooks_mu_;
    RelayHook relay_hook_;
    std::shared_ptr<VoiceAssistant> assistant_;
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
