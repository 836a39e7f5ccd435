/*
 * Turns a recognised sentence into an intent with slots, and a spoken switch name into one
 * configured switch. parse_intent normalises the text, walks an ordered phrase table where the
 * first match wins, and for some intents strips the command words to leave a target.
 * resolve_switch_target gathers the app's switches, compares the query with their names and
 * aliases through exact text, shared concepts and string similarity, and returns the best one that
 * reaches a limit. Spoken text and switch names go through the same normalisation, while the
 * constant tables are compared as written and must already be in that form.
 */
#include "automation/voice_intents.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "automation/voice_app.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_switches.hpp"
#include "automation/voice_text.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace qiv::automation {

using ordered_json = nlohmann::ordered_json;

namespace {

// Intent rows in the order they are tried.
struct IntentRow {
    const char* intent;
    std::vector<std::string> phrases;
    double confidence;
};

// Row order settles overlaps, because parse_intent stops at the first row that matches. "آهنگ
// بعدی" also holds the play phrase "آهنگ", and "توقف موقت" the stop phrase "توقف", so the next row
// must precede play and pause must precede stop.
const std::vector<IntentRow>& intent_rows() {
    static const std::vector<IntentRow> rows = {
        {INTENT_CONFIRM_YES, {"بله", "آره", "اره", "بلی", "تایید", "درسته", "yes", "ok"}, 0.9},
        {INTENT_CONFIRM_NO, {"نه", "خیر", "نخیر", "لغو", "cancel", "no"}, 0.9},
        {INTENT_MUSIC_VOLUME, {"صدا", "ولوم", "volume", "بلندی صدا", "آروم", "بلند"}, 0.75},
        {INTENT_MUSIC_NEXT, {"بعدی", "ترک بعدی", "آهنگ بعدی", "next"}, 0.8},
        {INTENT_MUSIC_PREVIOUS, {"قبلی", "ترک قبلی", "آهنگ قبلی", "previous", "back"}, 0.8},
        {INTENT_MUSIC_PAUSE, {"مکث", "توقف موقت", "پاز", "pause", "استپ موقت"}, 0.8},
        {INTENT_MUSIC_STOP, {"توقف", "استاپ", "قطع", "stop", "بسه"}, 0.8},
        {INTENT_MUSIC_PLAY, {"پخش", "پخش کن", "موسیقی", "موزیک", "آهنگ", "شروع پخش", "play", "music"}, 0.75},
        {INTENT_RELAY_ON,
         {"روشن کن", "روشنش کن", "روشن بشه", "روشن بکن", "روشنش", "turn on", "switch on", "روشن", "on"},
         0.7},
        {INTENT_RELAY_OFF,
         {"خاموش کن", "خاموشش کن", "خاموش بشه", "خاموش بکن", "خاموشش", "turn off", "switch off", "خاموش",
          "off"},
         0.7},
    };
    return rows;
}

// `_NOISE_WORDS`
const std::vector<std::string> kNoiseWords = {
    "گروه",   "کلید", "کلیدهای", "کلیدها", "چراغ", "چراغها", "لامپ", "لامپها", "سوئیچ", "سوییچ",
    "switch", "key",  "group",   "the",    "a",    "را",     "رو",   "و",      "از",    "در",
    "برای",   "لطفا", "لطفاً",    "کن",     "بکن",  "بشه",    "شود",  "شو"};

// `_MULTI_PHRASES`
const std::vector<std::pair<std::string, std::string>> kMultiPhrases = {
    {"living room", "living"},    {"sitting room", "living"},   {"family room", "living"},
    {"master bedroom", "master"}, {"guest room", "guest"},      {"kids room", "kids"},
    {"children room", "kids"},    {"dining room", "dining"},    {"wall light", "wall"},
    {"wall lamp", "wall"},        {"ceiling light", "ceiling"}, {"down light", "downlight"}};

// `_LEXICON`, by concept.
const std::vector<std::pair<std::string, std::vector<std::string>>> kLexiconByConcept = {
    {"living",
     {"living", "livingroom", "salon", "saloon", "hall", "lounge", "سالن", "هال", "نشیمن", "پذیرایی",
      "اتاقنشیمن"}},
    {"kitchen", {"kitchen", "آشپزخانه", "اشپزخانه", "مطبخ", "اشپزخونه"}},
    {"bedroom", {"bedroom", "bed", "اتاقخواب", "خواب"}},
    {"master", {"master", "مستر", "اتاقمستر"}},
    {"bathroom", {"bathroom", "wc", "toilet", "restroom", "حمام", "دستشویی", "سرویس", "توالت"}},
    {"guest", {"guest", "مهمان", "اتاقمهمان"}},
    {"office", {"office", "study", "کار", "اتاقکار", "دفتر"}},
    {"dining", {"dining", "ناهارخوری", "غذاخوری", "میزغذا"}},
    {"corridor", {"corridor", "hallway", "راهرو", "راهروها"}},
    {"balcony", {"balcony", "تراس", "بالکن"}},
    {"yard", {"yard", "garden", "حیاط", "باغ"}},
    {"parking", {"parking", "garage", "پارکینگ", "گاراژ"}},
    {"pool", {"pool", "استخر"}},
    {"lobby", {"lobby", "لابی"}},
    {"entrance", {"ورودی", "entrance", "entry", "درب"}},
    {"stairs", {"stairs", "staircase", "پله", "راهپله"}},
    {"kids", {"kids", "children", "بچه", "کودک", "اتاقبچه"}},
    {"tv", {"tv", "television", "تیوی", "تلویزیون"}},
    {"roof", {"roof", "rooftop", "پشتبام", "بام"}},
    {"warehouse", {"warehouse", "انبار"}},
    {"laundry", {"laundry", "رختشویی"}},
    {"light", {"light", "lights", "lamp", "lamps", "لایت"}},
    {"chandelier", {"chandelier", "luster", "lustre", "loster", "looster", "لوستر", "لوسترها"}},
    {"spot", {"spot", "spots", "spotlight", "هالوژن", "هالوژنی", "اسپات"}},
    {"recessed", {"توکار", "recessed"}},
    {"downlight", {"downlight", "down", "داونلایت"}},
    {"wall", {"wall", "walllight", "دیواری", "براکت", "sconce"}},
    {"ceiling", {"ceiling", "سقفی"}},
    {"led", {"led"}},
    {"strip", {"strip", "ریسه", "نوریسه"}},
    {"pendant", {"pendant", "آویز"}},
    {"main", {"main", "اصلی", "عمومی", "general"}},
    {"night", {"night", "شبخواب", "شب", "خوابشب"}},
    {"mirror", {"mirror", "آینه"}},
    {"fan", {"fan", "پنکه", "فن"}},
    {"socket", {"socket", "outlet", "پریز"}},
    {"curtain", {"curtain", "پرده"}},
    {"open", {"open", "اوپن", "اپن", "باز", "آپن"}},
    {"all", {"all", "همه", "کل", "تمام"}},
};

// Inverts the concept table once, on first use. emplace keeps the first concept if a token is
// listed twice. Lookups are per token, so an entry with a space would not be found; such names
// belong in kMultiPhrases.
const std::map<std::string, std::string>& lexicon() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        for (const auto& [concept_name, tokens] : kLexiconByConcept)
            for (const auto& token : tokens) t.emplace(token, concept_name);
        return t;
    }();
    return table;
}

