#pragma once
// The files that make the console an installable web app (the branded manifest and the
// service worker with its cache version), the music and alarm sounds by name, and the
// service-worker diagnostics. No guard on any of them.
//
//   GET /manifest.json, /static/manifest.json   branded manifest
//   GET /service-worker.js, /sw.js             service worker (each falls back to the other)
//   GET /static/music/<path>, /alarm/<path>    sound files, confined to their folders
//   GET /test-sw                               whether static/service-worker.js is there
//   GET /favicon.ico                           the brand's icon (PNG)
#include "web/core/router.hpp"

#include <filesystem>

namespace qiv::web::shell {

struct PwaPaths {
    std::filesystem::path static_dir;  // install_root/static
    std::filesystem::path music_dir;   // MUSIC_PATH
    std::filesystem::path alarm_dir;   // ALARM_PATH
};

void register_pwa_routes(core::Router& router, const PwaPaths& paths);

}  // namespace qiv::web::shell
