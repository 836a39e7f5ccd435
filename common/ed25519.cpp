/*
 * Signs and checks byte strings with Ed25519 keys that are read from their PEM file on each call.
 * Both public functions start with load, which opens and parses the file and sorts the outcome
 * into a KeyStatus, and they go no further unless it is Ok. Keys and digest contexts sit in
 * unique_ptrs, so the early returns free them.
 */
#include "common/ed25519.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace qiv::common {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Never prompts: an encrypted key simply does not load.
int no_password(char*, int, int, void*) {
    return 0;
}

// `status` is set on every path, so callers may pass it uninitialised. With WrongType the returned
// key is not null: test the status, not the pointer.
Key load(const std::filesystem::path& file, bool is_private, KeyStatus& status) {
    Key key(nullptr, EVP_PKEY_free);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        status = KeyStatus::Unreadable;
        return key;
    }
    key.reset(is_private ? PEM_read_PrivateKey(f, nullptr, no_password, nullptr)
                         : PEM_read_PUBKEY(f, nullptr, no_password, nullptr));
    std::fclose(f);
    if (!key)
        status = KeyStatus::Unreadable;
    else if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        status = KeyStatus::WrongType;
    else
        status = KeyStatus::Ok;
    return key;
}

}  // namespace

KeyStatus ed25519_sign(const std::filesystem::path& key_file, std::string_view data, std::string& signature) {
    KeyStatus status;
    Key key = load(key_file, true, status);
    if (status != KeyStatus::Ok) return status;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof(sig);
    // Ed25519 does its own hashing, so no digest is named and the data goes in with one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        return KeyStatus::Unreadable;
    signature.assign(reinterpret_cast<const char*>(sig), len);
    return KeyStatus::Ok;
}

KeyStatus ed25519_verify(const std::filesystem::path& key_file, std::string_view data,
                         std::string_view signature, bool& valid) {
    KeyStatus status;
    Key key = load(key_file, false, status);
    if (status != KeyStatus::Ok) return status;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A context or set-up that fails counts as not valid, while the returned status stays Ok: it
    // speaks of the key alone.
    valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
    return KeyStatus::Ok;
}

}  // namespace qiv::common
