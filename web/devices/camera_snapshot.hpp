#pragma once
// The snapshot proxy: a still picture from a camera, found by trying the usual snapshot paths
// (the one that last worked first), and a generated error picture when none answers.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.hpp"

namespace qiv::web::core {
class Response;
}

namespace qiv::web::devices {

// `_camera_snapshot_path_cache`: camera id -> the path that last gave a picture.
class SnapshotPathCache {
public:
    std::optional<std::string> get(const std::string& id) const;
    void set(const std::string& id, const std::string& path);
    void forget(const std::string& id);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> paths_;
};

using SnapshotGet =
    std::function<common::HttpResponse(const std::string& url, const common::HttpOptions& opts)>;

// The candidate paths for `channel`, in order.
std::vector<std::string> snapshot_paths(int channel);

// The stored password of a device entry: Base64 of UTF-8, else the stored text as it is.
std::string decode_device_password(const std::string& stored);

// libcurl's texts for a time-out, and for a connection that was refused (or had no route).
bool is_timeout_error(const std::string& error);
bool is_refused_error(const std::string& error);

struct SnapshotResult {
    std::optional<std::string> image;  // the camera's picture
    std::string last_failure;          // empty when nothing failed
};

// At most five paths of `camera` (a registry entry), Basic then Digest with a user name.
SnapshotResult fetch_camera_snapshot(const nlohmann::ordered_json& camera, SnapshotPathCache& cache,
                                     const SnapshotGet& get);

// The 320 x 240 picture that says the camera did not answer.
std::optional<std::string> camera_error_jpeg(const std::string& name, const std::string& failure);

// The route's answer: the picture, the error picture, or 502 when neither can be had.
core::Response camera_snapshot_response(const nlohmann::ordered_json& camera, SnapshotPathCache& cache,
                                        const SnapshotGet& get);

}  // namespace qiv::web::devices
