#pragma once
// A door station's HTTP CGI: every GET is logged with the authentication it carried and
// answered with the status scripted for its target (path and query), 404 when none is.
// Basic stations take user:password in a Basic header; Digest stations (realm "door", no qop)
// answer 401 with the challenge to anything but a valid Digest answer for the path. Pages are
// served whole, behind the login unless marked open (a station's own login page).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qiv::web::core {
class HttpServer;
}

namespace qiv::test {

class DoorStationStandIn {
public:
    enum class Auth { Basic, Digest, DigestWithoutNonce };
    struct Page {
        std::string content_type;
        std::string body;
        bool open = false;  // served without authentication
    };
    struct Options {
        std::string user = "admin";
        std::string password = "door-pw";
        Auth auth = Auth::Basic;
        std::string host = "127.0.0.1";
        int port = 0;
        std::map<std::string, int> answers;   // target -> status
        std::map<std::string, Page> pages{};  // target -> page (200)
    };
    struct Request {
        std::string target;
        std::string auth;  // "none", "Basic" or "Digest"
    };
    explicit DoorStationStandIn(Options options);
    ~DoorStationStandIn();
    int port() const { return port_; }
    std::vector<Request> requests() const;
    // The targets that were answered with a 2xx.
    std::vector<std::string> opened() const;

private:
    Options opt_;
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<std::string> opened_;
};

}  // namespace qiv::test
