/*
 * Turns the backend's sessions into retained play and stop commands on CALL_TOPIC and keeps the
 * equalizer texts that go into the play URLs. A valid equalizer record replaces the texts and arms
 * a timer; that task lists the sessions, publishes their stops and leaves the plays to a second
 * timed task, which picks up the texts current when it runs. Message building works on a snapshot
 * of the texts, so eq_mu_ is not held while publishing. The client and the session list are asked
 * for through hooks at each use, so a replaced client is picked up by itself.
 */
#include "audio/speaker_channel.hpp"

#include <nlohmann/json.hpp>

#include "audio/call_topic.hpp"
#include "common/env.hpp"
#include "common/exception_text.hpp"
#include "common/excerpt.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"

namespace qiv::audio {

using common::ordered_json;

namespace {
// Stops and plays are separate scheduler tasks with a key each, so a new change can drop plays
// that still wait while it arms the next round of stops.
constexpr const char* kRearmKey = "speaker-channel/eq-rearm";
constexpr const char* kRearmPlayKey = "speaker-channel/eq-rearm-play";
}  // namespace

// The first non-empty text wins: an empty rtp_port with port "105" and speaker_no "7" gives "105".
// An empty result makes announced_sessions leave the record out.
std::string record_port(const SessionView& record) {
    for (const auto* v : {&record.rtp_port, &record.port, &record.speaker_no})
        if (!v->empty()) return *v;
    return "";
}

// Preamp and bands start from the defaults and hold until the first valid equalizer record; the
// caching text is the one part taken from the deps.
SpeakerChannel::SpeakerChannel(SpeakerChannelDeps deps) : deps_(std::move(deps)) {
    auto eq = std::make_shared<EqualizerTexts>();
    eq->network_caching = deps_.network_caching;
    eq_ = std::move(eq);
}

// The waiting tasks hold a raw `this`, so they are cancelled before the members go away.
SpeakerChannel::~SpeakerChannel() {
    if (deps_.scheduler) {
        deps_.scheduler->cancel(kRearmKey);
        deps_.scheduler->cancel(kRearmPlayKey);
    }
}

// The caller gets its own reference, so the preamp and bands it reads belong together even if a
// new record is swapped in meanwhile.
std::shared_ptr<const EqualizerTexts> SpeakerChannel::equalizer_settings() const {
    std::lock_guard lk(eq_mu_);
    return eq_;
}

void SpeakerChannel::publish_retained(const std::string& message) {
    auto client = deps_.client ? deps_.client() : nullptr;
    if (!client) return;
    // Retained: the broker keeps the last message of the topic, so a speaker that subscribes later
    // receives just that one command.
    client->publish(CALL_TOPIC, message, 1, true);
}

std::string SpeakerChannel::play_message_for_stream(const SessionView& stream) const {
    const auto eq = equalizer_settings();
    const std::string port = cut_port(stream.rtp_port);
    // An empty caching text in the deps means the value for "music".
    const std::string caching =
        eq->network_caching.empty() ? std::to_string(caching_ms_for("music")) : eq->network_caching;
    const std::string url =
        build_speaker_play_url(deps_.rtp_ip, port, caching, eq->equalizer_preamp, eq->equalizer_bands);
    std::vector<std::string> targets;
    // For a group port the members from the group file are addressed, not the session's own
    // speakers; those step in when the group is unknown or empty.
    if (is_group_port(port)) {
        targets = _get_group_members(deps_.group_file, port);
        if (targets.empty()) {
            common::log("⚠️ group " + port + " not found, announcing the session's speakers");
            targets = stream.speakers;
        }
    } else {
        targets = stream.speakers;
    }
    return call_topic_command(url, "play", call_topic_targets(targets), deps_.server_id);
}

void SpeakerChannel::send_speaker_command_to_stream(const SessionView& stream) {
    auto client = deps_.client ? deps_.client() : nullptr;
    if (!client) return;
    const std::string message = play_message_for_stream(stream);
    client->publish(CALL_TOPIC, message, 1, true);
    // The sync gets the same text after it was published. Its failure is caught here, whatever its
    // type, because the command is already out and the caller must not take it for unsent.
    if (deps_.speaker_sync) {
        try {
            deps_.speaker_sync(message);
        } catch (...) {
            common::log("⚠️ Speaker sync of a play command failed: " + common::current_exception_text());
        }
    }
}

// Picks targets as play_message_for_stream does, group members first and then the given speakers,
// so a stop reaches the speakers that were told to play.
std::string SpeakerChannel::_music_call_topic_stop_speaker_str(
    const std::string& port, const std::vector<std::string>& fallback_speakers) {
    const std::string p = cut_port(port);
    if (is_group_port(p)) {
        auto members = _get_group_members(deps_.group_file, p);
        if (!members.empty()) return call_topic_targets(members);
    }
    return call_topic_targets(fallback_speakers);
}

void SpeakerChannel::publish_music_stop_to_call_topic(const std::string& port,
                                                      const std::vector<std::string>& fallback_speakers) {
    auto client = deps_.client ? deps_.client() : nullptr;
    if (!client) return;
    const std::string targets = _music_call_topic_stop_speaker_str(port, fallback_speakers);
    // A stop addressed to nobody would still replace the retained command on the topic, so nothing
    // is sent.
    if (common::trim(targets).empty()) {
        common::log("⚠️ publish_music_stop_to_call_topic: empty speaker list (port=" + port +
                    "), skip MQTT");
        return;
    }
    client->publish(CALL_TOPIC, call_topic_command("stop", "stop", targets, deps_.server_id), 1, true);
}

void SpeakerChannel::send_stop_to_speakers_stream(const SessionView& stream) {
    publish_music_stop_to_call_topic(stream.rtp_port, stream.speakers);
}

void SpeakerChannel::handle_equalizer_settings(const ordered_json& record) {
    try {
        // A missing member takes its default, not the current value: {"preamp": "5"} alone also
        // sets the bands back to ten zeros.
        const ordered_json preamp = record.is_object() && record.contains("preamp")
                                        ? record["preamp"]
                                        : ordered_json(DEFAULT_EQ_PREAMP);
        const ordered_json bands =
            record.is_object() && record.contains("bands") ? record["bands"] : ordered_json(DEFAULT_EQ_BANDS);
        // Both texts must be valid; one bad value rejects the whole record and the current texts
        // stay.
        auto eq = sanitize_eq_values(preamp, bands);
        if (!eq) {
            common::log("⚠️ مقادیر اکولایزر نامعتبر رد شد: " +
                        common::log_excerpt(common::dumps(record)));
            return;
        }
        {
            std::lock_guard lk(eq_mu_);
            // The cleaned texts are compared, so a repeated record ends here and running sessions
            // are not stopped and started for nothing.
            if (eq_->equalizer_preamp == eq->first && eq_->equalizer_bands == eq->second) return;
            // The copy carries network_caching over; readers that hold the old pointer keep the
            // old texts.
            auto next = std::make_shared<EqualizerTexts>(*eq_);
            next->equalizer_preamp = eq->first;
            next->equalizer_bands = eq->second;
            eq_ = std::move(next);
        }
        // The new texts are stored by now, so without a client or scheduler they still apply to
        // the next play.
        if (!deps_.client || !deps_.client() || !deps_.scheduler) return;
        // A burst of slider moves gives one re-announcement, 0.5 s after the last change.
        deps_.scheduler->cancel(kRearmPlayKey);
        // Plays of an earlier round were dropped just above, since this round sends its own stops
        // and plays. Changes at 0, 0.2 and 0.4 s lead to one run at about 0.9 s.
        deps_.scheduler->run_after(kRearmKey, std::chrono::milliseconds(500),
                                   [this] { reannounce_sessions(); });
    } catch (const std::exception& e) {
        common::log(std::string("❌ handle_equalizer_settings: ") + e.what());
    }
}

// A record without speakers is addressed by its port. Live captures use the application's URL when
// that hook is set; otherwise the caching depends on the kind of session, "online" or "azan", and
// not on the configured network_caching.
std::string SpeakerChannel::play_message_for_record(const SessionView& record,
                                                    const std::string& port) const {
    const auto eq = equalizer_settings();
    std::vector<std::string> targets =
        record.speakers.empty() ? std::vector<std::string>{port} : record.speakers;
    std::string url;
    const bool capture = record.is_online_music || record.is_bluetooth;
    if (capture && deps_.capture_play_url) {
        url = deps_.capture_play_url(record);
    } else {
        const int caching = capture ? caching_ms_for("online") : caching_ms_for("azan");
        url = build_speaker_play_url(deps_.rtp_ip, port, caching, eq->equalizer_preamp, eq->equalizer_bands);
    }
    return call_topic_command(url, "play", call_topic_targets(targets), deps_.server_id);
}

std::vector<SessionView> SpeakerChannel::announced_sessions(const char* what) const {
    std::vector<SessionView> kept;
    if (!deps_.list_sessions) return kept;
    // When the list hook throws, the callers see an empty list and do nothing; `what` serves as
    // the log prefix.
    try {
        for (auto& s : deps_.list_sessions())
            if (s.is_stream_info || !record_port(s).empty()) kept.push_back(std::move(s));
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ ") + what + ": " + e.what());
    }
    return kept;
}

void SpeakerChannel::announce_plays(const std::vector<SessionView>& sessions, const char* what) {
    for (const auto& s : sessions) {
        // Caught per session, so one that fails does not hold back the rest. Streams take the path
        // that also runs the speaker sync, records are just published.
        try {
            if (s.is_stream_info) {
                send_speaker_command_to_stream(s);
            } else {
                publish_retained(play_message_for_record(s, record_port(s)));
            }
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ ") + what + " play of " + s.client_id + ": " + e.what());
        }
    }
}

void SpeakerChannel::republish_sessions() {
    auto kept = announced_sessions("call_topic republish");
    // An unset is_playing does not equal false, so a session that does not report its state is
    // kept.
    std::erase_if(kept, [](const SessionView& s) { return s.is_playing == false; });  // paused
    if (kept.empty()) return;
    announce_plays(kept, "call_topic republish");
    common::log("📡 call_topic of " + std::to_string(kept.size()) + " running session(s) published again");
}

void SpeakerChannel::reannounce_sessions() {
    const auto kept = announced_sessions("equalizer re-announcement");
    if (kept.empty()) return;

    // The task owns a copy of the list, so the plays go to the same sessions as the stops.
    auto plays = [this, kept] { announce_plays(kept, "equalizer re-announcement"); };
    // In this mode the plays go out at once and no stop comes before them.
    if (common::to_lower(common::env_str("QIV_EQ_REARM_MODE", "")) == "play_only") {
        plays();
        return;
    }
    for (const auto& s : kept) {
        try {
            if (s.is_stream_info) {
                send_stop_to_speakers_stream(s);
            } else {
                publish_music_stop_to_call_topic(record_port(s), s.speakers);
            }
        } catch (const std::exception& e) {
            common::log("⚠️ equalizer re-announcement stop of " + s.client_id + ": " + e.what());
        }
    }
    // The plays follow 0.35 s later as their own task, so the scheduler thread never sleeps.
    if (deps_.scheduler) {
        deps_.scheduler->run_after(kRearmPlayKey, std::chrono::milliseconds(350), plays);
    } else {
        plays();
    }
}

}  // namespace qiv::audio
