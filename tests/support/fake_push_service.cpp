/*
 * Plays both sides a push sender deals with: it hands out a subscription's keys and later judges
 * what is posted to it. The subscription has to be made first, because its private key and auth
 * secret are stored by name and looked up when a push for that name arrives. The push then passes
 * header, token signature, claim and decryption checks in that order, and the first failure
 * becomes its problem text. Accepted or not, it is recorded and waiting tests are woken.
 * Receivers, deliveries and the answer status are shared between handlers and tests under one
 * mutex.
 */
#include "tests/support/fake_push_service.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "tests/support/https_file_server.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const unsigned char* u(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A P-256 key from its raw parts; `priv` empty gives a public key.
Pkey p256_key(std::string_view priv, std::string_view pub) {
    Pkey none(nullptr, EVP_PKEY_free);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // An empty `priv` leaves `d` null, and that null later selects a public key instead of a key
    // pair.
    BIGNUM* d = priv.empty() ? nullptr : BN_bin2bn(u(priv), static_cast<int>(priv.size()), nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    // The builder refers to its inputs until this call copies them, so `d` may only be freed
    // afterwards.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // Parts that OpenSSL refuses leave `key` null; callers test the returned pointer.
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
    return {key, EVP_PKEY_free};
}

// HKDF-SHA-256 through OpenSSL's KDF, extract and expand in one.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t len) {
    std::string out(len, '\0');
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t n = len;
    // A failed step stops the chain and the function returns an empty string, which a real result
    // with `len` above zero cannot be.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, u(salt), static_cast<int>(salt.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, u(ikm), static_cast<int>(ikm.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, u(info), static_cast<int>(info.size())) == 1 &&
                    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? out : std::string();
}

std::string be32(std::string_view b) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += b[i];
    return out;
}

// The ES256 JWS signature (r || s) over `input` checked with the raw public point.
bool es256_verify(std::string_view input, std::string_view sig, std::string_view point) {
    // Both halves are read as fixed 32-byte numbers below, so any other length is refused first.
    if (sig.size() != 64) return false;
    Pkey key = p256_key("", point);
    if (!key) return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers here, so they are freed with it and not
    // on their own.
    ECDSA_SIG_set0(s, BN_bin2bn(u(sig), 32, nullptr), BN_bin2bn(u(sig.substr(32)), 32, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies ECDSA signatures in DER form, while a JWS carries the bare r and s. With
    // `der` null the call allocates the buffer, which is released at the end.
    const int der_len = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len), u(input), input.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    return ok;
}

}  // namespace

