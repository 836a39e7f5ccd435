/*
 * Turns each GET into a log entry, an authentication check and a scripted reply. One handler
 * serves all paths: it logs the request, serves an open page at once, otherwise checks the
 * Authorization header, and then looks for a page before a scripted status. The logs are shared
 * with the test's thread under mu_, while the options are only read once the server runs.
 */
#include "tests/support/door_station.hpp"

#include "common/crypto.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

namespace {

// The quoted value of `key` in a Digest header.
std::string quoted(const std::string& header, const std::string& key) {
    // An absent key gives an empty string; without a closing quote the rest of the header is
    // returned.
    const auto at = header.find(key + "=\"");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return header.substr(start, header.find('"', start) - start);
}

}  // namespace

DoorStationStandIn::DoorStationStandIn(Options options)
    : opt_(std::move(options)), server_(std::make_unique<web::core::HttpServer>()) {
    auto handler = [this](web::core::Request& req) {
        const std::string target = req.path + (req.query_string.empty() ? "" : "?" + req.query_string);
        const std::string auth = req.headers.value("Authorization");
        {
            std::lock_guard lk(mu_);
            // Logged before the credentials are checked, so refused attempts appear too; "Basic
            // abc" is recorded as "Basic".
            requests_.push_back({target, auth.empty() ? "none" : auth.substr(0, auth.find(' '))});
        }
        const auto page = opt_.pages.find(target);
        // Dereferences `page`, so call it only after comparing with end().
        const auto serve = [&] { return web::core::Response::text(page->second.body, 200, page->second.content_type); };
        if (page != opt_.pages.end() && page->second.open) return serve();
        bool valid = false;
        if (opt_.auth == Auth::Basic) {
            valid = auth == "Basic " + common::base64_encode(opt_.user + ":" + opt_.password);
        } else if (auth.starts_with("Digest ")) {
            const std::string ha1 = common::md5_hex(opt_.user + ":door:" + opt_.password);
            const std::string ha2 = common::md5_hex("GET:" + quoted(auth, "uri"));
            // The hash is MD5(HA1:nonce:HA2) with the nonce taken from the answer itself; one
            // without a nonce must hash "HA1::HA2".
            valid =
                quoted(auth, "username") == opt_.user && quoted(auth, "uri") == req.path &&
                quoted(auth, "response") == common::md5_hex(ha1 + ":" + quoted(auth, "nonce") + ":" + ha2);
        }
        if (!valid) {
            auto challenge = web::core::Response::text("Unauthorized", 401);
            if (opt_.auth == Auth::Digest)
                challenge.headers.set("WWW-Authenticate", R"(Digest realm="door", nonce="d00r")");
            else if (opt_.auth == Auth::DigestWithoutNonce)
                challenge.headers.set("WWW-Authenticate", R"(Digest realm="door")");
            else
                challenge.headers.set("WWW-Authenticate", R"(Basic realm="door")");
            return challenge;
        }
        if (page != opt_.pages.end()) return serve();
        const auto it = opt_.answers.find(target);
        const int status = it == opt_.answers.end() ? 404 : it->second;
        // Only 2xx counts as opened: a scripted 204 is recorded, a 302 or the default 404 is not.
        if (status >= 200 && status < 300) {
            std::lock_guard lk(mu_);
            opened_.push_back(target);
        }
        return web::core::Response::text(status < 300 ? "OK" : "no", status);
    };
    server_->router().get("/", handler);
    server_->router().get("/<path:rest>", handler);
    // Routes are in place before listening, and the port is read back because option 0 leaves the
    // choice open.
    const auto r =
        server_->listen({"http", opt_.host, static_cast<std::uint16_t>(opt_.port), nullptr, false, {}});
    port_ = r.port;
    server_->start();
}

// The handler uses mu_ and the logs, which are destroyed before server_, so the server has to stop
// while they still exist.
DoorStationStandIn::~DoorStationStandIn() {
    server_->stop();
}

std::vector<DoorStationStandIn::Request> DoorStationStandIn::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<std::string> DoorStationStandIn::opened() const {
    std::lock_guard lk(mu_);
    return opened_;
}

}  // namespace qiv::test
