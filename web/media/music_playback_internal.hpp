#pragma once

// Helpers shared by the playback, client and online-music files of MusicRoutes.

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "web/core/router.hpp"
#include "web/media/music_routes.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace music_detail {

// A member of the body; null when the body is no object or has no such member.
ordered_json field(const ordered_json& body, const char* key);

// Integers and signed decimal text only; unlike common::json_whole a fraction is no id or port.
std::optional<long long> whole_number(const ordered_json& v);

// A router handler that calls `route` of `routes`.
core::Handler bound(MusicRoutes* routes, core::Response (MusicRoutes::*route)(core::Request&));

}  // namespace music_detail

}  // namespace qiv::web::media
