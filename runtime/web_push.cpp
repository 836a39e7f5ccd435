/*
 * Sends Web Push notifications to stored browser subscriptions. A send loads or creates the VAPID
 * key pair, takes a copy of the subscription list, and for each entry encrypts the payload to the
 * browser's key, signs an authorization header for the endpoint's origin and posts the result.
 * Endpoints that answer 410 are collected and removed from the stored list afterwards. The crypto
 * helpers report failure as an empty optional or a null key, which the send loop turns into a
 * logged error for that one subscription. Keys and subscriptions live in separate JSON files, each
 * with its own mutex.
 */
#include "runtime/web_push.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace qiv::runtime {

using nlohmann::ordered_json;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

PkeyPtr no_key() {
    return {nullptr, EVP_PKEY_free};
}

std::optional<std::string> raw_public_point(EVP_PKEY* key) {
    // An uncompressed P-256 point is 65 bytes: the marker 0x04, then x and y of 32 bytes each.
    // With another length the function gives nothing.
    unsigned char buf[65];
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len) !=
            1 ||
        len != sizeof buf)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf), len);
}

PkeyPtr new_p256_key() {
    return {EVP_EC_gen("P-256"), EVP_PKEY_free};
}

// A P-256 public key from its uncompressed point.
PkeyPtr public_key_from_point(std::string_view point) {
    // A compressed point is 33 bytes and is refused here, as is a 65-byte string with another
    // first byte.
    if (point.size() != 65 || point[0] != 0x04) return no_key();
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    // prime256v1 is OpenSSL's other name for P-256, so this key is on the curve that
    // new_p256_key() uses, as ecdh() needs.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return no_key();
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return no_key();
    // out owns the key before the check, so a refused point is freed on return.
    PkeyPtr out(key, EVP_PKEY_free);
    // The point must lie on the curve.
    PkeyCtxPtr check(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return no_key();
    return out;
}

std::optional<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
    // The first derive call, with a null buffer, only reports the size needed; the second writes
    // the secret and sets len to its real length.
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return std::nullopt;
    std::string secret(len, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1)
        return std::nullopt;
    secret.resize(len);
    return secret;
}

// HKDF-SHA-256 for outputs of at most one block.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t len) {
    // The first HMAC condenses salt and input into prk; the second makes block one of the output
    // from info and the counter byte 1. That block is 32 bytes, so len may be at most 32; callers
    // ask for 32, 16 and 12.
    const std::string prk = common::hmac_sha256(salt, ikm);
    return common::hmac_sha256(prk, std::string(info) + '\x01').substr(0, len);
}

std::optional<std::string> aes128gcm_seal(const std::string& key, const std::string& nonce,
                                          const std::string& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
    // GCM ciphertext is as long as the text and is followed by a 16-byte tag: 101 bytes in give
    // 117 out. OpenSSL reads 16 key bytes and 12 nonce bytes through the bare pointers, so callers
    // must pass at least those lengths.
    std::string out(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + len + fin) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(len + fin) + 16);
    return out;
}

PkeyPtr private_key_from_pem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return no_key();
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

// ES256 signature as the JWS form wants it: r and s, 32 bytes each.
std::optional<std::string> es256_sign(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    // The first EVP_DigestSign call has no output buffer and only gives the largest DER size; the
    // second signs and sets len to the real size.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        return std::nullopt;
    std::string der(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), ECDSA_SIG_free);
    if (!sig) return std::nullopt;
    std::string raw(64, '\0');
    auto* r = reinterpret_cast<unsigned char*>(raw.data());
    // DER drops leading zero bytes and the padding restores them. If r fits in 31 bytes, it is
    // written as 00 plus those 31, so s still starts at offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), r + 32, 32) != 32)
        return std::nullopt;
    return raw;
}

