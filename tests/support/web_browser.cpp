/*
 * Runs a headless Chromium for tests by starting chromedriver on a local port and sending it
 * WebDriver commands over HTTP. The constructor starts the driver, waits for its port and opens a
 * session; where one of these steps fails it stores the reason in error_ and session_ stays empty.
 * The other methods build a path from session_ and go through call(), which unwraps the reply's
 * "value". Methods that take a CSS selector first ask element() for a reference, which is valid
 * only while that element stays in the page.
 */
#include "tests/support/web_browser.hpp"

#include <unistd.h>

#include <thread>

#include "common/crypto.hpp"
#include "common/tcp_probe.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/raw_http_client.hpp"

namespace qiv::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// The fixed key under which the WebDriver standard wraps an element reference in JSON, both in
// replies and in arguments.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}

WebBrowser::WebBrowser(int width, int height, const std::vector<std::string>& extra_args) {
    // The process id and the object's address keep the profiles of parallel test programs, and of
    // several browsers within one, apart.
    profile_ = fs::temp_directory_path() / ("qiv-browser-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(profile_);
    port_ = static_cast<std::uint16_t>(free_port());
    common::Child::Options opts;
    driver_ = common::Child::spawn({"chromedriver", "--port=" + std::to_string(port_)}, opts);
    if (!driver_) {
        error_ = "chromedriver did not start";
        return;
    }
    bool up = false;
    // Up to 100 tries, each a probe of at most about 100 ms and a pause of 100 ms, so the driver
    // gets roughly 10 to 20 seconds to come up.
    for (int i = 0; i < 100 && !up; ++i) {
        up = common::tcp_probe("127.0.0.1", port_, std::chrono::milliseconds(100));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        error_ = "chromedriver not listening";
        return;
    }
    const json args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                       "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync", "--disable-extensions",
                       "--hide-scrollbars",
                       // No name is resolved: the browser reaches only the loopback and test
                       // network addresses a test gives it, never its maker's services.
                       "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1 , "
                       "EXCLUDE 10.*",
                       "--user-data-dir=" + profile_.string(),
                       "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    json all_args = args;
    for (const auto& a : extra_args) all_args.push_back(a);
    // The logging preference makes the driver collect console messages of every level;
    // severe_log() reads from that collection.
    const json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            // Headless windows are never narrower than 500 px: a phone's width needs the
            // device emulation.
            {"goog:chromeOptions",
             {{"binary", "/usr/bin/chromium"},
              {"args", all_args},
              {"mobileEmulation",
               {{"deviceMetrics", {{"width", width}, {"height", height}, {"pixelRatio", 1}}}}}}},
            {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
    // A refused session comes back as an object with the error and its message, which goes whole
    // into error_.
    const auto answer = call("POST", "/session", caps);
    if (answer.contains("sessionId") && answer["sessionId"].is_string())
        session_ = answer["sessionId"].get<std::string>();
    else
        error_ = "no browser session: " + answer.dump();
}

WebBrowser::~WebBrowser() {
    // The order matters: the session is ended while the driver still runs so that it closes the
    // browser, and the profile folder goes last because the browser writes to it while running.
    if (!session_.empty()) call("DELETE", "/session/" + session_);
    if (driver_) {
        driver_->terminate();
        driver_->wait(std::chrono::seconds(10));
    }
    std::error_code ec;
    fs::remove_all(profile_, ec);
}

// Returns only the "value" member of the reply. WebDriver puts null there for a command without a
// result and an object with "error" and "message" for a failed one, which is why several callers
// test is_null().
json WebBrowser::call(const std::string& method, const std::string& path, const json& body) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"},
                                                                {"Connection", "close"}};
    std::string payload;
    if (method != "GET" && method != "DELETE") {
        headers.emplace_back("Content-Type", "application/json");
        payload = body.dump();
    }
    const auto reply = http_request(port_, method, path, headers, payload, false, std::chrono::seconds(60));
    const auto parsed = json::parse(reply.body, nullptr, false);
    if (!reply.ok || parsed.is_discarded() || !parsed.contains("value")) return json();
    return parsed["value"];
}

bool WebBrowser::go(const std::string& url) {
    return call("POST", "/session/" + session_ + "/url", {{"url", url}}).is_null();
}

std::string WebBrowser::url() {
    const auto v = call("GET", "/session/" + session_ + "/url");
    return v.is_string() ? v.get<std::string>() : "";
}

