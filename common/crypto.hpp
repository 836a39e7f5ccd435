#pragma once
// Hashes, MACs, encodings and randomness on OpenSSL.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::common {

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
// Reads the file in 1 MiB blocks; nullopt when unreadable.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
std::string sha1_hex(std::string_view data);
std::string md5_hex(std::string_view data);

std::string hmac_sha256(std::string_view key, std::string_view data);  // raw
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view data);                 // without padding
std::optional<std::string> base64url_decode(std::string_view text);  // padding optional

std::string random_bytes(std::size_t n);  // cryptographically secure
std::string random_hex(std::size_t n_bytes);
// A random (version 4) UUID in its 8-4-4-4-12 lower-case text form.
std::string uuid4();

// Constant-time comparison.
bool secure_equals(std::string_view a, std::string_view b);

}  // namespace qiv::common
