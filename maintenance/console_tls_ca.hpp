#pragma once
// The console's own certificate authority: its key is made here and never leaves the console;
// the installer's provisioning CA signs it once, and from then on it issues and renews the web
// certificate for the console's LAN addresses by itself. Every CA of the chain is limited to
// private IPv4 addresses, and the web certificate names addresses only, without a common name.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "maintenance/tls_backend.hpp"

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

struct ConsoleTlsCaOptions {
    std::filesystem::path support_dir;              // holds tls/ and https/
    std::function<std::string()> brand_fn;          // "QIV" when empty
    std::function<std::string()> configured_ip_fn;  // "" when empty
    // Writes a self-signed pair to the two paths; true on success. May be empty.
    std::function<bool(const std::filesystem::path& cert, const std::filesystem::path& key)> self_signed_fn;
    std::shared_ptr<common::Clock> clock;  // the system clock when empty
    AddressSource addresses;               // the machine's when empty
    // The backend; make_backend() when not given. `no_backend` turns the feature off.
    std::shared_ptr<TlsBackend> backend;
    bool no_backend = false;
};

struct CsrResult {
    bool ok = false;
    std::string pem;
    std::string subject;
    std::string err;
};

class ConsoleTlsCa {
public:
    explicit ConsoleTlsCa(ConsoleTlsCaOptions options);
    ~ConsoleTlsCa();
    ConsoleTlsCa(const ConsoleTlsCa&) = delete;
    ConsoleTlsCa& operator=(const ConsoleTlsCa&) = delete;

    bool enabled() const { return backend_ != nullptr; }
    std::string backend_name() const;
    std::string brand() const;
    // Nameable addresses, the configured one first when it is among them.
    std::vector<std::string> addresses() const;
    std::string primary_ip() const;
    std::string mac() const;
    std::optional<CertInfo> root_info();
    std::string root_pem() const;
    std::string brand_of_root();

    CsrResult csr();
    nlohmann::ordered_json install(const std::string& bundle);
    nlohmann::ordered_json reset();
    std::optional<CertInfo> web_cert_info();
    bool leaf_is_ours(const std::string& ip);
    // (state, message): state "ok", "issued", "no_ca", "no_ip" or "error".
    std::pair<std::string, std::string> ensure_web_cert(bool force = false);

    // Server TLS contexts that serve the web certificate: `reload` loads the files on disk
    // into one (false with the reason on failure).
    using ContextReload = std::function<bool(std::string* error)>;
    void track_context(ContextReload reload);
    bool reload_contexts();

    // The web console's HTTPS listener state.
    void set_https_state(bool bound, int port);
    // Runs ensure_web_cert() every `interval` on the thread "qiv-tls-ca" (once per instance);
    // stop_periodic() or the destructor ends it.
    void start_periodic(std::chrono::seconds interval = std::chrono::seconds(600));
    void stop_periodic();

    nlohmann::ordered_json status();
    nlohmann::ordered_json ca_json(const std::string& request_host);

    std::filesystem::path cert_path() const;
    std::filesystem::path key_path() const;
    std::filesystem::path tls_dir() const;

private:
    struct Usable {
        CertInfo cert;
        std::string key_pem;
    };
    std::optional<Usable> usable_ca();
    bool leaf_names(const CertInfo& leaf, const std::optional<Usable>& ca, const std::string& ip) const;
    std::string configured_ip() const;
    bool write_tls_file(const std::string& name, const std::string& content, unsigned mode,
                        std::string* error);
    void log_once(const std::string& key, const std::string& text);
    void forget_logged();
    std::string read_text(const std::filesystem::path& p) const;

    ConsoleTlsCaOptions opts_;
    std::shared_ptr<common::Clock> clock_;
    std::shared_ptr<TlsBackend> backend_;
    std::recursive_mutex mu_;  // every change of the files

    std::mutex contexts_mu_;
    std::vector<ContextReload> contexts_;

    std::mutex logged_mu_;
    std::set<std::string> logged_;

    std::atomic<bool> https_bound_{false};
    std::atomic<int> https_port_{0};

    std::mutex periodic_mu_;
    std::jthread periodic_;
};

}  // namespace qiv::maintenance
