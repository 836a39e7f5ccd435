#pragma once
// The speech gateway's transcription endpoint: a WAV recording up, a transcript back.
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

namespace qiv::automation {

// A failure with its code (and detail) as the message, e.g. "stt_http_500: ...".
class VoiceSTTError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct STTResult {
    std::string text;  // trimmed
    double confidence = 0.0;
    std::string language;
    std::string provider;  // the URL used
};

// {stt_url, stt_api_key, stt_model, language} from the factory values, the settings and the
// environment (QIV_VOICE_STT_API_KEY only fills a missing key; QIV_VOICE_STT_URL replaces).
nlohmann::ordered_json default_stt_config();
// Each member of `out` that `settings` holds non-blank takes the settings' (trimmed) text.
void take_non_blank(nlohmann::ordered_json& out, const nlohmann::ordered_json& settings);
nlohmann::ordered_json merge_stt_config(const nlohmann::ordered_json& cfg);

// The confidence a transcript of that many characters gets when the gateway names none.
double estimate_confidence(std::size_t characters);

STTResult transcribe_wav(const std::string& wav_bytes, const nlohmann::ordered_json& config,
                         double timeout = 25);

}  // namespace qiv::automation
