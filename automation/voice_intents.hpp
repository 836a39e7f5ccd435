#pragma once
// Turns a push-to-talk transcript into an intent with slots, and matches a spoken relay target
// to one switchable relay channel through bilingual concepts, text similarity and the aliases.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

namespace qiv::automation {

class VoiceApp;

inline constexpr const char* INTENT_UNKNOWN = "unknown";
inline constexpr const char* INTENT_CONFIRM_YES = "confirm.yes";
inline constexpr const char* INTENT_CONFIRM_NO = "confirm.no";
inline constexpr const char* INTENT_MUSIC_PLAY = "music.play";
inline constexpr const char* INTENT_MUSIC_PAUSE = "music.pause";
inline constexpr const char* INTENT_MUSIC_STOP = "music.stop";
inline constexpr const char* INTENT_MUSIC_NEXT = "music.next";
inline constexpr const char* INTENT_MUSIC_PREVIOUS = "music.previous";
inline constexpr const char* INTENT_MUSIC_VOLUME = "music.volume";
inline constexpr const char* INTENT_RELAY_ON = "relay.on";
inline constexpr const char* INTENT_RELAY_OFF = "relay.off";

std::string normalize_text(const std::string& text);

// `voice_intent`: {intent, slots, confidence, text}.
nlohmann::ordered_json parse_intent(const std::string& text);

// `switch_entity` with `match_score`, or null.
nlohmann::ordered_json resolve_switch_target(VoiceApp* app, const std::string& target_text,
                                             double min_score = 0.45,
                                             const nlohmann::ordered_json* aliases = nullptr);

// The pieces of the score, for callers that explain a match.
std::set<std::string> _concept_set(const std::string& text);
double _score_concepts(const std::set<std::string>& query, const std::set<std::string>& label);
// Ratcliff/Obershelp ratio over code points, as difflib's SequenceMatcher computes it.
double sequence_ratio(const std::string& a, const std::string& b);

}  // namespace qiv::automation
