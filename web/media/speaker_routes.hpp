#pragma once
// The speakers and speaker groups the console knows: listed for the pages to pick from, a
// speaker muted or forgotten, groups made, changed and removed. Speakers.txt is the backend's
// registry (changed only under its lock); Group.txt holds the groups without their names, which
// live on the retained `smartpanel/group_names`; the backend and the panels hear of every change
// over MQTT.
#include "common/mqtt_oneshot.hpp"
#include "web/core/router.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qiv::web::media {

// What the web application lends the speaker routes.
struct SpeakerRoutesContext {
    std::filesystem::path support_dir;
    // A request from the console itself or with a logged-in session; unset refuses.
    std::function<bool(core::Request&)> may_control;
    // The shared publisher (QoS 1).
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish;
    // The local broker and its account; nullopt when no address is set.
    std::function<std::optional<common::BrokerAddress>()> broker;
    std::function<std::string()> console_name;
    // The JSON store's atomic writer; false with `error` on failure.
    std::function<bool(const std::filesystem::path&, const nlohmann::ordered_json&, int indent,
                       std::string* error)>
        write_json;
    // How long the retained group names are waited for.
    std::chrono::milliseconds names_wait{std::chrono::seconds(2)};
};

// {success, speakers, groups} from Speakers.txt and Group.txt in `support_dir`; throws on a
// failure other than a missing or unreadable speaker file.
nlohmann::ordered_json speaker_list(const std::filesystem::path& support_dir);

// GET /api/speakers/list, POST /api/speakers/mute, POST /api/speakers/delete and
// GET, POST /api/speaker-groups.
void register_speaker_routes(core::Router& router, SpeakerRoutesContext ctx);

// The group routes (speaker_groups.cpp).
void register_speaker_group_routes(core::Router& router,
                                   const std::shared_ptr<const SpeakerRoutesContext>& ctx);

}  // namespace qiv::web::media
