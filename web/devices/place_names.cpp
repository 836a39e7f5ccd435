/*
 * Holds a built-in table of countries with their zones and city coordinates, and turns Persian
 * place names into Latin or Arabic script. A name is first brought to one Persian spelling, then
 * looked up whole in a list of known names; on a miss it is converted letter by letter. The
 * country table is built on first use and lives until the process ends, so pointers into it stay
 * valid. Its Persian names are also the lookup keys, so a localized form cannot stand in for them.
 * The tables are constant, so reading them needs no lock.
 */
#include "web/devices/place_names.hpp"

#include <cstdint>
#include <utility>

#include "common/text.hpp"

namespace qiv::web::devices {

namespace {

const char* const kZwnj = "\u200c";

// Names the Latin form answers directly, by their Persian spelling.
const std::vector<std::pair<std::string_view, std::string_view>> kLatinNames = {
    {"ایران", "Iran"},
    {"عراق", "Iraq"},
    {"امارات متحده عربی", "United Arab Emirates"},
    {"امارات", "United Arab Emirates"},
    {"ترکیه", "Turkey"},
    {"افغانستان", "Afghanistan"},
    {"پاکستان", "Pakistan"},
    {"قطر", "Qatar"},
    {"کویت", "Kuwait"},
    {"عمان", "Oman"},
    {"بحرین", "Bahrain"},
    {"عربستان سعودی", "Saudi Arabia"},
    {"سوریه", "Syria"},
    {"لبنان", "Lebanon"},
    {"اردن", "Jordan"},
    {"یمن", "Yemen"},
    {"مصر", "Egypt"},
    {"تهران", "Tehran"},
    {"مشهد", "Mashhad"},
    {"اصفهان", "Isfahan"},
    {"شیراز", "Shiraz"},
    {"تبریز", "Tabriz"},
    {"اهواز", "Ahvaz"},
    {"قم", "Qom"},
    {"کرج", "Karaj"},
    {"دبی", "Dubai"},
    {"ابوظبی", "Abu Dhabi"},
    {"شارجه", "Sharjah"},
    {"عجمان", "Ajman"},
    {"بغداد", "Baghdad"},
    {"کربلا", "Karbala"},
    {"نجف", "Najaf"},
    {"بصره", "Basra"},
};

// Needed where the Arabic name differs by more than the letters below, as with تهران and طهران. A
// name without an entry, such as اهواز, goes through the letter table instead and comes out
// unchanged when none of its letters is listed there.
const std::vector<std::pair<std::string_view, std::string_view>> kArabicNames = {
    {"ایران", "إيران"},
    {"عراق", "العراق"},
    {"امارات متحده عربی", "الإمارات العربية المتحدة"},
    {"امارات", "الإمارات العربية المتحدة"},
    {"ترکیه", "تركيا"},
    {"افغانستان", "أفغانستان"},
    {"پاکستان", "باكستان"},
    {"قطر", "قطر"},
    {"کویت", "الكويت"},
    {"عمان", "عُمان"},
    {"بحرین", "البحرين"},
    {"عربستان سعودی", "السعودية"},
    {"تهران", "طهران"},
    {"مشهد", "مشهد"},
    {"اصفهان", "أصفهان"},
    {"شیراز", "شيراز"},
    {"تبریز", "تبريز"},
    {"قم", "قم"},
    {"دبی", "دبي"},
    {"ابوظبی", "أبوظبي"},
    {"شارجه", "الشارقة"},
    {"عجمان", "عجمان"},
    {"بغداد", "بغداد"},
};

// Letter by letter to Latin; "" drops the letter.
const std::vector<std::pair<char32_t, std::string_view>> kLatinLetters = {
    {U'آ', "a"},      {U'ا', "a"},  {U'ب', "b"},  {U'پ', "p"}, {U'ت', "t"}, {U'ث', "s"},     {U'ج', "j"},
    {U'چ', "ch"},     {U'ح', "h"},  {U'خ', "kh"}, {U'د', "d"}, {U'ذ', "z"}, {U'ر', "r"},     {U'ز', "z"},
    {U'ژ', "zh"},     {U'س', "s"},  {U'ش', "sh"}, {U'ص', "s"}, {U'ض', "z"}, {U'ط', "t"},     {U'ظ', "z"},
    {U'ع', ""},       {U'غ', "gh"}, {U'ف', "f"},  {U'ق', "q"}, {U'ک', "k"}, {U'گ', "g"},     {U'ل', "l"},
    {U'م', "m"},      {U'ن', "n"},  {U'و', "v"},  {U'ه', "h"}, {U'ی', "y"}, {U'\u0654', ""}, {U'ء', ""},
    {U'\u200c', " "}, {U'ـ', ""},
};

// Holds just the Persian letters that Arabic lacks or encodes with another code point; letters()
// copies the rest as they are.
const std::vector<std::pair<char32_t, std::string_view>> kArabicLetters = {
    {U'ی', "ي"}, {U'ک', "ك"}, {U'پ', "ب"}, {U'چ', "تش"}, {U'ژ', "ج"}, {U'گ', "ج"},
};

// UTF-8 code points with their bytes; invalid bytes stand alone.
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view s) {
    // The views point into the caller's text, so that text must outlive the result.
    std::vector<std::pair<char32_t, std::string_view>> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length. For ک, bytes DA A9, 0xDA >> 5 is 6, so n
        // is 2; the mask 0x7F >> 2 leaves 0x1A, and (0x1A << 6) | 0x29 is U+06A9. A stray
        // continuation byte fits no pattern and counts as one byte.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop
        // below from reading past the end.
        if (i + n > s.size()) n = 1;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.emplace_back(cp, s.substr(i, n));
        i += n;
    }
    return out;
}

