/*
 * Speaks text by running an espeak program found on the PATH, or hands it to the cloud voice first
 * when the settings say "cloud". Local speech ends in utter(), which holds one process-wide lock
 * while the program runs. Callers that don't wait go through the shared background_speech() queue,
 * whose worker then calls the same blocking functions.
 */
#include "automation/tts_engine.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "automation/voice_config.hpp"
#include "automation/voice_text.hpp"
#include "automation/voice_tts_client.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace qiv::automation::tts_engine {

using namespace std::chrono_literals;

namespace {

// Chosen at the first call and kept for the life of the process.
const std::optional<std::string>& backend() {
    // A static local is initialised once even when several threads arrive together. A failed
    // search is remembered too, so a backend installed later is found only after a restart, and
    // the hint is logged once.
    static const std::optional<std::string> chosen = [] {
        for (const char* name : {"espeak-ng", "espeak"})
            if (auto path = common::which(name)) return std::optional<std::string>(*path);
        common::log(
            "⚠️ TTS: no speech backend; install espeak-ng (Debian: espeak-ng espeak-ng-data "
            "libespeak-ng1)");
        return std::optional<std::string>();
    }();
    return chosen;
}

std::mutex& speech_lock() {
    static std::mutex mu;
    return mu;
}

bool utter(const std::string& program, const std::string& text, const std::string& lang, int speed, int pitch,
           int amplitude) {
    // Held until the program ends, so a second caller waits here; its 60 s start counting only
    // when its own program runs.
    std::lock_guard lk(speech_lock());
    common::RunOptions o;
    o.timeout = 60s;
    // "--": a reply that begins with "-" (a switch's label) is never read as an option.
    const auto r = common::run({program, "-v", lang, "-s", std::to_string(speed), "-p", std::to_string(pitch),
                                "-a", std::to_string(amplitude), "--", text},
                               o);
    if (r.timed_out) {
        common::log("TTS timed out");
        return false;
    }
    if (!r.started) {
        common::log("TTS exception: " + r.err);
        return false;
    }
    if (r.exit_code != 0) {
        common::log("TTS error: " + r.err);
        return false;
    }
    return true;
}

}  // namespace

bool is_available() {
    return backend().has_value();
}

bool speak(const std::string& text, const std::string& lang, int speed, int pitch, int amplitude, bool wait) {
    if (unicode_trim(text).empty()) return false;
    const auto& program = backend();
    if (!program) {
        common::log("TTS unavailable: no backend installed");
        return false;
    }
    // Without waiting, true says only that the job was posted; a later failure shows in the log.
    // The lambda copies its arguments because the caller's references may be gone by then.
    if (!wait) {
        background_speech().post([p = *program, text, lang, speed, pitch, amplitude] {
            utter(p, text, lang, speed, pitch, amplitude);
        });
        return true;
    }
    return utter(*program, text, lang, speed, pitch, amplitude);
}

bool speak_config(const std::string& text, const nlohmann::ordered_json& cfg, bool wait) {
    std::string mode = common::to_lower(unicode_trim(voice_text(cfg, "tts_mode")));
    if (mode.empty()) mode = "local";
    std::string language = voice_text(cfg, "language");
    if (language.empty()) language = "fa";
    // A cloud voice that returns false or throws falls through to the local one. The mode was
    // trimmed and lowered, so " Cloud " counts as "cloud".
    if (mode == "cloud") {
        try {
            if (speak_cloud(text, cfg, wait)) return true;
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Cloud TTS failed, using local: ") + e.what());
        }
    }
    return speak(text, language, kDefaultSpeed, kDefaultPitch, kDefaultAmplitude, wait);
}

bool speak_async_config(const std::string& text, const nlohmann::ordered_json& cfg) {
    // wait is true because this already runs on the worker: false would make local speech post a
    // second job to the same queue.
    background_speech().post([text, cfg] { speak_config(text, cfg, true); });
    return true;
}

void speak_async(const std::string& text, const std::string& lang) {
    background_speech().post([text, lang] { speak(text, lang); });
}

runtime::JobQueue& background_speech() {
    // Utterances play one at a time anyway: a few wait, more are dropped with a line.
    static runtime::JobQueue jobs("tts-speak", 4, runtime::JobQueue::WhenFull::refuse);
    return jobs;
}

}  // namespace qiv::automation::tts_engine
