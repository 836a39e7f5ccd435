#pragma once
// A browser push service on loopback HTTPS: it makes each subscription's P-256 key and auth
// secret as a browser would, checks the VAPID token of every push against `k` and its own
// origin, decrypts the aes128gcm body with its own code and answers with the status a test sets.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::test {

class HttpsFileServer;

// RFC 8291 decryption of a one-record aes128gcm body with the receiver's raw P-256 private
// scalar and public point and its auth secret; nullopt when anything does not check out.
std::optional<std::string> decrypt_push_body(std::string_view body, std::string_view ua_private,
                                             std::string_view ua_public, std::string_view auth);

struct PushDelivery {
    std::string name;       // the subscription's name
    std::string plaintext;  // empty when decryption failed
    std::string problem;    // why the push was not acceptable; empty when it was
    std::string ttl;
};

class FakePushService {
public:
    explicit FakePushService(const std::filesystem::path& work_dir);
    ~FakePushService();
    bool ok() const;
    std::string error() const;
    std::filesystem::path ca_file() const;
    std::string origin() const;  // https://127.0.0.1:<port>
    // A browser subscription {"endpoint", "keys": {"p256dh", "auth"}} at <origin>/push/<name>.
    nlohmann::ordered_json subscribe(const std::string& name);
    void set_status(int status);
    std::vector<PushDelivery> deliveries() const;
    // Waits until at least `n` pushes came.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct Receiver {
        std::string priv, pub, auth;
    };
    PushDelivery accept(const std::string& name, const std::string& authorization,
                        const std::string& encoding, const std::string& ttl, const std::string& body);
    std::unique_ptr<HttpsFileServer> server_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, Receiver> receivers_;
    std::vector<PushDelivery> deliveries_;
    int status_ = 201;
};

}  // namespace qiv::test
