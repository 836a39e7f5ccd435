#pragma once
// Stand-ins for cameras on the LAN: ONVIF devices answering WS-Discovery probes, and a camera's
// HTTP still-picture endpoint behind Digest authentication.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::web::core {
class HttpServer;
}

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

}  // namespace qiv::test
