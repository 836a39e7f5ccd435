/*
 * Holds the default answers of the application object and a variant that keeps its switch data in
 * memory. The base class guards its relay hook and assistant with one mutex, the derived class
 * guards its cache and groups with another. Getters return copies, so a caller works on a snapshot
 * without holding a lock.
 */
#include "automation/voice_app.hpp"

#include <nlohmann/json.hpp>

#include "runtime/local_broker.hpp"

namespace qiv::automation {

using ordered_json = nlohmann::ordered_json;

ordered_json VoiceApp::console_settings() const {
    return nullptr;
}
ordered_json VoiceApp::virtual_key_groups() const {
    return nullptr;
}
ordered_json VoiceApp::key_groups() const {
    return ordered_json::array();
}

// Reads the broker settings anew on each call, from the install root the derived class reports.
common::BrokerAddress VoiceApp::local_broker() const {
    const auto cfg = runtime::_read_local_mqtt_broker_config(s_path(), "");
    return {cfg.host, cfg.port, cfg.username, cfg.password};
}

void VoiceApp::set_voice_relay_publish(RelayHook hook) {
    std::lock_guard lk(hooks_mu_);
    relay_hook_ = std::move(hook);
}
// The copy lets the caller run the hook after the mutex is released.
VoiceApp::RelayHook VoiceApp::voice_relay_publish() const {
    std::lock_guard lk(hooks_mu_);
    return relay_hook_;
}
void VoiceApp::set_voice_assistant(std::shared_ptr<VoiceAssistant> assistant) {
    std::lock_guard lk(hooks_mu_);
    assistant_ = std::move(assistant);
}
std::shared_ptr<VoiceAssistant> VoiceApp::voice_assistant() const {
    std::lock_guard lk(hooks_mu_);
    return assistant_;
}

// Kept out of the header because JSON is only forward-declared there and members need the complete
// type.
struct PathVoiceApp::Groups {
    ordered_json virtual_groups = ordered_json::object();
    ordered_json key_groups = ordered_json::array();
};

PathVoiceApp::PathVoiceApp(std::string install_root)
    : root_(std::move(install_root)), groups_(std::make_unique<Groups>()) {}
// Defined here, where Groups is complete, as unique_ptr needs to delete it.
PathVoiceApp::~PathVoiceApp() = default;

std::map<std::string, std::string> PathVoiceApp::smartpanel_config_cache() const {
    std::lock_guard lk(mu_);
    return cache_;
}
void PathVoiceApp::set_smartpanel_config_cache(const std::map<std::string, std::string>& cache) {
    std::lock_guard lk(mu_);
    cache_ = cache;
}
ordered_json PathVoiceApp::virtual_key_groups() const {
    std::lock_guard lk(mu_);
    return groups_->virtual_groups;
}
void PathVoiceApp::set_virtual_key_groups(const ordered_json& groups) {
    std::lock_guard lk(mu_);
    groups_->virtual_groups = groups;
}
ordered_json PathVoiceApp::key_groups() const {
    std::lock_guard lk(mu_);
    return groups_->key_groups;
}
void PathVoiceApp::set_key_groups(const ordered_json& groups) {
    std::lock_guard lk(mu_);
    groups_->key_groups = groups;
}

}  // namespace qiv::automation
