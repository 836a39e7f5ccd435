/*
 * Plays network cameras for tests: a responder to WS-Discovery probes, an HTTP server with one
 * JPEG behind Digest authentication, and an HTTP server with a JSON command interface that can
 * also send requests itself. Both HTTP servers share digest_valid() and digest_challenge(), so a
 * client is first refused with 401 and then repeats its request with an Authorization header. What
 * arrives is recorded under a mutex, and the tests read copies of it while the server goes on
 * answering.
 */
#include "tests/support/camera_devices.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

namespace {

// Scopes and host are inserted as they are, so they must already be valid XML text. The host may
// carry a port, since the path follows it directly.
std::string probe_match(const OnvifDevice& d) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope)"
           R"( xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope")"
           R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><SOAP-ENV:Body><d:ProbeMatches>)"
           "<d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>" +
           d.scopes + "</d:Scopes><d:XAddrs>http://" + d.xaddr_host +
           "/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></"
           "SOAP-ENV:Envelope>";
}

// The parameters of a Digest header ("Digest a="x", b=y").
std::map<std::string, std::string> digest_params(const std::string& header) {
    // Each round takes one key and value. The comma is searched for only after a closing quote, so
    // uri="/a,b" stays one value. In a="xy" the equals sign is at 1 and the closing quote at 5, so
    // 5 - 1 - 2 = 2 characters are taken.
    std::map<std::string, std::string> out;
    std::string rest = header.substr(header.find(' ') + 1);
    while (!rest.empty()) {
        const auto eq = rest.find('=');
        if (eq == std::string::npos) break;
        const std::string key = common::trim(rest.substr(0, eq));
        std::string value;
        std::size_t next;
        if (eq + 1 < rest.size() && rest[eq + 1] == '"') {
            const auto close = rest.find('"', eq + 2);
            value = rest.substr(eq + 2, close - eq - 2);
            next = rest.find(',', close);
        } else {
            next = rest.find(',', eq);
            // The last parameter has no comma after it; npos as the length then takes the rest.
            value = common::trim(rest.substr(eq + 1, next == std::string::npos ? next : next - eq - 1));
        }
        out[key] = value;
        if (next == std::string::npos) break;
        rest = rest.substr(next + 1);
    }
    return out;
}

// Rebuilds the target as the client sent it, since Digest covers the query as well: "/a" with
// "x=1" gives "/a?x=1".
std::string request_target(const web::core::Request& req) {
    return req.path + (req.query_string.empty() ? "" : "?" + req.query_string);
}

// A valid Digest answer (realm "cam", no qop) for user and password.
bool digest_valid(const web::core::Request& req, const std::string& user, const std::string& password) {
    const std::string auth = req.headers.value("Authorization");
    if (!auth.starts_with("Digest ")) return false;
    // Not const, because operator[] adds an empty string for a missing parameter; an incomplete
    // header then fails the comparisons instead of throwing.
    auto p = digest_params(auth);
    const std::string ha1 = common::md5_hex(user + ":cam:" + password);
    const std::string ha2 = common::md5_hex(req.method + ":" + p["uri"]);
    // The uri has to be the target of this very request, so an answer computed for another path or
    // query does not count.
    return p["username"] == user && p["uri"] == request_target(req) &&
           p["response"] == common::md5_hex(ha1 + ":" + p["nonce"] + ":" + ha2);
}

web::core::Response digest_challenge() {
    auto challenge = web::core::Response::text("Unauthorized", 401);
    // The realm must stay the same as the one hashed in digest_valid(). Offering no qop makes
    // clients use the short formula without cnonce and counter.
    challenge.headers.set("WWW-Authenticate", R"(Digest realm="cam", nonce="5f2e8a7c")");
    return challenge;
}

}  // namespace

