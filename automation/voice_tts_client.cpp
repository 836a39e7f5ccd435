/*
 * Turns text into speech through an HTTP gateway and plays the returned audio with whichever
 * command-line player works. Settings are merged first, a voice is picked from them and from the
 * letters in the text, and the reply is checked before it counts as audio. Playback writes the
 * bytes to a temporary file and tries the players in turn until one exits with 0. A process-wide
 * lock keeps two clips from sounding at once, whether the caller waits or the clip is queued.
 * Synthesis reports failure by exception, playback by returning false.
 */
#include "automation/voice_tts_client.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "automation/tts_engine.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_stt_client.hpp"
#include "automation/voice_text.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace qiv::automation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

namespace {

// The "fa" and "en" entries must stay: the voice pickers read them with at(), which throws when a
// key is gone.
const std::map<std::string, std::string>& voices() {
    static const std::map<std::string, std::string> table = {
        {"fa", "fa-IR-DilaraNeural"}, {"en", "en-US-JennyNeural"}, {"ar", "ar-SA-ZariyahNeural"}};
    return table;
}
constexpr const char* kMultilingualVoice = "en-US-AvaMultilingualNeural";

std::string body_excerpt(const std::string& body) {
    return common::utf8_substr(common::utf8_replace(body), 0, 300);
}

bool contains(const std::string& haystack, const char* needle) {
    return haystack.find(needle) != std::string::npos;
}

std::mutex& playback_lock() {
    static std::mutex mu;
    return mu;
}

// On PATH, else in the given folders.
std::optional<std::string> find_player(const std::string& name, bool also_local = false) {
    if (auto found = common::which(name)) return found;
    std::vector<std::string> dirs = {"/usr/bin"};
    if (also_local) dirs.push_back("/usr/local/bin");
    for (const auto& dir : dirs) {
        const auto path = dir + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// PulseAudio clients look for their socket under XDG_RUNTIME_DIR, so a process started without it
// gets the usual per-user path, such as /run/user/1000 for uid 1000. A value already set is left
// alone.
std::map<std::string, std::string> player_env() {
    std::map<std::string, std::string> env;
    if (!common::env_get("XDG_RUNTIME_DIR"))
        env["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(::getuid());
    return env;
}

// True when the player ran and exited with 0; time-outs and start failures are logged.
bool run_player(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    common::RunOptions o;
    o.timeout = timeout;
    o.extra_env = player_env();
    o.capture_stderr = false;
    const auto r = common::run(argv, o);
    if (r.timed_out) {
        common::log("TTS player timed out (" + argv.front() + ", " + std::to_string(timeout.count()) + "s)");
        return false;
    }
    if (!r.started) {
        common::log("TTS player failed (" + argv.front() + "): " + (r.err.empty() ? "cannot start" : r.err));
        return false;
    }
    return r.exit_code == 0;
}

// PulseAudio may have suspended the output while the microphone recorded.
void wake_sound_output() {
    const auto pactl = find_player("pactl");
    if (!pactl) return;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"suspend-sink", "@DEFAULT_SINK@", "0"},
          std::vector<std::string>{"set-sink-mute", "@DEFAULT_SINK@", "0"}}) {
        std::vector<std::string> argv = {*pactl};
        argv.insert(argv.end(), args.begin(), args.end());
        common::RunOptions o;
        o.timeout = 2s;
        o.extra_env = player_env();
        // The result is ignored on purpose: waking the sink is best effort, and the players are
        // tried whatever happens here.
        common::run(argv, o);
    }
    std::this_thread::sleep_for(120ms);
}

bool play_chain(const fs::path& file, bool is_mp3) {
    wake_sound_output();
    // `wav` stays empty for an MP3 until the conversion succeeds, which keeps aplay and paplay
    // from being handed the MP3 itself.
    std::optional<fs::path> wav = is_mp3 ? std::nullopt : std::optional<fs::path>(file);
    std::optional<fs::path> converted;
    // Holds a reference, so it sees the path assigned later and removes the converted file on
    // every return, including a partial one left by a failed ffmpeg run.
    struct Cleanup {
        std::optional<fs::path>& p;
        ~Cleanup() {
            std::error_code ec;
            if (p) fs::remove(*p, ec);
        }
    } cleanup{converted};
    if (is_mp3) {
        if (auto ffmpeg = find_player("ffmpeg", true)) {
            converted = fs::path(file).replace_extension(".22k.wav");
            std::error_code ec;
            // A plain PCM WAV header takes 44 bytes, so a larger file holds samples too. On error
            // file_size returns the largest possible value, which would pass the size test; `!ec`
            // rules that out.
            if (run_player({*ffmpeg, "-y", "-loglevel", "quiet", "-i", file.string(), "-ar", "22050", "-ac",
                            "1", converted->string()},
                           60s) &&
                fs::file_size(*converted, ec) > 44 && !ec)
                wav = converted;
        }
    }
    if (wav) {
        if (auto aplay = find_player("aplay")) {
            // Each failure or time-out moves on to the next entry, so hanging devices can hold the
            // playback lock for up to 3 x 30 s before paplay gets its turn.
            for (const char* device : {"plughw:0,0", "default", ""}) {
                std::vector<std::string> argv = {*aplay};
                if (*device) argv.insert(argv.end(), {"-D", device});
                argv.push_back(wav->string());
                if (run_player(argv, 30s)) {
                    common::log(std::string("🔊 Cloud TTS played via aplay (") +
                                (*device ? device : "default") + ")");
                    return true;
                }
            }
        }
        if (auto paplay = find_player("paplay"); paplay && run_player({*paplay, wav->string()}, 12s)) {
            common::log("🔊 Cloud TTS played via paplay");
            return true;
        }
    }
    // ffplay decodes the original file, so it also serves an MP3 that could not be converted.
    // Without -autoexit it would stay open after the last sample and run into the time-out.
    if (auto ffplay = find_player("ffplay", true);
        ffplay && run_player({*ffplay, "-nodisp", "-autoexit", "-loglevel", "quiet", file.string()}, 120s)) {
        common::log("🔊 Cloud TTS played via ffplay");
        return true;
    }
    if (is_mp3)
        if (auto mpg123 = find_player("mpg123"); mpg123 && run_player({*mpg123, "-q", file.string()}, 120s)) {
            common::log("🔊 Cloud TTS played via mpg123");
            return true;
        }
    common::log("⚠️ Cloud TTS: all players failed");
    return false;
}

// A private temporary file holding `data`; nullopt when it cannot be written.
std::optional<fs::path> temp_file(const std::string& suffix, const std::string& data) {
    std::error_code ec;
    // mkstemps overwrites the six X's in place, hence the mutable string, and needs the suffix
    // length to find them: 4 for ".mp3".
    std::string name = (fs::temp_directory_path(ec) / ("qiv-tts-XXXXXX" + suffix)).string();
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return std::nullopt;
    std::size_t done = 0;
    // write() may accept only part of the data, so the loop resumes at `done`; a clip cut short by
    // an error is deleted below rather than played.
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) {
        fs::remove(name, ec);
        return std::nullopt;
    }
    return fs::path(name);
}

}  // namespace