// ICU's White_Space test leaves out the separators 0x1C to 0x1F, so they are added by range.
bool is_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1c && c <= 0x1f);
}

bool is_word(char32_t c) {
    if (c == U'_') return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::u32string collapse(const std::u32string& s) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : s) {
        if (is_space(c)) {
            // A space is owed only once something has been written and is paid when the next
            // character comes, so "  a  b " becomes "a b" with no space at either end.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(U' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

std::u32string normalize_u32(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(unicode_trim(text));
    u.toLower(icu::Locale::getRoot());
    for (int32_t i = 0; i < u.length(); ++i) {
        const char16_t c = u.charAt(i);
        // NFKC leaves Persian and Arabic digits as they are, so both ranges are mapped by offset:
        // U+06F2 minus U+06F0 is 2, giving '2'. Later code looks for ASCII digits alone.
        if (c >= 0x06F0 && c <= 0x06F9) u.setCharAt(i, static_cast<char16_t>(u'0' + (c - 0x06F0)));
        if (c >= 0x0660 && c <= 0x0669) u.setCharAt(i, static_cast<char16_t>(u'0' + (c - 0x0660)));
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString normalized = nfkc->normalize(u, status);
        if (U_SUCCESS(status)) u = normalized;
    }
    std::string utf8;
    u.toUTF8String(utf8);
    std::u32string s = to_u32(utf8);
    static const std::u32string punct = U",،;:.!?؟-_/";
    for (auto& c : s) {
        // This test has to come first: the Arabic comma, semicolon and question mark lie inside
        // 0600..06FF, the range the next branch keeps. Characters become a space and are not
        // deleted, so "hall-lamp" stays two words, and a zero-width non-joiner also splits a word.
        if (punct.find(c) != std::u32string::npos) {
            c = U' ';
        } else if (!is_word(c) && !is_space(c) && !(c >= 0x0600 && c <= 0x06FF)) {
            c = U' ';
        }
    }
    return collapse(s);
}

bool whole_word_at(const std::u32string& text, std::size_t at, std::size_t len) {
    const bool before = at == 0 || is_space(text[at - 1]);
    const bool after = at + len == text.size() || is_space(text[at + len]);
    return before && after;
}

bool contains_phrase(const std::u32string& text, const std::u32string& phrase) {
    if (phrase.empty()) return false;
    // Longer phrases match anywhere, so "روشن" is also found inside a longer word; those of up to
    // three characters must stand alone, or "on" would match in "balcony".
    if (phrase.size() > 3) return text.find(phrase) != std::u32string::npos;
    // Stepping by one goes on after a hit inside a word: in "balcony on" the first "on" is refused
    // and the second accepted.
    for (auto at = text.find(phrase); at != std::u32string::npos; at = text.find(phrase, at + 1))
        if (whole_word_at(text, at, phrase.size())) return true;
    return false;
}

bool _contains_any(const std::u32string& text, const std::vector<std::string>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](const std::string& p) { return contains_phrase(text, to_u32(p)); });
}

