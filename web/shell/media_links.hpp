#pragma once
// What the media part reaches in the web application: the shared publisher, the broker settings
// and the guards.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "web/media/web_media.hpp"

namespace qiv::web::shell {

class RouteGuards;

// Lives as long as the web application, and longer than the media part built with it.
class MediaLinks final : public media::MediaPublisher,
                         public media::MediaBrokerSettings,
                         public media::MediaAccess {
public:
    struct Parts {
        const std::unique_ptr<RouteGuards>& guards;  // read on every call
    };
    explicit MediaLinks(Parts parts);

    // Points the context at every part this object stands for.
    void add_to(media::MediaContext& ctx);

    void publish(const std::string& topic, const std::string& payload, bool retain) override;
    std::optional<std::string> publish_confirmed(const std::string& topic, const std::string& payload,
                                                 std::chrono::milliseconds wait) override;

    std::string console_name() override;
    std::optional<common::BrokerAddress> broker() override;

    bool may_control(core::Request& req) override;

private:
    Parts p_;
};

}  // namespace qiv::web::shell
