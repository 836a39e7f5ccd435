#pragma once
// Routes by method and path pattern. Patterns use "<name>" for one path segment,
// "<int:name>" for digits and "<path:name>" for the rest of the path (slashes included).
//
// Ordinary handlers run on the server's few request workers, shared by every page and API
// call: they must answer in milliseconds. A route that waits (a peer's reply, an MQTT answer,
// an encoder ending) is registered with slow(): its handler runs on the slow pool and answers
// through a Responder, now or later (see web/core/responder.hpp).
#include "web/core/http.hpp"
#include "web/core/responder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qiv::web::core {

class WebSocketEndpoint;

using Handler = std::function<Response(Request&)>;
// A slow route's handler: answers through `answer`, on any thread, exactly once.
using SlowHandler = std::function<void(Request&, Responder answer)>;
// Decides from the head of a request (path, query, headers, session) before its body is read;
// an answer refuses the request and the body is never read.
using RouteGuard = std::function<std::optional<Response>(Request&)>;

struct RouteOptions {
    // This route's body limit; the server's small default when not given.
    std::optional<std::uint64_t> max_body_bytes{};
    // File parts of a multipart body are streamed to temporary files (`Request::files`). Other
    // routes get a multipart body as plain bytes in `body`, under their limit.
    bool accepts_multipart = false;
    RouteGuard guard{};
};

struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    Handler handler;           // ordinary routes
    SlowHandler slow_handler;  // slow routes
    std::optional<SlowRoute> slow;
    RouteOptions options;
    std::shared_ptr<WebSocketEndpoint> websocket;  // upgrade requests go there
};

class Router {
public:
    // `methods` such as "GET" or "GET,POST". GET routes also answer HEAD.
    void add(std::string_view methods, std::string_view pattern, Handler handler, RouteOptions options = {});
    void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
    void post(std::string_view pattern, Handler handler, RouteOptions options = {}) {
        add("POST", pattern, std::move(handler), std::move(options));
    }
    // A route that waits: its handler runs on the slow pool, within the route's limits. It answers
    // through the Responder, now or later from any thread; or, in the second form, it blocks and
    // returns the answer.
    void slow(std::string_view methods, std::string_view pattern, SlowRoute limits, SlowHandler handler,
              RouteOptions options = {});
    void slow(std::string_view methods, std::string_view pattern, SlowRoute limits, Handler handler,
              RouteOptions options = {});
    // WebSocket upgrades of GET `pattern`, once the guard lets them through, become connections
    // of `endpoint` (see web/core/websocket_server.hpp); other requests there answer 426.
    void websocket(std::string_view pattern, std::shared_ptr<WebSocketEndpoint> endpoint,
                   RouteOptions options = {});

    struct Match {
        const Route* route = nullptr;  // null: no route for this method
        Params params;
        bool path_known = false;  // some route has this path (so 405 rather than 404)
    };
    Match match(std::string_view method, std::string_view path) const;
    std::vector<const Route*> all() const;

private:
    struct Segment {
        enum Kind { Literal, Any, Int, Rest } kind = Literal;
        std::string text;  // literal text or parameter name
    };
    struct Compiled {
        Route route;
        std::vector<Segment> segments;
        int specificity = 0;
    };
    static bool match_one(const Compiled& c, const std::vector<std::string_view>& parts, Params& params);
    void reindex();
    void insert(Route route);
    std::vector<Compiled> routes_;
    // The routes to try for a path, in order: those that begin with the path's first two
    // segments as literals, merged with every route that does not begin with two literals.
    std::unordered_map<std::string, std::vector<std::size_t>> by_prefix_;
    std::vector<std::size_t> others_;
};

}  // namespace qiv::web::core