ordered_json default_tts_config() {
    return {{"tts_url", factory_voice_config()["tts_url"]},
            {"tts_api_key", ""},
            {"tts_voice", ""},
            {"language", "fa"}};
}

// Later steps win: defaults, then `cfg`, then the speech-to-text key when no speech key is set,
// and the environment last. An environment key of only blanks is ignored.
ordered_json merge_tts_config(const ordered_json& cfg) {
    ordered_json out = default_tts_config();
    take_non_blank(out, cfg);
    if (out["tts_api_key"].get<std::string>().empty() && cfg.is_object())
        out["tts_api_key"] = unicode_trim(voice_text(cfg, "stt_api_key"));
    if (auto key = common::env_get("QIV_VOICE_TTS_API_KEY"); key && !common::trim(*key).empty())
        out["tts_api_key"] = common::trim(*key);
    if (auto url = common::env_str("QIV_VOICE_TTS_URL"); !url.empty()) out["tts_url"] = url;
    return out;
}

// Only the part before the first '-' counts, so "en-US" is looked up as "en". A missing or
// unlisted language, "de" for instance, gets the "fa" voice.
std::string resolve_tts_voice(const ordered_json& cfg) {
    std::string lang = cfg.is_object() ? voice_text(cfg, "language") : std::string();
    lang = common::to_lower(lang.substr(0, lang.find('-')));
    const auto it = voices().find(lang);
    return it == voices().end() ? voices().at("fa") : it->second;
}

// A configured voice wins over anything in the text. Otherwise one A-Z letter beside one character
// of U+0600 to U+06FF is enough for the multilingual voice. Arabic script alone is left to the
// configured language, since Persian and Arabic share that block; so are digits and punctuation
// alone.
std::string pick_tts_voice(const std::string& text, const ordered_json& cfg) {
    if (auto voice = cfg.is_object() ? unicode_trim(voice_text(cfg, "tts_voice")) : ""; !voice.empty())
        return voice;
    bool latin = false, arabic = false;
    for (char32_t c : to_u32(text)) {
        latin = latin || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
        arabic = arabic || (c >= 0x0600 && c <= 0x06FF);
    }
    if (latin && arabic) return kMultilingualVoice;
    if (latin) return voices().at("en");
    return resolve_tts_voice(cfg);
}

