/*
 * Cuts the face out of an alarm picture and works out the scale that maps the camera's rectangle
 * onto it. The rectangle is multiplied by a scale taken from the registry, else from the camera's
 * sub-stream width, else from a fixed reference width. Finding the sub-stream width may mean
 * asking the camera over the network, so found widths are cached under a mutex. Failures are
 * logged or passed over and end in no crop or a fallback scale, so the alarm itself goes on.
 */
#include "web/devices/camera_face_crop.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "image/jpeg_writer.hpp"
#include "image/smartpanel_ix.hpp"
#include "web/devices/camera_alarm_event.hpp"
#include "web/devices/camera_cgi.hpp"
#include "web/devices/cameras_file.hpp"

namespace qiv::web::devices {

using nlohmann::ordered_json;

namespace {

constexpr int kFaceQuality = 90;

// Returns a copy of the first entry with this address, since the list it comes from is local.
std::optional<ordered_json> camera_by_ip(const std::filesystem::path& file, const std::string& ip) {
    const auto cameras = read_cameras(file);
    if (!cameras) return std::nullopt;
    for (const auto& c : *cameras)
        if (c.is_object() && common::trim(common::field_text(c, "ip")) == ip) return c;
    return std::nullopt;
}

// W of "<something>:<W>x<H>".
std::optional<int> width_of_resolution(const std::string& text) {
    // For "sub:704x576" this gives 704. A missing colon, a second one, or an empty width or height
    // gives nullopt.
    const auto parts = common::split(text, ':');
    if (parts.size() != 2) return std::nullopt;
    const auto x = parts[1].find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= parts[1].size()) return std::nullopt;
    const std::string w = parts[1].substr(0, x), h = parts[1].substr(x + 1);
    const auto all_digits = [](const std::string& s) {
        // Six digits at most, so stoi below cannot overflow.
        return s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!all_digits(w) || !all_digits(h)) return std::nullopt;
    return std::stoi(w);
}

// A coordinate of the rectangle: `lower` else `upper` else 0.
double coordinate(const ordered_json& rect, const char* lower, const char* upper) {
    // A present lower-case key decides even when its value is no number: the result is then 0 and
    // the upper-case key is not tried.
    if (const ordered_json* v = common::json_field(rect, lower)) return common::number_value(*v).value_or(0);
    if (const ordered_json* v = common::json_field(rect, upper)) return common::number_value(*v).value_or(0);
    return 0;
}

// Python's int() of a scaled coordinate, kept within the range any picture can have.
long long cut(double v) {
    // Converting a double outside the range of long long is undefined, so the value is clamped
    // first. The limit also leaves room for the sums made with it later.
    return static_cast<long long>(std::clamp(v, -1e12, 1e12));
}

}  // namespace

CameraCropScale::CameraCropScale(std::filesystem::path cameras_file, std::shared_ptr<common::Clock> clock)
    : file_(std::move(cameras_file)), clock_(clock ? std::move(clock) : common::system_clock()) {}

double CameraCropScale::get_camera_crop_scale(const std::string& camera_ip, std::optional<int> width) {
    // A registry that cannot be read must not stop the crop; the scale is then derived below.
    try {
        if (const auto camera = camera_by_ip(file_, camera_ip)) {
            // A number set for the camera is used as it is and saves asking the camera.
            if (const ordered_json* given = common::json_field(*camera, "crop_scale"))
                if (const auto scale = common::number_value(*given)) return *scale;
        }
    } catch (const std::exception&) {
    }
    if (!width || *width <= 0) return DEFAULT_CROP_SCALE;
    // The picture is in main size and the rectangle in sub-stream size, so their widths give the
    // factor: 1920 over 640 is 3.
    if (const auto sub = get_camera_substream_resolution(camera_ip); sub && *sub > 0)
        return static_cast<double>(*width) / *sub;
    return static_cast<double>(*width) / BASE_REFERENCE_WIDTH * DEFAULT_CROP_SCALE;
}

