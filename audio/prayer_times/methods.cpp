/*
 * Keeps the calculation methods in one table and answers lookups on it. The table is built on the
 * first call and then shared by find_method and method_keys, which both walk it in its written
 * order. Parameter values stay as text because the unit decides their meaning: PrayTimes reads an
 * isha of "18" as a sun angle and one of "90 min" as minutes after maghrib.
 */
#include "audio/prayer_times/methods.hpp"

namespace qiv::audio::prayer_times {

const std::vector<CalculationMethod>& CALCULATION_METHODS() {
    // A function-local static is built once, on first use, even when threads race for it, and
    // lives until the program ends, so pointers to its rows stay valid. Rows fill the struct's
    // fields by position: key, name, parameters, offsets, then the Ramadan flag. That flag is set
    // for makkah alone, whose isha of "90 min" plus the offset of 30 makes 120 minutes in that
    // month.
    static const std::vector<CalculationMethod> table = {
        {"mwl", "Muslim World League", {{"fajr", "18"}, {"isha", "17"}}, {}},
        {"isna", "Islamic Society of North America", {{"fajr", "15"}, {"isha", "15"}}, {}},
        {"egypt", "Egyptian General Authority of Survey", {{"fajr", "19.5"}, {"isha", "17.5"}}, {}},
        {"makkah",
         "Umm al-Qura University, Makkah",
         {{"fajr", "18.5"}, {"isha", "90 min"}},
         {{"isha", 30}},
         true},
        {"karachi", "University of Islamic Sciences, Karachi", {{"fajr", "18"}, {"isha", "18"}}, {}},
        {"tehran",
         "Institute of Geophysics, University of Tehran",
         {{"fajr", "17.7"}, {"isha", "14"}, {"maghrib", "4.5"}},
         {}},
        {"jafari",
         "Shia Ithna-Ashari, Leva Institute, Qum",
         {{"fajr", "16"}, {"isha", "14"}, {"maghrib", "4"}},
         {}},
        {"gulf", "Gulf region", {{"fajr", "19.5"}, {"isha", "90 min"}}, {}},
        {"kuwait", "Kuwait", {{"fajr", "18"}, {"isha", "17.5"}}, {}},
        {"qatar", "Qatar", {{"fajr", "18"}, {"isha", "90 min"}}, {}},
        {"singapore", "Majlis Ugama Islam Singapura", {{"fajr", "20"}, {"isha", "18"}}, {}},
        {"france", "Union des Organisations Islamiques de France", {{"fajr", "12"}, {"isha", "12"}}, {}},
        {"turkey",
         "Diyanet İşleri Başkanlığı, Turkey",
         {{"fajr", "18"}, {"isha", "17"}},
         {{"sunrise", -7}, {"dhuhr", 5}, {"asr", 4}, {"maghrib", 7}, {"sunset", 7}}},
        {"russia", "Spiritual Administration of Muslims of Russia", {{"fajr", "16"}, {"isha", "15"}}, {}},
        {"moonsighting", "Moonsighting Committee Worldwide", {{"shafaq", "general"}}, {}},
        {"dubai",
         "Dubai",
         {{"fajr", "18.2"}, {"isha", "18.2"}},
         {{"dhuhr", 3}, {"maghrib", 3}, {"sunset", 3}}},
        {"jakim", "Jabatan Kemajuan Islam Malaysia", {{"fajr", "20"}, {"isha", "18"}}, {}},
        {"tunisia", "Tunisia", {{"fajr", "18"}, {"isha", "18"}}, {}},
        {"algeria", "Algeria", {{"fajr", "18"}, {"isha", "17"}}, {}},
        {"kemenag", "Kementerian Agama, Indonesia", {{"fajr", "20"}, {"isha", "18"}}, {}},
        {"morocco", "Morocco", {{"fajr", "19"}, {"isha", "17"}}, {{"dhuhr", 5}, {"maghrib", 5}}},
        {"portugal",
         "Comunidade Islâmica de Lisboa",
         {{"fajr", "18"}, {"isha", "77 min"}, {"maghrib", "3 min"}},
         {{"dhuhr", 5}}},
        {"jordan", "Ministry of Awqaf, Jordan", {{"fajr", "18"}, {"isha", "18"}, {"maghrib", "5 min"}}, {}},
        {"custom", "Custom", {}, {}},
    };
    return table;
}

// The comparison is exact, so the caller lowers the key first: "MWL" finds nothing and gives null.
// The pointer refers into the shared table and must not be deleted.
const CalculationMethod* find_method(const std::string& lower_key) {
    for (const auto& m : CALCULATION_METHODS())
        if (m.key == lower_key) return &m;
    return nullptr;
}

std::vector<std::string> method_keys() {
    std::vector<std::string> keys;
    for (const auto& m : CALCULATION_METHODS()) keys.push_back(m.key);
    return keys;
}

}  // namespace qiv::audio::prayer_times
