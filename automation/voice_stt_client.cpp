/*
 * Builds one settings object from defaults, stored settings and the environment, then posts a WAV
 * recording to the gateway and turns the reply into a transcript. transcribe_wav runs that merge
 * itself, so callers can pass partial settings. Its own checks, a network error or an HTTP status
 * of 400 and above end in VoiceSTTError, and a reply without a numeric confidence gets one
 * estimated from the text length.
 */
#include "automation/voice_stt_client.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "automation/voice_config.hpp"
#include "automation/voice_text.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using ordered_json = nlohmann::ordered_json;

ordered_json default_stt_config() {
    return {{"stt_url", factory_voice_config()["stt_url"]},
            {"stt_api_key", ""},
            {"stt_model", "base"},
            {"language", "fa"}};
}

void take_non_blank(ordered_json& out, const ordered_json& settings) {
    if (!settings.is_object()) return;
    // Walks the keys of `out`, so a setting that `out` does not already name is ignored and a
    // blank one leaves the earlier value standing.
    for (auto& [key, value] : out.items())
        if (auto text = unicode_trim(voice_text(settings, key.c_str())); !text.empty()) value = text;
}

ordered_json merge_stt_config(const ordered_json& cfg) {
    ordered_json out = default_stt_config();
    take_non_blank(out, cfg);
    if (out["stt_api_key"].get<std::string>().empty())
        if (auto key = common::env_str("QIV_VOICE_STT_API_KEY"); !key.empty()) out["stt_api_key"] = key;
    if (auto url = common::env_str("QIV_VOICE_STT_URL"); !url.empty()) out["stt_url"] = url;
    return out;
}

double estimate_confidence(std::size_t characters) {
    if (characters == 0) return 0.0;
    if (characters == 1) return 0.2;
    // Ten characters give 0.45 + 10 * 0.012 = 0.57; from 40 on the result stays at 0.93, just
    // under the cap.
    return std::min(0.95, 0.45 + static_cast<double>(std::min<std::size_t>(characters, 40)) * 0.012);
}

STTResult transcribe_wav(const std::string& wav_bytes, const ordered_json& config, double timeout) {
    const auto cfg = merge_stt_config(config);
    const std::string url = cfg["stt_url"];
    const std::string key = cfg["stt_api_key"];
    // These checks come before the request, so a missing setting or an empty recording costs no
    // network call.
    if (url.empty()) throw VoiceSTTError("stt_url_missing");
    if (key.empty()) throw VoiceSTTError("stt_api_key_missing");
    if (wav_bytes.empty()) throw VoiceSTTError("empty_audio");

    common::HttpOptions opts;
    opts.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    opts.headers = {{"Authorization", "Bearer " + key}};
    const std::vector<common::MultipartPart> parts = {
        {"file", wav_bytes, std::nullopt, "voice.wav", "audio/wav"},
        {"model", cfg["stt_model"], std::nullopt, "", ""},
        {"language", cfg["language"], std::nullopt, "", ""},
        {"response_format", "json", std::nullopt, "", ""}};
    const auto r = common::http_post_multipart(url, parts, opts);
    if (!r.error.empty() || r.status == 0) throw VoiceSTTError("stt_network_error: " + r.error);
    if (r.status >= 400)
        throw VoiceSTTError("stt_http_" + std::to_string(r.status) + ": " +
                            common::utf8_substr(common::utf8_replace(r.body), 0, 300));

    STTResult out;
    out.language = cfg["language"];
    out.provider = url;
    std::optional<double> confidence;
    const auto parsed = r.json();
    if (!parsed) {
        // A body that does not parse as JSON is taken as the transcript itself.
        out.text = unicode_trim(r.body);
    } else if (parsed->is_object()) {
        std::string text = voice_text(*parsed, "text");
        if (text.empty()) text = voice_text(*parsed, "transcript");
        out.text = unicode_trim(text);
        if (auto it = parsed->find("confidence"); it != parsed->end() && it->is_number())
            confidence = it->get<double>();
    } else {
        // A bare JSON string is unwrapped; another value, such as an array or the number 12,
        // becomes its JSON text.
        out.text = unicode_trim(parsed->is_string() ? parsed->get<std::string>() : parsed->dump());
    }
    out.confidence = confidence ? *confidence : estimate_confidence(common::utf8_length(out.text));
    return out;
}

}  // namespace qiv::automation
