/*
 * Keeps the latest claim heard for each key and works out from them which console leads. note()
 * records claims, leader_key() filters and ranks them, and is_leader() compares the winner with
 * this console's own key. One mutex guards the claims and both counters, and it isn't recursive,
 * so is_leader() calls leader_key() without holding it.
 */
#include "runtime/cloud_election.hpp"

#include <cctype>
#include <vector>

#include "common/clock.hpp"

namespace qiv::runtime {

std::string cloud_claim_server_id(std::string_view console_name) {
    std::string out;
    // A slash in the name becomes "_" too, so "Den/2" gives "Den_2" and the key's "/" still marks
    // where the server id starts. The unsigned char keeps bytes above 127 valid for isalnum.
    for (unsigned char c : console_name)
        out.push_back(std::isalnum(c) || c == '_' || c == '-' ? char(c) : '_');
    return out.empty() ? "unknown" : out;
}

bool cloud_claim_key_matches(std::string_view key, std::string_view device_uuid) {
    if (device_uuid.empty()) return false;
    // Requiring the "/" stops identity "abc" from matching "abcd/den".
    return key == device_uuid ||
           (key.starts_with(device_uuid) && key.substr(device_uuid.size()).starts_with('/'));
}

CloudClaimBoard::CloudClaimBoard(std::shared_ptr<common::Clock> clock) : clock_(std::move(clock)) {}

void CloudClaimBoard::note(const std::string& key, double sender_time) {
    const double now = clock_->wall_seconds();
    std::lock_guard lk(mu_);
    auto [it, added] = claims_.try_emplace(key);
    // Set on insertion only, so repeated heartbeats don't change a key's rank in ties.
    if (added) it->second.first_heard = ++order_;
    it->second.sender_time = sender_time;
    it->second.heard_at = now;
}

std::optional<std::string> CloudClaimBoard::leader_key(std::string_view device_uuid) const {
    const double now = clock_->wall_seconds();
    std::vector<std::pair<std::string, Claim>> fresh;
    {
        std::lock_guard lk(mu_);
        for (const auto& [key, claim] : claims_)
            if (claim.heard_at >= now - kCloudClaimFreshSec && cloud_claim_key_matches(key, device_uuid))
                fresh.emplace_back(key, claim);
    }
    // One fresh key with a server id rules out the bare ones: "abc/den" at time 100 beats "abc" at
    // 200.
    bool qualified = false;
    for (const auto& [key, claim] : fresh) qualified = qualified || key.find('/') != std::string::npos;
    const std::pair<std::string, Claim>* best = nullptr;
    for (const auto& entry : fresh) {
        if (qualified && entry.first.find('/') == std::string::npos) continue;
        if (!best || entry.second.sender_time > best->second.sender_time ||
            (entry.second.sender_time == best->second.sender_time &&
             entry.second.first_heard < best->second.first_heard))
            best = &entry;
    }
    if (!best) return std::nullopt;
    return best->first;
}

bool CloudClaimBoard::is_leader(std::string_view device_uuid, std::string_view server_id) const {
    if (device_uuid.empty()) return true;
    const auto leader = leader_key(device_uuid);
    // With no fresh claim, this console counts as leader.
    if (!leader) return true;
    if (leader->find('/') != std::string::npos)
        return *leader == std::string(device_uuid) + "/" + std::string(server_id);
    return *leader == device_uuid;
}

std::uint64_t CloudClaimBoard::next_generation() {
    std::lock_guard lk(mu_);
    return ++gen_;
}

std::uint64_t CloudClaimBoard::generation() const {
    std::lock_guard lk(mu_);
    return gen_;
}

}  // namespace qiv::runtime
