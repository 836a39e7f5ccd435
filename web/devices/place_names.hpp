#pragma once
// The built-in countries and cities with their time zones, and the Latin and Arabic forms of
// Persian place names.
#include <string>
#include <string_view>
#include <vector>

namespace qiv::web::devices {

struct CityRow {
    const char* name;  // Persian (in places Arabic script)
    double latitude;
    double longitude;
};

struct CountryRow {
    const char* name;  // the Persian key
    const char* timezone;
    std::vector<CityRow> cities;
};

// `COUNTRIES_CITIES_DATA`, in the table's order.
const std::vector<CountryRow>& countries_cities_data();
// The country of that key; null when none.
const CountryRow* find_country(std::string_view key);

// "en" the Latin form, "ar" the Arabic form, anything else the name unchanged.
std::string localize_place_name(const std::string& name, std::string_view language);
// A table country's zone; Iran outside the table "Asia/Tehran"; anything else "UTC".
std::string get_timezone_from_city(const std::string& city, const std::string& country = "ایران");

}  // namespace qiv::web::devices
