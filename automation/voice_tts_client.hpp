#pragma once
// The speech gateway's speech endpoint and the player chain that puts its audio on the
// console's loudspeaker.
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace qiv::automation {

class VoiceTTSError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// {tts_url, tts_api_key, tts_voice, language}; QIV_VOICE_TTS_API_KEY replaces any stored key,
// QIV_VOICE_TTS_URL the URL.
nlohmann::ordered_json default_tts_config();
nlohmann::ordered_json merge_tts_config(const nlohmann::ordered_json& cfg);
std::string resolve_tts_voice(const nlohmann::ordered_json& cfg);
std::string pick_tts_voice(const std::string& text, const nlohmann::ordered_json& cfg);

// (audio bytes, content type); throws VoiceTTSError.
std::pair<std::string, std::string> synthesize_speech(const std::string& text,
                                                      const nlohmann::ordered_json& config,
                                                      double timeout = 30);
bool play_audio_bytes(const std::string& data, const std::string& content_type = "audio/mpeg");
// Synthesis errors reach the caller; with wait false playback runs on its own thread.
bool speak_cloud(const std::string& text, const nlohmann::ordered_json& config, bool wait = true);
// {ffplay, ffmpeg, mpg123, paplay, aplay}: which players exist.
nlohmann::ordered_json playback_tools_status();

}  // namespace qiv::automation
