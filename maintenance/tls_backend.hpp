#pragma once
// The X.509 operations of the console's certificate authority behind one interface, with two
// interchangeable implementations: the TLS library's own API and the `openssl` command. Both
// give the same answers, so a console may use either.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiv::common {
class Clock;
}

namespace qiv::maintenance {

// 2024-01-01 00:00:00 UTC: before it the clock counts as not set and validity is not checked.
inline constexpr std::int64_t CLOCK_MIN_EPOCH = 1704067200;

bool clock_is_set(const common::Clock& clock);

// What the CA knows of one certificate (the first of a PEM text).
struct CertInfo {
    std::string pem;  // that certificate's block, ending in a newline
    std::string subject;
    std::string issuer;
    bool has_cn = false;
    std::int64_t not_before = 0;  // UTC epoch seconds
    std::int64_t not_after = 0;
    bool is_ca = false;
    bool self_signed = false;
    std::vector<std::string> san_ips;  // in the certificate's order
    std::string sha256;                // "AB:CD:..."
    std::string public_key_pem;
};

// Every certificate block of a PEM text, each with a final newline.
std::vector<std::string> split_pem_certificates(const std::string& pem);

// (ok, error) or a value with an error.
struct PemResult {
    std::string pem;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

class TlsBackend {
public:
    virtual ~TlsBackend() = default;
    virtual std::string name() const = 0;
    virtual PemResult gen_rsa_key_pem(int bits = 2048) = 0;
    virtual bool key_is_rsa2048(const std::string& key_pem) = 0;
    virtual PemResult make_csr_pem(const std::string& key_pem, const std::string& common_name,
                                   const std::string& organisation) = 0;
    virtual std::optional<CertInfo> cert_info(const std::string& pem) = 0;
    virtual bool key_matches_cert(const std::string& key_pem, const std::string& cert_pem) = 0;
    // (true, "") or (false, reason).
    virtual std::pair<bool, std::string> verify_chain(const std::string& device_ca_pem,
                                                      const std::vector<std::string>& intermediates,
                                                      const std::string& root_pem) = 0;
    virtual PemResult issue_leaf(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                                 const std::string& leaf_key_pem, const std::string& brand,
                                 const std::vector<std::string>& addresses, std::int64_t not_before,
                                 std::int64_t not_after) = 0;
};

// Both read the clock for validity checks (and the command backend for its -days).
std::unique_ptr<TlsBackend> make_library_backend(std::shared_ptr<common::Clock> clock);
// `openssl_bin` (else QIV_OPENSSL_BIN, else "openssl"); temporary files go to `tmpdir`.
std::unique_ptr<TlsBackend> make_openssl_backend(std::filesystem::path tmpdir,
                                                 std::shared_ptr<common::Clock> clock,
                                                 std::string openssl_bin = "");

// `make_backend`: the library backend unless QIV_TLS_FORCE_OPENSSL is "1"; else the command
// backend when `openssl version` answers within 15 s; else none.
std::unique_ptr<TlsBackend> make_backend(const std::filesystem::path& tmpdir,
                                         std::shared_ptr<common::Clock> clock);

// --- address rules ---

// IPv4 inside 10/8, 172.16/12, 192.168/16 or 169.254/16: the name constraints of the chain.
bool address_nameable(const std::string& ip);

struct NetInterface {
    std::string name;
    std::vector<std::string> ipv4;  // in the interface's order
    std::string mac;                // "aa:bb:..." or empty
};

// What the address rules read of the machine; each may be replaced (tests).
struct AddressSource {
    std::function<std::vector<NetInterface>()> interfaces;  // getifaddrs when empty
    std::function<std::string()> route_address;             // UDP socket towards a public address
    std::function<std::string()> node_id;                   // 12 upper-case hex digits
};

// Nameable interface addresses in interface order, each once; when none, the route address
// when it is nameable.
std::vector<std::string> nameable_addresses(const AddressSource& src);
std::string default_route_address(const AddressSource& src);
// The configured address when among `nameable`, else the default-route one when among them,
// else the first; empty without any.
std::string primary_ip(const std::string& configured, const std::vector<std::string>& nameable,
                       const std::string& default_route);
// The link address of the interface owning `ip` as 12 upper-case characters, else the node id.
std::string mac_for_ip(const std::string& ip, const AddressSource& src);

}  // namespace qiv::maintenance