// The script is the body of a function: it needs a "return" to give a value, and finds args as
// arguments[0], arguments[1] and so on.
json WebBrowser::run(const std::string& script, const json& args) {
    return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

bool WebBrowser::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only a real true counts, not 1 or a non-empty string. A script that throws yields an
        // error object and is simply tried again, so it may touch elements that do not exist yet.
        if (run(script) == json(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::optional<std::string> WebBrowser::element(const std::string& css) {
    const auto v =
        call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    // When nothing matches, the reply is an error object without the element key.
    if (!v.is_object() || !v.contains(kElementKey)) return std::nullopt;
    return v[kElementKey].get<std::string>();
}

bool WebBrowser::click(const std::string& css) {
    // A page that rebuilds a list between the look-up and the click leaves a stale element: the
    // button a user sees is the new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The look-up is repeated on each attempt to get a fresh reference. An element that is not
        // there ends the call at once, so wait for it beforehand with wait_for().
        const auto id = element(css);
        if (!id) return false;
        if (call("POST", "/session/" + session_ + "/element/" + *id + "/click").is_null()) return true;
    }
    return false;
}

bool WebBrowser::frame(const std::string& css) {
    // A null id goes back to the top-level page. Selectors are resolved inside the current frame,
    // so nested frames are entered one by one, and a frame beside the current one needs a return
    // to the top first.
    if (css.empty()) return call("POST", "/session/" + session_ + "/frame", {{"id", nullptr}}).is_null();
    const auto id = element(css);
    return id && call("POST", "/session/" + session_ + "/frame", {{"id", {{kElementKey, *id}}}}).is_null();
}

// The result is meant for the constructor's extra_args. Chromium honours this flag only together
// with --user-data-dir, which the constructor sets. The path reaches the shell as $0 and not as
// script text, so spaces or quotes in it need no escaping.
std::string WebBrowser::trust_arg(const fs::path& ca) {
    // The base64 SHA-256 of the certificate's public key, as chromium's own list takes it.
    const auto r = common::run({"sh", "-c",
                                "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
                                "openssl dgst -sha256 -binary | base64",
                                ca.string()});
    // The 32-byte digest becomes 44 base64 characters and a line end, which would otherwise end up
    // in the flag.
    std::string hash = r.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    if (!r.ok() || hash.empty()) return "";
    return "--ignore-certificate-errors-spki-list=" + hash;
}

// In a text field the text is added after what is already there; nothing is cleared first.
bool WebBrowser::type(const std::string& css, const std::string& text) {
    const auto id = element(css);
    return id &&
           call("POST", "/session/" + session_ + "/element/" + *id + "/value", {{"text", text}}).is_null();
}

// Sends key presses to whatever has the focus, unlike type(), which names its element.
bool WebBrowser::keys(const std::string& keys) {
    json presses = json::array();
    for (std::size_t i = 0; i < keys.size();) {
        // One code point at a time.
        const auto lead = static_cast<unsigned char>(keys[i]);
        // The first byte of a UTF-8 sequence tells its length: C3 A9 (é) starts below 0xE0 and
        // takes 2 bytes. WebDriver's code for Enter, U+E007, is EE 80 87 and takes 3, so special
        // keys can be mixed into the string.
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        const std::string key = keys.substr(i, n);
        presses.push_back({{"type", "keyDown"}, {"value", key}});
        presses.push_back({{"type", "keyUp"}, {"value", key}});
        i += n;
    }
    const json body = {
        {"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", presses}}})}};
    const bool ok = call("POST", "/session/" + session_ + "/actions", body).is_null();
    // Releases anything still held down and resets the keyboard state for the next call; ok was
    // taken before, so this does not change the result.
    call("DELETE", "/session/" + session_ + "/actions");
    return ok;
}

std::optional<std::string> WebBrowser::screenshot() {
    const auto v = call("GET", "/session/" + session_ + "/screenshot");
    if (!v.is_string()) return std::nullopt;
    // WebDriver sends the picture as base64 text of a PNG; the caller gets the PNG bytes.
    return common::base64_decode(v.get<std::string>());
}

std::vector<std::string> WebBrowser::severe_log() {
    std::vector<std::string> out;
    // Fetching the log also empties it in chromedriver, so each call returns only the messages
    // since the previous one.
    const auto v = call("POST", "/session/" + session_ + "/se/log", {{"type", "browser"}});
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.value("level", "") == "SEVERE") out.push_back(e.value("message", ""));
    return out;
}

}  // namespace qiv::test
