#pragma once
// The music backend's speaker announcements on `call_topic`: play and stop of its sessions,
// the equalizer state and the coalesced re-announcement of running sessions after a change.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/rtp_session_registry.hpp"

namespace qiv::common {
class Clock;
class MqttClient;
class Scheduler;
}  // namespace qiv::common

namespace qiv::audio {

struct EqualizerTexts {
    std::string network_caching = "100";
    std::string equalizer_preamp = DEFAULT_EQ_PREAMP;
    std::string equalizer_bands = DEFAULT_EQ_BANDS;
};

struct SpeakerChannelDeps {
    std::function<std::shared_ptr<common::MqttClient>()> client;  // the backend's current client, may be null
    std::string server_id;
    std::string rtp_ip = RTP_MULTICAST_IP;
    std::filesystem::path group_file;                      // Support/Group.txt
    std::function<void(const std::string&)> speaker_sync;  // empty: no speaker sync service
    std::function<std::vector<SessionView>()> list_sessions;
    // The application's own speaker URL of a live capture; empty when there is no application.
    std::function<std::string(const SessionView&)> capture_play_url;
    std::string network_caching = "100";  // "200" on Windows and Android
    common::Scheduler* scheduler = nullptr;
};

class SpeakerChannel {
public:
    explicit SpeakerChannel(SpeakerChannelDeps deps);
    ~SpeakerChannel();

    void send_speaker_command_to_stream(const SessionView& stream);
    void publish_music_stop_to_call_topic(const std::string& port,
                                          const std::vector<std::string>& fallback_speakers);
    void send_stop_to_speakers_stream(const SessionView& stream);
    std::string _music_call_topic_stop_speaker_str(const std::string& port,
                                                   const std::vector<std::string>& fallback_speakers);
    // A record from smartpanel/equalizer ({preamp, bands}).
    void handle_equalizer_settings(const nlohmann::ordered_json& record);

    // The current texts; replaced whole, never changed in place.
    std::shared_ptr<const EqualizerTexts> equalizer_settings() const;

    // The timer's work; public so the owner can run it at once.
    void reannounce_sessions();
    // The play of every session that plays, once more and retained (a broker that lost its
    // retained messages); no stop goes before.
    void republish_sessions();

private:
    std::vector<SessionView> announced_sessions(const char* what) const;
    void announce_plays(const std::vector<SessionView>& sessions, const char* what);
    std::string play_message_for_stream(const SessionView& stream) const;
    std::string play_message_for_record(const SessionView& record, const std::string& port) const;
    void publish_retained(const std::string& message);

    SpeakerChannelDeps deps_;
    mutable std::mutex eq_mu_;  // guards eq_ (the pointer; the texts are immutable)
    std::shared_ptr<const EqualizerTexts> eq_;
};

// Port of a record as the re-announcement reads it: rtp_port, else port, else speaker_no.
std::string record_port(const SessionView& record);

}  // namespace qiv::audio
