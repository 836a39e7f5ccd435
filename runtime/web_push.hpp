#pragma once
// Browser Web Push: the console's VAPID key pair, the stored browser subscriptions, and the
// encrypted push of one notification record to each of them (aes128gcm payload encryption,
// VAPID ES256 authorisation), on OpenSSL and the common HTTP client.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::runtime {

struct VapidKeys {
    std::string private_pem;  // EC P-256, traditional unencrypted PEM
    std::string public_key;   // uncompressed point, base64url without padding (87 characters)
};

// `vapid_keys.json`: the stored pair when it holds both values, else a new pair written with
// owner-only access; nullopt when no pair could be made.
std::optional<VapidKeys> load_or_create_vapid_keys(const std::filesystem::path& file);

// The aes128gcm body (one record) for a browser's `p256dh` public point and `auth` secret, both
// raw bytes; nullopt when the keys are unusable.
std::optional<std::string> encrypt_push_payload(std::string_view plaintext, std::string_view ua_public,
                                                std::string_view auth_secret);

// "vapid t=<ES256 JWT>, k=<public key>" for the endpoint's origin, valid 12 hours from `now`
// (seconds since the epoch); nullopt when the endpoint has no origin or the key cannot sign.
std::optional<std::string> vapid_authorization(const std::string& endpoint, const VapidKeys& keys,
                                               const std::string& subject, std::int64_t now);

// Only https endpoints with a host are stored and pushed to.
bool is_storable_push_endpoint(const std::string& endpoint);

// `push_subscriptions.json`: an array of subscriptions as the browser gave them, at most one per
// endpoint. Every read-modify-write runs under one lock.
class PushSubscriptions {
public:
    explicit PushSubscriptions(std::filesystem::path file);
    std::vector<nlohmann::ordered_json> _get_push_subscriptions() const;
    bool _save_push_subscriptions(const std::vector<nlohmann::ordered_json>& subs);
    void _add_push_subscription(const nlohmann::ordered_json& subscription);
    void _remove_push_subscription(const std::string& endpoint);
    // Drops the expired endpoints; how many entries went.
    std::size_t remove_expired(const std::set<std::string>& endpoints);

private:
    std::vector<nlohmann::ordered_json> read_unlocked() const;
    bool save_unlocked(const std::vector<nlohmann::ordered_json>& subs);
    std::filesystem::path file_;
    mutable std::mutex mu_;
};

class WebPush {
public:
    // `subject` is the VAPID contact claim ("mailto:...").
    WebPush(const std::filesystem::path& support_dir, std::string subject);
    std::optional<VapidKeys> _load_or_create_vapid_keys();
    PushSubscriptions& subscriptions() { return subs_; }
    // Pushes one record to every stored subscription (blocking; callers run it on a thread).
    void _send_web_push(const nlohmann::ordered_json& payload);

private:
    std::filesystem::path keys_file_;
    std::string subject_;
    std::mutex keys_mu_;  // one pair even when two first pushes race
    PushSubscriptions subs_;
};

}  // namespace qiv::runtime
