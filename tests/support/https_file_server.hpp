#pragma once
// A small HTTPS file server (web/core) that serves one folder, with a certificate for its
// address (loopback unless given) signed by a test authority made at start; point SSL_CERT_FILE
// at ca_file().
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qiv::web::core {
class HttpServer;
class Router;
}  // namespace qiv::web::core

namespace qiv::test {

class HttpsFileServer {
public:
    // Serves the files below `root`; the keys go to `work_dir`. `routes` may add routes of a
    // stand-in service beside the files.
    HttpsFileServer(std::filesystem::path root, const std::filesystem::path& work_dir,
                    const std::function<void(web::core::Router&)>& routes = {},
                    std::string address = "127.0.0.1");
    ~HttpsFileServer();
    bool ok() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    // https://<address>:<port>/<rel>
    std::string url(const std::string& rel) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    std::filesystem::path root_;
    std::string address_;
    std::filesystem::path ca_file_;
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
    std::string error_;
};

}  // namespace qiv::test
