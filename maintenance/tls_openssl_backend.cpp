// The CA's X.509 operations through the `openssl` command, for consoles where the library
// route is not available. Keys and certificates go in on standard input or in temporary files
// of an owner-only folder, removed after each call.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "maintenance/tls_backend.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file of the call, owner-only from its creation, gone with the object.
class TempFile {
public:
    TempFile(const fs::path& dir, const std::string& content) {
        // Shared by all objects of the process. The process id, this counter and the random part
        // together keep names apart between threads, between processes and from files left by an
        // earlier run.
        static std::atomic<unsigned> counter{0};
        std::error_code ec;
        fs::create_directories(dir, ec);
        // Sets the folder's mode to owner-only on each use, even when it already existed, so `dir`
        // must be a folder of its own and not one shared with other users.
        fs::permissions(dir, fs::perms::owner_all, ec);
        path_ = dir / ("call-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                       common::random_hex(4) + ".pem");
        ok_ = common::write_private_file(path_, content);
    }
    // The overload with an error code does not throw, as a destructor must not, and a file that
    // was never created is no error.
    ~TempFile() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would remove the same path when destroyed, while the other object still needs the
    // file.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool ok() const { return ok_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
    bool ok_ = false;
};

std::string first(const std::string& text, std::size_t n) {
    return text.substr(0, std::min(n, text.size()));
}

// Lets key_matches_cert compare PEM texts whatever their line breaks are. The cast is needed
// because isspace is undefined for negative char values.
std::string without_space(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

// "Jan  1 00:00:00 2030 GMT" -> epoch seconds (0 when it does not parse).
std::int64_t parse_openssl_date(const std::string& text) {
    std::tm tm{};
    // A blank in the format matches several, so "Jan  1" with a padded day parses, and the
    // trailing "GMT" is left unread. `end` points into a temporary that is gone after this
    // statement, so it may only be tested for null.
    const char* end = ::strptime(common::trim(text).c_str(), "%b %d %H:%M:%S %Y", &tm);
    if (!end) return 0;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// Returns the rest of the first line that begins with `prefix`, trimmed, or an empty string when
// there is none. "notAfter=Jan  1 00:00:00 2030 GMT" with "notAfter=" gives the date that
// parse_openssl_date reads.
std::string line_value(const std::string& out, const std::string& prefix) {
    for (const auto& line : common::split(out, '\n')) {
        if (line.starts_with(prefix)) return common::trim(line.substr(prefix.size()));
    }
    return "";
}

class OpenSSLBackend final : public TlsBackend {
public:
    // The methods use the clock without a null test; make_openssl_backend replaces a null one
    // first.
    OpenSSLBackend(fs::path tmpdir, std::shared_ptr<common::Clock> clock, std::string bin)
        : tmpdir_(std::move(tmpdir)), clock_(std::move(clock)), bin_(std::move(bin)) {}

    std::string name() const override { return "openssl"; }

    PemResult gen_rsa_key_pem(int bits) override {
        // The key comes back on standard output, so no file is needed. The limit is 300 s instead
        // of the usual 120 s because the search for primes takes a varying time, longer on slow
        // machines and for large keys.
        const auto r =
            call({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)},
                 std::nullopt, 300s);
        if (!r.ok() || r.out.find("PRIVATE KEY") == std::string::npos)
            return {"", "openssl genpkey failed: " + error_of(r)};
        return {r.out, ""};
    }

    bool key_is_rsa2048(const std::string& key_pem) override {
        const auto r = call({"pkey", "-noout", "-text"}, key_pem);
        if (!r.ok()) return false;
        const auto at = r.out.find("Private-Key: (");
        // Elliptic curve keys also print a "Private-Key: (" line, so the modulus is what marks
        // RSA. The text is lowered first so that the label's case does not matter.
        if (at == std::string::npos || common::to_lower(r.out).find("modulus") == std::string::npos)
            return false;
        try {
            // The marker is 14 characters long, so stoi starts at the number and stops at the
            // first non-digit: "Private-Key: (2048 bit, 2 primes)" gives 2048. It throws when no
            // digit follows, which counts as no.
            return std::stoi(r.out.substr(at + 14)) >= 2048;
        } catch (const std::exception&) {
            return false;
        }
    }

    PemResult make_csr_pem(const std::string& key_pem, const std::string& common_name,
                           const std::string& organisation) override {
        // The -key option is given a path, so the key goes into a file that lives until this
        // method returns, after the command has ended.
        TempFile key(tmpdir_, key_pem);
        const auto r = call({"req", "-new", "-key", key.str(), "-sha256", "-subj",
                             "/CN=" + common_name + "/O=" + organisation});
        if (!r.ok() || r.out.find("CERTIFICATE REQUEST") == std::string::npos)
            return {"", "openssl req failed: " + error_of(r)};
        return {r.out, ""};
    }

    std::optional<CertInfo> cert_info(const std::string& pem) override {
        const auto blocks = split_pem_certificates(pem);
        if (blocks.empty()) return std::nullopt;
        // The names in the certificate's own order, as the library backend writes them.
        const auto r = call({"x509", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253,-dn_rev",
                             "-startdate", "-enddate", "-fingerprint", "-sha256", "-pubkey"},
                            blocks.front());
        if (!r.ok()) return std::nullopt;
        CertInfo info;
        info.pem = blocks.front();
        info.subject = line_value(r.out, "subject=");
        info.issuer = line_value(r.out, "issuer=");
        // A common name may stand first, as in "CN=box,O=Acme", or later, as in "O=Acme,CN=box";
        // the comma in the second search keeps it from matching inside a longer key.
        info.has_cn = info.subject.starts_with("CN=") || info.subject.find(",CN=") != std::string::npos;
        info.not_before = parse_openssl_date(line_value(r.out, "notBefore="));
        info.not_after = parse_openssl_date(line_value(r.out, "notAfter="));
        info.self_signed = !info.subject.empty() && info.subject == info.issuer;
        for (const auto& line : common::split(r.out, '\n')) {
            // The label begins with the digest's name, whose case can differ, so the search is for
            // the part behind it and not for a line prefix. That part is 12 characters long.
            const auto eq = line.find("Fingerprint=");
            if (eq != std::string::npos) info.sha256 = common::to_upper(common::trim(line.substr(eq + 12)));
        }
        const auto kb = r.out.find("-----BEGIN PUBLIC KEY-----");
        const auto ke = r.out.find("-----END PUBLIC KEY-----");
        // The end marker is 24 characters long and is kept, so the result is a complete PEM block
        // as key_matches_cert needs it.
        if (kb != std::string::npos && ke != std::string::npos)
            info.public_key_pem = r.out.substr(kb, ke + 24 - kb) + "\n";

        // The CA flag and the addresses are read from the full text form, which takes a second
        // call. If it fails the whole result is dropped, so a caller does not get an incomplete
        // CertInfo.
        const auto text = call({"x509", "-noout", "-text"}, blocks.front());
        if (!text.ok()) return std::nullopt;
        info.is_ca = text.out.find("CA:TRUE") != std::string::npos;
        const auto lines = common::split(text.out, '\n');
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].find("X509v3 Subject Alternative Name:") == std::string::npos) continue;
            for (const auto& entry : common::split(lines[i + 1], ',')) {
                const std::string e = common::trim(entry);
                if (e.starts_with("IP Address:")) info.san_ips.push_back(common::trim(e.substr(11)));
            }
        }
        return info;
    }

    bool key_matches_cert(const std::string& key_pem, const std::string& cert_pem) override {
        const auto pub = call({"pkey", "-pubout"}, key_pem);
        if (!pub.ok()) return false;
        const auto info = cert_info(cert_pem);
        // Both texts are public keys written by the same command, so equal keys give equal PEM
        // text once white space is gone. An empty key is refused first, so missing output cannot
        // count as a match.
        return info && !info->public_key_pem.empty() &&
               without_space(pub.out) == without_space(info->public_key_pem);
    }

    std::pair<bool, std::string> verify_chain(const std::string& device_ca_pem,
                                              const std::vector<std::string>& intermediates,
                                              const std::string& root_pem) override {
        TempFile root(tmpdir_, root_pem);
        TempFile device(tmpdir_, device_ca_pem);
        std::string joined;
        // Without the newline the end marker of one certificate and the begin marker of the next
        // would share a line, and the PEM reader would not see two blocks.
        for (const auto& pem : intermediates) joined += pem.ends_with("\n") ? pem : pem + "\n";
        TempFile untrusted(tmpdir_, joined);
        std::vector<std::string> args = {"verify", "-CAfile", root.str()};
        // Without intermediates the joined file is empty, so the option is left out.
        if (!intermediates.empty()) {
            args.push_back("-untrusted");
            args.push_back(untrusted.str());
        }
        // clock_ decides only whether dates are checked at all; the comparison itself is made by
        // the command against the machine's own time.
        if (!clock_is_set(*clock_)) args.push_back("-no_check_time");
        args.push_back(device.str());
        const auto r = call(args);
        // Asks for both the exit status and the ": OK" line. Otherwise the reason is taken from
        // both output streams, cut to 300 bytes.
        if (r.ok() && r.out.find(": OK") != std::string::npos) return {true, ""};
        return {false, first(common::trim(r.out + r.err), 300)};
    }

    // The start of validity is left unnamed because it is not used: with -days the command counts
    // from the moment of signing.
    PemResult issue_leaf(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                         const std::string& leaf_key_pem, const std::string& brand,
                         const std::vector<std::string>& addresses, std::int64_t,
                         std::int64_t not_after) override {
        TempFile leaf_key(tmpdir_, leaf_key_pem);
        // The request carries the subject and the leaf's public key to the signing command below,
        // which takes both from it.
        const auto req = call({"req", "-new", "-key", leaf_key.str(), "-sha256", "-subj", "/O=" + brand});
        if (!req.ok() || req.out.find("CERTIFICATE REQUEST") == std::string::npos)
            return {"", "openssl req: " + first(common::trim(req.err), 200)};
        std::vector<std::string> ips;
        for (const auto& a : addresses) ips.push_back("IP:" + a);
        // The extensions come from this file and not from the request, which was made without
        // them. They are the same six that the library backend adds.
        TempFile ext(tmpdir_,
                     "basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectKeyIdentifier=hash\n"
                     "authorityKeyIdentifier=keyid\n"
                     "subjectAltName=" +
                         common::join(ips, ",") + "\n");
        TempFile ca(tmpdir_, ca_cert_pem);
        TempFile ca_key(tmpdir_, ca_key_pem);
        const std::int64_t now = static_cast<std::int64_t>(clock_->wall_seconds());
        // The command takes whole days, so the rest is dropped: 216000 seconds ahead gives 2 days,
        // and the certificate ends no later than asked. Less than a day ahead, or an end in the
        // past, is raised to 1.
        const std::int64_t days = std::max<std::int64_t>(1, (not_after - now) / 86400);
        // A positive 64-bit serial.
        const std::string serial = "0x4" + common::random_hex(8).substr(0, 15);
        const auto r = call({"x509", "-req", "-CA", ca.str(), "-CAkey", ca_key.str(), "-set_serial", serial,
                             "-days", std::to_string(days), "-sha256", "-extfile", ext.str()},
                            req.out);
        if (!r.ok() || r.out.find("BEGIN CERTIFICATE") == std::string::npos)
            return {"", "openssl x509 -req: " + first(common::trim(r.err), 200)};
        return {r.out, ""};
    }

