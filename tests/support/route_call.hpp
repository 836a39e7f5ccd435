#pragma once
// A route called the way the server hands it a request from the console itself, for tests of
// route files without a listener.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "web/core/detail/responder_state.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

// (status, body read as JSON) of `method` `path` with `body` sent as JSON (no body when null). A
// slow route is awaited (30 s at most) the way the server awaits its answer.
inline std::pair<int, nlohmann::ordered_json> call_route(web::core::Router& router, const std::string& method,
                                                         const std::string& path,
                                                         const nlohmann::ordered_json& body = nullptr) {
    const auto match = router.match(method, path);
    EXPECT_TRUE(match.route) << method << " " << path;
    if (!match.route) return {0, nullptr};
    web::core::Request req;
    req.method = method;
    req.path = path;
    req.path_params = match.params;
    req.peer_address = "127.0.0.1";
    if (!body.is_null()) req.body = body.dump();
    web::core::Response r;
    if (match.route->slow_handler) {
        auto answered = std::make_shared<std::promise<web::core::Response>>();
        auto future = answered->get_future();
        match.route->slow_handler(
            req, web::core::Responder(std::make_shared<web::core::Responder::State>(
                     method + " " + path,
                     [answered](web::core::Response res) { answered->set_value(std::move(res)); }, nullptr)));
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << method << " " << path << " never answered";
            return {0, nullptr};
        }
        r = future.get();
    } else {
        r = match.route->handler(req);
    }
    return {r.status, nlohmann::ordered_json::parse(r.body(), nullptr, false)};
}

}  // namespace qiv::test
