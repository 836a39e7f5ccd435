#pragma once
// Election of the one console that holds the cloud bridge among consoles sharing a cloud
// identity: claim heartbeats heard on the local broker, newest sender time wins.
//
// A claim counts as fresh for 30 s from when this console heard it, not by the sender's clock:
// a console whose clock runs ahead cannot keep the lead once it has stopped claiming.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

inline constexpr double kCloudClaimFreshSec = 30.0;

// The server id of a claim key: the console name with everything outside letters, digits, "_"
// and "-" replaced by "_"; "unknown" when empty.
std::string cloud_claim_server_id(std::string_view console_name);
// Whether a claim key belongs to the identity: the id alone or the id and "/".
bool cloud_claim_key_matches(std::string_view key, std::string_view device_uuid);

class CloudClaimBoard {
public:
    explicit CloudClaimBoard(std::shared_ptr<common::Clock> clock);

    // A claim heard now with the sender's time.
    void note(const std::string& key, double sender_time);
    // The key of the current holder among fresh claims of the identity; nullopt when none.
    std::optional<std::string> leader_key(std::string_view device_uuid) const;
    // Whether this console (identity and server id) holds the bridge.
    bool is_leader(std::string_view device_uuid, std::string_view server_id) const;

    // Generation of the running claim loop.
    std::uint64_t next_generation();
    std::uint64_t generation() const;

private:
    struct Claim {
        double sender_time = 0;
        double heard_at = 0;
        std::uint64_t first_heard = 0;  // order of first hearing, for ties
    };
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;
    std::map<std::string, Claim, std::less<>> claims_;
    std::uint64_t order_ = 0;
    std::uint64_t gen_ = 0;
};

}  // namespace qiv::runtime
