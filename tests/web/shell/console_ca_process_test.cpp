// The web console program provisioned with its own certificate authority the way an installer
// does it: over HTTP from another machine (a second network namespace), with a root and
// provisioning CA made by the real openssl command, then checked with a real TLS handshake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/machine_skip.hpp"
#include "tests/support/console_program.hpp"

namespace qiv::web::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qiv::test::HttpReply;
using qiv::test::kOurAddress;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The user and password are joined by a colon before encoding, as HTTP Basic authentication
// requires. The same pair is written out again in the query of the later TLS status request, so a
// changed password has to be changed in both places.
const std::string kBasic = "Basic " + common::base64_encode("admin:907318");

// The parse runs with exceptions off, so a reply that is not JSON gives a discarded value. Such a
// value cannot be indexed by key, which is why tests check the HTTP status first where a
// plain-text reply is possible.
nlohmann::json body_of(const HttpReply& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
}

// The standalone web console on its own install root and free ports.
class ConsoleCaProcess : public ::testing::Test {
protected:
    // Starts the console and takes over what the helper returns. The child is moved into the
    // fixture before the checks, so TearDown still ends a program that was launched but did not
    // come up, and the captured output can be printed with the failure. Files the console should
    // find under its root have to be written before this call.
    void start(const std::map<std::string, std::string>& env = {}) {
        auto p = qiv::test::start_console_program(root, dir.path() / "userdata", env);
        http = p.http;
        https = p.https;
        child = std::move(p.child);
        out = std::move(p.out);
        ASSERT_TRUE(child);
        ASSERT_TRUE(p.serving) << out->text();
    }
    // GoogleTest runs this after a failed assertion too. A test that ended before start() leaves
    // `child` null and there is nothing to stop. Otherwise the wait gives the program up to ten
    // seconds to end before the fixture's members, the temporary folder among them, are destroyed.
    void TearDown() override {
        if (!child) return;
        child->terminate();
        child->wait(10s);
    }

    HttpReply call(const std::string& host, const std::string& method, const std::string& target,
                   Headers headers = {}, const std::string& body = "") {
        return qiv::test::http_request_to(host, http, method, target, headers, body, false, 60s);
    }

    // The subject and verdict of the certificate the HTTPS listener serves at `host`.
    common::RunResult handshake(const std::string& host, const std::vector<std::string>& verify = {}) {
        // With -showcerts openssl also prints the certificates as PEM, so the output of one
        // handshake can serve as a certificate file afterwards.
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         host + ":" + std::to_string(https), "-showcerts"};
        // Without extra options s_client reports a failed verification but finishes the handshake,
        // so a self-signed certificate can still be looked at. Callers that want a strict check
        // pass their own verify options.
        argv.insert(argv.end(), verify.begin(), verify.end());
        common::RunOptions o;
        // s_client keeps the connection open until its input ends, so the run is given an input of
        // its own as well as a time limit.
        o.stdin_data = "";
        o.timeout = 30s;
        return common::run(argv, o);
    }

    // Members are built in this order and destroyed in reverse: `root` and `pki` take their paths
    // from `dir`, so it has to stay first. That also keeps the folder until the output watch and
    // the child are gone.
    qiv::test::TempDir dir{"qiv-console-ca"};
    fs::path root = dir.path() / "root";
    qiv::test::TestPki pki{dir.path() / "pki"};
    // Both stay 0 until start() fills them, so call() and handshake() are of use only after it.
    std::uint16_t http = 0, https = 0;
    std::unique_ptr<common::Child> child;
    std::unique_ptr<qiv::test::OutputWatch> out;
};

