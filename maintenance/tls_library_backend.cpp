// The CA's X.509 operations on the TLS library's own API.
#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/openssl_ptr.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"
#include "maintenance/tls_backend.hpp"

namespace qiv::maintenance {

namespace {

using namespace common::ossl;

// Takes the oldest entry of the thread's error queue, which is usually the root cause, and then
// empties the queue so that a later failure cannot report leftovers. When the queue is empty the
// result is just `what`.
std::string library_error(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256] = {};
    ERR_error_string_n(code, buf, sizeof(buf));
    return what + ": " + buf;
}

// The BIO reads the string's own bytes without copying them, so `text` must outlive it; read_cert
// and read_key finish parsing before they return.
BioPtr bio_of(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied before
// the BIO is freed. Nothing written gives an empty string.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Runs `write` on a fresh memory BIO and returns what it wrote. The writer must return 1 on
// success, as the PEM_write_bio functions do; another result gives nullopt, so callers can tell
// failure from empty text.
template <class Write>
std::optional<std::string> pem_of(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return std::nullopt;
    return bio_text(bio.get());
}

// Reads the first certificate of the text, or gives null. A parse failure stays in the error
// queue: verify_chain reports it through library_error, while callers that only need yes or no
// clear it themselves.
X509Ptr read_cert(const std::string& pem) {
    auto bio = bio_of(pem);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr read_key(const std::string& pem) {
    auto bio = bio_of(pem);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A failed read would leave its reason in the thread's queue, where the next library_error
    // would pick it up for an unrelated step.
    ERR_clear_error();
    return key;
}

// KEY=value joined by ",", in the certificate's order; values escaped as RFC 2253 does.
std::string name_text(const X509_NAME* name) {
    std::string out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        std::string key;
        switch (OBJ_obj2nid(obj)) {
            case NID_commonName:
                key = "CN";
                break;
            case NID_organizationName:
                key = "O";
                break;
            case NID_countryName:
                key = "C";
                break;
            case NID_organizationalUnitName:
                key = "OU";
                break;
            case NID_localityName:
                key = "L";
                break;
            case NID_stateOrProvinceName:
                key = "ST";
                break;
            // The last argument of OBJ_obj2txt forces the dotted form, so an attribute outside the
            // list gets a stable key; an e-mail address, for example, comes out as
            // 1.2.840.113549.1.9.1=value.
            default: {
                char oid[128] = {};
                OBJ_obj2txt(oid, sizeof(oid), obj, 1);
                key = oid;
            }
        }
        BioPtr bio(BIO_new(BIO_s_mem()));
        // The RFC 2253 flags escape a comma inside a value, so "Acme, Inc" becomes "Acme\, Inc"
        // and stays distinct from the commas that join the entries. verify_chain compares these
        // texts to find issuers, so both sides must come from this function.
        ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(e), ASN1_STRFLGS_RFC2253);
        if (!out.empty()) out += ",";
        out += key + "=" + bio_text(bio.get());
    }
    return out;
}

// ASN1_TIME_to_tm takes a null time to mean the current time, so null is caught first. An absent
// or malformed time gives 0. The fields are UTC, hence timegm and not mktime, which would apply
// the local zone.
std::int64_t epoch_of(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::string utc_text(std::int64_t t) {
    return common::format_utc(std::chrono::system_clock::time_point(std::chrono::seconds(t)),
                              "%Y-%m-%d %H:%M:%S");
}

// The context gives the extension builder both certificates: "hash" is computed from the public
// key of `cert`, and "keyid" is copied from the subject key identifier of `issuer`. The key of
// `cert` must therefore be set before this is called. The -1 appends, so extensions keep the order
// of the calls.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// SHA-256 over the DER form of the whole certificate. The 32 bytes become 64 hex digits, cut into
// 32 pairs and joined with colons, 95 characters in all. A failed digest gives an empty string.
std::string fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
    std::vector<std::string> parts;
    const std::string hex = common::to_upper(common::to_hex(std::string(reinterpret_cast<char*>(md), n)));
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) parts.push_back(hex.substr(i, 2));
    return common::join(parts, ":");
}