// If the port cannot be bound or a group cannot be joined, fd_ is -1 and no thread runs, so
// probes() stays empty.
WsdStandIn::WsdStandIn(std::vector<OnvifDevice> devices, std::vector<std::string> interfaces)
    : devices_(std::move(devices)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Lets another socket on this host that also sets SO_REUSEADDR use the discovery port at the
    // same time.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address stays zero, meaning any, so datagrams sent to the multicast group are received
    // as well.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    for (const auto& address : interfaces) {
        ip_mreq m{};
        ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        ::inet_pton(AF_INET, address.c_str(), &m.imr_interface);
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    // Started last, so the loop finds the socket ready.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

WsdStandIn::~WsdStandIn() {
    // Assigning an empty jthread asks the old one to stop and joins it. This must come before
    // close(), or the loop could poll a closed descriptor.
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> WsdStandIn::probes() const {
    std::lock_guard lk(mu_);
    return probes_;
}

void WsdStandIn::loop(std::stop_token st) {
    while (!st.stop_requested()) {
        // The 100 ms timeout lets the loop notice a stop request when nothing arrives.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string probe(buf, static_cast<std::size_t>(n));
        // "ProbeMatch" contains "Probe" too, so the second test is what keeps answers of other
        // devices from being taken for probes.
        if (probe.find("Probe") == std::string::npos || probe.find("ProbeMatch") != std::string::npos)
            continue;
        {
            std::lock_guard lk(mu_);
            probes_.push_back(probe);
        }
        // Sends one datagram per device straight back to the sender, so a single socket looks like
        // several cameras.
        for (const auto& d : devices_) {
            const std::string answer = probe_match(d);
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

DigestCameraStandIn::DigestCameraStandIn(std::string user, std::string password, std::string path,
                                         std::string jpeg)
    : server_(std::make_unique<web::core::HttpServer>()) {
    // The route takes any GET path. The request is recorded before it is checked, so refused
    // attempts show up in requests() too. Authentication comes before the path, so a wrong path
    // without credentials gives 401, not 404.
    server_->router().get("/<path:rest>", [this, user, password, path, jpeg](web::core::Request& req) {
        const std::string target = request_target(req);
        const std::string auth = req.headers.value("Authorization");
        // The scheme is the word before the first space, "Digest" for a Digest header, or "none"
        // without a header.
        const std::string scheme = auth.empty() ? "none" : auth.substr(0, auth.find(' '));
        {
            std::lock_guard lk(mu_);
            requests_.push_back({target, scheme});
        }
        const bool valid = digest_valid(req, user, password);
        if (!valid) return digest_challenge();
        if (target != path) return web::core::Response::text("Not Found", 404);
        return web::core::Response::text(jpeg, 200, "image/jpeg");
    });
    // Port 0 asks for a free port, and the result carries the real one. The route is in place
    // before start(), so no request can miss it.
    const auto r = server_->listen({"http", "127.0.0.1", 0, nullptr, false, {}});
    port_ = r.port;
    server_->start();
}

DigestCameraStandIn::~DigestCameraStandIn() {
    // The handler uses members of this object, so the server is stopped before they are destroyed.
    server_->stop();
}

std::vector<DigestCameraStandIn::Request> DigestCameraStandIn::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

CgiCameraStandIn::CgiCameraStandIn(Options options)
    : options_(std::move(options)), server_(std::make_unique<web::core::HttpServer>()) {
    auto& router = server_->router();
    router.post("/viqcgi", [this](web::core::Request& req) {
        if (!digest_valid(req, options_.user, options_.password)) return digest_challenge();
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object
        // and so ends in the 400 below.
        const auto request = nlohmann::json::parse(req.body, nullptr, false);
        if (!request.is_object()) return web::core::Response::text("bad request", 400);
        return answer(request);
    });
    router.get("/onvif/SnapShot", [this](web::core::Request& req) {
        if (!digest_valid(req, options_.user, options_.password)) return digest_challenge();
        // The query must match exactly. An empty snapshot option makes a camera that has no
        // picture, also with 404.
        if (req.query_string != "profile=Profile0s0" || options_.snapshot.empty())
            return web::core::Response::text("Not Found", 404);
        return web::core::Response::text(options_.snapshot, 200, "image/jpeg");
    });
    const auto r = server_->listen(
        {"http", options_.host, static_cast<std::uint16_t>(options_.port), nullptr, false, {}});
    port_ = r.port;
    server_->start();
    worker_ = std::jthread([this](std::stop_token st) { run_jobs(st); });
}

CgiCameraStandIn::~CgiCameraStandIn() {
    // Stops and joins the worker first, which includes waiting for a job that is still running.
    worker_ = {};
    server_->stop();
}

// Failures are reported in the "error" field of the reply, while the HTTP status stays 200. "0"
// means success.
web::core::Response CgiCameraStandIn::answer(const nlohmann::json& request) {
    const auto& body = request["envelope"]["body"];
    const std::string command = body.value("command", "");
    const nlohmann::json content = body.value("content", nlohmann::json());
    nlohmann::json result = nlohmann::json::object();
    std::string error = "0";
    {
        std::lock_guard lk(mu_);
        // Recorded before the command is looked at, so failed and unknown commands are listed as
        // well.
        commands_.push_back({command, content});
        if (command == "get.system.info") {
            result = {{"system", {{"info", {{"model", "RC-3210"}, {"version", "2.4.1"}}}}}};
        } else if (command == "get.event.subscribe") {
            // The counter goes up first, so the ids are "sub-1", "sub-2" and so on.
            result = {{"event", {{"subscribe", {{"id", "sub-" + std::to_string(++subscriptions_)}}}}}};
        } else if (command == "get.event.message") {
            // After fail_messages(2) the next two polls answer with error "1". Queued messages are
            // kept meanwhile and are delivered by the third poll.
            if (failing_ > 0) {
                --failing_;
                error = "1";
            } else {
                // Hands over all queued messages at once and empties the queue, so the next poll
                // gets an empty list unless more were added.
                nlohmann::json list = nlohmann::json::array();
                while (!queued_.empty()) {
                    list.push_back(queued_.front());
                    queued_.pop_front();
                }
                result = {{"event", {{"messagelist", {{"message", list}}}}}};
            }
        } else if (command == "get.encode") {
            if (options_.substream.empty())
                error = "1";
            else
                result = {
                    {"channel",
                     {{"substream", {{"videoformat", {{"resolution", {{"value", options_.substream}}}}}}}}}};
        } else if (command == "get.record.status") {
            error = "1";
        } else if (command != "set.network.alarmserver" &&
                   command != "set.smart.facedetection.eventhandler") {
            error = "404";
        }
    }
    const nlohmann::json reply = {
        {"envelope",
         {{"header", {{"security", "httpauth"}}},
          {"body", {{"command", command}, {"error", error}, {"content", result}}}}}};
    return web::core::Response::text(reply.dump(), 200, "application/json");
}

std::vector<CgiCameraStandIn::Command> CgiCameraStandIn::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

std::vector<std::string> CgiCameraStandIn::command_names() const {
    std::vector<std::string> names;
    // commands() locks and returns a copy, so this loop runs without holding mu_.
    for (const auto& c : commands()) names.push_back(c.command);
    return names;
}

// Expects an array. Iterating over a JSON object would queue its field values one by one, so a
// single message has to be wrapped in an array.
void CgiCameraStandIn::queue_messages(nlohmann::json messages) {
    std::lock_guard lk(mu_);
    for (auto& m : messages) queued_.push_back(std::move(m));
}

// Sets the count and does not add to it; 0 ends the failures at once.
void CgiCameraStandIn::fail_messages(int n) {
    std::lock_guard lk(mu_);
    failing_ = n;
}

// The request is sent from the worker thread while the caller blocks until the reply is there.
// That wait is what lets the job capture the arguments and locals by reference.
HttpReply CgiCameraStandIn::post(const std::string& host, int port, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
    HttpReply reply;
    bool done = false;
    std::condition_variable_any cv;
    {
        std::lock_guard lk(mu_);
        jobs_.push_back([&] {
            HttpReply r = http_request_to(host, static_cast<std::uint16_t>(port), "POST", target, headers,
                                          body, false, std::chrono::seconds(30));
            // Takes mu_ again, so run_jobs() must have released it before calling the job.
            std::lock_guard inner(mu_);
            reply = std::move(r);
            done = true;
            // Notifying with the lock held keeps post() from returning, and so from destroying cv,
            // before this call is finished.
            cv.notify_all();
        });
    }
    jobs_cv_.notify_all();
    std::unique_lock lk(mu_);
    // The predicate also covers a job that finished before the wait began.
    cv.wait(lk, [&] { return done; });
    return reply;
}

void CgiCameraStandIn::run_jobs(std::stop_token st) {
    std::unique_lock lk(mu_);
    // After a stop request the wait returns whether jobs are left, so those already queued are
    // still run before the loop ends.
    while (jobs_cv_.wait(lk, st, [this] { return !jobs_.empty(); })) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released while the job runs, because the job locks mu_ itself and answer() needs it for
        // commands arriving meanwhile.
        lk.unlock();
        job();
        lk.lock();
    }
}

}  // namespace qiv::test
