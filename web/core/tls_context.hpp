#pragma once
// A server TLS context that can be reloaded without a restart: new connections take the
// context current at their accept; open ones keep the one they started with.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace qiv::web::core {

class TlsContext {
public:
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads a certificate chain and key (PEM files). On failure the current context stays.
    bool load_files(const std::filesystem::path& cert, const std::filesystem::path& key,
                    std::string* error = nullptr);
    bool load_pem(const std::string& cert_pem, const std::string& key_pem, std::string* error = nullptr);
    // Reads the files of the last load_files again.
    bool reload(std::string* error = nullptr);
    bool loaded() const;

    // The current context (an asio::ssl::context), for the server's .cpp files only.
    std::shared_ptr<void> current() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<void> ctx_;
    std::filesystem::path cert_path_;
    std::filesystem::path key_path_;
};

}  // namespace qiv::web::core
