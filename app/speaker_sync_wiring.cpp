// The speaker clock sync in the backend: built on the first broker connect that can build it,
// and fed every play command the console sends or sees.
#include "audio/speaker_sync.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "app/qiv_app.hpp"
#include "runtime/mqtt_hub.hpp"

namespace qiv::runtime::app {

std::shared_ptr<audio::SpeakerSyncService> QIVApp::speaker_sync() const {
    std::lock_guard lk(speaker_sync_mu_);
    return speaker_sync_;
}

// Holds the mutex for the whole build, so two connects at once cannot create two services. Once
// one exists, further calls return at once; after a failure speaker_sync_ stays null and the next
// call tries again.
void QIVApp::_speaker_sync_start() {
    std::lock_guard lk(speaker_sync_mu_);
    if (speaker_sync_) return;
    // Trimmed and lowercased first, so " OFF " disables the sync too. An unset or empty variable
    // leaves it on.
    const std::string flag = common::to_lower(common::trim(common::env_get("QIV_SPEAKER_SYNC").value_or("")));
    if (flag == "0" || flag == "false" || flag == "off" || flag == "no") return;
    try {
        int port = audio::kSpeakerSyncPort;
        const std::string port_text = common::trim(common::env_get("QIV_SPEAKER_SYNC_PORT").value_or(""));
        if (!port_text.empty()) {
            std::size_t used = 0;
            port = std::stoi(port_text, &used);
            // stoi stops at the first character that is no digit: "7000x" gives 7000 with used 4
            // of 5, and is rejected here. Text such as "abc" already throws inside stoi.
            if (used != port_text.size() || port < 1 || port > 65535)
                throw std::invalid_argument("invalid QIV_SPEAKER_SYNC_PORT: " + port_text);
        }
        auto publish = [this](const std::string& topic, const std::string& payload, std::string& error) {
            // Looked up for each message, so the service never holds on to an old client.
            auto client = hub_ ? hub_->client() : nullptr;
            if (!client) {
                error = "no MQTT client";
                return false;
            }
            const auto r = client->publish(topic, payload, 0, false);
            // Only a publish that has already failed is reported; one still pending counts as
            // sent.
            if (r.done() && !r.ok()) {
                error = r.error().empty() ? "publish failed" : r.error();
                return false;
            }
            return true;
        };
        auto service = std::make_shared<audio::SpeakerSyncService>(std::move(publish), port);
        service->start();
        speaker_sync_ = std::move(service);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ speaker_sync unavailable: ") + e.what());
    }
}

}  // namespace qiv::runtime::app
