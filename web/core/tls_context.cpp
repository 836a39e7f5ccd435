/*
 * Builds a server-side OpenSSL context from PEM certificates and keys and hands out the current
 * one. Each load fills a fresh context and swaps it in under the mutex once every step has
 * succeeded, so callers of current() hold either the old context or the new one, not a half-filled
 * one. Exceptions end in the load functions as false plus an error text.
 */
#include "web/core/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>

#include <stdexcept>

namespace qiv::web::core {

namespace ssl = boost::asio::ssl;

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::shared_ptr<ssl::context> make_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // TLS 1.2 only with forward secrecy and AEAD suites, in our order (TLS 1.3 suites are all such).
    ::SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (::SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1)
        throw std::runtime_error("TLS cipher list refused");
    return ctx;
}

}  // namespace

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() = default;

bool TlsContext::load_files(const std::filesystem::path& cert, const std::filesystem::path& key,
                            std::string* error) {
    try {
        auto ctx = make_context();
        ctx->use_certificate_chain_file(cert.string());
        // The key goes in after the chain: OpenSSL then compares it with the certificate already
        // in the context, so a mismatched pair fails here, before the swap.
        ctx->use_private_key_file(key.string(), ssl::context::pem);
        std::lock_guard lock(mu_);
        ctx_ = std::move(ctx);
        cert_path_ = cert;
        key_path_ = key;
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool TlsContext::load_pem(const std::string& cert_pem, const std::string& key_pem, std::string* error) {
    try {
        auto ctx = make_context();
        ctx->use_certificate_chain(boost::asio::buffer(cert_pem));
        ctx->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
        // The stored paths stay as they were, so a later reload() goes back to the files of the
        // last load_files, if there were any.
        std::lock_guard lock(mu_);
        ctx_ = std::move(ctx);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool TlsContext::reload(std::string* error) {
    std::filesystem::path cert;
    std::filesystem::path key;
    {
        // Copies the paths and lets the lock go first, since load_files takes the same
        // non-recursive mutex.
        std::lock_guard lock(mu_);
        cert = cert_path_;
        key = key_path_;
    }
    if (cert.empty()) {
        if (error) *error = "no certificate files loaded yet";
        return false;
    }
    return load_files(cert, key, error);
}

bool TlsContext::loaded() const {
    std::lock_guard lock(mu_);
    return ctx_ != nullptr;
}

std::shared_ptr<void> TlsContext::current() const {
    std::lock_guard lock(mu_);
    return ctx_;
}

}  // namespace qiv::web::core
