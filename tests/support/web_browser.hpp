#pragma once
// Headless chromium driven through chromedriver's WebDriver protocol, for page tests. Start it
// on the thread (and so in the network namespace) the browser should browse from.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/proc.hpp"

namespace qiv::test {

class WebBrowser {
public:
    // A browser whose viewport is `width` x `height` CSS pixels (a touch device); ok() false (see error())
    // when chromedriver or chromium could not be started.
    explicit WebBrowser(int width = 360, int height = 800, const std::vector<std::string>& extra_args = {});
    ~WebBrowser();
    WebBrowser(const WebBrowser&) = delete;
    WebBrowser& operator=(const WebBrowser&) = delete;

    bool ok() const { return !session_.empty(); }
    const std::string& error() const { return error_; }

    bool go(const std::string& url);
    std::string url();
    // The result of `script` (a function body: `return ...;`) with `args`.
    nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Polls `script` until it gives true.
    bool wait_for(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool click(const std::string& css);
    // Scripts run inside the frame element `css` from now on; "" goes back to the page itself.
    bool frame(const std::string& css);
    bool type(const std::string& css, const std::string& text);
    // Key presses to whatever has the focus, as a person at a keyboard: each character of `keys`
    // (UTF-8) is pressed and released; kTab and kEnter name those keys.
    bool keys(const std::string& keys);
    static constexpr const char* kTab = "\xee\x80\x84";    // U+E004
    static constexpr const char* kEnter = "\xee\x80\x87";  // U+E007
    // The window as PNG bytes.
    std::optional<std::string> screenshot();
    // Console entries of level SEVERE since the last call (script errors, failed requests).
    std::vector<std::string> severe_log();

    // The argument that makes this browser trust the TLS servers whose chain holds the key of the
    // PEM certificate `ca` (a test's own authority); "" when the key cannot be read.
    static std::string trust_arg(const std::filesystem::path& ca);

private:
    nlohmann::json call(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nlohmann::json::object());
    std::optional<std::string> element(const std::string& css);

    std::filesystem::path profile_;
    std::unique_ptr<common::Child> driver_;
    std::uint16_t port_ = 0;
    std::string session_;
    std::string error_;
};

}  // namespace qiv::test
