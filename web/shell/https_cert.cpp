/*
 * Provides the certificate and key files for HTTPS and makes a self-signed pair when there is none
 * that loads. _ensure_https_cert() holds mu_ throughout and first asks the console's own CA, then
 * tries the stored pair, and only then collects names with console_host_names() and runs the
 * generators. New files are written under temporary names, moved into place and loaded once more
 * before their paths are returned. Without a usable pair the answer is nullopt, which the caller
 * has to handle.
 */
#include "web/shell/https_cert.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/log.hpp"
#include "common/openssl_ptr.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/discovery_responder.hpp"
#include "web/core/tls_context.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

namespace {

using namespace common::ossl;

// Freeing the list also frees the names in it, so a name that was pushed must not be freed
// separately.
void free_general_names(GENERAL_NAMES* names) {
    GENERAL_NAMES_free(names);
}
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

// Reports the oldest queued OpenSSL error and clears the others, so that a later failure does not
// show a leftover one. With an empty queue only the given text is returned.
std::string openssl_error(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256] = {};
    ERR_error_string_n(code, buf, sizeof(buf));
    return what + ": " + buf;
}

// Runs a PEM writer, which must return 1 on success, against a memory buffer. The pointer from
// BIO_get_mem_data belongs to that buffer, so the bytes are copied into the string before the
// buffer is freed.
std::optional<std::string> pem_of(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return std::nullopt;
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A failure is only logged: the key stays in use with the rights it has.
void keep_owner_only(const fs::path& key) {
    std::error_code ec;
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) common::log("⚠️ HTTPS key rights not tightened: " + ec.message());
}

GENERAL_NAME* general_name_for(const std::string& name) {
    unsigned char addr[16];
    int len = 0;
    if (inet_pton(AF_INET, name.c_str(), addr) == 1) {
        len = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
        len = 16;
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) return nullptr;
    if (len > 0) {
        ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
        if (!ip || ASN1_OCTET_STRING_set(ip, addr, len) != 1) {
            ASN1_OCTET_STRING_free(ip);
            GENERAL_NAME_free(gn);
            return nullptr;
        }
        // set0 hands the value over to the name, so from here on freeing the name frees both. The
        // failure path above still has to free them one by one.
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        if (!dns || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(gn);
            return nullptr;
        }
        GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    return gn;
}

bool add_conf_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so the extension made here is still freed by its pointer.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Keeps the order of first appearance and drops empty and repeated names.
void add_unique(std::vector<std::string>& names, const std::string& name) {
    if (name.empty()) return;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// nullopt means the system could not list the interfaces; an empty list means it could but found
// no address besides loopback. console_host_names() falls back to another source only in the first
// case.
std::optional<std::vector<std::string>> list_interface_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<std::string> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN] = {};
        const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf))) continue;
        const std::string ip = buf;
        if (ip.starts_with("127.")) continue;
        add_unique(out, ip);
    }
    ::freeifaddrs(list);
    return out;
}

void remove_pair(const HttpsPaths& p) {
    std::error_code ec;
    fs::remove(p.cert, ec);
    fs::remove(p.key, ec);
}

}  // namespace

