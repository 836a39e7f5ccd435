#include "tests/support/https_file_server.hpp"

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/safe_path.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"
#include "web/core/tls_context.hpp"

namespace qiv::test {

namespace {

namespace core = web::core;

bool openssl(const std::vector<std::string>& args, std::string& error) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = common::run(argv);
    if (!r.ok()) error = "openssl " + args.front() + ": " + r.err;
    return r.ok();
}

}  // namespace

HttpsFileServer::HttpsFileServer(std::filesystem::path root, const std::filesystem::path& dir,
                                 const std::function<void(web::core::Router&)>& routes, std::string address)
    : root_(std::move(root)), address_(std::move(address)), ca_file_(dir / "ca.pem") {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(),
              {"-keyout", p("ca-key.pem"), "-out", p("ca.pem"), "-days", "1", "-subj", "/CN=QIV Test CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign"});
    std::vector<std::string> csr = {"req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(),
               {"-keyout", p("server-key.pem"), "-out", p("server.csr"), "-subj", "/CN=" + address_});
    if (!common::write_file(dir / "server.ext", "subjectAltName=IP:" + address_ + "\n", &error_) ||
        !openssl(ca, error_) || !openssl(csr, error_) ||
        !openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca-key.pem"),
                  "-CAcreateserial", "-out", p("server.pem"), "-days", "1", "-extfile", p("server.ext")},
                 error_))
        return;
    auto tls = std::make_shared<core::TlsContext>();
    if (!tls->load_files(p("server.pem"), p("server-key.pem"), &error_)) return;
    server_ = std::make_unique<core::HttpServer>();
    if (routes) routes(server_->router());
    server_->router().get("/<path:rel>", [this](core::Request& req) {
        const auto file = common::confined_real_path(root_, req.param("rel"));
        if (!file || !std::filesystem::is_regular_file(*file)) return core::Response::text("not found", 404);
        return core::Response::file(*file, "application/octet-stream");
    });
    const auto bound = server_->listen({"https", address_, 0, tls, false, nullptr});
    if (!bound.ok) {
        error_ = bound.error;
        return;
    }
    port_ = bound.port;
    server_->start();
}

HttpsFileServer::~HttpsFileServer() {
    if (server_) server_->stop();
}

std::string HttpsFileServer::url(const std::string& rel) const {
    return "https://" + address_ + ":" + std::to_string(port_) + "/" + rel;
}

}  // namespace qiv::test
