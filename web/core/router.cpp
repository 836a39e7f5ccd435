/*
 * Compiles path patterns into segments and finds the route for a method and a path. Every
 * registration ends in insert(), which keeps routes_ ordered by specificity and then rebuilds the
 * index of positions. match() picks one candidate list from the path's first two segments and
 * walks it in that order until a route fits both path and method. The Route pointers given out by
 * match() and all() point into routes_, so a later registration can leave them dangling.
 */
#include "web/core/router.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace qiv::web::core {

namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts = common::split(path, '/');
    // A leading "/" gives an empty first element.
    if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    return parts;
}

// Names are trimmed and upper-cased because match() compares them exactly: "get, post" becomes GET
// and POST. Empty items are dropped.
std::vector<std::string> method_list(std::string_view methods) {
    std::vector<std::string> out;
    for (auto& m : common::split(methods, ',')) {
        std::string up = common::to_upper(common::trim(m));
        if (!up.empty()) out.push_back(up);
    }
    return out;
}

}  // namespace

void Router::add(std::string_view methods, std::string_view pattern, Handler handler, RouteOptions options) {
    Route r;
    r.methods = method_list(methods);
    r.pattern = std::string(pattern);
    r.handler = std::move(handler);
    r.options = std::move(options);
    insert(std::move(r));
}

void Router::slow(std::string_view methods, std::string_view pattern, SlowRoute limits, SlowHandler handler,
                  RouteOptions options) {
    Route r;
    r.methods = method_list(methods);
    r.pattern = std::string(pattern);
    r.slow_handler = std::move(handler);
    r.slow = limits;
    r.options = std::move(options);
    insert(std::move(r));
}

void Router::slow(std::string_view methods, std::string_view pattern, SlowRoute limits, Handler handler,
                  RouteOptions options) {
    // The two-parameter lambda selects the SlowHandler overload, so this call does not recurse.
    // The answer is sent once the blocking handler returns.
    slow(
        methods, pattern, limits,
        [handler = std::move(handler)](Request& req, Responder answer) { answer.complete(handler(req)); },
        std::move(options));
}

void Router::websocket(std::string_view pattern, std::shared_ptr<WebSocketEndpoint> endpoint,
                       RouteOptions options) {
    Route r;
    r.methods = {"GET"};
    r.pattern = std::string(pattern);
    r.handler = [](Request&) {
        auto answer =
            Response::json(nlohmann::ordered_json{{"success", false}, {"error", "upgrade_required"}}, 426);
        answer.headers.set("Upgrade", "websocket");
        return answer;
    };
    r.options = std::move(options);
    r.websocket = std::move(endpoint);
    insert(std::move(r));
}

void Router::insert(Route route) {
    Compiled c;
    c.route = std::move(route);
    for (auto& part : split_path(c.route.pattern)) {
        Segment s;
        // "<int:id>" gives the kind Int and the name "id"; "<id>" gives Any. A prefix other than
        // int or path also gives Any, named by what follows the colon. "<>" is too short and stays
        // a literal.
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            std::string inner = part.substr(1, part.size() - 2);
            auto colon = inner.find(':');
            std::string conv = colon == std::string::npos ? "" : inner.substr(0, colon);
            s.text = colon == std::string::npos ? inner : inner.substr(colon + 1);
            s.kind = conv == "int" ? Segment::Int : conv == "path" ? Segment::Rest : Segment::Any;
        } else {
            s.text = part;
            // A literal adds 2, an int parameter 1 and the others nothing, so "/api/list" scores
            // 4, "/api/<int:id>" 3 and "/api/<name>" 2, and they are tried in that order.
            c.specificity += 2;
        }
        if (s.kind == Segment::Int) c.specificity += 1;
        c.segments.push_back(std::move(s));
    }
    // Literal segments win over parameters; among equals, the earlier registration.
    auto pos = std::upper_bound(routes_.begin(), routes_.end(), c.specificity,
                                [](int spec, const Compiled& other) { return spec > other.specificity; });
    // The search stops at the first route with a lower score, which puts the new one behind its
    // equals. Inserting shifts the positions after it, so the index must be rebuilt before the
    // next match().
    routes_.insert(pos, std::move(c));
    reindex();
}

