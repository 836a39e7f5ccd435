#include "automation/voice_app.hpp"

#include <nlohmann/json.hpp>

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

struct PathVoiceApp::Groups {
    ordered_json virtual_groups = ordered_json::object();
    ordered_json key_groups = ordered_json::array();
};

PathVoiceApp::PathVoiceApp(std::string install_root)
    : root_(std::move(install_root)), groups_(std::make_unique<Groups>()) {}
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