// Builds the certificate in memory and writes files only once it is signed and encoded. On failure
// the text says which step broke; if the second write fails the key file remains, and
// _ensure_https_cert() removes it.
std::pair<bool, std::string> generate_self_signed_in_process(const std::vector<std::string>& names,
                                                             const fs::path& cert_path,
                                                             const fs::path& key_path) {
    PkeyPtr key(EVP_RSA_gen(2048));  // public exponent 65537
    if (!key) return {false, openssl_error("RSA key generation failed")};
    X509Ptr cert(X509_new());
    // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return {false, openssl_error("X509_new failed")};

    BnPtr serial(BN_new());
    // A random serial keeps regenerated certificates with the same issuer name apart. With 159
    // bits it stays positive within 20 bytes; a 160th bit could need an extra leading byte.
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return {false, openssl_error("serial failed")};
    // Starting a day in the past lets devices whose clock runs slow accept the certificate at
    // once. It ends 3650 days from now, about ten years.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("QIV"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());

    std::vector<std::string> sans = names;
    if (sans.empty()) sans = {"localhost", "127.0.0.1"};
    GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
    if (!gens) return {false, openssl_error("alternative names failed")};
    for (const auto& n : sans) {
        GENERAL_NAME* gn = general_name_for(n);
        // A successful push passes the name to the list. If it fails, the name still belongs to
        // this function and is freed here.
        if (!gn || sk_GENERAL_NAME_push(gens.get(), gn) == 0) {
            GENERAL_NAME_free(gn);
            return {false, openssl_error("alternative name " + n + " failed")};
        }
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        !add_conf_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_conf_ext(cert.get(), NID_ext_key_usage, "serverAuth"))
        return {false, openssl_error("extensions failed")};
    // Comes last because the signature covers the fields and extensions set above. X509_sign
    // returns the signature's length, so success is a value above zero and not exactly 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return {false, openssl_error("signing failed")};

    const auto cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    // PKCS#8, unencrypted.
    const auto key_pem = pem_of([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!cert_pem || !key_pem) return {false, openssl_error("PEM encoding failed")};
    std::string err;
    // The key is written first, so the certificate file is not written without its key.
    if (!common::write_store(key_path, *key_pem, &err, 0600)) return {false, err};
    if (!common::write_store(cert_path, *cert_pem, &err, 0644)) return {false, err};
    return {true, ""};
}

// Takes the same arguments as the in-process version but runs the openssl program. -nodes leaves
// the key unencrypted, so it can be loaded without a passphrase.
std::pair<bool, std::string> generate_self_signed_openssl_cli(const std::vector<std::string>&,
                                                              const fs::path& cert, const fs::path& key) {
    common::RunOptions opts;
    opts.timeout = std::chrono::seconds(60);
    const auto r = common::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                key.string(), "-out", cert.string(), "-days", "3650", "-subj", "/CN=QIV"},
                               opts);
    if (r.ok()) {
        keep_owner_only(key);
        return {true, ""};
    }
    // A program that never started or ran out of time has no exit code worth showing, so those two
    // cases are told apart first.
    if (!r.started) return {false, "openssl not available"};
    if (r.timed_out) return {false, "openssl timed out"};
    return {false, "openssl exit " + std::to_string(r.exit_code) + ": " + common::trim(r.err)};
}

std::vector<std::string> interface_ipv4_addresses() {
    return list_interface_ipv4().value_or(std::vector<std::string>{});
}

// Collects the names and addresses under which the console may be opened. For a host called "box"
// it adds "box" and "box.local"; the part before the first dot is the same name again and is
// dropped.
std::vector<std::string> console_host_names(const std::string& configured_ip, bool log_added) {
    std::vector<std::string> names;
    add_unique(names, "localhost");
    add_unique(names, "127.0.0.1");
    char host[256] = {};
    // One byte less than the buffer is offered, so the text stays terminated even if a long name
    // is cut.
    if (::gethostname(host, sizeof(host) - 1) == 0 && host[0]) {
        const std::string h = host;
        add_unique(names, h);
        add_unique(names, h.substr(0, h.find('.')));
        add_unique(names, h + ".local");
        if (const auto ip = runtime::host_name_ipv4_text(); !ip.empty()) add_unique(names, ip);
    }
    auto addresses = list_interface_ipv4();
    if (!addresses) {
        addresses = std::vector<std::string>{};
        if (auto ip = runtime::outbound_ipv4_text(); !ip.empty()) addresses->push_back(ip);
    }
    for (const auto& ip : *addresses) {
        if (log_added) common::log("📡 Added network IP to HTTPS cert: " + ip);
        add_unique(names, ip);
    }
    const std::string configured = common::trim(configured_ip);
    if (!configured.empty()) {
        if (log_added) common::log("📡 Added configured IP to HTTPS cert: " + configured);
        add_unique(names, configured);
    }
    return names;
}

// A missing entry, one of the wrong type or an exception while reading gives an empty text, so a
// bad record does not stop the certificate from being made.
std::string configured_console_ip() {
    try {
        const auto rec = read_set_console();
        const auto it = rec.find("console_account");
        if (it == rec.end() || !it->is_object()) return "";
        const auto ip = it->find("Console IP");
        if (ip == it->end() || !ip->is_string()) return "";
        return common::trim(ip->get<std::string>());
    } catch (const std::exception&) {
        return "";
    }
}

// Tries the files in a TLS context that is thrown away afterwards, so a context already in use is
// not touched.
bool https_pair_loads(const HttpsPaths& paths, std::string* error) {
    core::TlsContext ctx;
    return ctx.load_files(paths.cert, paths.key, error);
}

