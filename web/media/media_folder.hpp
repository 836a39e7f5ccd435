#pragma once
// One folder of sound files that the pages list, upload to and delete from (music, alarms, the
// call to prayer): its audio names, uploads stored under a free name, deletions by name, and the
// real path of a file that a setting or a request names.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/core/router.hpp"

namespace qiv::web::media {

inline constexpr std::uint64_t kMediaUploadMaxBytes = 104857600;  // 100 MiB

// The part of a client's file name after its last "/" or "\\".
std::string last_path_component(const std::string& name);

class MediaFolder {
public:
    // `label` starts the upload's log line ("Music", "Alarm").
    MediaFolder(std::filesystem::path dir, std::string label);

    const std::filesystem::path& dir() const { return dir_; }

    // The real path of the regular file that `name` names: one plain file name, whose real path
    // (links followed) still lies inside the folder. nullopt otherwise.
    std::optional<std::filesystem::path> file(std::string_view name) const;

    // The regular files with an audio extension, in directory order; nullopt when the folder is
    // missing. Throws when it cannot be read.
    std::optional<std::vector<std::string>> audio_files() const;

    // {files}: the audio names; 404 {error: "مسیر <folder> وجود ندارد"} when the folder is
    // missing, 500 {error: "خطا: ..."} when it cannot be read.
    core::Response list() const;

    // The multipart part `file` stored under its last path component, or the first free
    // "<base>_<n><ext>": {success, filename}; 400 or 500 {error} otherwise.
    core::Response upload(core::Request& req);
    // The body's `filenames` deleted: {success} or 400 {error: one line per name that failed};
    // the names deleted go to `removed`.
    core::Response remove(core::Request& req, std::vector<std::string>* removed = nullptr) const;

    // Options of an upload route: the file limit plus the multipart envelope, the guard first.
    static core::RouteOptions upload_options(core::RouteGuard guard = {});

private:
    std::filesystem::path dir_;
    std::string label_;
    std::mutex upload_mu_;  // choosing a free name and storing under it
};

}  // namespace qiv::web::media