// Continues the search behind the inserted text, so a replacement that contains the searched text
// is not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The Persian spelling both forms start from.
std::string persian_spelling(const std::string& name) {
    // The joiner becomes a blank before the trim, so one at either end of the name disappears too.
    // The Arabic yeh and kaf become the Persian ones because the list keys are compared byte by
    // byte.
    std::string s = replace_all(name, kZwnj, " ");
    s = replace_all(std::move(s), "ي", "ی");
    s = replace_all(std::move(s), "ك", "ک");
    return common::trim(s);
}

// Dropped letters can leave two blanks side by side: a lone ع between two words turns into nothing
// and its blanks meet. Only the space character is merged, and a single leading one stays.
std::string collapse_blanks(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// The first equal key wins. An empty result means a miss, so a list must not map a name to an
// empty text.
std::string_view lookup(const std::vector<std::pair<std::string_view, std::string_view>>& table,
                        std::string_view key) {
    for (const auto& [from, to] : table)
        if (from == key) return to;
    return {};
}

// A code point without an entry keeps its own bytes, so digits, blanks and Latin text pass
// through. An entry with an empty text removes the letter.
std::string letters(std::string_view s, const std::vector<std::pair<char32_t, std::string_view>>& table) {
    std::string out;
    for (const auto& [cp, bytes] : code_points(s)) {
        std::string_view piece = bytes;
        for (const auto& [from, to] : table)
            if (from == cp) piece = to;
        out += piece;
    }
    return out;
}

// Persian leaves most short vowels unwritten and the letter table adds none: رشت is not listed and
// becomes "rsht", then "Rsht". A name that should read naturally needs an entry in the name list.
std::string latin_form(const std::string& name) {
    const std::string persian = persian_spelling(name);
    if (auto hit = lookup(kLatinNames, persian); !hit.empty()) return std::string(hit);
    std::string out = collapse_blanks(letters(persian, kLatinLetters));
    // Capitalizes the first letter of each word, by the ASCII distance of 32 between the cases.
    // "khrm abad" becomes "Khrm Abad", the blank there coming from the joiner.
    for (std::size_t i = 0; i < out.size(); ++i)
        if ((i == 0 || out[i - 1] == ' ') && out[i] >= 'a' && out[i] <= 'z')
            out[i] = static_cast<char>(out[i] - 32);
    return out;
}

// Works like latin_form with the Arabic tables but without capitals: گرگان is not listed, so each
// گ becomes ج and the result is جرجان.
std::string arabic_form(const std::string& name) {
    const std::string persian = persian_spelling(name);
    if (auto hit = lookup(kArabicNames, persian); !hit.empty()) return std::string(hit);
    return collapse_blanks(letters(persian, kArabicLetters));
}

}  // namespace