private:
    // The common path to the command for the methods above. `args` is taken by value so that the
    // program can be put in front. Without `input` no standard input data is set.
    common::RunResult call(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                           std::chrono::milliseconds timeout = 120s) const {
        args.insert(args.begin(), bin_);
        common::RunOptions opts;
        opts.timeout = timeout;
        opts.stdin_data = std::move(input);
        return common::run(args, opts);
    }

    // The order matters: a command that never started or was stopped at the limit may have written
    // nothing useful, so those cases are named before the error text is used.
    static std::string error_of(const common::RunResult& r) {
        if (!r.started) return "openssl not available";
        if (r.timed_out) return "timed out";
        return first(common::trim(r.err), 200);
    }

    fs::path tmpdir_;
    std::shared_ptr<common::Clock> clock_;
    std::string bin_;
};

// A variable that is set but empty counts as unset.
std::string openssl_bin(const std::string& given) {
    if (!given.empty()) return given;
    const std::string env = common::env_str("QIV_OPENSSL_BIN");
    return env.empty() ? "openssl" : env;
}

}  // namespace

std::unique_ptr<TlsBackend> make_openssl_backend(fs::path tmpdir, std::shared_ptr<common::Clock> clock,
                                                 std::string bin) {
    return std::make_unique<OpenSSLBackend>(
        std::move(tmpdir), clock ? std::move(clock) : common::system_clock(), openssl_bin(bin));
}

std::unique_ptr<TlsBackend> make_backend(const fs::path& tmpdir, std::shared_ptr<common::Clock> clock) {
    // The library route is always part of this build.
    if (common::env_str("QIV_TLS_FORCE_OPENSSL") != "1") return make_library_backend(std::move(clock));
    common::RunOptions opts;
    opts.timeout = 15s;
    // The probe resolves the program just as make_openssl_backend does when no name is given, so
    // the command tested is the one used later. Callers must expect null when it does not answer.
    if (common::run({openssl_bin(""), "version"}, opts).ok())
        return make_openssl_backend(tmpdir, std::move(clock));
    return nullptr;
}

}  // namespace qiv::maintenance
