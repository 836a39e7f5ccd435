#pragma once
// The HTTP client of one door station (`FanvilController`: door relays, still pictures, DTMF
// in a call) and the registry of every configured station (`FanvilManager`).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/job_queue.hpp"
#include "telephony/door_registry.hpp"

namespace qiv::telephony {

// The password of an entry that has no `password` key at all: QIV_DOOR_DEFAULT_PASSWORD, else
// the factory value.
std::string door_default_password();

struct DoorHttpResult {
    bool ok = false;
    int status = 0;
    std::string text;  // the body on success, else the reason
    std::string content_type;
};

class FanvilController {
public:
    struct Config {
        std::string ip;
        int port = 80;
        std::string username = "admin";
        std::string password;  // in clear
        std::string name;
        int door_count = 1;
        double timeout = 3.0;
        std::string device_id, sip_ext, rtsp_url, go2rtc_url, go2rtc_stream, snapshot_path;
        std::string dtmf_code = "#";
    };
    explicit FanvilController(Config config);

    bool open_door(int door_num = 1);
    bool send_dtmf_open(SIPClient& client, const std::string& dtmf_code = "*");
    // (bytes, content type), or nullopt.
    std::optional<std::pair<std::string, std::string>> fetch_snapshot();
    nlohmann::ordered_json test_connection();
    nlohmann::ordered_json to_dict(bool include_secret = false) const;
    const Config& config() const { return cfg_; }

    // GET `path` with Basic first (Digest after a 401; stations once seen to challenge go
    // straight to Digest). `whole_uri`: the digest URI keeps the query.
    DoorHttpResult request(const std::string& path, bool whole_uri);

private:
    Config cfg_;
    std::mutex door_mu_;
    std::mutex snap_mu_;
    std::optional<std::string> last_door_path_;
    std::optional<std::string> last_snapshot_path_;
};

class FanvilManager final : public DoorRegistry {
public:
    void load_from_config(const nlohmann::ordered_json& list) override;
    void load_from_file(const std::filesystem::path& path) override;
    std::size_t size() const override;
    std::vector<std::pair<std::string, std::string>> streams() const override;
    std::shared_ptr<FanvilController> get_device(const std::string& ip_or_id) const;
    std::shared_ptr<FanvilController> match_by_caller(const std::string& caller) const;
    std::vector<std::shared_ptr<FanvilController>> get_all() const;
    bool open_door(const std::string& ip, int door_num = 1);
    void open_door_async(const std::string& ip, int door, std::function<void(bool ok)> done) override;
    std::optional<bool> send_dtmf_open(const std::string& ip, const std::string& code,
                                       SIPClient& client) override;
    nlohmann::ordered_json to_list(bool include_secret = false) const;
    bool has_devices() const { return size() > 0; }

private:
    std::shared_ptr<FanvilController> pick(const std::string& ip) const;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::shared_ptr<FanvilController>>> devices_;  // file order
    // Door openings (seconds of HTTP each): one at a time, a few waiting.
    runtime::JobQueue door_jobs_{"Fanvil-Door", 8, runtime::JobQueue::WhenFull::refuse};
};

}  // namespace qiv::telephony
