/*
 * Gives the web console callbacks over the app's air-quality state: two return it as JSON and one
 * arms or disarms the alarm. Each callback keeps a reference to the app and asks it for the alarm
 * or the scenario engine when called, so the view stores no readings of its own and an engine that
 * appears later is picked up.
 */
#include "app/air_view_wiring.hpp"

#include <nlohmann/json.hpp>

#include "automation/air_quality_alarm.hpp"
#include "automation/air_reading.hpp"
#include "automation/scenario_engine.hpp"
#include "app/qiv_app.hpp"
#include "web/shell/backend_view.hpp"

namespace qiv::runtime::app {

using nlohmann::ordered_json;

void fill_air_quality_view(QIVApp& app, web::shell::BackendView& view) {
    view.air_alarm_snapshot = [&app] {
        const auto s = app.air_quality_alarm().snapshot();
        ordered_json breaches = ordered_json::array();
        for (const auto& b : s.breaches)
            breaches.push_back({{"param", b.param},
                                {"label", b.label},
                                {"value", b.value},
                                {"unit", b.unit},
                                {"severity", b.severity},
                                {"reason", b.reason}});
        return ordered_json{{"active", s.active},
                            {"level", s.level},
                            {"breaches", breaches},
                            {"last_fire_time", s.last_fire_time},
                            {"last_fire_level", s.last_fire_level},
                            {"armed", s.armed}};
    };
    view.air_alarm_set_armed = [&app](bool armed) { app.air_quality_alarm().set_armed(armed); };
    view.latest_air = [&app] {
        ordered_json out = ordered_json::object();
        const auto engine = app.scenario_engine();
        // Without an engine the caller still gets an object, only an empty one, never null.
        if (!engine) return out;
        for (const auto& [serial, reading] : engine->latest_air()) {
            ordered_json values = ordered_json::object();
            // An inactive slot is left out instead of being sent with whatever number it holds.
            // With only slots 0 and 2 active, the panel gets two keys; with none active its serial
            // still appears, with an empty object.
            for (std::size_t i = 0; i < automation::kAirKeyCount; ++i)
                if (reading.active[i]) values[automation::kAirKeys[i].key] = reading.values[i];
            out[serial] = values;
        }
        return out;
    };
}

}  // namespace qiv::runtime::app