std::optional<std::string> decrypt_push_body(std::string_view body, std::string_view ua_private,
                                             std::string_view ua_public, std::string_view auth) {
    // The fixed header is 16 bytes of salt, 4 of record size and 1 of key id length, 21 in all.
    if (body.size() < 21) return std::nullopt;
    const std::string_view salt = body.substr(0, 16);
    const std::string rs = be32(body.substr(16, 4));
    const auto idlen = static_cast<unsigned char>(body[20]);
    // The key id is the sender's uncompressed P-256 point, 65 bytes. At least a 16-byte tag and
    // the one delimiter byte must follow, so the shortest accepted body is 21 + 65 + 17 = 103
    // bytes.
    if (idlen != 65 || body.size() < 21u + idlen + 17u) return std::nullopt;
    const std::string_view as_public = body.substr(21, idlen);
    const std::string_view sealed = body.substr(21 + idlen);
    Pkey own = p256_key(ua_private, ua_public);
    Pkey peer = p256_key("", as_public);
    if (!own || !peer) return std::nullopt;
    std::string shared(32, '\0');
    std::size_t slen = shared.size();
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(own.get(), nullptr);
    const bool derived = dctx && EVP_PKEY_derive_init(dctx) == 1 &&
                         EVP_PKEY_derive_set_peer(dctx, peer.get()) == 1 &&
                         EVP_PKEY_derive(dctx, reinterpret_cast<unsigned char*>(shared.data()), &slen) == 1;
    EVP_PKEY_CTX_free(dctx);
    if (!derived) return std::nullopt;
    // The auth secret is the salt and the ECDH result the key material. The receiver's point comes
    // before the sender's; swapping them gives another key. The explicit length 14 keeps the
    // label's closing zero byte, which a plain C string would drop.
    const std::string ikm =
        hkdf(auth, shared,
             std::string("WebPush: info\0", 14) + std::string(ua_public) + std::string(as_public), 32);
    // This second stage is salted from the body's header, so the same two keys still give a new
    // content key and nonce for each new salt. The lengths 28 and 24 again count the zero byte.
    const std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
    const std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);
    if (cek.empty() || nonce.empty()) return std::nullopt;
    // The last 16 bytes are the GCM tag; the size check above guarantees at least one byte of
    // ciphertext before them.
    const std::string_view cipher = sealed.substr(0, sealed.size() - 16);
    std::string tag(sealed.substr(sealed.size() - 16));
    std::string plain(cipher.size(), '\0');
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The tag has to be set before the final call, because that call compares it and fails on a
    // mismatch. Until then the decrypted bytes are unauthenticated and must not be returned.
    const bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u(cek), u(nonce)) == 1 &&
                    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, u(cipher),
                                      static_cast<int>(cipher.size())) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    plain.resize(static_cast<std::size_t>(len + fin));
    // One record: the padding delimiter 0x02 follows the text, zero bytes may follow it.
    while (!plain.empty() && plain.back() == '\0') plain.pop_back();
    // The text "Hi" padded by two zeros arrives as H, i, 0x02, 0, 0 and comes out as "Hi". Zeros
    // belonging to the text survive, since they stand before the delimiter. A lone delimiter gives
    // an empty string, not nullopt.
    if (plain.empty() || plain.back() != '\x02') return std::nullopt;
    plain.pop_back();
    (void)rs;
    return plain;
}

FakePushService::FakePushService(const std::filesystem::path& work_dir) {
    std::filesystem::create_directories(work_dir / "empty");
    server_ = std::make_unique<HttpsFileServer>(work_dir / "empty", work_dir, [this](web::core::Router& r) {
        r.post("/push/<name>", [this](web::core::Request& req) {
            // Called before the handler takes `mu_`: accept() locks the same non-recursive mutex
            // itself and would deadlock inside the block below.
            const auto d = accept(req.param("name"), req.headers.value("Authorization"),
                                  req.headers.value("Content-Encoding"), req.headers.value("TTL"), req.body);
            int status;
            {
                std::lock_guard lk(mu_);
                deliveries_.push_back(d);
                // The status set by a test applies only to acceptable pushes; a faulty one is
                // answered 400 whatever was set.
                status = d.problem.empty() ? status_ : 400;
            }
            cv_.notify_all();
            return web::core::Response::text(d.problem, status);
        });
    });
}

FakePushService::~FakePushService() {
    // Its handlers use the members below it: no request may still run when those go.
    server_.reset();
}

bool FakePushService::ok() const {
    return server_ && server_->ok();
}
std::string FakePushService::error() const {
    return server_ ? server_->error() : "no server";
}
std::filesystem::path FakePushService::ca_file() const {
    return server_->ca_file();
}

// Cuts the last character of the server's root URL, so that "/push/" can be appended and the
// token's `aud` can be compared for exact equality.
std::string FakePushService::origin() const {
    const std::string url = server_->url("");
    return url.substr(0, url.size() - 1);
}

