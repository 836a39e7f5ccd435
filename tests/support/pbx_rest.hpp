#pragma once
// An outside PBX's REST interface under /pbxapi, served over HTTPS by an HttpsFileServer (point
// SSL_CERT_FILE at its CA): a form login that hands out a Bearer token, extensions and paging
// groups kept in memory, and every request recorded.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/https_file_server.hpp"

namespace qiv::test {

class PbxRestStandIn {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string authorization;
        std::string body;
    };

    // Accepts `user` / `password`; starts with the given extensions ({extension, name, secret})
    // and paging groups ({extension, name, extension_list, busy_extensions, duplex}).
    PbxRestStandIn(const std::filesystem::path& work_dir, std::string user, std::string password,
                   nlohmann::ordered_json extensions, nlohmann::ordered_json paging);

    bool ok() const { return server_->ok(); }
    const std::string& error() const { return server_->error(); }
    // "127.0.0.1:<port>", as a sip_account host
    std::string host() const;
    const std::filesystem::path& ca_file() const { return server_->ca_file(); }
    static constexpr const char* TOKEN = "tok-7f3a";

    std::vector<Request> requests() const;
    nlohmann::ordered_json extensions() const;
    nlohmann::ordered_json paging() const;

private:
    std::string user_;
    std::string password_;
    mutable std::mutex mu_;
    nlohmann::ordered_json extensions_;
    nlohmann::ordered_json paging_;
    std::vector<Request> requests_;
    std::unique_ptr<HttpsFileServer> server_;
};

}  // namespace qiv::test