HttpsCertStore::HttpsCertStore(Options options) : options_(std::move(options)) {}

HttpsPaths HttpsCertStore::_get_https_paths() const {
    const fs::path dir = options_.support_dir / "https";
    common::ensure_dir(dir);
    return {dir / "qiv_cert.pem", dir / "qiv_key.pem"};
}

void HttpsCertStore::set_own_ca(OwnCaCheck check) {
    // _ensure_https_cert() reads own_ca_ under the same lock, so the check cannot be swapped while
    // it runs.
    std::lock_guard lk(mu_);
    own_ca_ = std::move(check);
}

// Must be called with mu_ held. The pair is returned only for "ok" or "issued" and if it loads;
// otherwise nullopt sends the caller on to the stored or self-signed pair. Only "error" and
// exceptions are logged, other states pass silently.
std::optional<HttpsPaths> HttpsCertStore::from_own_ca(const HttpsPaths& paths) {
    if (!own_ca_) return std::nullopt;
    try {
        const auto [state, message] = own_ca_();
        if (state == "ok" || state == "issued") {
            if (!https_pair_loads(paths)) return std::nullopt;
            if (state == "issued") common::log("🔒 HTTPS certificate from this console's own CA: " + message);
            return paths;
        }
        if (state == "error")
            common::log("⚠️ own-CA web certificate: " + message + " - keeping the current certificate");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ own-CA web certificate check failed: ") + e.what());
    }
    return std::nullopt;
}

std::optional<HttpsPaths> HttpsCertStore::_ensure_https_cert() {
    std::lock_guard lk(mu_);
    const HttpsPaths paths = _get_https_paths();
    if (auto own = from_own_ca(paths)) return own;
    // At least one round is made, even if the option is zero or negative. Another round follows
    // only when a pair was in place but did not load.
    for (int attempt = 0; attempt < std::max(1, options_.max_attempts); ++attempt) {
        std::error_code ec;
        if (fs::exists(paths.cert, ec) && fs::exists(paths.key, ec)) {
            std::string err;
            if (https_pair_loads(paths, &err)) {
                // A key kept from an earlier install may have been left readable by others.
                keep_owner_only(paths.key);
                return paths;
            }
            common::log("⚠️ Existing HTTPS cert/key invalid, regenerating: " + err);
            remove_pair(paths);
        }

        const std::string configured = options_.configured_ip ? options_.configured_ip() : "";
        const auto names = console_host_names(configured, true);
        common::log("🔒 HTTPS certificate will include hostnames: " + common::join(names, ", "));

        // The temporary files lie beside the final ones, so the rename normally stays within one
        // file system and replaces the old file in one step.
        const HttpsPaths tmp{paths.cert.string() + ".tmp", paths.key.string() + ".tmp"};
        remove_pair(tmp);
        bool made = false;
        // The generators are tried in order until one succeeds. What a failed one left behind is
        // removed, so the next starts without it.
        for (const auto& generate : options_.generators) {
            auto [ok, reason] = generate(names, tmp.cert, tmp.key);
            if (ok) {
                made = true;
                break;
            }
            common::log("⚠️ HTTPS certificate generation failed: " + reason);
            remove_pair(tmp);
        }
        if (made && fs::exists(tmp.cert, ec) && fs::exists(tmp.key, ec)) {
            for (const auto& [from, to] : {std::pair{tmp.cert, paths.cert}, std::pair{tmp.key, paths.key}}) {
                fs::rename(from, to, ec);
                if (ec) {
                    // If the rename fails, the content is copied over and the temporary file
                    // removed.
                    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
                    fs::remove(from, ec);
                }
            }
        }
        // With no complete pair on disk the function gives up at once and leaves the remaining
        // rounds unused.
        if (!fs::exists(paths.cert, ec) || !fs::exists(paths.key, ec)) return std::nullopt;
        std::string err;
        if (https_pair_loads(paths, &err)) {
            common::log("✅ HTTPS self-signed cert ready: " + paths.cert.string());
            return paths;
        }
        common::log("⚠️ HTTPS cert/key mismatch, regenerating: " + err);
        // Removing the pair makes the next round generate a new one instead of testing the same
        // files again.
        remove_pair(paths);
    }
    return std::nullopt;
}

}  // namespace qiv::web::shell