const std::vector<CountryRow>& countries_cities_data() {
    // Iran begins with the cities of lat_long.txt, in its order.
    static const std::vector<CountryRow> data = {
        {"ایران",
         "Asia/Tehran",
         {{"تهران", 35.6892, 51.389},
          {"مشهد", 36.3172, 59.608},
          {"اصفهان", 32.6551, 51.669},
          {"شیراز", 29.5918, 52.5836},
          {"تبریز", 38.0962, 46.2738},
          {"اهواز", 31.3206, 48.6915},
          {"کرمان", 30.2832, 57.0787},
          {"یزد", 31.8974, 54.3644},
          {"قزوین", 36.198, 49.9921},
          {"رشت", 37.276, 49.586},
          {"کرج", 35.9934, 50.5802},
          {"قم", 34.6399, 50.876},
          {"زاهدان", 29.481, 60.8658},
          {"بندرعباس", 27.1892, 56.252},
          {"اراک", 34.0867, 49.689},
          {"اردبیل", 38.25, 48.29},
          {"سنندج", 35.3209, 46.9983},
          {"ساری", 36.5649, 53.0584},
          {"گرگان", 36.866, 54.4447},
          {"کرمانشاه", 34.3308, 47.0699},
          {"همدان", 34.7983, 48.5148},
          {"ارومیه", 37.5527, 45.0761},
          {"خرم‌آباد", 33.4878, 48.3558},
          {"بوشهر", 28.9234, 50.8203},
          {"بیرجند", 32.8649, 59.2262},
          {"بجنورد", 37.4747, 57.3290},
          {"سمنان", 35.5769, 53.3953},
          {"زنجان", 36.6736, 48.4787},
          {"ایلام", 33.6374, 46.4227},
          {"یاسوج", 30.6682, 51.588},
          {"شهرکرد", 32.3256, 50.8644},
          {"کاشان", 33.985, 51.4100},
          {"نجف‌آباد", 32.6324, 51.3650},
          {"جم", 27.8279, 52.3270}}},
        {"عراق",
         "Asia/Baghdad",
         {{"بغداد", 33.3152, 44.3661},
          {"بصره", 30.5085, 47.7804},
          {"نجف", 32.0259, 44.3462},
          {"کربلا", 32.616, 44.0249},
          {"موصل", 36.3489, 43.1577},
          {"اربیل", 36.1911, 44.0092}}},
        {"ترکیه",
         "Europe/Istanbul",
         {{"استانبول", 41.0082, 28.9784}, {"آنکارا", 39.9334, 32.8597}, {"ازمیر", 38.4237, 27.1428}}},
        {"عربستان سعودی",
         "Asia/Riyadh",
         {{"ریاض", 24.7136, 46.6753},
          {"جده", 21.4858, 39.1925},
          {"مکه", 21.3891, 39.8579},
          {"مدینه", 24.5247, 39.5692}}},
        {"امارات متحده عربی",
         "Asia/Dubai",
         {{"دبی", 25.2048, 55.2708},
          {"ابوظبی", 24.4539, 54.3773},
          {"شارجه", 25.3463, 55.4209},
          {"عجمان", 25.4052, 55.5136}}},
        {"قطر", "Asia/Qatar", {{"دوحه", 25.2854, 51.531}, {"الوکره", 25.1659, 51.5976}}},
        {"کویت", "Asia/Kuwait", {{"کویت", 29.3759, 47.9774}, {"الجهراء", 29.3375, 47.6581}}},
        {"بحرین", "Asia/Bahrain", {{"منامه", 26.0667, 50.5577}, {"المحرق", 26.2572, 50.6119}}},
        {"عمان",
         "Asia/Muscat",
         {{"مسقط", 23.5859, 58.4059},
          {"صلاله", 17.0151, 54.0924},
          {"صحار", 24.3643, 56.7468},
          {"نزوی", 22.9333, 57.5333}}},
        {"افغانستان", "Asia/Kabul", {{"کابل", 34.5553, 69.2075}, {"هرات", 34.3529, 62.204}}},
        {"پاکستان",
         "Asia/Karachi",
         {{"کراچی", 24.8607, 67.0011},
          {"لاهور", 31.5204, 74.3587},
          {"اسلام‌آباد", 33.6844, 73.0479}}},
    };
    // A function-local static is initialized once even under concurrent first calls, so the
    // reference can be shared between threads.
    return data;
}

// Compares the key exactly, without persian_spelling, so a key typed with the Arabic yeh or kaf is
// not found. The pointer leads into the static table and must not be freed.
const CountryRow* find_country(std::string_view key) {
    for (const auto& c : countries_cities_data())
        if (key == c.name) return &c;
    return nullptr;
}

// The language code is compared exactly; "EN" returns the name unchanged.
std::string localize_place_name(const std::string& name, std::string_view language) {
    if (language == "en") return latin_form(name);
    if (language == "ar") return arabic_form(name);
    return name;
}

// Zones are kept by country, so the city has no influence on the answer.
std::string get_timezone_from_city(const std::string& /*city*/, const std::string& country) {
    if (const auto* c = find_country(country)) return c->timezone;
    // The table's keys are Persian, so the Latin spelling "Iran" misses it and is answered here.
    if (country == "Iran" || country == "ایران") return "Asia/Tehran";
    return "UTC";
}

}  // namespace qiv::web::devices