nlohmann::ordered_json FakePushService::subscribe(const std::string& name) {
    Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    unsigned char pub[65];
    std::size_t pub_len = 0;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &pub_len);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    std::string priv(32, '\0');
    // Padding to 32 bytes matters for a scalar with leading zero bytes, which would otherwise be
    // written shorter and shifted.
    BN_bn2binpad(d, reinterpret_cast<unsigned char*>(priv.data()), 32);
    BN_free(d);
    Receiver r{priv, std::string(reinterpret_cast<const char*>(pub), pub_len), common::random_bytes(16)};
    {
        std::lock_guard lk(mu_);
        // Subscribing again under a name replaces its keys, so a push encrypted for the earlier
        // subscription no longer decrypts.
        receivers_[name] = r;
    }
    return {
        {"endpoint", origin() + "/push/" + name},
        {"expirationTime", nullptr},
        {"keys", {{"p256dh", common::base64url_encode(r.pub)}, {"auth", common::base64url_encode(r.auth)}}}};
}

void FakePushService::set_status(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
}

std::vector<PushDelivery> FakePushService::deliveries() const {
    std::lock_guard lk(mu_);
    return deliveries_;
}

// Counts from construction and includes rejected pushes, so a test waiting for a second push
// passes 2, not 1. It returns true at once if enough have come, and false on timeout.
bool FakePushService::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return deliveries_.size() >= n; });
}

PushDelivery FakePushService::accept(const std::string& name, const std::string& authorization,
                                     const std::string& encoding, const std::string& ttl,
                                     const std::string& body) {
    PushDelivery d{name, "", "", ttl};
    // The keys are copied out under the lock so that the slow checks below run without it.
    Receiver r;
    {
        std::lock_guard lk(mu_);
        auto it = receivers_.find(name);
        if (it == receivers_.end()) return d.problem = "unknown subscription", d;
        r = it->second;
    }
    if (encoding != "aes128gcm") return d.problem = "Content-Encoding " + encoding, d;
    if (ttl.empty()) return d.problem = "no TTL", d;
    // "vapid t=<jwt>, k=<key>"
    const auto t_at = authorization.find("t="), k_at = authorization.find("k=");
    if (authorization.rfind("vapid ", 0) != 0 || t_at == std::string::npos || k_at == std::string::npos)
        return d.problem = "Authorization " + authorization, d;
    // In "vapid t=a.b.c, k=K" `t_at` is 6 and the comma is at 13, so 13 - 6 - 2 = 5 characters are
    // taken. With no comma after `k` the length is huge and substr() stops at the end of the
    // header.
    const std::string jwt = authorization.substr(t_at + 2, authorization.find(',', t_at) - t_at - 2);
    const std::string k = authorization.substr(k_at + 2, authorization.find(',', k_at) - k_at - 2);
    const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    const auto point = common::base64url_decode(k);
    const auto sig = common::base64url_decode(jwt.substr(dot2 + 1));
    // Equal positions mean the token has one dot or none. The signature covers everything before
    // the second dot, in its encoded form.
    if (dot1 == dot2 || !point || !sig || !es256_verify(jwt.substr(0, dot2), *sig, *point))
        return d.problem = "VAPID signature", d;
    // Bad base64 or bad JSON does not throw here: it yields a value that is not an object, which
    // the checks below reject.
    const auto head =
        nlohmann::json::parse(common::base64url_decode(jwt.substr(0, dot1)).value_or(""), nullptr, false);
    const auto claims = nlohmann::json::parse(
        common::base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)).value_or(""), nullptr, false);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!head.is_object() || head.value("alg", "") != "ES256") return d.problem = "JWT alg", d;
    if (!claims.is_object() || claims.value("aud", "") != origin()) return d.problem = "JWT aud", d;
    // A missing `exp` reads as 0 and so counts as expired. With `now` at 1000, values from 1001 to
    // 87400 pass, that is up to 24 hours ahead.
    const auto exp = claims.value("exp", 0LL);
    if (exp <= now || exp > now + 24 * 3600) return d.problem = "JWT exp", d;
    if (claims.value("sub", "").rfind("mailto:", 0) != 0) return d.problem = "JWT sub", d;
    auto plain = decrypt_push_body(body, r.priv, r.pub, r.auth);
    if (!plain) return d.problem = "decryption", d;
    d.plaintext = *plain;
    return d;
}

}  // namespace qiv::test
