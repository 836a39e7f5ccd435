#pragma once
// A route called the way the server hands it a request from the console itself, for tests of
// route files without a listener.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

// (status, body read as JSON) of `method` `path` with `body` sent as JSON (no body when null).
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
    const auto r = match.route->handler(req);
    return {r.status, nlohmann::ordered_json::parse(r.body(), nullptr, false)};
}

}  // namespace qiv::test
