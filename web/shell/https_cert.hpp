#pragma once
// The HTTPS certificate pair of the web console (support_dir/https/qiv_cert.pem and
// qiv_key.pem): an existing pair that loads is kept, otherwise a self-signed one is made whose
// alternative names cover every address the console is reached by. The same pair serves the
// broker's TLS WebSocket download.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiv::web::shell {

namespace fs = std::filesystem;

struct HttpsPaths {
    fs::path cert;
    fs::path key;
};

// Makes a certificate and key into the two files; (ok, reason).
using CertGenerator = std::function<std::pair<bool, std::string>(const std::vector<std::string>& names,
                                                                 const fs::path& cert, const fs::path& key)>;

// In process: RSA 2048, CN "QIV", SANs from `names` (addresses as IP entries), ten years.
std::pair<bool, std::string> generate_self_signed_in_process(const std::vector<std::string>& names,
                                                             const fs::path& cert, const fs::path& key);
// `openssl req -x509` (no alternative names).
std::pair<bool, std::string> generate_self_signed_openssl_cli(const std::vector<std::string>& names,
                                                              const fs::path& cert, const fs::path& key);

// Every IPv4 address of the network interfaces except 127.x.x.x, in interface order.
std::vector<std::string> interface_ipv4_addresses();

// "localhost", "127.0.0.1", the host name, its short form, host name + ".local", the address
// the host name resolves to, the interface addresses and the configured address (when not
// empty), without repeats. `log_added` logs the addresses as they are added.
std::vector<std::string> console_host_names(const std::string& configured_ip, bool log_added = false);

// "Console IP" of the settings record, trimmed ("" when missing).
std::string configured_console_ip();

// True when the pair loads into a server TLS context.
bool https_pair_loads(const HttpsPaths& paths, std::string* error = nullptr);

class HttpsCertStore {
public:
    struct Options {
        fs::path support_dir;
        std::function<std::string()> configured_ip = configured_console_ip;
        std::vector<CertGenerator> generators = {generate_self_signed_in_process,
                                                 generate_self_signed_openssl_cli};
        int max_attempts = 3;  // fresh pairs that fail to load before giving up
    };
    explicit HttpsCertStore(Options options);

    // `_get_https_paths`: the two paths; the directory is created.
    HttpsPaths _get_https_paths() const;
    // `_ensure_https_cert`: a pair that loads, or nothing. Serialised: two callers never generate
    // at the same time. The console's own CA, when set, is asked first.
    std::optional<HttpsPaths> _ensure_https_cert();

    // The console CA's `ensure_web_cert`: (state, message).
    using OwnCaCheck = std::function<std::pair<std::string, std::string>()>;
    void set_own_ca(OwnCaCheck check);

private:
    std::optional<HttpsPaths> from_own_ca(const HttpsPaths& paths);

    Options options_;
    std::mutex mu_;      // `_HTTPS_CERT_LOCK`
    OwnCaCheck own_ca_;  // under mu_
};

}  // namespace qiv::web::shell