// Removes the phrase (as a whole word when asked), each removal leaving a space.
std::u32string remove_phrase(const std::u32string& text, const std::u32string& phrase, bool whole_word) {
    // The phrase must not be empty, since the search would then match at the same position again
    // and again.
    std::u32string out;
    std::size_t pos = 0;
    for (auto at = text.find(phrase, pos); at != std::u32string::npos; at = text.find(phrase, pos)) {
        // A refused hit is copied only through its first character, so the search can still find a
        // match that begins inside it.
        if (whole_word && !whole_word_at(text, at, phrase.size())) {
            out.append(text, pos, at + 1 - pos);
            pos = at + 1;
            continue;
        }
        out.append(text, pos, at - pos);
        out.push_back(U' ');
        pos = at + phrase.size();
    }
    out.append(text, pos, std::u32string::npos);
    return out;
}

std::u32string strip_phrases(const std::string& text, const std::vector<std::string>& phrases,
                             bool always_whole) {
    std::vector<std::u32string> sorted;
    for (const auto& p : phrases) sorted.push_back(to_u32(p));
    // Longest first: removing "روشن" before "روشن کن" would leave "کن" behind. Each pass works on
    // the result of the one before.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::u32string t = normalize_u32(text);
    for (const auto& p : sorted) t = remove_phrase(t, p, always_whole || p.size() <= 3);
    return collapse(t);
}

std::string _strip_intent_phrases(const std::string& text, const std::vector<std::string>& phrases) {
    return to_utf8(strip_phrases(text, phrases, false));
}

// Whole words even for long entries, so "switch" is not cut out of "switchboard".
std::string _strip_noise(const std::string& text) {
    return to_utf8(strip_phrases(text, kNoiseWords, true));
}

