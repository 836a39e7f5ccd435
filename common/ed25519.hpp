#pragma once
// Ed25519 signatures with keys from PEM files (OpenSSL), raw 64-byte signatures.
#include <filesystem>
#include <string>
#include <string_view>

namespace qiv::common {

enum class KeyStatus { Ok, Unreadable, WrongType };

// Signs `data` with the unencrypted PEM private key in `key_file`.
KeyStatus ed25519_sign(const std::filesystem::path& key_file, std::string_view data, std::string& signature);

// Checks `signature` over `data` with the PEM public key in `key_file`; `valid` is set only
// when the key loaded.
KeyStatus ed25519_verify(const std::filesystem::path& key_file, std::string_view data,
                         std::string_view signature, bool& valid);

}  // namespace qiv::common