// Runs in three stages. Requests from the second namespace are collected first and checked
// afterwards, then loopback requests look at the installed CA, and at last resets return the
// console to its self-signed certificate. The order matters, because each stage expects the
// certificate state the one before it left.
TEST_F(ConsoleCaProcess, ProvisionedOverHttpItServesItsOwnChainWithoutARestart) {
    fs::create_directories(root / "static" / "ca");
    common::write_file(root / "static" / "ca" / "QIV-Certificate-Setup.bin", "MZ installer");
    // The page is expected back with its three marks filled in: the brand, the root's SHA-256 and
    // the have flag. The later check of /ca therefore looks for "QIV", the root_sha256 of the TLS
    // status and "1".
    common::write_file(root / "static" / "ca" / "ca.html", "<p>%%BRAND%% %%FP%% %%HAVE%%</p>");
    start();
    const auto root_ca = pki.root("/CN=QIV Brand Root/O=QIV");
    const auto prov = pki.issue("/CN=Installer Provisioning/O=QIV", root_ca,
                                qiv::test::ca_extensions("permitted;IP:10.0.0.0/255.0.0.0"));
    // Only the root goes into the trust file. The CAs between it and the leaf must therefore come
    // from the listener, which proves that it sends the whole chain.
    const auto root_file = pki.file("root.crt", root_ca.cert);
    const Headers admin = {{"Authorization", kBasic}};

    // The code in the second namespace only fills these variables. They are checked after it, once
    // a machine that cannot make the namespace has been ruled out.
    HttpReply anonymous, wrong, status, csr, foreign, after_foreign, installed, tls, ca_json;
    common::RunResult verified;
    std::string leaf_sans, csr_subject;
    std::string error;
    const bool remote = qiv::test::run_from_second_namespace(
        [&] {
            anonymous = call(kOurAddress, "GET", "/api/system/tls");
            wrong = call(kOurAddress, "GET", "/api/system/tls?user=admin&pass=wrong");
            status = call(kOurAddress, "GET", "/api/status", admin);
            csr = call(kOurAddress, "GET", "/api/system/tls_csr", admin);
            common::RunOptions o;
            o.stdin_data = csr.body;
            // RFC2253 output lists a name from its last part to its first; -dn_rev with the
            // leading minus switches that reversal off, so the common name is printed first, as it
            // stands in the request.
            csr_subject =
                common::run({"openssl", "req", "-noout", "-subject", "-nameopt", "RFC2253,-dn_rev"}, o).out;

            // This CA has a proper chain up to the same root, but it was made for a fresh key
            // instead of the console's own. The install must refuse it for that reason alone.
            const auto other = pki.request(pki.new_key(), "/CN=QIV Console CA 000000000001/O=QIV");
            foreign = call(kOurAddress, "POST", "/api/system/tls_install", admin,
                           pki.sign(other, prov, qiv::test::ca_extensions()) + prov.cert + root_ca.cert);
            // Read before the good install, to show that the refused bundle changed nothing: the
            // mode is still self-signed and the request still pending, so the request fetched
            // above can be signed next.
            after_foreign = call(kOurAddress, "GET", "/api/system/tls", admin);

            // The bundle runs from the console's CA, signed from its own request, through the
            // provisioning CA to the root.
            installed = call(kOurAddress, "POST", "/api/system/tls_install", admin,
                             pki.sign(csr.body, prov, qiv::test::ca_extensions()) + prov.cert + root_ca.cert);
            // -verify_return_error ends the handshake when the chain does not verify, and
            // -verify_ip also compares the address with the leaf's names.
            verified = handshake(kOurAddress, {"-CAfile", root_file.string(), "-verify_return_error",
                                               "-verify_ip", kOurAddress});
            // The whole s_client output is saved as it is. openssl x509 skips the text around it
            // and reads the first PEM block, which is the leaf because the server's own
            // certificate is sent first.
            const auto leaf = pki.file("leaf.pem", verified.out);
            leaf_sans =
                common::run({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", leaf.string()})
                    .out;
            // This time the login is in the query instead of the header, so the correct form is
            // covered next to the wrong password above.
            tls = call(kOurAddress, "GET", "/api/system/tls?user=admin&pass=907318");
            ca_json = call(kOurAddress, "GET", "/ca.json");
        },
        &error);
    if (!remote) QIV_SKIP_FOR_MISSING(error);

    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(body_of(anonymous)["err"], "login required (admin user + password, e.g. ?user=admin&pass=...)");
    EXPECT_EQ(wrong.status, 401);
    // A fatal check, because the fields read from this reply are used below; the expected request
    // subject is built from its `mac`.
    ASSERT_EQ(status.status, 200) << status.body;
    const auto st = body_of(status);
    EXPECT_EQ(st["ok"], 1);
    EXPECT_EQ(st["brand"], "QIV");
    EXPECT_EQ(st["ip"], kOurAddress);
    EXPECT_EQ(st["https"], 1);
    EXPECT_EQ(st["https_port"], https);
    EXPECT_EQ(st["http_port"], http);

    ASSERT_EQ(csr.status, 200);
    EXPECT_EQ(csr.header("content-type").substr(0, 10), "text/plain");
    EXPECT_EQ(csr.header("cache-control"), "no-store");
    // The request's common name must end with the same `mac` that the status route reports. The
    // line break belongs to openssl's output.
    EXPECT_EQ(csr_subject, "subject=CN=QIV Console CA " + st["mac"].get<std::string>() + ",O=QIV\n");

    EXPECT_EQ(body_of(foreign)["err"],
              "the CA is not for this console's key - ask for a new request (tls_csr)");
    EXPECT_EQ(body_of(after_foreign)["mode"], "self_signed");
    EXPECT_EQ(body_of(after_foreign)["pending"], 1);

    const auto answer = body_of(installed);
    ASSERT_EQ(answer["ok"], 1) << installed.body;
    // A result of 0 from rfind with start 0 means the text begins this way. What follows the
    // address is left open.
    EXPECT_EQ(answer["web_cert"].get<std::string>().rfind("issued for 10.77.0.1", 0), 0u) << installed.body;
    EXPECT_EQ(answer["reloaded"], 1);
    // The running listener serves the new chain: verified against the root for the address.
    EXPECT_NE(verified.out.find("Verify return code: 0 (ok)"), std::string::npos)
        << verified.out << verified.err;
    // Without -nameopt openssl prints names with spaces around the equals sign, unlike the RFC
    // 2253 form asked for above. This text depends on that format.
    EXPECT_NE(verified.out.find("subject=O = QIV"), std::string::npos) << verified.out;
    EXPECT_NE(leaf_sans.find("IP Address:10.77.0.1"), std::string::npos) << leaf_sans;
    EXPECT_EQ(leaf_sans.find("DNS:"), std::string::npos) << leaf_sans;

    const auto t = body_of(tls);
    EXPECT_EQ(t["mode"], "device_ca");
    EXPECT_EQ(t["root"], "CN=QIV Brand Root,O=QIV");
    // Guarded answers name no wildcard origin; the customer's pages may read the public ones.
    EXPECT_EQ(tls.header("access-control-allow-origin"), "");
    EXPECT_EQ(ca_json.header("access-control-allow-origin"), "*");
    EXPECT_EQ(body_of(ca_json)["have"], 1);
    EXPECT_EQ(body_of(ca_json)["ip"], kOurAddress);
    EXPECT_EQ(out->text().find("(this console's own CA)"), std::string::npos);  // not until a restart

    // Another site's page in the kiosk cannot reset the CA, though loopback needs no password.
    const std::string local = "127.0.0.1";
    // These calls come over loopback, where no login is asked for, so the browser's headers alone
    // must lead to the refusal. Origin is tried with POST and Sec-Fetch-Site with GET, since the
    // reset answers both methods; the next status read confirms that neither took effect.
    EXPECT_EQ(call(local, "POST", "/api/system/tls_reset", {{"Origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(call(local, "GET", "/api/system/tls_reset", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
    EXPECT_EQ(body_of(call(local, "GET", "/api/system/tls"))["mode"], "device_ca");

    const auto crt = call(local, "GET", "/ca.crt");
    // The download has to be the root exactly as it was in the bundle, neither the console's own
    // CA nor the full chain.
    EXPECT_EQ(crt.body, root_ca.cert);
    EXPECT_EQ(crt.header("content-disposition"), "attachment; filename=\"QIV-Local-Root-CA.crt\"");
    // The language ending of the URL returns in the offered file name, while the content is the
    // one setup file stored under the root. An ending the console does not offer, "de" here, gets
    // 404.
    const auto setup = call(local, "GET", "/ca-setup-fa.exe");
    EXPECT_EQ(setup.body, "MZ installer");
    EXPECT_EQ(setup.header("content-disposition"), "attachment; filename=\"QIV-Certificate-Setup-fa.exe\"");
    EXPECT_EQ(call(local, "GET", "/ca-setup-de.exe").status, 404);
    EXPECT_EQ(call(local, "GET", "/ca").body, "<p>QIV " + t["root_sha256"].get<std::string>() + " 1</p>");
    const auto time = body_of(call(local, "POST", "/api/time/set"));
    EXPECT_EQ(time["applied"], 0);
    EXPECT_EQ(time["note"], "the console keeps its own clock");

    // Resets race certificate downloads: each takes the other's lock in turn, and both finish.
    std::atomic<int> downloads{0}, resets{0};
    std::thread a([&] {
        // The comparison adds 1 for a 200 and 0 for anything else, so the total reaches 8 only if
        // all the downloads succeeded.
        for (int i = 0; i < 8; ++i) downloads += call(local, "GET", "/api/support/wss_cert").status == 200;
    });
    std::thread b([&] {
        for (int i = 0; i < 4; ++i)
            resets += body_of(call(local, "GET", "/api/system/tls_reset"))["web_cert"] ==
                      "self-signed certificate regenerated";
    });
    // The threads use the fixture and both counters by reference, so they must end before the
    // totals are read and before the final handshake.
    a.join();
    b.join();
    EXPECT_EQ(downloads, 8);
    EXPECT_EQ(resets, 4);
    // Served at once: the self-signed certificate.
    const auto self = handshake(local);
    EXPECT_NE(self.out.find("subject=CN = QIV"), std::string::npos) << self.out;
    EXPECT_EQ(body_of(call(local, "GET", "/api/system/tls"))["mode"], "self_signed");
}

// The program is told to use openssl and given a path in the temporary folder where no file is
// made, which leaves it without a backend. Neither the setup file nor the install page is written,
// so their routes answer as missing too.
TEST_F(ConsoleCaProcess, WithoutACryptoBackendEveryRouteStillAnswers) {
    start({{"QIV_TLS_FORCE_OPENSSL", "1"}, {"QIV_OPENSSL_BIN", (dir.path() / "no-openssl").string()}});
    const std::string local = "127.0.0.1";
    const auto st = body_of(call(local, "GET", "/api/system/tls"));
    EXPECT_EQ(st["enabled"], false);
    // Without a backend the certificate cannot be read, only found.
    EXPECT_EQ(st["mode"], "other");
    const auto csr = body_of(call(local, "GET", "/api/system/tls_csr"));
    EXPECT_EQ(csr["ok"], 0);
    // Only the presence of a message is checked, so its wording may change freely.
    EXPECT_FALSE(csr["err"].get<std::string>().empty());
    // The three calls show which check answers first. A small body reaches the missing backend,
    // while an empty one and one of 262145 bytes, which is 256 * 1024 + 1, get their own messages
    // although there is no backend either.
    EXPECT_EQ(body_of(call(local, "POST", "/api/system/tls_install", {}, "x"))["err"],
              "no crypto backend on this console");
    EXPECT_EQ(body_of(call(local, "POST", "/api/system/tls_install"))["err"], "POST the PEM bundle");
    EXPECT_EQ(body_of(call(local, "POST", "/api/system/tls_install", {}, std::string(262145, 'x')))["err"],
              "the bundle is too big");
    EXPECT_EQ(body_of(call(local, "GET", "/api/system/tls_reset"))["ok"], 1);
    EXPECT_EQ(body_of(call(local, "GET", "/api/status"))["ok"], 1);
    EXPECT_EQ(body_of(call(local, "GET", "/ca.json"))["device_ca"], 0);
    const auto crt = call(local, "GET", "/ca.crt");
    EXPECT_EQ(crt.status, 404);
    EXPECT_EQ(crt.body, "no certificate on this console yet\n");
    EXPECT_EQ(call(local, "GET", "/ca-setup.exe").status, 404);
    EXPECT_EQ(call(local, "GET", "/ca/").body, "install page not shipped with this build\n");
    EXPECT_NE(out->text().find("no usable crypto backend"), std::string::npos);
    // The test runs openssl from its own environment; the bad path was given only to the console.
    // HTTPS must therefore still be served, with the self-signed name.
    EXPECT_NE(handshake(local).out.find("subject=CN = QIV"), std::string::npos);
}

}  // namespace
}  // namespace qiv::web::shell
