#pragma once
// A QIV_UI console named "Hall" whose web console runs in the backend's own thread, on a fresh
// install root and /userdata below a test folder, talking to the local broker at 127.0.0.1:1883
// that the test starts. Requests come from the console itself (loopback).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/proc.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

class WebBackend {
public:
    // Writes the settings; files may be added below root() and userdata() before start().
    explicit WebBackend(const std::string& prefix) : dir_(prefix) {
        write_local_console(root(), userdata());
        // The pages and assets of the source tree, as an install has them beside the program.
        for (const char* name : {"templates", "static"})
            std::filesystem::create_symlink(std::filesystem::path(QIV_SOURCE_DIR) / name, root() / name);
    }
    ~WebBackend() {
        if (process_) stop_backend(*process_, *out_);
    }
    WebBackend(const WebBackend&) = delete;
    WebBackend& operator=(const WebBackend&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path root() const { return dir_.path() / "root"; }
    std::filesystem::path userdata() const { return dir_.path() / "userdata"; }
    std::filesystem::path support() const { return root() / "Support"; }

    // Further environment of the console, set before start().
    void set_env(const std::string& key, const std::string& value) { extra_env_[key] = value; }

    // Starts QIV_UI and waits until its web console answers.
    bool start(std::chrono::seconds timeout = std::chrono::seconds(90)) {
        auto env = backend_test_env(root(), userdata());
        env["SDL_AUDIODRIVER"] = "dummy";
        for (const auto& [key, value] : extra_env_) env[key] = value;
        process_ = spawn_console_with_web(std::move(env), out_);
        if (!process_) return false;
        if (!out_->wait_for("✅ QIV Headless Backend started successfully!", timeout)) return false;
        std::optional<runtime::web_ports::Effective> ports;
        if (!wait_until([&] { return (ports = runtime::web_ports::read_effective(root())).has_value(); },
                        timeout))
            return false;
        port_ = static_cast<std::uint16_t>(ports->http);
        return wait_until([&] { return request("GET", "/api/check_session").status != 0; }, timeout);
    }

    // Stops QIV_UI as a service stop would; start() runs it again on the same install.
    void stop() {
        if (process_) stop_backend(*process_, *out_);
        process_.reset();
    }
    // The same; its exit code (nothing when it had to be killed or was not running).
    std::optional<int> stop_with_code() {
        if (!process_) return std::nullopt;
        stop_backend(*process_, *out_);
        const auto code = process_->returncode();
        process_.reset();
        return code;
    }

    std::uint16_t port() const { return port_; }
    OutputWatch& out() { return *out_; }
    common::Child& process() { return *process_; }

    HttpReply request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& content_type = "application/json", const std::string& cookie = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                    {"Content-Type", content_type}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return http_request(port_, method, path, headers, body, false, std::chrono::seconds(60));
    }
    // A multipart upload of `bytes` as part `field` named `filename`.
    HttpReply upload(const std::string& path, const std::string& field, const std::string& filename,
                     const std::string& bytes) {
        const std::string b = "----qivboundary";
        const std::string body =
            "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
        return request("POST", path, body, "multipart/form-data; boundary=" + b);
    }

private:
    TempDir dir_;
    std::unique_ptr<common::Child> process_;
    std::unique_ptr<OutputWatch> out_;
    // Also what a backend that died or hung left behind.
    BackendGuard guard_{process_, dir_.path() / "root"};
    std::map<std::string, std::string> extra_env_;
    std::uint16_t port_ = 0;
};

}  // namespace qiv::test
