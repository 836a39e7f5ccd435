/*
 * Serves a small REST interface from two JSON arrays held in memory and keeps a record of the
 * requests. The constructor registers the routes; except for the login, each goes through one
 * wrapper that takes the lock, records the request, checks the token and parses the body before
 * the route's handler runs. The handlers change the arrays through two helpers, which take no lock
 * themselves and rely on the wrapper's. The accessors take the same lock and return copies.
 */
#include "tests/support/pbx_rest.hpp"

#include "web/core/router.hpp"

namespace qiv::test {

namespace core = web::core;
using nlohmann::ordered_json;

namespace {

// The index of the item whose `extension` is `number`; -1 when none.
int find_item(const ordered_json& list, const std::string& number) {
    // First match wins. An item without the key compares as an empty string; one whose number is
    // stored unquoted makes value() throw, as the default here is a string.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].value("extension", "") == number) return static_cast<int>(i);
    return -1;
}

// A POST's answer: `item` added unless its number is missing or taken.
core::Response add_item(ordered_json& list, const ordered_json& item) {
    const std::string number = item.value("extension", "");
    // Both refusals answer 409, so a client cannot tell a missing number from a taken one.
    if (number.empty() || find_item(list, number) >= 0)
        return core::Response::json(ordered_json{{"error", "exists"}}, 409);
    list.push_back(item);
    return core::Response::json(item, 201);
}

// A PUT's or DELETE's answer on the item numbered by the path; `deleted` answers a DELETE.
core::Response change_item(ordered_json& list, core::Request& req, const ordered_json& body,
                           core::Response deleted) {
    const int i = find_item(list, req.param("n"));
    // Checked before the method, so a DELETE of an unknown number gets the 404 too.
    if (i < 0) return core::Response::json(ordered_json{{"error", "no such item"}}, 404);
    if (req.method == "DELETE") {
        list.erase(static_cast<std::size_t>(i));
        return deleted;
    }
    // Merges by top-level key: {"name":"B"} on {"extension":"100","name":"A"} changes the name and
    // keeps the number.
    list[static_cast<std::size_t>(i)].update(body);
    return core::Response::json(list[static_cast<std::size_t>(i)]);
}

}  // namespace

PbxRestStandIn::PbxRestStandIn(const std::filesystem::path& work_dir, std::string user, std::string password,
                               ordered_json extensions, ordered_json paging)
    : user_(std::move(user)),
      password_(std::move(password)),
      extensions_(std::move(extensions)),
      paging_(std::move(paging)) {
    // Runs every call under the lock, after recording it and checking its token.
    const auto guarded = [this](auto handler) {
        // The handler is captured by copy, as guarded's own argument is gone by the time a request
        // arrives.
        return [this, handler](core::Request& req) {
            std::lock_guard lk(mu_);
            // Recorded ahead of the token check, so refused calls show up in requests() as well.
            requests_.push_back({req.method, req.path, req.headers.value("Authorization"), req.body});
            if (req.headers.value("Authorization") != std::string("Bearer ") + TOKEN)
                return core::Response::json(ordered_json{{"error", "unauthorized"}}, 401);
            // An empty body counts as {}, which lets a GET or DELETE without one through. With
            // exceptions off, malformed JSON gives a discarded value, which the object check below
            // turns into a 400.
            const auto body = ordered_json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
            if (!body.is_object()) return core::Response::json(ordered_json{{"error", "bad body"}}, 400);
            return handler(req, body);
        };
    };
    // The routes use this object's lock and arrays. server_ is the last member declared, so it is
    // destroyed first, while those still exist.
    server_ = std::make_unique<HttpsFileServer>(work_dir / "www", work_dir, [this, guarded](core::Router& r) {
        // Stays outside the wrapper, since the caller has no token yet and sends a form, not JSON;
        // hence it locks and records by itself.
        r.post("/pbxapi/authenticate", [this](core::Request& req) {
            std::lock_guard lk(mu_);
            requests_.push_back({req.method, req.path, req.headers.value("Authorization"), req.body});
            if (req.form_field("user") != user_ || req.form_field("password") != password_)
                return core::Response::json(ordered_json{{"error", "bad login"}}, 401);
            return core::Response::json(ordered_json{{"access_token", TOKEN}, {"token_type", "Bearer"}});
        });
        r.get("/pbxapi/extensions", guarded([this](core::Request&, const ordered_json&) {
                  return core::Response::json(ordered_json{{"results", extensions_}});
              }));
        r.post("/pbxapi/extensions", guarded([this](core::Request&, const ordered_json& body) {
                   return add_item(extensions_, body);
               }));
        r.add("PUT,DELETE", "/pbxapi/extensions/<n>",
              guarded([this](core::Request& req, const ordered_json& body) {
                  return change_item(extensions_, req, body,
                                     core::Response::json(ordered_json{{"deleted", req.param("n")}}));
              }));
        r.get("/pbxapi/paging", guarded([this](core::Request&, const ordered_json&) {
                  return core::Response::json(ordered_json{{"results", paging_}});
              }));
        r.post("/pbxapi/paging", guarded([this](core::Request&, const ordered_json& body) {
                   // Keeps the number alone: {"extension":"600","name":"Hall"} is stored as
                   // {"extension":"600"}, and the other fields have to come by a later PUT.
                   return add_item(paging_, {{"extension", body.value("extension", "")}});
               }));
        r.add("PUT,DELETE", "/pbxapi/paging/<n>",
              guarded([this](core::Request& req, const ordered_json& body) {
                  return change_item(paging_, req, body, core::Response::text("", 204));
              }));
    });
}

std::string PbxRestStandIn::host() const {
    const std::string url = server_->url("");
    return url.substr(std::string("https://").size(), url.size() - std::string("https://").size() - 1);
}

std::vector<PbxRestStandIn::Request> PbxRestStandIn::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

ordered_json PbxRestStandIn::extensions() const {
    std::lock_guard lk(mu_);
    return extensions_;
}

ordered_json PbxRestStandIn::paging() const {
    std::lock_guard lk(mu_);
    return paging_;
}

}  // namespace qiv::test
