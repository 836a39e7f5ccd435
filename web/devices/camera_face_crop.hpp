#pragma once
// The face crop of a pushed camera alarm. A camera measures its target rectangle on its
// sub-stream while the picture is the main stream, so the rectangle is scaled by main width /
// sub-stream width (asked of the camera and kept 300 s), unless the registry gives a
// `crop_scale`.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::web::devices {

inline constexpr double DEFAULT_CROP_SCALE = 1.5;
inline constexpr int BASE_REFERENCE_WIDTH = 1920;

class CameraCropScale {
public:
    CameraCropScale(std::filesystem::path cameras_file, std::shared_ptr<common::Clock> clock);

    // `get_camera_crop_scale`: the camera's `crop_scale`; else `width` / its sub-stream width;
    // else width / 1920 x 1.5; 1.5 without a width.
    double get_camera_crop_scale(const std::string& camera_ip, std::optional<int> width);
    // `get_camera_substream_resolution`: the width of the sub-stream of the registered camera at
    // `camera_ip`, asked over its JSON CGI; nullopt when it cannot be had.
    std::optional<int> get_camera_substream_resolution(const std::string& camera_ip);

    static constexpr std::chrono::seconds _cache_timeout{300};

private:
    std::filesystem::path file_;
    std::shared_ptr<common::Clock> clock_;
    std::mutex mu_;
    std::map<std::string, std::pair<int, std::chrono::steady_clock::time_point>> cache_;
};

// `crop_face_from_alarm`: the rectangle (`x`, `y`, `width`, `height`) of `rect`, scaled and padded
// by a fifth of its smaller side, cut from `image` and saved in `dir` as
// face_<stamp>_<type>.jpg at quality 90. The file name, or nullopt when there is no crop (logged
// when something failed).
std::optional<std::string> crop_face_from_alarm(const std::string& image, const nlohmann::ordered_json& rect,
                                                const std::string& stamp, const std::string& type,
                                                const std::string& camera_ip, CameraCropScale& scale,
                                                const std::filesystem::path& dir);

}  // namespace qiv::web::devices
