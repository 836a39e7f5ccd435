#pragma once
// The maker's cloud account and backup service on loopback HTTPS, for one device: device calls
// must carry its X-Device-Uuid and X-Device-Token, backup calls its id and token as `uuid` and
// `password`. Every request is recorded; an answer can be forced on the account calls.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qiv::test {

class HttpsFileServer;

class FakeCloudService {
public:
    struct Seen {
        std::string method, target, body;
        bool device_ok = false;  // device headers (or backup fields) matched
    };

    FakeCloudService(const std::filesystem::path& work_dir, std::string device_id, std::string token);
    ~FakeCloudService();
    bool ok() const;
    std::string base() const;  // https://127.0.0.1:<port>
    std::filesystem::path ca_file() const;

    // The device whose credentials are accepted.
    void set_device(std::string device_id, std::string token);
    // Every account call answers this (status, JSON body) until cleared.
    void force_answer(std::optional<std::pair<int, std::string>> answer);
    std::vector<Seen> seen() const;
    std::vector<std::string> linked() const;
    std::map<std::string, std::string> stored_backups() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<HttpsFileServer> server_;
};

}  // namespace qiv::test
