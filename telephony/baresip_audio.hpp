#pragma once
// The sound path of calls under the native agent: the duplex ALSA device, the PulseAudio echo
// canceller, call levels, handing the sound card to the agent for a call, and music played into
// a call in place of the microphone. Talks to PulseAudio through pactl and to ALSA through
// amixer and ~/.asoundrc; the agent itself is reached through the command given.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qiv::common {
class Child;
}

namespace qiv::telephony {

class BaresipCallAudio {
public:
    // Sends a control command to the agent; false when it could not be sent.
    using Command = std::function<bool(const std::string& name, const std::string& params)>;

    BaresipCallAudio();
    ~BaresipCallAudio();
    BaresipCallAudio(const BaresipCallAudio&) = delete;
    BaresipCallAudio& operator=(const BaresipCallAudio&) = delete;

    // The device string to give the agent; a raw ALSA card becomes the duplex PCM.
    std::string normalise_device(const std::string& configured);
    bool ensure_echo_canceller();
    // The music PCMs in ~/.asoundrc: ALSA in the agent reads that file when it first opens a
    // device, so they must be there before the agent starts.
    void prepare_music_pcm();
    // Called once the engine's devices are chosen.
    void set_devices(const std::string& configured, const std::string& effective, bool echo_cancel);
    bool echo_cancel_active() const;

    bool set_volume(const std::string& direction, double level, bool in_call);
    int current_volume(const std::string& direction) const;
    void apply_remembered_levels(bool in_call);

    void take_card();
    void give_back_card();
    // Resumes PulseAudio's hardware sink and source whatever a previous run left suspended.
    void resume_hardware();

    // `established`: the call is up and music starts now; otherwise it waits for establishment.
    bool start_music(const std::string& path, const Command& command, bool established);
    void start_pending_music(const Command& command);
    // False when there is no agent to switch the source back on.
    bool stop_music(const Command& command);
    void forget_pending_music();

    std::optional<double> music_prev_rx_volume() const;
    void set_music_prev_rx_volume(double level);

private:
    bool ensure_music_sink();
    void end_music_processes();
    std::string return_source() const;
    void remember_speaker_and_mute(bool in_call);

    mutable std::mutex mu_;
    std::string configured_device_ = "alsa,plughw:0";
    std::string effective_device_;
    std::string current_source_;
    bool echo_cancel_ = false;
    std::optional<std::string> released_sink_, released_source_;
    std::map<std::string, int> levels_;
    std::optional<double> music_prev_rx_;
    std::optional<std::string> pending_music_;

    std::mutex proc_mu_;
    std::unique_ptr<common::Child> decoder_, player_;
    std::thread pump_;  // decoder output -> player input
};

}  // namespace qiv::telephony
