#pragma once
// Offline speech with espeak-ng (else espeak), one utterance at a time in the process, and the
// reply path that tries the gateway's voice first when the settings ask for it.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "runtime/job_queue.hpp"

namespace qiv::automation::tts_engine {

inline constexpr int kDefaultSpeed = 150;
inline constexpr int kDefaultPitch = 50;
inline constexpr int kDefaultAmplitude = 100;

bool is_available();
bool speak(const std::string& text, const std::string& lang = "fa", int speed = kDefaultSpeed,
           int pitch = kDefaultPitch, int amplitude = kDefaultAmplitude, bool wait = true);
bool speak_config(const std::string& text, const nlohmann::ordered_json& cfg, bool wait = true);
bool speak_async_config(const std::string& text, const nlohmann::ordered_json& cfg);
void speak_async(const std::string& text, const std::string& lang = "fa");
// The one worker of the speech nobody waits for (here and in the cloud voice's playback).
runtime::JobQueue& background_speech();

}  // namespace qiv::automation::tts_engine
