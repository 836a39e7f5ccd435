/*
 * Makes and checks salted password hashes held as one string. A stored hash goes through parse,
 * which validates the format and bounds the cost; derive then recomputes the key with the stored
 * salt and parameters, and the two digests are compared. Making a hash runs the same derive with a
 * fresh salt. The format queries stop after parse and so do not pay for a derivation.
 */
#include "common/password_hash.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace qiv::common {
namespace {

constexpr std::string_view kPbkdf2Prefix = "pbkdf2:sha256:";
constexpr std::string_view kScryptPrefix = "scrypt:";
// Stored digests longer than this are not ours; it also bounds the work of one check.
constexpr std::size_t kMaxDigestBytes = 512;
// scrypt needs about 128 * N * r bytes; parameters asking for more than this are refused.
constexpr std::uint64_t kScryptMaxMemory = 256ull << 20;

struct Parsed {
    enum Kind { Pbkdf2, Scrypt } kind = Pbkdf2;
    std::uint64_t iterations = 0;       // pbkdf2
    std::uint64_t n = 0, r = 0, p = 0;  // scrypt
    // A view into the string given to parse, which must outlive this object; the digest is decoded
    // and so owned.
    std::string_view salt;
    std::string digest;  // raw bytes
};

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
    // Twelve digits cannot overflow 64 bits. A sign, a space or trailing text fails below because
    // from_chars must consume everything.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v == 0 || v > max) return std::nullopt;
    return v;
}

std::optional<Parsed> parse(std::string_view stored) {
    // method "$" salt "$" hex
    auto first = stored.find('$');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = stored.find('$', first + 1);
    if (second == std::string_view::npos || stored.find('$', second + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view method = stored.substr(0, first);
    Parsed out;
    out.salt = stored.substr(first + 1, second - first - 1);
    std::string_view hex = stored.substr(second + 1);
    if (out.salt.empty() || hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > kMaxDigestBytes)
        return std::nullopt;
    auto digest = from_hex(hex);
    if (!digest || digest->empty()) return std::nullopt;
    out.digest = std::move(*digest);

    if (method.starts_with(kPbkdf2Prefix)) {
        // derive passes the count to OpenSSL as an int, so larger values are refused here instead
        // of wrapping there.
        auto it = parse_count(method.substr(kPbkdf2Prefix.size()), INT32_MAX);
        if (!it) return std::nullopt;
        out.kind = Parsed::Pbkdf2;
        out.iterations = *it;
        return out;
    }
    if (method.starts_with(kScryptPrefix)) {
        auto parts = split(method.substr(kScryptPrefix.size()), ':');
        if (parts.size() != 3) return std::nullopt;
        auto n = parse_count(parts[0], 1ull << 24);
        auto r = parse_count(parts[1], 1024);
        auto p = parse_count(parts[2], 1024);
        // scrypt is defined for N a power of two above 1; such a number shares no bit with N - 1,
        // as in 16384 & 16383 = 0.
        if (!n || !r || !p || *n < 2 || (*n & (*n - 1)) != 0) return std::nullopt;
        // The caps above keep this sum far inside 64 bits. With r = 8 and p = 1, N = 2^17 needs
        // 2^27 + 1024 bytes and passes, while N = 2^18 needs 2^28 + 1024 and just exceeds the
        // limit of 2^28.
        if (128 * *n * *r + 128 * *r * *p > kScryptMaxMemory) return std::nullopt;
        out.kind = Parsed::Scrypt;
        out.n = *n;
        out.r = *r;
        out.p = *p;
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> derive(const Parsed& h, std::string_view given) {
    // The output is as long as the stored digest, so the two can be compared byte for byte.
    std::string key(h.digest.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(key.data());
    const auto* salt = reinterpret_cast<const unsigned char*>(h.salt.data());
    if (h.kind == Parsed::Pbkdf2) {
        if (PKCS5_PBKDF2_HMAC(given.data(), static_cast<int>(given.size()), salt,
                              static_cast<int>(h.salt.size()), static_cast<int>(h.iterations), EVP_sha256(),
                              static_cast<int>(key.size()), out) != 1)
            return std::nullopt;
        return key;
    }
    // The explicit limit (with room for OpenSSL's own bookkeeping) replaces its 32 MiB default.
    std::uint64_t maxmem = 132 * h.n * h.r * h.p + (1u << 20);
    // For N = 32768, r = 8, p = 1 the limit is 35651584 bytes, whereas the main working array
    // alone takes 33554432, the whole default.
    if (EVP_PBE_scrypt(given.data(), given.size(), salt, h.salt.size(), h.n, h.r, h.p, maxmem, out,
                       key.size()) != 1)
        return std::nullopt;
    return key;
}

std::string random_salt() {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string salt;
    while (salt.size() < HASH_SALT_LENGTH) {
        for (unsigned char b : random_bytes(32)) {
            // 248 = 4 * 62: dropping the rest keeps every character equally likely.
            if (b < 248 && salt.size() < HASH_SALT_LENGTH) salt.push_back(alphabet[b % alphabet.size()]);
        }
    }
    return salt;
}

}  // namespace

std::string _mk_hash(std::string_view text, int iterations) {
    if (iterations < 1) iterations = PBKDF2_DEFAULT_ITERATIONS;
    Parsed h;
    h.kind = Parsed::Pbkdf2;
    h.iterations = static_cast<std::uint64_t>(iterations);
    std::string salt = random_salt();
    // Parsed keeps only a view, so the salt needs a named string that lives until derive returns.
    h.salt = salt;
    h.digest.assign(32, '\0');
    auto key = derive(h, text);
    if (!key) return "";
    return std::string(kPbkdf2Prefix) + std::to_string(iterations) + "$" + salt + "$" + to_hex(*key);
}

bool _verify_pw(std::string_view stored, std::string_view given) {
    auto h = parse(stored);
    if (!h) return false;
    auto key = derive(*h, given);
    return key && secure_equals(*key, h->digest);
}

bool hash_is_verifiable(std::string_view stored) {
    // This includes the cost bounds of parse: an scrypt hash over the memory limit counts as not
    // verifiable.
    return parse(stored).has_value();
}

bool hash_is_portable(std::string_view stored) {
    auto h = parse(stored);
    return h && h->kind == Parsed::Pbkdf2;
}

std::string unmatchable_hash_like(std::string_view like) {
    std::uint64_t iterations = PBKDF2_DEFAULT_ITERATIONS;
    std::size_t digest_bytes = 32;
    if (auto h = parse(like); h && h->kind == Parsed::Pbkdf2) {
        iterations = h->iterations;
        // Counted in raw bytes, hence doubled when the hex text is built below.
        digest_bytes = h->digest.size();
    }
    // An all-zero digest: finding a text that derives it is as hard as inverting the hash.
    return std::string(kPbkdf2Prefix) + std::to_string(iterations) + "$" + random_salt() + "$" +
           std::string(digest_bytes * 2, '0');
}

}  // namespace qiv::common