std::optional<std::string> traditional_pem(EVP_PKEY* key) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
        OSSL_ENCODER_CTX_new_for_pkey(key,
                                      OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                      "PEM", "type-specific", nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return std::nullopt;
    std::string pem(reinterpret_cast<const char*>(data), len);
    OPENSSL_free(data);
    return pem;
}

std::string text_field(const ordered_json& obj, const char* name) {
    // Stored entries may be of whatever JSON type; one that is not an object reads as having no
    // fields.
    if (!obj.is_object()) return "";
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Returns the stored pair when both texts are present; otherwise makes a new pair and overwrites
// the file. Browsers subscribe with the public key, so subscriptions made under an earlier pair do
// not work with a new one.
std::optional<VapidKeys> load_or_create_vapid_keys(const std::filesystem::path& file) {
    if (auto text = common::read_file(file)) {
        if (auto doc = common::parse_json(*text)) {
            VapidKeys k{text_field(*doc, "private_pem"), text_field(*doc, "public_key")};
            if (!k.private_pem.empty() && !k.public_key.empty()) return k;
        }
    }
    auto key = new_p256_key();
    const auto pem = key ? traditional_pem(key.get()) : std::nullopt;
    const auto point = key ? raw_public_point(key.get()) : std::nullopt;
    if (!pem || !point) {
        common::log("⚠️ VAPID key generation failed: could not make an EC P-256 key");
        return std::nullopt;
    }
    VapidKeys k{*pem, common::base64url_encode(*point)};
    const ordered_json doc = {{"private_pem", k.private_pem}, {"public_key", k.public_key}};
    std::string error;
    // Mode 0600 keeps the private key readable by its owner only. A pair that was not saved is not
    // returned, since the next call would make a different one.
    if (!common::write_store(file, common::dumps(doc, common::JsonStyle::Indent2), &error, 0600)) {
        common::log("⚠️ VAPID key generation failed: " + error);
        return std::nullopt;
    }
    common::log("🔑 VAPID keys generated and saved to Support/vapid_keys.json");
    return k;
}

// Encrypts one message in the aes128gcm form of Web Push. Each call makes a throwaway key pair and
// a random salt, so two sends of the same text differ; the browser repeats the ECDH with the
// sender's public key, which travels in the header.
std::optional<std::string> encrypt_push_payload(std::string_view plaintext, std::string_view ua_public,
                                                std::string_view auth_secret) {
    auto peer = public_key_from_point(ua_public);
    auto own = new_p256_key();
    if (!peer || !own || auth_secret.empty()) return std::nullopt;
    const auto as_public = raw_public_point(own.get());
    const auto shared = ecdh(own.get(), peer.get());
    if (!as_public || !shared) return std::nullopt;
    // The length 14 keeps the closing NUL, which is part of the label; a plain C string would stop
    // before it. The receiver's key comes first, then the sender's, and the browser derives the
    // same bytes only in that order.
    const std::string key_info = std::string("WebPush: info\0", 14) + std::string(ua_public) + *as_public;
    const std::string ikm = hkdf(auth_secret, *shared, key_info, 32);
    const std::string salt = common::random_bytes(16);
    // The key and the nonce come from the same salt and input and differ through their labels, 27
    // and 23 characters plus a NUL.
    const std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
    const std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);
    // One record: the text and the last-record delimiter.
    const auto sealed = aes128gcm_seal(cek, nonce, std::string(plaintext) + '\x02');
    if (!sealed) return std::nullopt;
    const std::uint32_t rs = 4096;
    std::string header = salt;
    // Writes rs with the high byte first: 4096 becomes 00 00 10 00.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((rs >> shift) & 0xff);
    // The header is salt 16, record size 4, key length 1 and key 65, so 86 bytes; a 100-byte text
    // gives 86 + 101 + 16 = 203 bytes.
    header += static_cast<char>(as_public->size());
    header += *as_public;
    return header + *sealed;
}

