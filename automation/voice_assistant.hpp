#pragma once
// Push-to-talk: one cycle records the microphone, has the speech gateway transcribe it, parses
// the intent, switches a relay or commands the music backend, and speaks a short reply.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qiv::automation {

class VoiceApp;
class MicCapture;

class VoiceAssistant {
public:
    explicit VoiceAssistant(VoiceApp& app);  // `app` outlives the assistant
    ~VoiceAssistant();                       // waits for replies still speaking
    VoiceAssistant(const VoiceAssistant&) = delete;
    VoiceAssistant& operator=(const VoiceAssistant&) = delete;

    void start();
    // Waits for replies still speaking; a later listen_once still runs.
    void stop();
    nlohmann::ordered_json reload_config();
    nlohmann::ordered_json status();
    // The `voice_listen_result` of one whole cycle; unexpected errors reach the caller.
    nlohmann::ordered_json listen_once();

    // Parts of the cycle, reachable on their own.
    bool _sip_blocks_mic() const;
    // {ok, message, error}.
    struct ActionOutcome {
        bool ok = false;
        std::string message;
        std::string error;
    };
    ActionOutcome _execute_action(const std::string& intent, nlohmann::ordered_json& slots,
                                  const nlohmann::ordered_json& cfg);
    // The error code, or empty once the slots hold a resolved target.
    std::string _resolve_relay_slots(nlohmann::ordered_json& slots, const nlohmann::ordered_json& cfg);
    bool _publish_relay_on_off(const std::string& serial, long long number, const std::string& state);

private:
    ActionOutcome music_command(const std::string& command, const nlohmann::ordered_json& slots);
    void _speak(const std::string& text, const nlohmann::ordered_json& cfg);
    void join_replies(bool all);

    VoiceApp& app_;
    std::recursive_mutex cycle_mu_;
    std::unique_ptr<MicCapture> mic_;
    std::atomic<bool> stopped_{false};

    std::mutex state_mu_;  // guards config_, last_result_
    std::unique_ptr<nlohmann::ordered_json> config_;
    std::unique_ptr<nlohmann::ordered_json> last_result_;

    struct Reply {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::mutex replies_mu_;
    std::vector<Reply> replies_;
};

// The relay-string command for one channel: max(32, number) characters, "X" but at `number`.
std::string voice_relay_command(long long number, const std::string& state);

}  // namespace qiv::automation
