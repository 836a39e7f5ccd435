#pragma once
// The voice settings file (`voice_settings.json`) with its factory values and normalisation, and
// the user's conversion table between spoken words and the system's switch names.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qiv::automation {

class VoiceApp;

inline constexpr const char* kVoiceSettingsFileName = "voice_settings.json";

// A fresh copy of the factory settings with an empty conversion table. The gateway key is the
// QIV_SPEECH_API_KEY setting; the gateway's host the cloud host.
nlohmann::ordered_json factory_voice_config();
std::filesystem::path voice_settings_path(const VoiceApp* app);
// Never fails: a missing or broken file gives the factory settings.
nlohmann::ordered_json load_voice_config(const VoiceApp* app);
// The settings as written; throws std::runtime_error when the file cannot be written.
nlohmann::ordered_json save_voice_config(const VoiceApp* app, const nlohmann::ordered_json& cfg,
                                         bool replace = false);

nlohmann::ordered_json normalize_voice_aliases(const nlohmann::ordered_json& raw);
std::string apply_voice_alias_text(const std::string& text, const nlohmann::ordered_json& aliases);
std::string voice_alias_key(const std::string& group_name, const std::string& key_name);
// Empty when the table (null: none) has no spoken form for the name.
std::string lookup_spoken_alias(const std::string& system_name, const nlohmann::ordered_json* aliases);
std::string spoken_label_for_switch(const std::string& group_name, const std::string& key_name,
                                    const std::string& fallback_label = "",
                                    const nlohmann::ordered_json* aliases = nullptr);

// Text of a member as the files mean it: strings as they are, null empty, numbers in decimal.
std::string voice_text(const nlohmann::ordered_json& obj, const char* key);

}  // namespace qiv::automation