std::optional<std::string> vapid_authorization(const std::string& endpoint, const VapidKeys& keys,
                                               const std::string& subject, std::int64_t now) {
    const auto url = common::parse_http_url(endpoint);
    if (!url || url->host.empty()) return std::nullopt;
    std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    // The audience must match the push service's origin, which leaves out a default port: https on
    // 443 gets no port, https on 8443 ends in ":8443".
    const bool default_port =
        (url->scheme == "https" && url->port == 443) || (url->scheme == "http" && url->port == 80);
    const std::string origin =
        url->scheme + "://" + host + (default_port ? "" : ":" + std::to_string(url->port));
    auto key = private_key_from_pem(keys.private_pem);
    if (!key) return std::nullopt;
    const ordered_json head = {{"typ", "JWT"}, {"alg", "ES256"}};
    // exp is in Unix seconds, 43,200 after now; the VAPID standard allows at most 24 hours.
    const ordered_json claims = {{"aud", origin}, {"exp", now + 12 * 3600}, {"sub", subject}};
    // The same string is signed and sent, because the signature covers these exact encoded bytes.
    const std::string signing_input =
        common::base64url_encode(head.dump()) + "." +
        common::base64url_encode(common::dumps(claims, common::JsonStyle::Compact));
    const auto sig = es256_sign(key.get(), signing_input);
    if (!sig) return std::nullopt;
    return "vapid t=" + signing_input + "." + common::base64url_encode(*sig) + ", k=" + keys.public_key;
}

bool is_storable_push_endpoint(const std::string& endpoint) {
    const auto url = common::parse_http_url(endpoint);
    // The host must follow the scheme directly: "https:///x" has none, whatever a parser makes of it.
    return url && url->scheme == "https" && !url->host.empty() && endpoint.rfind("https://", 0) == 0 &&
           endpoint.size() > 8 && endpoint[8] != '/';
}

PushSubscriptions::PushSubscriptions(std::filesystem::path file) : file_(std::move(file)) {}

// The caller holds mu_. A missing file, unreadable JSON or a document that is not an array reads
// as an empty list.
std::vector<ordered_json> PushSubscriptions::read_unlocked() const {
    std::vector<ordered_json> out;
    const auto text = common::read_file(file_);
    if (!text) return out;
    const auto doc = common::parse_json(*text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& s : *doc) out.push_back(s);
    return out;
}

bool PushSubscriptions::save_unlocked(const std::vector<ordered_json>& subs) {
    ordered_json arr = ordered_json::array();
    for (const auto& s : subs) arr.push_back(s);
    std::string error;
    if (!common::write_store(file_, common::dumps(arr, common::JsonStyle::Indent2), &error)) {
        common::log("⚠️ Could not save push subscriptions: " + error);
        return false;
    }
    return true;
}

std::vector<ordered_json> PushSubscriptions::_get_push_subscriptions() const {
    std::lock_guard lk(mu_);
    return read_unlocked();
}

bool PushSubscriptions::_save_push_subscriptions(const std::vector<ordered_json>& subs) {
    std::lock_guard lk(mu_);
    return save_unlocked(subs);
}

void PushSubscriptions::_add_push_subscription(const ordered_json& subscription) {
    const std::string endpoint = text_field(subscription, "endpoint");
    // Any broker client may publish here: only a real push service address is kept.
    if (endpoint.empty() || !is_storable_push_endpoint(endpoint)) return;
    // One lock spans read, change and write; otherwise two callers could read the same list and
    // the later save would drop the other's change.
    std::lock_guard lk(mu_);
    auto subs = read_unlocked();
    // A browser that subscribes again with the same endpoint replaces its old entry, so its newest
    // keys are used and it gets each message once.
    std::erase_if(subs, [&](const ordered_json& s) { return text_field(s, "endpoint") == endpoint; });
    subs.push_back(subscription);
    if (save_unlocked(subs))
        common::log("🔔 Push subscription saved (total: " + std::to_string(subs.size()) + ")");
}