std::pair<std::string, std::string> synthesize_speech(const std::string& text, const ordered_json& config,
                                                      double timeout) {
    const auto cfg = merge_tts_config(config);
    const std::string voice = pick_tts_voice(text, cfg);
    const std::string spoken = unicode_trim(text);
    const std::string url = cfg["tts_url"];
    const std::string key = cfg["tts_api_key"];
    // These checks come before the request, so blank text or missing settings fail without any
    // network traffic.
    if (spoken.empty()) throw VoiceTTSError("empty_text");
    if (url.empty()) throw VoiceTTSError("tts_url_missing");
    if (key.empty()) throw VoiceTTSError("tts_api_key_missing");

    common::HttpOptions opts;
    // Seconds become whole milliseconds: 2.5 gives 2500.
    opts.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    opts.headers = {{"Authorization", "Bearer " + key},
                    {"Accept", "audio/mpeg, audio/wav, application/octet-stream"}};
    const auto r = common::http_post_json(
        url,
        ordered_json{{"text", spoken}, {"language", cfg["language"]}, {"voice", voice}, {"format", "mp3"}},
        opts);
    if (!r.error.empty() || r.status == 0) throw VoiceTTSError("tts_network_error: " + r.error);
    if (r.status >= 400)
        throw VoiceTTSError("tts_http_" + std::to_string(r.status) + ": " + body_excerpt(r.body));
    if (r.body.empty()) throw VoiceTTSError("empty_audio_response");
    std::string type = r.header("content-type");
    const std::string lower = common::to_lower(type);
    // Catches an error object sent with a success status, even under a wrong content type. front()
    // needs the empty-body check above.
    if (contains(lower, "json") || r.body.front() == '{')
        throw VoiceTTSError("tts_non_audio_response: " + body_excerpt(r.body));
    // An MP3 starts with an ID3 tag or with a frame whose first 11 bits are all set. FF FB passes,
    // as FB & E0 is E0; FF 1B fails, as 1B & E0 is 0. Other content types skip this test.
    if (contains(lower, "mpeg") || contains(lower, "mp3")) {
        const auto b = reinterpret_cast<const unsigned char*>(r.body.data());
        const bool id3 = r.body.rfind("ID3", 0) == 0;
        const bool sync = r.body.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0;
        if (!id3 && !sync) throw VoiceTTSError("tts_invalid_mp3_header");
    }
    return {r.body, type.empty() ? "audio/mpeg" : type};
}

// Any content type without "wav" in it is handled as MP3, which decides both the file suffix and
// the players tried.
bool play_audio_bytes(const std::string& data, const std::string& content_type) {
    if (data.empty()) return false;
    const bool wav = common::to_lower(content_type).find("wav") != std::string::npos;
    const auto file = temp_file(wav ? ".wav" : ".mp3", data);
    if (!file) return false;
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } remove{*file};
    common::log("🔊 Cloud TTS play: " + std::to_string(data.size()) + " bytes");
    // Taken after the file is written, so a waiting clip is already on disk. `remove` is declared
    // earlier and so runs after the lock is released, once no player needs the file.
    std::lock_guard lk(playback_lock());
    const bool ok = play_chain(*file, !wav);
    if (!ok) common::log("⚠️ Cloud TTS playback failed (ffplay/ffmpeg/paplay)");
    return ok;
}

// Synthesis runs on the calling thread in both modes. With `wait` false, true means only that the
// clip was queued; a later playback failure shows up in the log alone.
bool speak_cloud(const std::string& text, const ordered_json& config, bool wait) {
    common::log("🔊 Cloud TTS request: " + common::utf8_substr(text, 0, 60));
    auto [audio, type] = synthesize_speech(text, config);
    common::log("🔊 Cloud TTS synthesized: " + std::to_string(audio.size()) + " bytes");
    if (wait) return play_audio_bytes(audio, type);
    // The task owns the audio by move, because the locals are gone by the time it runs.
    tts_engine::background_speech().post(
        [audio = std::move(audio), type = std::move(type)] { play_audio_bytes(audio, type); });
    return true;
}

// Uses the same lookups as the player chain, including which tools are also sought in
// /usr/local/bin; keep the two in step, or the report stops matching what playback finds.
ordered_json playback_tools_status() {
    return {{"ffplay", find_player("ffplay", true).has_value()},
            {"ffmpeg", find_player("ffmpeg", true).has_value()},
            {"mpg123", find_player("mpg123").has_value()},
            {"paplay", find_player("paplay").has_value()},
            {"aplay", find_player("aplay").has_value()}};
}

}  // namespace qiv::automation
