#include "audio/album_art_ix.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace qiv::audio {

std::optional<std::string> encode_album_art_ix(const image::ix::Image& picture) {
    return image::ix::encode_ix_fit(picture, 200, 200, "cover", image::ix::IX_ALBUM_ART_CAP);
}

AlbumArtIx::AlbumArtIx(AlbumArtIxHooks hooks, std::string server_id)
    : hooks_(std::move(hooks)), server_id_(std::move(server_id)) {}

void AlbumArtIx::_cache_album_art_ix(const std::string& hash, const image::ix::Image& picture) {
    if (!hooks_.encode || hash.empty() || picture.px.empty()) return;
    {
        std::lock_guard lk(mu_);
        for (const auto& [h, bytes] : copies_)
            if (h == hash) return;
    }
    // Encoding takes a while: not under the lock.
    auto ix = hooks_.encode(picture);
    if (!ix) {
        common::log("⚠️ Album art IX copy exceeds its size cap; not cached (" + hash + ")");
        return;
    }
    std::lock_guard lk(mu_);
    for (const auto& [h, bytes] : copies_)
        if (h == hash) return;
    if (copies_.size() >= kAlbumArtIxKept) copies_.pop_front();
    copies_.emplace_back(hash, std::move(*ix));
}

void AlbumArtIx::_publish_album_art_ix(const std::string& hash, const std::string& client_id) {
    if (!hooks_.encode || !hooks_.target_chipids || !hooks_.publish_original || hash.empty()) return;
    std::string ix;
    {
        std::lock_guard lk(mu_);
        const auto it =
            std::find_if(copies_.begin(), copies_.end(), [&](const auto& c) { return c.first == hash; });
        if (it == copies_.end()) return;
        ix = it->second;
    }
    const std::vector<std::string> chips = hooks_.target_chipids(server_id_);
    std::vector<std::string> targets;
    if (!client_id.empty())
        for (const auto& chip : chips)
            if (client_id.find(chip) != std::string::npos) targets.push_back(chip);
    if (targets.empty()) targets = chips;
    // Claimed under the lock, so two threads reporting the same cover send it once; sent once it
    // is released (this runs on the broker client's network thread at the play cap), in the order
    // claimed, so a panel's retained copy ends as the last cover claimed for it.
    auto lk = outbox_.hold(mu_);
    for (const auto& chip : targets) {
        auto [it, fresh] = sent_.try_emplace(chip);
        if (!fresh && it->second == hash) continue;
        std::string before = fresh ? std::string() : it->second;
        it->second = hash;
        outbox_.add([this, chip, hash, ix, before = std::move(before)] {
            if (hooks_.publish_original(kAlbumArtTopicPrefix + chip, ix, 1, true)) return;
            common::log("⚠️ Album art IX publish to " + chip + " failed");
            std::lock_guard relk(mu_);
            if (auto it = sent_.find(chip); it != sent_.end() && it->second == hash) {
                if (before.empty())
                    sent_.erase(it);
                else
                    it->second = before;
            }
        });
    }
}

}  // namespace qiv::audio
