/*
 * Drives the openssl command to make keys, requests and certificates, passing PEM text between
 * steps as strings and writing it to files only because the command reads files. The constructor
 * lays out the small database that "openssl ca" needs, and sign() works from it; root() does
 * without it, since a self-signed certificate comes from "openssl req". A shared counter numbers
 * the files, so one call does not overwrite the inputs of another. Failures surface as test
 * expectations, not as exceptions.
 */
#include "tests/support/test_pki.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/proc.hpp"

namespace qiv::test {

namespace fs = std::filesystem;

// With is_ca false the key usage still claims certificate signing while the basic constraints say
// CA:FALSE, which gives a case for an issuer that must not be accepted as a CA.
std::string ca_extensions(const std::string& constraints, bool is_ca) {
    std::string ext = is_ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                            : "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    if (!constraints.empty()) ext += "nameConstraints=critical," + constraints + "\n";
    return ext + "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
}

TestPki::TestPki(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    common::write_file(dir_ / "index.txt", "");
    // The serial file is read as hexadecimal, so the first signed certificate gets 0x1000, or
    // 4096. openssl moves the number on after each signing.
    common::write_file(dir_ / "serial", "1000\n");
    // unique_subject=no lets the same subject be signed more than once, as when a certificate is
    // renewed. The policy makes both name fields optional, so a subject may lack either.
    common::write_file(dir_ / "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (dir_ / "index.txt").string() +
                                            "\nserial=" + (dir_ / "serial").string() +
                                            "\nnew_certs_dir=" + dir_.string() +
                                            "\ndefault_md=sha256\ndefault_days=3650\npolicy=p\n"
                                            "unique_subject=no\nemail_in_dn=no\n[p]\ncommonName=optional\n"
                                            "organizationName=optional\n");
}

fs::path TestPki::file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    common::write_file(p, content);
    return p;
}

std::string TestPki::openssl(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    if (!input.empty()) o.stdin_data = input;
    const auto r = common::run(argv, o);
    // EXPECT does not end the test: the caller goes on with whatever was printed, perhaps nothing.
    // The first argument names the failed subcommand in the message, so args must not be empty.
    EXPECT_TRUE(r.ok()) << args.front() << ": " << r.err;
    return r.out;
}

std::string TestPki::new_key(int bits) {
    return openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)});
}

std::string TestPki::request(const std::string& key_pem, const std::string& subject) {
    const auto key = file("req-" + std::to_string(counter_++) + ".key", key_pem);
    return openssl({"req", "-new", "-key", key.string(), "-sha256", "-subj", subject});
}

PemPair TestPki::root(const std::string& subject, const std::string& constraints) {
    PemPair out;
    out.key = new_key();
    const std::string n = std::to_string(counter_++);
    const auto key = file("root" + n + ".key", out.key);
    // The [dn] section can stay empty because the subject comes from -subj, and x509_extensions
    // points at the [v3] section that carries the CA extensions.
    const auto cnf = file("root" + n + ".cnf",
                          "[req]\ndistinguished_name=dn\nx509_extensions=v3\nprompt=no\n[dn]\n[v3]\n" +
                              ca_extensions(constraints));
    out.cert = openssl({"req", "-x509", "-new", "-key", key.string(), "-sha256", "-days", "3650", "-subj",
                        subject, "-config", cnf.string()});
    return out;
}

std::string TestPki::sign(const std::string& csr_pem, const PemPair& issuer, const std::string& extensions,
                          const std::string& start, const std::string& end) {
    const std::string n = std::to_string(counter_++);
    const auto csr = file("s" + n + ".csr", csr_pem);
    const auto ca = file("s" + n + ".ca", issuer.cert);
    const auto ca_key = file("s" + n + ".cakey", issuer.key);
    const auto ext = file("s" + n + ".ext", "[e]\n" + extensions);
    const auto out = dir_ / ("s" + n + ".crt");
    // -batch answers the confirmation questions, -notext leaves only the PEM block in the output,
    // and -preserveDN keeps the subject's fields in the order of the request instead of that of
    // the policy.
    std::vector<std::string> args = {"ca",       "-batch",     "-config",     (dir_ / "ca.cnf").string(),
                                     "-cert",    ca.string(),  "-keyfile",    ca_key.string(),
                                     "-in",      csr.string(), "-out",        out.string(),
                                     "-extfile", ext.string(), "-extensions", "e",
                                     "-notext",  "-preserveDN"};
    if (!start.empty()) args.insert(args.end(), {"-startdate", start});
    if (!end.empty()) args.insert(args.end(), {"-enddate", end});
    openssl(args);
    // When signing failed and left no file, the result is an empty string.
    return common::read_file(out).value_or("");
}

PemPair TestPki::issue(const std::string& subject, const PemPair& issuer, const std::string& extensions,
                       const std::string& start, const std::string& end) {
    PemPair out;
    out.key = new_key();
    // On a fresh object the request's key goes to req-0.key and the signing files are named s1.
    out.cert = sign(request(out.key, subject), issuer, extensions, start, end);
    return out;
}

}  // namespace qiv::test