void PushSubscriptions::_remove_push_subscription(const std::string& endpoint) {
    if (endpoint.empty()) return;
    std::lock_guard lk(mu_);
    auto subs = read_unlocked();
    if (std::erase_if(subs, [&](const ordered_json& s) { return text_field(s, "endpoint") == endpoint; }) ==
        0)
        return;
    if (save_unlocked(subs)) common::log("🔕 Push subscription removed");
}

std::size_t PushSubscriptions::remove_expired(const std::set<std::string>& endpoints) {
    if (endpoints.empty()) return 0;
    std::lock_guard lk(mu_);
    // Reads the file again instead of taking the sender's copy, so subscriptions added while
    // messages were going out are kept.
    auto subs = read_unlocked();
    const auto n = std::erase_if(
        subs, [&](const ordered_json& s) { return endpoints.count(text_field(s, "endpoint")); });
    if (n && save_unlocked(subs))
        common::log("🗑️ Removed " + std::to_string(n) + " expired push subscription(s)");
    return n;
}

WebPush::WebPush(const std::filesystem::path& support_dir, std::string subject)
    : keys_file_(support_dir / "vapid_keys.json"),
      subject_(std::move(subject)),
      subs_(support_dir / "push_subscriptions.json") {}

std::optional<VapidKeys> WebPush::_load_or_create_vapid_keys() {
    // Without the lock two first sends could each create a pair, and one would work with keys the
    // file no longer holds.
    std::lock_guard lk(keys_mu_);
    return load_or_create_vapid_keys(keys_file_);
}

void WebPush::_send_web_push(const ordered_json& payload) {
    const auto keys = _load_or_create_vapid_keys();
    if (!keys) return;
    const auto subs = subs_._get_push_subscriptions();
    if (subs.empty()) return;
    const std::string body = common::dumps(payload, common::JsonStyle::Compact);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::set<std::string> expired;
    for (const auto& sub : subs) {
        try {
            const std::string endpoint = text_field(sub, "endpoint");
            // Entries stored by older versions may point anywhere: never post to them.
            if (!is_storable_push_endpoint(endpoint)) throw std::runtime_error("not an https endpoint");
            // operator[] on a const object needs the key to exist, hence the contains test;
            // text_field then reads the null as having no fields.
            const auto& k = sub.contains("keys") ? sub["keys"] : ordered_json();
            const auto p256dh = common::base64url_decode(text_field(k, "p256dh"));
            const auto auth = common::base64url_decode(text_field(k, "auth"));
            if (!p256dh || !auth) throw std::runtime_error("subscription has no usable keys");
            const auto sealed = encrypt_push_payload(body, *p256dh, *auth);
            if (!sealed) throw std::runtime_error("encryption failed");
            const auto authz = vapid_authorization(endpoint, *keys, subject_, now);
            if (!authz) throw std::runtime_error("VAPID signing failed");
            common::HttpOptions opts;
            // Subscriptions are served one after another, so the timeout also limits how long one
            // slow service holds up the next.
            opts.timeout = std::chrono::seconds(10);
            // TTL 0 asks the push service to deliver at once or drop the message rather than store
            // it.
            opts.headers = {{"Authorization", *authz},
                            {"Content-Encoding", "aes128gcm"},
                            {"TTL", "0"},
                            {"Urgency", "normal"}};
            const auto r = common::http_post(endpoint, *sealed, "application/octet-stream", opts);
            // 410 means the subscription is gone for good. Other failures, such as 500, are logged
            // and the entry stays for the next send.
            if (r.status == 410) {
                expired.insert(endpoint);
            } else if (!r.ok()) {
                common::log("⚠️ Web push failed (" + std::to_string(r.status) +
                            "): " + (r.error.empty() ? r.body.substr(0, 200) : r.error));
            }
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Web push error: ") + e.what());
        }
    }
    subs_.remove_expired(expired);
}

}  // namespace qiv::runtime