std::optional<int> CameraCropScale::get_camera_substream_resolution(const std::string& camera_ip) {
    {
        // Held only to read the cache and again to store, never during the requests, so a slow
        // camera does not block crops for others. Two callers may then ask the same camera at
        // once, and the later answer replaces the earlier.
        std::lock_guard lock(mu_);
        const auto it = cache_.find(camera_ip);
        if (it != cache_.end() && clock_->now() - it->second.second < _cache_timeout) return it->second.first;
    }
    try {
        const auto camera = camera_by_ip(file_, camera_ip);
        if (!camera) return std::nullopt;
        const CameraLogin login = camera_login(*camera);
        const std::string channel = std::to_string(login.channel);
        common::HttpOptions opts;
        opts.auth = common::HttpAuthKind::Digest;
        // Applies to each request, and a camera that fails the first is asked a second time, so
        // the caller may wait for both.
        opts.timeout = std::chrono::seconds(5);

        std::optional<int> width;
        if (const auto encode = cgi_content(cgi_post(login, "get.encode", {{"channel", channel}}, opts))) {
            if (const ordered_json* v =
                    cgi_field(*encode, {"channel", "substream", "videoformat", "resolution", "value"}))
                width = width_of_resolution(common::json_text(*v));
        }
        // The second source, tried when the first command fails or its resolution text cannot be
        // read.
        if (!width) {
            const auto status =
                cgi_content(cgi_post(login, "get.record.status", ordered_json::object(), opts));
            if (status && status->is_array()) {
                for (const auto& item : *status) {
                    const ordered_json* id = cgi_field(item, {"channel", "id"});
                    if (!id || common::json_text(*id) != channel) continue;
                    if (const ordered_json* v = cgi_field(item, {"channel", "record", "subresolution"}))
                        width = width_of_resolution(common::json_text(*v));
                    // The first entry for the channel settles it, even without a readable
                    // resolution.
                    break;
                }
            }
        }
        // A failure is not cached, so the next alarm asks again.
        if (!width) {
            common::log("[Crop] ⚠️ No sub-stream resolution from " + camera_ip);
            return std::nullopt;
        }
        std::lock_guard lock(mu_);
        cache_[camera_ip] = {*width, clock_->now()};
        return width;
    } catch (const std::exception& e) {
        common::log("[Crop] ⚠️ Sub-stream resolution of " + camera_ip + ": " + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> crop_face_from_alarm(const std::string& image, const ordered_json& rect,
                                                const std::string& stamp, const std::string& type,
                                                const std::string& camera_ip, CameraCropScale& scale,
                                                const std::filesystem::path& dir) {
    try {
        double x = coordinate(rect, "x", "X"), y = coordinate(rect, "y", "Y");
        const ordered_json* wv = common::json_field(rect, "width");
        const ordered_json* hv = common::json_field(rect, "height");
        double w = wv ? common::number_value(*wv).value_or(0) : 0;
        double h = hv ? common::number_value(*hv).value_or(0) : 0;
        // The caller tests only the width; a rectangle without height ends here, before the costly
        // decoding.
        if (w <= 0 || h <= 0) return std::nullopt;

        std::string error;
        const auto picture = image::ix::decode_image(image, &error);
        if (!picture) throw std::runtime_error(error.empty() ? "picture does not decode" : error);
        const long long W = picture->width, H = picture->height;
        // Uses the decoded width and not one the camera claims, as the crop is cut from these
        // pixels.
        const double s = scale.get_camera_crop_scale(camera_ip, picture->width);
        const long long sx = cut(x * s), sy = cut(y * s), sw = cut(w * s), sh = cut(h * s);
        // Padding is a fifth of the shorter side. At scale 3 a 40x60 rectangle at (100, 50)
        // becomes 120x180 at (300, 150) with padding 24, so the cut runs from (276, 126) to (444,
        // 354), which is 168x228 pixels.
        const long long padding = cut(static_cast<double>(std::min(sw, sh)) * 0.2);
        const long long x1 = std::max(0LL, sx - padding), y1 = std::max(0LL, sy - padding);
        const long long x2 = std::min(W, sx + sw + padding), y2 = std::min(H, sy + sh + padding);
        // Nothing is left when the rectangle lies outside the picture. Past this point the cut is
        // within its bounds, which the row copy below relies on.
        if (x2 <= x1 || y2 <= y1) return std::nullopt;

        const int cw = static_cast<int>(x2 - x1), ch = static_cast<int>(y2 - y1);
        std::vector<unsigned char> rgb(static_cast<std::size_t>(cw) * ch * 3);
        for (int row = 0; row < ch; ++row) {
            // The source has four bytes a pixel and the encoder gets three, so each pixel's fourth
            // byte is left out.
            const std::uint8_t* from = &picture->px[((y1 + row) * W + x1) * 4];
            unsigned char* to = &rgb[static_cast<std::size_t>(row) * cw * 3];
            for (int col = 0; col < cw; ++col) std::copy_n(from + col * 4, 3, to + col * 3);
        }
        const auto jpeg = image::encode_jpeg(rgb.data(), cw, ch, 3, kFaceQuality);
        if (!jpeg) throw std::runtime_error("JPEG encoding failed");
        const std::string name = "face_" + stamp + "_" + file_safe_type(type) + ".jpg";
        // The directory is not created here; save_pictures has already done so before it calls.
        if (!common::atomic_write(dir / name, *jpeg, &error)) throw std::runtime_error(error);
        // The bare name, without the directory, is what the record stores as face_path.
        return name;
    } catch (const std::exception& e) {
        common::log(std::string("[CameraAlarm] ⚠️ Crop error: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace qiv::web::devices