std::vector<std::string> san_addresses(X509* cert) {
    std::vector<std::string> out;
    // The decoded list is a copy owned by this function and must be freed below. A certificate
    // without the extension gives null and so an empty result.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_IPADD) continue;
        const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
        char buf[INET6_ADDRSTRLEN] = {};
        // The octet count tells the family: 4 is IPv4 and 16 is IPv6. Another length leaves family
        // 0, and the entry is skipped before inet_ntop sees it.
        const int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
        if (family && inet_ntop(family, ip->data, buf, sizeof(buf))) out.push_back(buf);
    }
    GENERAL_NAMES_free(names);
    return out;
}

class LibraryBackend final : public TlsBackend {
public:
    // verify_chain dereferences the clock without a test, so it must not be null;
    // make_library_backend puts the system clock in place of a null one.
    explicit LibraryBackend(std::shared_ptr<common::Clock> clock) : clock_(std::move(clock)) {}

    std::string name() const override { return "library"; }

    PemResult gen_rsa_key_pem(int bits) override {
        PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));  // public exponent 65537
        if (!key) return {"", library_error("RSA key generation failed")};
        // With no cipher and no passphrase the key is written as unencrypted PKCS#8, which
        // read_key can load again without a prompt.
        auto pem = pem_of([&](BIO* b) {
            return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        if (!pem) return {"", library_error("PEM encoding failed")};
        return {*pem, ""};
    }

    // The size is a lower limit, so RSA keys of 3072 or 4096 bits pass too. A key of another type,
    // such as an elliptic curve, or a text that does not load gives false.
    bool key_is_rsa2048(const std::string& key_pem) override {
        auto key = read_key(key_pem);
        return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.get()) >= 2048;
    }

    PemResult make_csr_pem(const std::string& key_pem, const std::string& common_name,
                           const std::string& organisation) override {
        auto key = read_key(key_pem);
        ReqPtr req(X509_REQ_new());
        if (!key || !req) return {"", library_error("the key does not load")};
        // The name belongs to the request: entries added through this pointer land in the request
        // itself, and it must not be freed here.
        X509_NAME* name = X509_REQ_get_subject_name(req.get());
        const auto add = [name](const char* field, const std::string& v) {
            return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                                              0) == 1;
        };
        // The entries are appended, so the subject reads CN, then O. The library limits both to
        // between 1 and 64 characters, so an empty or longer value ends here with an error.
        // Signing comes last because it covers the subject and the key, and it returns the
        // signature's length, so success is a value above 0 and not exactly 1.
        if (!add("CN", common_name) || !add("O", organisation) ||
            X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
            X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
            return {"", library_error("the request was not signed")};
        auto pem = pem_of([&](BIO* b) { return PEM_write_bio_X509_REQ(b, req.get()); });
        if (!pem) return {"", library_error("PEM encoding failed")};
        return {*pem, ""};
    }

    std::optional<CertInfo> cert_info(const std::string& pem) override {
        // Only the first block is described, even when the text holds a whole chain; a text
        // without a complete block gives nullopt.
        const auto blocks = split_pem_certificates(pem);
        if (blocks.empty()) return std::nullopt;
        auto cert = read_cert(blocks.front());
        ERR_clear_error();
        if (!cert) return std::nullopt;
        CertInfo info;
        info.pem = blocks.front();
        info.subject = name_text(X509_get_subject_name(cert.get()));
        info.issuer = name_text(X509_get_issuer_name(cert.get()));
        info.has_cn = X509_NAME_get_index_by_NID(X509_get_subject_name(cert.get()), NID_commonName, -1) >= 0;
        info.not_before = epoch_of(X509_get0_notBefore(cert.get()));
        info.not_after = epoch_of(X509_get0_notAfter(cert.get()));
        // The flag is set when basicConstraints says CA:TRUE, so a certificate without that
        // extension counts as no CA.
        info.is_ca = (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
        // This compares names only and checks no signature; verify_chain tests the root's
        // signature itself. Two empty names do not count as self-signed.
        info.self_signed = !info.subject.empty() && info.subject == info.issuer;
        info.san_ips = san_addresses(cert.get());
        info.sha256 = fingerprint(cert.get());
        info.public_key_pem = pem_of([&](BIO* b) {
                                  return PEM_write_bio_PUBKEY(b, X509_get0_pubkey(cert.get()));
                              }).value_or("");
        return info;
    }

    bool key_matches_cert(const std::string& key_pem, const std::string& cert_pem) override {
        auto key = read_key(key_pem);
        auto cert = read_cert(cert_pem);
        ERR_clear_error();
        // EVP_PKEY_eq compares the public parts. It returns 0 for different keys and a negative
        // number for different key types, so only exactly 1 is a match.
        return key && cert && EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())) == 1;
    }

    // Walks from the device CA up to the root. Each step finds the issuer by name, requires it to
    // be a CA, checks the signature with its key and then the dates of the certificate being
    // checked. The first failure ends the walk with its reason.
    std::pair<bool, std::string> verify_chain(const std::string& device_ca_pem,
                                              const std::vector<std::string>& intermediates,
                                              const std::string& root_pem) override {
        const auto parse = [](const std::string& pem, X509Ptr& out) {
            out = read_cert(pem);
            return out != nullptr;
        };
        X509Ptr device, root;
        std::vector<X509Ptr> pool(intermediates.size());
        // Parsing stops at the first certificate that fails, so the error queue still holds that
        // failure when library_error reads it.
        bool parsed = parse(device_ca_pem, device) && parse(root_pem, root);
        for (std::size_t i = 0; parsed && i < intermediates.size(); ++i)
            parsed = parse(intermediates[i], pool[i]);
        if (!parsed) return {false, library_error("a certificate does not parse")};

        // The root must verify under its own key, because the walk ends at it and no issuer above
        // it vouches for it.
        if (X509_verify(root.get(), X509_get0_pubkey(root.get())) != 1) {
            ERR_clear_error();
            return {false, "the root's own signature does not verify"};
        }
        const std::string root_subject = name_text(X509_get_subject_name(root.get()));
        const bool check_time = clock_is_set(*clock_);
        const std::int64_t now = static_cast<std::int64_t>(clock_->wall_seconds());
        X509* current = device.get();
        // Owns the intermediates already used. `current` and `issuer` are raw pointers, so a
        // certificate moved out of the pool has to stay alive here; growth of the vector moves
        // only the owning pointers, not the certificates.
        std::vector<X509Ptr> taken;
        // One step for each intermediate and one for the device CA: with two intermediates at most
        // three signatures are checked.
        for (std::size_t step = 0; step <= intermediates.size(); ++step) {
            const std::string subject = name_text(X509_get_subject_name(current));
            const std::string issuer_name = name_text(X509_get_issuer_name(current));
            X509* issuer = nullptr;
            // The root is tried before the pool, so an intermediate that bears the root's name is
            // not taken as the issuer.
            if (issuer_name == root_subject) {
                issuer = root.get();
            } else {
                for (auto it = pool.begin(); it != pool.end(); ++it) {
                    if (name_text(X509_get_subject_name(it->get())) != issuer_name) continue;
                    // The certificate moves to `taken` before its slot is erased. The erase
                    // invalidates the iterator, so the loop must end right after it. As each
                    // intermediate leaves the pool when used, certificates that name each other as
                    // issuer cannot keep the walk going round.
                    taken.push_back(std::move(*it));
                    pool.erase(it);
                    issuer = taken.back().get();
                    break;
                }
            }
            if (!issuer) return {false, "the issuer of '" + subject + "' is not in the bundle"};
            const std::uint32_t flags = X509_get_extension_flags(issuer);
            const std::string issuer_subject = name_text(X509_get_subject_name(issuer));
            // A missing basicConstraints is told apart from one that says CA:FALSE, so the reason
            // names the actual case.
            if (!(flags & EXFLAG_BCONS)) return {false, "'" + issuer_subject + "' has no basicConstraints"};
            if (!(flags & EXFLAG_CA)) return {false, "'" + issuer_subject + "' is not a CA"};
            if (X509_verify(current, X509_get0_pubkey(issuer)) != 1) {
                ERR_clear_error();
                return {false, "the signature of '" + subject + "' does not verify"};
            }
            if (check_time) {
                const std::int64_t nb = epoch_of(X509_get0_notBefore(current));
                const std::int64_t na = epoch_of(X509_get0_notAfter(current));
                // Allows one day on either side for a clock that is somewhat off. A certificate
                // starting at 1735689600 is accepted from 1735603200 on.
                if (now < nb - 86400 || now > na + 86400)
                    return {false, "'" + subject + "' is not valid now (" + utc_text(nb) + " .. " +
                                       utc_text(na) + ")"};
            }
            if (issuer == root.get()) return {true, ""};
            current = issuer;
        }
        return {false, "the chain does not reach the root"};
    }

    PemResult issue_leaf(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                         const std::string& leaf_key_pem, const std::string& brand,
                         const std::vector<std::string>& addresses, std::int64_t not_before,
                         std::int64_t not_after) override {
        auto ca = read_cert(ca_cert_pem);
        auto ca_key = read_key(ca_key_pem);
        auto leaf_key = read_key(leaf_key_pem);
        X509Ptr cert(X509_new());
        if (!ca || !ca_key || !leaf_key || !cert) return {"", library_error("the CA or a key does not load")};
        BnPtr serial(BN_new());
        // Version numbers count from zero, so 2 means X.509 v3, which extensions need. A serial of
        // 159 random bits is not negative and fits the 20 octets that RFC 5280 allows; a 160th bit
        // could be the sign bit and need one more octet.
        if (X509_set_version(cert.get(), 2) != 1 || !serial ||
            BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
            !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
            return {"", library_error("serial failed")};
        if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) ||
            !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after)))
            return {"", library_error("validity failed")};
        X509_NAME* subject = X509_get_subject_name(cert.get());
        // No common name: a TLS stack that takes it for a DNS name refuses it under IP-only
        // name constraints.
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(brand.c_str()), -1, -1, 0);
        // The issuer is a copy of the CA's subject, which is how a verifier, verify_chain
        // included, finds the CA by name. The public key has to be in place before the extensions,
        // because the subject key identifier is its hash.
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
        X509_set_pubkey(cert.get(), leaf_key.get());
        std::vector<std::string> ips;
        for (const auto& a : addresses) ips.push_back("IP:" + a);
        if (!add_ext(cert.get(), ca.get(), NID_subject_alt_name, common::join(ips, ",")) ||
            !add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
            !add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
            !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
            !add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash") ||
            !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid"))
            return {"", library_error("extensions failed")};
        // Signing is the last change to the certificate, because the signature covers the names,
        // dates, key and extensions set above. The result is the signature's length, hence the
        // test against 0.
        if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0)
            return {"", library_error("signing failed")};
        auto pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
        if (!pem) return {"", library_error("PEM encoding failed")};
        return {*pem, ""};
    }

