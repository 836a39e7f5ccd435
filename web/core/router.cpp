#include "web/core/router.hpp"

#include "common/text.hpp"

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
    slow(
        methods, pattern, limits,
        [handler = std::move(handler)](Request& req, Responder answer) { answer.complete(handler(req)); },
        std::move(options));
}

void Router::insert(Route route) {
    Compiled c;
    c.route = std::move(route);
    for (auto& part : split_path(c.route.pattern)) {
        Segment s;
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            std::string inner = part.substr(1, part.size() - 2);
            auto colon = inner.find(':');
            std::string conv = colon == std::string::npos ? "" : inner.substr(0, colon);
            s.text = colon == std::string::npos ? inner : inner.substr(colon + 1);
            s.kind = conv == "int" ? Segment::Int : conv == "path" ? Segment::Rest : Segment::Any;
        } else {
            s.text = part;
            c.specificity += 2;
        }
        if (s.kind == Segment::Int) c.specificity += 1;
        c.segments.push_back(std::move(s));
    }
    // Literal segments win over parameters; among equals, the earlier registration.
    auto pos = std::upper_bound(routes_.begin(), routes_.end(), c.specificity,
                                [](int spec, const Compiled& other) { return spec > other.specificity; });
    routes_.insert(pos, std::move(c));
}

bool Router::match_one(const Compiled& c, std::string_view path, Params& params) {
    auto parts = split_path(path);
    std::size_t i = 0;
    for (std::size_t s = 0; s < c.segments.size(); ++s) {
        const auto& seg = c.segments[s];
        if (seg.kind == Segment::Rest) {
            if (i >= parts.size()) return false;
            std::string rest = common::join(std::vector<std::string>(parts.begin() + i, parts.end()), "/");
            if (rest.empty()) return false;
            params.emplace_back(seg.text, rest);
            return true;
        }
        if (i >= parts.size()) return false;
        const std::string& p = parts[i++];
        switch (seg.kind) {
            case Segment::Literal:
                if (p != seg.text) return false;
                break;
            case Segment::Int:
                if (p.empty() ||
                    !std::all_of(p.begin(), p.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                    return false;
                params.emplace_back(seg.text, p);
                break;
            case Segment::Any:
                if (p.empty()) return false;
                params.emplace_back(seg.text, p);
                break;
            case Segment::Rest:
                break;
        }
    }
    return i == parts.size();
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    std::string want(method);
    for (const auto& c : routes_) {
        Params params;
        if (!match_one(c, path, params)) continue;
        m.path_known = true;
        for (const auto& allowed : c.route.methods) {
            if (allowed == want || (want == "HEAD" && allowed == "GET")) {
                m.route = &c.route;
                m.params = std::move(params);
                return m;
            }
        }
    }
    return m;
}

}  // namespace qiv::web::core
