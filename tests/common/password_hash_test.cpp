/*
 * Checks the password hash helpers from three sides: a hash they make themselves, hashes worked
 * out independently by Python's hashlib, and malformed text. A stored hash carries its method,
 * cost numbers, salt and hex digest in one string, so verifying needs only that string and the
 * password. The Python values come through run(), so those checks also need /usr/bin/python3 and
 * working process start.
 */
#include "common/proc.hpp"
#include "common/password_hash.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace qiv::common {
namespace {

// Debian's own interpreter (a shim on PATH may point elsewhere).
std::string python_hash(const std::string& script, const std::string& password) {
    // The password is its own argument, read by the script as sys.argv[1], so spaces and UTF-8
    // bytes need no quoting.
    auto r = run({"/usr/bin/python3", "-c", script, password});
    EXPECT_TRUE(r.ok()) << r.err;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

TEST(PasswordHash, NewHashHasTheStoredFormatAndVerifies) {
    const std::string h = _mk_hash("907318");
    // regex_match must cover the whole string; 64 hex digits are the 32 bytes of a SHA-256 digest.
    EXPECT_TRUE(std::regex_match(h, std::regex(R"(pbkdf2:sha256:600000\$[A-Za-z0-9]{16}\$[0-9a-f]{64})")))
        << h;
    EXPECT_TRUE(_verify_pw(h, "907318"));
    const std::string cheap = _mk_hash("907318", 1000);
    EXPECT_FALSE(_verify_pw(cheap, "907319"));
    EXPECT_NE(cheap, _mk_hash("907318", 1000));  // fresh salt each time
    EXPECT_TRUE(hash_is_portable(h));
}

TEST(PasswordHash, ReferenceImplementationHashesVerify) {
    const std::string password = "رمز عبور-۱۲۳ pass";  // UTF-8, spaces
    // Iteration count read back from the text: 1234, not the default.
    const std::string pbkdf2 = python_hash(
        "import hashlib,sys; pw=sys.argv[1].encode(); salt='AbCdEfGh12345678';"
        "print('pbkdf2:sha256:1234$'+salt+'$'+hashlib.pbkdf2_hmac('sha256',pw,salt.encode(),1234).hex())",
        password);
    // scrypt needs about 128 * N * r bytes, here 128 * 16384 * 8 = 16 MiB, so maxmem at 132 * N *
    // r leaves a little room above that.
    const std::string scrypt = python_hash(
        "import hashlib,sys; pw=sys.argv[1].encode(); salt='q9W8e7R6t5Y4u3I2';"
        "print('scrypt:16384:8:1$'+salt+'$'+hashlib.scrypt(pw,salt=salt.encode(),n=16384,r=8,p=1,"
        "maxmem=132*16384*8,dklen=64).hex())",
        password);
    for (const auto& h : {pbkdf2, scrypt}) {
        SCOPED_TRACE(h);
        EXPECT_TRUE(hash_is_verifiable(h));
        EXPECT_TRUE(_verify_pw(h, password));
        EXPECT_FALSE(_verify_pw(h, password + "x"));
    }
    // Portable is narrower than verifiable: both hashes verify above, but only the PBKDF2 one
    // counts as portable.
    EXPECT_TRUE(hash_is_portable(pbkdf2));
    EXPECT_FALSE(hash_is_portable(scrypt));
}

TEST(PasswordHash, MalformedOrUnverifiableHashesAreFalse) {
    const std::string hex64(64, 'a');
    const char* cases[] = {
        "",
        "907318",  // clear text
        "pbkdf2:sha256:",
        "pbkdf2:sha256:1000$salt",
        "pbkdf2:sha256:0$salt$abcd",
        "pbkdf2:sha256:-5$salt$abcd",
        "pbkdf2:sha256:12x$salt$abcd",
        "pbkdf2:sha256:99999999999999$salt$abcd",
        "pbkdf2:sha1:1000$salt$abcd",
        "pbkdf2:sha256:1000$$abcd",
        "pbkdf2:sha256:1000$salt$",
        "pbkdf2:sha256:1000$salt$abc",
        "pbkdf2:sha256:1000$salt$zzzz",
        "pbkdf2:sha256:1000$salt$ab$cd",
        "scrypt:16384:8$salt$abcd",
        "scrypt:1000:8:1$salt$abcd",         // N not a power of two
        "scrypt:16777216:1024:1$salt$abcd",  // far more memory than allowed
        "argon2id$v=19$m=65536$abcd",
    };
    // The clear-text case equals the password tried here, so a fallback that compared plain
    // strings would show up as true. The empty case does the same for the empty password.
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(hash_is_verifiable(c));
        EXPECT_FALSE(_verify_pw(c, "907318"));
        EXPECT_FALSE(_verify_pw(c, ""));
    }
    EXPECT_FALSE(_verify_pw("pbkdf2:sha256:1000$salt$" + hex64, "907318"));  // well-formed, wrong
}

}  // namespace
}  // namespace qiv::common
