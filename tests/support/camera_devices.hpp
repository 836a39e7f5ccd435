#pragma once
// Stand-ins for cameras on the LAN: ONVIF devices answering WS-Discovery probes, a camera's
// HTTP still-picture endpoint behind Digest authentication, and a camera's JSON CGI with its
// event queue, alarm-server commands and snapshots.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/raw_http_client.hpp"

namespace qiv::web::core {
class HttpServer;
class Response;
}  // namespace qiv::web::core

namespace qiv::test {

struct OnvifDevice {
    std::string xaddr_host;  // the host of its device service address
    std::string scopes;      // the Scopes element's text
};

// Joins 239.255.255.250 on each interface address given and answers every Probe on UDP 3702
// with one ProbeMatches per device, sent back to the prober.
class WsdStandIn {
public:
    WsdStandIn(std::vector<OnvifDevice> devices, std::vector<std::string> interfaces);
    ~WsdStandIn();
    bool listening() const { return fd_ >= 0; }
    std::vector<std::string> probes() const;

private:
    void loop(std::stop_token st);
    std::vector<OnvifDevice> devices_;
    int fd_ = -1;
    mutable std::mutex mu_;
    std::vector<std::string> probes_;
    std::jthread thread_;
};

// Answers GET `path` (with its query) with `jpeg` to requests that carry a valid Digest answer
// (realm "cam", no qop) for user and password. Other paths answer 404 to such requests;
// requests without it, Basic ones included, get 401 with the challenge.
class DigestCameraStandIn {
public:
    struct Request {
        std::string target;
        std::string auth;  // "none", "Basic" or "Digest"
    };
    DigestCameraStandIn(std::string user, std::string password, std::string path, std::string jpeg);
    ~DigestCameraStandIn();
    int port() const { return port_; }
    std::vector<Request> requests() const;

private:
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
};

// A camera's JSON CGI: POST /viqcgi of {"envelope": {"header": ..., "body": {"command",
// "content"}}}, answered in the same envelope, and its snapshot at
// /onvif/SnapShot?profile=Profile0s0, both only to Digest (realm "cam", no qop); others get 401.
// Commands: get.system.info, get.event.subscribe (ids "sub-1", "sub-2", ...), get.event.message
// (queued messages, else an empty list), get.encode (the sub-stream resolution),
// get.record.status, set.network.alarmserver and set.smart.facedetection.eventhandler.
// Made inside another network namespace, it serves and posts from there.
class CgiCameraStandIn {
public:
    struct Options {
        std::string user = "admin";
        std::string password = "p@ss";
        std::string host = "127.0.0.1";
        int port = 0;           // 0: a free one
        std::string snapshot;   // the JPEG of the snapshot path
        std::string substream;  // get.encode's "value", e.g. "1:960x540"; empty: error "1"
    };
    struct Command {
        std::string command;
        nlohmann::json content;
    };
    explicit CgiCameraStandIn(Options options);
    ~CgiCameraStandIn();
    int port() const { return port_; }
    std::vector<Command> commands() const;
    std::vector<std::string> command_names() const;
    // The next answer to get.event.message carries these message objects.
    void queue_messages(nlohmann::json messages);
    // The next `n` answers to get.event.message fail (error "1").
    void fail_messages(int n);
    // A POST from the stand-in's own address (and namespace) to host:port.
    HttpReply post(const std::string& host, int port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

private:
    web::core::Response answer(const nlohmann::json& request);
    void run_jobs(std::stop_token st);

    Options options_;
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Command> commands_;
    std::deque<nlohmann::json> queued_;
    int failing_ = 0;
    int subscriptions_ = 0;
    std::condition_variable_any jobs_cv_;
    std::deque<std::function<void()>> jobs_;
    std::jthread worker_;  // runs post() where the stand-in was made
};

}  // namespace qiv::test
