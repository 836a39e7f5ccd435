#pragma once
// The speakers and speaker groups the console knows, for the pages to pick from.
#include "web/core/router.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace qiv::web::media {

// {success, speakers, groups} from Speakers.txt and Group.txt in `support_dir`; throws on a
// failure other than a missing or unreadable speaker file.
nlohmann::ordered_json speaker_list(const std::filesystem::path& support_dir);

// GET /api/speakers/list
void register_speaker_list_route(core::Router& router, std::filesystem::path support_dir);

}  // namespace qiv::web::media
