#pragma once
// The media part's links filled with functions, so a test states only what it watches. A part
// reaches the media part when one of its functions is set; an empty function in it does what the
// media part does without that part.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "web/media/web_media.hpp"

namespace qiv::test {

struct MediaHookFns final : web::media::MediaPublisher,
                            web::media::MediaBrokerSettings,
                            web::media::MediaAccess {
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_fn;
    std::function<std::optional<std::string>(const std::string& topic, const std::string& payload,
                                             std::chrono::milliseconds wait)>
        publish_confirmed_fn;

    std::function<std::string()> console_name_fn;
    std::function<std::optional<common::BrokerAddress>()> broker_fn;

    std::function<bool(web::core::Request&)> may_control_fn;

    // Lives as long as the media part built with it.
    void add_to(web::media::MediaContext& ctx) {
        if (publish_fn || publish_confirmed_fn) ctx.publisher = this;
        if (console_name_fn || broker_fn) ctx.broker_settings = this;
        if (may_control_fn) ctx.access = this;
    }

    template <class Fn, class... Args>
    static auto call(const Fn& fn, Args&&... args) {
        using R = decltype(fn(std::forward<Args>(args)...));
        if (!fn) return R();
        return fn(std::forward<Args>(args)...);
    }

    void publish(const std::string& topic, const std::string& payload, bool retain) override {
        call(publish_fn, topic, payload, retain);
    }
    std::optional<std::string> publish_confirmed(const std::string& topic, const std::string& payload,
                                                 std::chrono::milliseconds wait) override {
        if (!publish_confirmed_fn) return "no publisher";
        return publish_confirmed_fn(topic, payload, wait);
    }

    std::string console_name() override { return call(console_name_fn); }
    std::optional<common::BrokerAddress> broker() override { return call(broker_fn); }

    bool may_control(web::core::Request& req) override { return call(may_control_fn, req); }
};

}  // namespace qiv::test
