/*
 * Wraps OpenSSL's digests, HMAC, base64 and random generator in functions on strings that hold raw
 * bytes. The hex variants run a raw result through to_hex, and the base64url functions translate
 * the alphabet and padding around the plain base64 ones. The decoders return nullopt for malformed
 * text, while a failing random generator throws.
 */
#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace qiv::common {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would shift to a negative index into digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7f" gives 7 * 16 + 15 = 127.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string sha256(std::string_view data) {
    return digest(EVP_sha256(), data);
}
std::string sha256_hex(std::string_view data) {
    return to_hex(sha256(data));
}
std::string sha1_hex(std::string_view data) {
    return to_hex(digest(EVP_sha1(), data));
}

std::string md5_hex(std::string_view data) {
    return to_hex(digest(EVP_md5(), data));
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // Reading in blocks of 1 MiB keeps memory use fixed whatever the file's size.
    std::string block(1 << 20, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last, shorter read puts the stream in a failed state but still delivers bytes, so
        // gcount decides what is hashed.
        const auto got = in.gcount();
        if (got > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
    }
    // The loop ends on a read error as well as at the end of the file; a digest of half a file
    // must not be returned.
    if (in.bad()) return std::nullopt;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    return to_hex(hmac_sha256(key, data));
}

std::string base64_encode(std::string_view data) {
    // Four characters for each started group of three bytes: 5 bytes give 8. EVP_EncodeBlock also
    // writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
    // Checked after whitespace is dropped, so wrapped text passes; the padding has to be present.
    if (clean.size() % 4) return std::nullopt;
    if (clean.empty()) return std::string();
    for (char c : clean) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::string out(clean.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    // "TQ==" decodes to n = 3; its two padding characters reduce that to the single byte "M".
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    if (clean.size() >= 1 && clean.back() == '=') --len;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string base64url_encode(std::string_view data) {
    std::string s = base64_encode(data);
    for (auto& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    // The padding is gone here; base64url_decode restores it from the length.
    return s;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string s(text);
    for (auto& c : s) {
        // Characters of the plain alphabet are refused, so they don't pass as a second spelling of
        // '-' and '_'.
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/')
            return std::nullopt;
    }
    while (s.size() % 4) s.push_back('=');
    return base64_decode(s);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // A failure throws, so callers never get the zero-filled buffer in place of random bytes.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string random_hex(std::size_t n_bytes) {
    return to_hex(random_bytes(n_bytes));
}

std::string uuid4() {
    std::string b = random_bytes(16);
    // The high half of byte 6 holds the version, 4: 0x9c becomes 0x4c.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 are set to 10, the standard variant: 0xff becomes 0xbf.
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    const std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

bool secure_equals(std::string_view a, std::string_view b) {
    // Different lengths return at once, so only the content comparison below takes a time that
    // doesn't depend on where the bytes differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qiv::common
