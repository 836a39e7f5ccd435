#pragma once
// Password and PIN hashes as stored in users.json and Set_Console.txt:
//   "pbkdf2:sha256:<iterations>$<salt>$<hex>"  PBKDF2-HMAC-SHA256 over the UTF-8 text, the salt
//                                              used as its UTF-8 text; the count is read back
//   "scrypt:<N>:<r>:<p>$<salt>$<hex>"          written by earlier versions; verified only
// Checks never throw: an unverifiable, empty or malformed hash is simply a mismatch.
#include <string>
#include <string_view>

namespace qiv::common {

inline constexpr int PBKDF2_DEFAULT_ITERATIONS = 600000;
inline constexpr std::size_t HASH_SALT_LENGTH = 16;

// A new portable hash with a fresh salt of 16 letters and digits; "" only when OpenSSL fails.
std::string _mk_hash(std::string_view text, int iterations = PBKDF2_DEFAULT_ITERATIONS);

// True only when `stored` is a verifiable hash that matches `given` (constant-time compare).
bool _verify_pw(std::string_view stored, std::string_view given);

// Judged by the format alone (cheap): a well-formed pbkdf2:sha256 or scrypt hash.
bool hash_is_verifiable(std::string_view stored);
// A well-formed "pbkdf2:sha256:" hash.
bool hash_is_portable(std::string_view stored);

// A well-formed hash that no text matches and that costs as much to check as `like` (as a new
// hash does when `like` is no portable hash): checked in place of a missing user's, a login for
// an unknown name takes as long as one for a known name.
std::string unmatchable_hash_like(std::string_view like);

}  // namespace qiv::common