private:
    std::shared_ptr<common::Clock> clock_;
};

}  // namespace

// The limit itself counts as set. The constant is a whole number far below 2^53, so its conversion
// to double is exact.
bool clock_is_set(const common::Clock& clock) {
    return clock.wall_seconds() >= static_cast<double>(CLOCK_MIN_EPOCH);
}

// Works on the markers alone and does not check what lies between them; read_cert does that. Text
// outside the blocks, such as comments or keys, is dropped.
std::vector<std::string> split_pem_certificates(const std::string& pem) {
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = pem.find(begin, pos)) != std::string::npos) {
        const std::size_t stop = pem.find(end, pos);
        // A block without its end marker is cut off, so it is left out and the blocks found before
        // it are still returned.
        if (stop == std::string::npos) break;
        out.push_back(pem.substr(pos, stop + end.size() - pos) + "\n");
        // The search goes on behind the end marker, so each block is returned once and in the
        // order of the text.
        pos = stop + end.size();
    }
    return out;
}

// A null clock is replaced by the system clock. The condition is evaluated before the move, so the
// test still sees the caller's pointer.
std::unique_ptr<TlsBackend> make_library_backend(std::shared_ptr<common::Clock> clock) {
    return std::make_unique<LibraryBackend>(clock ? std::move(clock) : common::system_clock());
}

}  // namespace qiv::maintenance
