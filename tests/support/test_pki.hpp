#pragma once
// Certificate authorities for tests, made with the real openssl command: a root, provisioning
// and console CAs with the extensions and dates a case needs.
#include <filesystem>
#include <string>
#include <vector>

namespace qiv::test {

// The name constraints of the console's chain: private IPv4 ranges only.
inline constexpr const char* kPrivateRanges =
    "permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:172.16.0.0/255.240.0.0,"
    "permitted;IP:192.168.0.0/255.255.0.0,permitted;IP:169.254.0.0/255.255.0.0";

struct PemPair {
    std::string cert;
    std::string key;
};

// Extensions of a CA; `constraints` empty leaves out the name constraints.
std::string ca_extensions(const std::string& constraints = kPrivateRanges, bool is_ca = true);

class TestPki {
public:
    explicit TestPki(std::filesystem::path dir);

    // A self-signed CA (subject as "/CN=.../O=...").
    PemPair root(const std::string& subject, const std::string& constraints = kPrivateRanges);
    // Signs a request with `issuer`; dates as "YYYYMMDDHHMMSSZ" (empty: now .. 10 years).
    std::string sign(const std::string& csr_pem, const PemPair& issuer, const std::string& extensions,
                     const std::string& start = "", const std::string& end = "");
    // A new key, its request and the certificate `issuer` signs for it.
    PemPair issue(const std::string& subject, const PemPair& issuer, const std::string& extensions,
                  const std::string& start = "", const std::string& end = "");
    std::string new_key(int bits = 2048);
    std::string request(const std::string& key_pem, const std::string& subject);

    // Writes `content` under the folder; the path.
    std::filesystem::path file(const std::string& name, const std::string& content);
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::string openssl(const std::vector<std::string>& args, const std::string& input = "");
    std::filesystem::path dir_;
    int counter_ = 0;
};

}  // namespace qiv::test