std::vector<std::string> tokens_of(const std::string& normalized) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : normalized) {
        // Splitting on the byte 0x20 is enough: normalised text has no other whitespace, and UTF-8
        // does not use that byte inside a longer sequence.
        if (c == ' ') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::set<std::string> token_set(const std::string& normalized) {
    const auto t = tokens_of(normalized);
    return {t.begin(), t.end()};
}

bool is_number_concept(const std::string& c) {
    return c.size() > 1 && c[0] == 'n' && std::all_of(c.begin() + 1, c.end(), ::isdigit);
}

// The share of query words found in the candidate; extra candidate words cost nothing. "hall lamp"
// against "hall lamp two" gives 2/2 = 1.0, the other way round 2/3. Repeated words count once.
double token_recall(const std::string& query, const std::string& candidate) {
    const auto q = token_set(query);
    const auto c = token_set(candidate);
    if (q.empty() || c.empty()) return 0.0;
    std::size_t shared = 0;
    for (const auto& t : q) shared += c.count(t);
    return static_cast<double>(shared) / static_cast<double>(q.size());
}

double text_similarity(const std::string& a, const std::string& b) {
    // An empty string is contained in any text and would score 0.95, so both inputs must be
    // non-empty: match_texts drops blanks and the resolver refuses a blank query.
    if (a.find(b) != std::string::npos || b.find(a) != std::string::npos) return 0.95;
    return sequence_ratio(a, b);
}

// Takes the best of three weighted measures over the candidates. Containment gives 0.85 x 0.95 =
// 0.8075 and full word overlap 0.8, so short of an exact match a score above 0.85 can come only
// from shared concepts.
double _score_against_candidates(const std::string& query, const std::set<std::string>& query_concepts,
                                 const std::vector<std::string>& candidates) {
    double best = 0.0;
    for (const auto& c : candidates) {
        if (c == query) return 1.0;
        best = std::max({best, _score_concepts(query_concepts, _concept_set(c)),
                         0.85 * text_similarity(query, c), 0.8 * token_recall(query, c)});
    }
    return best;
}

// One addressable switch. serial and number identify it, while the names serve for matching; the
// add step in switch_entities lets in only a non-empty serial, a positive number and at least one
// name.
struct Entity {
    std::string label, serial, group, key_name;
    long long number = 0;
};

std::string text_member(const ordered_json& obj, const char* key) {
    return unicode_trim(voice_text(obj, key));
}

ordered_json keys_of(const ordered_json& group) {
    if (!group.is_object()) return ordered_json::array();
    auto it = group.find("keys");
    return it != group.end() && it->is_array() ? *it : ordered_json::array();
}

// `_iter_switch_entities`
std::vector<Entity> switch_entities(VoiceApp* app) {
    try {
        // Errors here are swallowed so that the search can go on with what the app already holds.
        hydrate_app_switch_sources(app);
    } catch (const std::exception&) {
    }
    std::vector<Entity> out;
    std::set<std::pair<std::string, long long>> seen;
    auto add = [&](const std::string& group, const std::string& key_name, const std::string& serial,
                   const ordered_json& number) {
        const auto n = whole_number(number);
        // Checked before the pair is marked as seen, so a nameless entry cannot claim a serial and
        // number ahead of a later source that has names for them.
        if (serial.empty() || !n || *n <= 0 || (key_name.empty() && group.empty())) return;
        // The first source wins on duplicates, in the order panel configs, key groups, virtual
        // groups.
        if (!seen.insert({serial, *n}).second) return;
        std::string label;
        if (!group.empty() && !key_name.empty()) {
            // Avoids naming the group twice: "Hall" with "hall lamp" gives "hall lamp", with
            // "Lamp" it gives "Hall Lamp".
            label = unicode_lower(key_name).find(unicode_lower(group)) != std::string::npos
                        ? key_name
                        : group + " " + key_name;
        } else {
            label = group.empty() ? key_name : group;
        }
        out.push_back({label, serial, group, key_name, *n});
    };
    auto add_group = [&](const std::string& group, const ordered_json& keys) {
        for (const auto& k : keys) {
            if (!k.is_object()) continue;
            const auto name = switch_key_name(k);
            const auto serial = switch_key_serial(k);
            const auto number = switch_key_number(k);
            const auto real = k.find("real_keys");
            // A key lacking its own serial or number is expanded through real_keys, one entity per
            // listed number under the same names: numbers [1, 2] give two. Without a list, the
            // outer number is used if there is one.
            if ((serial.empty() || number.is_null()) && real != k.end() && real->is_array()) {
                for (const auto& r : *real) {
                    if (!r.is_object()) continue;
                    const auto real_serial = switch_key_serial(r);
                    const auto listed = r.find("numbers");
                    const auto numbers =
                        listed != r.end() && listed->is_array() ? *listed : ordered_json::array();
                    if (numbers.empty()) {
                        if (!number.is_null()) add(group, name, real_serial, number);
                    } else {
                        for (const auto& n : numbers) add(group, name, real_serial, n);
                    }
                }
            } else {
                add(group, name, serial, number);
            }
        }
    };
    if (!app) return out;
    for (const auto& [topic, payload] : app->smartpanel_config_cache()) {
        const auto cfg = common::parse_json(payload);
        if (!cfg || !cfg->is_object()) continue;
        // Only the boolean true marks a deleted entry; text or a number in that member is ignored.
        if (auto d = cfg->find("deleted"); d != cfg->end() && d->is_boolean() && d->get<bool>()) continue;
        auto group = text_member(*cfg, "name");
        if (group.empty()) {
            auto t = topic;
            while (!t.empty() && t.back() == '/') t.pop_back();
            // rfind gives npos when the topic has no slash, and the whole topic is then the name;
            // "a/b/" gives "b".
            const auto last = t.substr(t.rfind('/') == std::string::npos ? 0 : t.rfind('/') + 1);
            if (unicode_lower(last) == "id") continue;
            group = last;
        }
        add_group(group, keys_of(*cfg));
    }
    const auto key_groups = app->key_groups();
    if (key_groups.is_array())
        for (const auto& g : key_groups) add_group(text_member(g, "name"), keys_of(g));
    const auto virtual_groups = app->virtual_key_groups();
    if (virtual_groups.is_object()) {
        for (auto it = virtual_groups.begin(); it != virtual_groups.end(); ++it) {
            const auto& data = it.value();
            if (!data.is_object()) continue;
            if (auto d = data.find("deleted"); d != data.end() && d->is_boolean() && d->get<bool>()) continue;
            auto group = text_member(data, "name");
            if (group.empty()) group = text_member(data, "group_name");
            if (group.empty()) group = it.key();
            add_group(group, keys_of(data));
        }
    }
    return out;
}

// Exact and case-sensitive, and only string values count, unlike lookup_spoken_alias, which
// ignores case and converts values.
std::string alias_member(const ordered_json* aliases, const char* table, const std::string& key) {
    if (!aliases || !aliases->is_object()) return "";
    const auto t = aliases->find(table);
    if (t == aliases->end() || !t->is_object()) return "";
    const auto it = t->find(key);
    if (it == t->end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::string key_alias(const ordered_json* aliases, const Entity& e) {
    auto ka = alias_member(aliases, "keys", voice_alias_key(e.group, e.key_name));
    if (ka.empty()) ka = alias_member(aliases, "keys", e.key_name);
    return ka;
}

std::string joined(const std::string& a, const std::string& b) {
    return unicode_trim(a + " " + b);
}

// `_entity_match_texts`
std::vector<std::string> match_texts(const Entity& e, const ordered_json* aliases) {
    const auto ga = alias_member(aliases, "groups", e.group);
    const auto ka = key_alias(aliases, e);
    std::vector<std::string> out;
    // Mixes system names and aliases, so a user may say the group in one and the key in the other.
    // Missing parts collapse into repeats, which are dropped: group "Hall", key "Lamp" and no
    // aliases leave "hall lamp", "hall" and "lamp".
    for (const auto& raw : {e.label, e.group, e.key_name, joined(e.group, e.key_name), ga, ka, joined(ga, ka),
                            joined(ga, e.key_name), joined(e.group, ka)}) {
        const auto n = normalize_text(raw);
        if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
}

std::set<std::string> system_names(const ordered_json* aliases) {
    std::set<std::string> out;
    if (!aliases || !aliases->is_object()) return out;
    auto add = [&out](const std::string& s) {
        const auto n = normalize_text(s);
        if (!n.empty()) out.insert(n);
    };
    if (auto r = aliases->find("rows"); r != aliases->end() && r->is_array())
        for (const auto& row : *r) add(voice_text(row, "system"));
    if (auto g = aliases->find("groups"); g != aliases->end() && g->is_object())
        for (auto it = g->begin(); it != g->end(); ++it) add(it.key());
    if (auto w = aliases->find("words"); w != aliases->end() && w->is_object())
        for (auto it = w->begin(); it != w->end(); ++it)
            if (it.value().is_string()) add(it.value().get<std::string>());
    return out;
}

}  // namespace

std::string normalize_text(const std::string& text) {
    return to_utf8(normalize_u32(text));
}

ordered_json parse_intent(const std::string& text) {
    const auto norm = normalize_u32(text);
    auto result = [&text](const char* intent, ordered_json slots, double confidence) {
        return ordered_json{
            {"intent", intent}, {"slots", std::move(slots)}, {"confidence", confidence}, {"text", text}};
    };
    if (norm.empty()) return result(INTENT_UNKNOWN, ordered_json::object(), 0.0);
    const std::string norm8 = to_utf8(norm);
    for (const auto& row : intent_rows()) {
        if (!_contains_any(norm, row.phrases)) continue;
        ordered_json slots = ordered_json::object();
        const std::string intent = row.intent;
        double confidence = row.confidence;
        if (intent == INTENT_MUSIC_VOLUME) {
            // Reads at most three digits, which keeps stoi within range, then clamps: "75" gives
            // 75, "150" gives 100. A number takes precedence over the louder and quieter words,
            // and with neither the slots stay empty.
            const auto first = norm8.find_first_of("0123456789");
            if (first != std::string::npos) {
                std::size_t end = first;
                while (end < norm8.size() && end - first < 3 &&
                       std::isdigit(static_cast<unsigned char>(norm8[end])))
                    ++end;
                slots["volume"] = std::clamp(std::stoi(norm8.substr(first, end - first)), 0, 100);
            } else if (norm8.find("بلند") != std::string::npos || norm8.find("بالا") != std::string::npos) {
                slots["delta"] = 10;
            } else if (norm8.find("آروم") != std::string::npos || norm8.find("پایین") != std::string::npos ||
                       norm8.find("کم") != std::string::npos) {
                slots["delta"] = -10;
            }
        } else if (intent == INTENT_MUSIC_PLAY) {
            // Noise words are not stripped here, unlike in the relay branch, so a title keeps
            // words such as "the".
            const auto target = _strip_intent_phrases(text, row.phrases);
            if (!target.empty()) slots["target"] = target;
        } else if (intent == INTENT_RELAY_ON || intent == INTENT_RELAY_OFF) {
            // "چراغ سالن را روشن کن" loses "روشن کن", then the noise words "چراغ" and "را", and
            // leaves "سالن".
            const auto target = _strip_noise(_strip_intent_phrases(text, row.phrases));
            if (!target.empty()) {
                slots["target"] = target;
            } else {
                // A command that names nothing keeps its intent but drops from 0.7 to 0.4 and has
                // no target.
                confidence = 0.4;
            }
        }
        return result(row.intent, std::move(slots), confidence);
    }
    return result(INTENT_UNKNOWN, ordered_json::object(), 0.1);
}

// Reduces a name to a set of concepts so that different wordings and languages compare equal.
// "living room lamp" gives living from the phrase table and light from the lexicon.
std::set<std::string> _concept_set(const std::string& text) {
    std::string t = _strip_noise(text);
    std::set<std::string> out;
    for (const auto& [phrase, concept_name] : kMultiPhrases) {
        if (t.find(phrase) == std::string::npos) continue;
        out.insert(concept_name);
        std::string replaced;
        std::size_t pos = 0;
        for (auto at = t.find(phrase); at != std::string::npos; at = t.find(phrase, pos)) {
            replaced.append(t, pos, at - pos);
            replaced.push_back(' ');
            pos = at + phrase.size();
        }
        replaced.append(t, pos, std::string::npos);
        // The matched phrase is taken out so that its words, such as "room", do not come back as
        // separate tokens.
        t = std::move(replaced);
    }
    const auto& lex = lexicon();
    for (const auto& token : tokens_of(normalize_text(t))) {
        if (std::all_of(token.begin(), token.end(), ::isdigit)) {
            // The prefix marks numbers for _score_concepts, which treats them apart from words:
            // "2" becomes "n2".
            out.insert("n" + token);
            continue;
        }
        if (auto it = lex.find(token); it != lex.end()) {
            out.insert(it->second);
            continue;
        }
        out.insert(token);
        std::u32string variant = to_u32(token);
        for (auto& c : variant) {
            // Folds alef madda, Arabic yeh and Arabic kaf to the plain Persian letters. The folded
            // word is added beside the original, as a concept if the lexicon knows it.
            if (c == U'آ') c = U'ا';
            if (c == U'ي') c = U'ی';
            if (c == U'ك') c = U'ک';
        }
        const auto v = to_utf8(variant);
        if (v != token) {
            auto vit = lex.find(v);
            out.insert(vit != lex.end() ? vit->second : v);
        }
    }
    return out;
}

double _score_concepts(const std::set<std::string>& query, const std::set<std::string>& label) {
    if (query.empty() || label.empty()) return 0.0;
    std::size_t shared = 0;
    for (const auto& c : query) shared += label.count(c);
    if (shared == 0) return 0.0;
    const double recall = static_cast<double>(shared) / static_cast<double>(query.size());
    const double precision = static_cast<double>(shared) / static_cast<double>(label.size());
    // Query {living, light} against label {living} has recall 0.5 and precision 1.0: 0.35 + 0.3 =
    // 0.65.
    double score = 0.7 * recall + 0.3 * precision;
    // A label covering the whole query gets at least 0.92, however many extra concepts it has.
    if (shared == query.size()) score = std::max(score, 0.92);
    std::set<std::string> qn, ln;
    for (const auto& c : query)
        if (is_number_concept(c)) qn.insert(c);
    for (const auto& c : label)
        if (is_number_concept(c)) ln.insert(c);
    // Numbers on both sides with none in common cut the score: {light, n2} against {light, n3}
    // falls from 0.5 to 0.175. A side without a number causes no cut.
    if (!qn.empty() && !ln.empty() &&
        std::none_of(qn.begin(), qn.end(), [&](const std::string& c) { return ln.count(c) > 0; }))
        score *= 0.35;
    return std::min(score, 1.0);
}

// Ratio 2 x matched / total over code points, found by taking the longest common block and
// repeating on both sides of it. "lamp" and "lump" share "mp" and "l": 2 x 3 / 8 = 0.75.
double sequence_ratio(const std::string& a8, const std::string& b8) {
    const auto a = to_u32(a8);
    const auto b = to_u32(b8);
    const std::size_t total = a.size() + b.size();
    if (total == 0) return 1.0;
    // b2j with difflib's automatic junk heuristic for long texts.
    std::map<char32_t, std::vector<std::size_t>> b2j;
    for (std::size_t j = 0; j < b.size(); ++j) b2j[b[j]].push_back(j);
    if (b.size() >= 200) {
        // At 200 code points the limit is 3, so one that occurs four times is dropped. Dropped
        // ones are not found through b2j, but the extension loops below can still take them in.
        const std::size_t ntest = b.size() / 100 + 1;
        for (auto it = b2j.begin(); it != b2j.end();)
            it = it->second.size() > ntest ? b2j.erase(it) : std::next(it);
    }
    auto longest = [&](std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        // Maps an end position in b to the length of the common run ending there with the previous
        // character of a; a run at j therefore continues the one at j - 1.
        std::map<std::size_t, std::size_t> j2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            std::map<std::size_t, std::size_t> next;
            const auto found = b2j.find(a[i]);
            if (found != b2j.end()) {
                for (std::size_t j : found->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    const auto prev = j > 0 ? j2len.find(j - 1) : j2len.end();
                    const std::size_t k = (prev != j2len.end() ? prev->second : 0) + 1;
                    next[j] = k;
                    if (k > bestsize) {
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestsize = k;
                    }
                }
            }
            j2len = std::move(next);
        }
        // No junk here, so every element counts as "not junk" when extending.
        while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a[besti + bestsize] == b[bestj + bestsize])
            ++bestsize;
        return std::array<std::size_t, 3>{besti, bestj, bestsize};
    };
    std::size_t matched = 0;
    // An explicit stack replaces recursion. The order of regions does not matter, as only the
    // matched total is used.
    std::vector<std::array<std::size_t, 4>> queue{{0, a.size(), 0, b.size()}};
    while (!queue.empty()) {
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const auto [i, j, k] = longest(alo, ahi, blo, bhi);
        if (k == 0) continue;
        matched += k;
        if (alo < i && blo < j) queue.push_back({alo, i, blo, j});
        if (i + k < ahi && j + k < bhi) queue.push_back({i + k, ahi, j + k, bhi});
    }
    return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

ordered_json resolve_switch_target(VoiceApp* app, const std::string& target_text, double min_score,
                                   const ordered_json* aliases) {
    const auto query = _strip_noise(target_text);
    // Text made up of noise words alone leaves nothing to search for and gives null.
    if (query.empty()) return nullptr;
    const auto q_tokens = token_set(query);
    const auto q_concepts = _concept_set(query);
    const auto systems = system_names(aliases);
    const bool have_aliases = aliases && aliases->is_object();

    std::optional<Entity> best;
    double best_score = -1.0;
    for (const auto& e : switch_entities(app)) {
        double score = _score_against_candidates(query, q_concepts, match_texts(e, aliases));
        const auto g = normalize_text(e.group);
        const auto k = normalize_text(e.key_name);
        if (!g.empty() && !k.empty() && !q_tokens.empty()) {
            // These are floors: max only raises a score. The names are looked up whole among
            // single words, so multi-word names do not count here. "lamp hall" misses the exact
            // text "hall lamp" but reaches 1.0, since both names occur.
            if (q_tokens.count(g) && q_tokens.count(k)) {
                score = std::max(score, 1.0);
            } else if (q_tokens.count(k) && q_tokens.size() == 1) {
                score = std::max(score, 0.93);
            } else if (q_tokens.count(g) && q_tokens.size() == 1) {
                score = std::max(score, 0.65);
            }
        }
        if (have_aliases) {
            const auto ga = normalize_text(alias_member(aliases, "groups", e.group));
            const auto ka = normalize_text(key_alias(aliases, e));
            auto in_query = [&query](const std::string& s) { return query.find(s) != std::string::npos; };
            // Alias forms are sought as substrings, so they may have several words, in either
            // order. Using both gives 0.99, just under the 1.0 for both system names.
            if (!ga.empty() && !ka.empty() && in_query(ga) && in_query(ka)) {
                score = std::max(score, 0.99);
            } else if (!ka.empty() && ka == query) {
                score = std::max(score, 0.97);
            } else if (!ga.empty() && ga == query) {
                score = std::max(score, 0.7);
            }
            // Full score for system names of several words too, limited to groups that the alias
            // table mentions.
            if (!g.empty() && systems.count(g) && in_query(g) && !k.empty() && in_query(k))
                score = std::max(score, 1.0);
        }
        // Strictly greater, so a tie keeps the entity listed first. Starting from -1.0 lets a
        // score of 0 fill best, and min_score then decides.
        if (score > best_score) {
            best_score = score;
            best = e;
        }
    }
    if (!best || best_score < min_score) return nullptr;
    return ordered_json{{"label", best->label}, {"serial", best->serial},     {"number", best->number},
                        {"group", best->group}, {"key_name", best->key_name}, {"match_score", best_score}};
}

}  // namespace qiv::automation