namespace {

// The segments come from splitting on "/", so neither holds one and two different pairs cannot
// give the same key.
std::string prefix_key(std::string_view first, std::string_view second) {
    std::string key(first);
    key += '/';
    key += second;
    return key;
}

}  // namespace

void Router::reindex() {
    by_prefix_.clear();
    others_.clear();
    std::vector<std::optional<std::string>> keys;
    for (const auto& c : routes_) {
        const bool two = c.segments.size() >= 2 && c.segments[0].kind == Segment::Literal &&
                         c.segments[1].kind == Segment::Literal;
        keys.push_back(two ? std::optional(prefix_key(c.segments[0].text, c.segments[1].text))
                           : std::nullopt);
        // Creates an empty list for each key before the second pass. Otherwise a route without a
        // two-literal prefix would be left out of the lists whose first literal route comes after
        // it.
        if (two) by_prefix_[*keys.back()];
    }
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        if (!keys[i]) {
            others_.push_back(i);
            // Such a route may fit paths under any prefix, so it joins each list. Going through
            // routes_ in order keeps the lists sorted by specificity without a sort.
            for (auto& [key, list] : by_prefix_) list.push_back(i);
        } else {
            by_prefix_[*keys[i]].push_back(i);
        }
    }
}

namespace {

// A path's segments as views into it; a leading "/" gives no empty first segment.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> parts;
    // An empty path has no segments, but "/" has one empty segment. Empty pieces are kept: "/a/"
    // gives "a" and "", so it does not match the pattern "/a".
    if (path.empty()) return parts;
    if (path.front() == '/') path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

// On failure params may already hold values from earlier segments, so the caller passes a fresh
// list for each candidate.
bool Router::match_one(const Compiled& c, const std::vector<std::string_view>& parts, Params& params) {
    std::size_t i = 0;
    for (const auto& seg : c.segments) {
        if (i >= parts.size()) return false;
        const std::string_view p = parts[i++];
        switch (seg.kind) {
            case Segment::Literal:
                if (p != seg.text) return false;
                break;
            case Segment::Int:
                // The empty check is needed because all_of is true for an empty range. Length is
                // not limited, so a handler that converts the digits must allow for overflow.
                if (p.empty() ||
                    !std::all_of(p.begin(), p.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                    return false;
                params.emplace_back(seg.text, p);
                break;
            case Segment::Any:
                if (p.empty()) return false;
                params.emplace_back(seg.text, p);
                break;
            case Segment::Rest: {
                // The rest of the path as it was sent, slashes included.
                const std::string_view& last = parts.back();
                // The parts are views into one path, so the span from the start of p to the end of
                // the last part brings the slashes back. For "/files/a/b.txt" against
                // "/files/<path:name>" it is "a/b.txt". Pattern segments after this one are not
                // looked at.
                const std::string_view rest(p.data(),
                                            static_cast<std::size_t>(last.data() + last.size() - p.data()));
                if (rest.empty()) return false;
                params.emplace_back(seg.text, rest);
                return true;
            }
        }
    }
    // Parts left over mean the path is longer than the pattern.
    return i == parts.size();
}

std::vector<const Route*> Router::all() const {
    std::vector<const Route*> out;
    for (const auto& c : routes_) out.push_back(&c.route);
    return out;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    const auto parts = path_segments(path);
    const std::vector<std::size_t>* candidates = &others_;
    if (parts.size() >= 2) {
        // The list found here already includes the routes without a literal prefix, so others_ is
        // needed only when the prefix is unknown or the path is too short.
        auto it = by_prefix_.find(prefix_key(parts[0], parts[1]));
        if (it != by_prefix_.end()) candidates = &it->second;
    }
    for (const std::size_t i : *candidates) {
        const auto& c = routes_[i];
        Params params;
        if (!match_one(c, parts, params)) continue;
        // Set before the methods are checked, and the search goes on after a method mismatch,
        // since GET and POST of one path may be separate routes.
        m.path_known = true;
        for (const auto& allowed : c.route.methods) {
            if (allowed == method || (method == "HEAD" && allowed == "GET")) {
                m.route = &c.route;
                m.params = std::move(params);
                return m;
            }
        }
    }
    return m;
}

}  // namespace qiv::web::core
