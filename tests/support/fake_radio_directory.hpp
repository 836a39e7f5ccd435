#pragma once
// The outside radio directories over HTTP from a second network namespace, each on its own
// address so that a console routes by host as it does outside: an AzuraCast server (now-playing API, public
// and server pages, a page whose LIVE_BASE names a second server), the IranSeda portal and its player host
// (channel lists, live and player pages with m3u8 addresses, a 768 KiB page of 200 cards), the Zeno site
// (station lists, details, facets), three Radio Browser mirrors (search and country codes) that can be taken
// down, and three broken stations (404, HTML, no stream). Every request is logged as "<role> <target>".
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qiv::web::core {
class HttpServer;
class Request;
class Response;
}  // namespace qiv::web::core

namespace qiv::test {

class FakeRadioDirectory {
public:
    // The console's end of the link to the directories (a subnet of their own, so a test may
    // still open the usual second namespace beside them).
    static constexpr const char* kConsoleSide = "10.79.0.1";

    FakeRadioDirectory();
    ~FakeRadioDirectory();
    bool ok() const { return ok_; }

    // http://<address>:<port> of a role: "azuracast", "azuracast2" (the LIVE_BASE server),
    // "iranseda", "player", "zeno", "mirror0".."mirror2", "missing", "html", "nolisten".
    std::string origin(const std::string& role) const;
    // The QIV_UI environment that points the console at these directories.
    std::vector<std::pair<std::string, std::string>> console_env() const;

    void set_mirror_down(int mirror, bool down);
    // The stream address Jazz FM's entry names (a real stream in the playing tests).
    void set_jazz_listen_url(const std::string& url);
    // Every request so far, "<role> <target>", in order.
    std::vector<std::string> log() const;
    std::size_t count_prefix(const std::string& prefix) const;

private:
    web::core::Response answer(web::core::Request& req);

    std::unique_ptr<web::core::HttpServer> server_;
    std::vector<std::pair<std::string, std::string>> origins_;  // role, origin
    bool ok_ = false;
    mutable std::mutex mu_;  // guards log_, down_ and jazz_listen_
    std::vector<std::string> log_;
    bool down_[3] = {false, false, false};
    std::string jazz_listen_;
};

}  // namespace qiv::test
