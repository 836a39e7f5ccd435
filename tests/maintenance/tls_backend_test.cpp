// The two crypto backends of the console CA against chains made with the real openssl command:
// both must give the same answers, since a console may run either.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/proc.hpp"
#include "maintenance/tls_backend.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/test_pki.hpp"

using namespace qiv;
using maintenance::TlsBackend;

namespace {

std::chrono::system_clock::time_point at_epoch(std::int64_t t) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

// Certificates made by the real tool. The root signs prov, bad_prov, dev_direct and dev_old; prov
// signs dev_via and bad_prov signs dev_bad. dir comes first because pki works inside it.
struct Chains {
    test::TempDir dir{"qiv-tls-backend"};
    test::TestPki pki{dir.path() / "pki"};
    test::PemPair root, prov, bad_prov, dev_direct, dev_via, dev_bad, dev_old;
    Chains() {
        const std::string dev_ext = test::ca_extensions();
        root = pki.root("/CN=QIV Test Root/O=QIV");
        prov = pki.issue("/CN=Installer Provisioning/O=QIV", root,
                         test::ca_extensions("permitted;IP:10.0.0.0/255.0.0.0"));
        // The false leaves out the CA flag. dev_bad below is still properly signed by this key, so
        // the missing flag is what breaks its chain.
        bad_prov = pki.issue("/CN=Bad Provisioning/O=QIV", root, test::ca_extensions("", false));
        dev_direct = pki.issue("/CN=QIV Console CA 0A0B0C0D0E0F/O=QIV", root, dev_ext);
        dev_via = pki.issue("/CN=QIV Console CA 112233445566/O=QIV", prov, dev_ext);
        dev_bad = pki.issue("/CN=QIV Console CA 778899AABBCC/O=QIV", bad_prov, dev_ext);
        dev_old = pki.issue("/CN=Old Console CA/O=QIV", root, dev_ext, "20200101000000Z", "20210101000000Z");
    }
};

Chains& chains() {
    // Built on first use and shared by the tests of this program, because making the keys and
    // certificates is slow. Tests must leave the certificates as they are; the cases hold
    // references into them.
    static Chains c;
    return c;
}

class TlsBackends : public ::testing::Test {
protected:
    // Starts at the real time because the openssl program, run directly in the leaf test, checks
    // validity against the system clock.
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(std::chrono::system_clock::now());
    test::TempDir tmp{"qiv-tls-tmp"};
    // The order matters: ReadCertificatesAndKeysAlike takes index 0 as the library and index 1 as
    // the openssl program. Both share the fixture's clock.
    std::vector<std::unique_ptr<TlsBackend>> backends() {
        std::vector<std::unique_ptr<TlsBackend>> out;
        out.push_back(maintenance::make_library_backend(clock));
        out.push_back(maintenance::make_openssl_backend(tmp.path() / "tmp", clock));
        return out;
    }
};

TEST_F(TlsBackends, ChainsVerifyAlikeInBothBackends) {
    auto& c = chains();
    struct Case {
        const char* name;
        const test::PemPair& device;
        std::vector<std::string> intermediates;
        std::int64_t clock;  // 0: now
        bool ok;
        // Compared word for word for the library backend only. The other backend merely has to
        // give some reason.
        const char* library_reason;
    };
    // The two rows with dev_old differ in the clock alone. At 200 days before CLOCK_MIN_EPOCH the
    // clock counts as not set, and the certificate that ended in 2021 is accepted; at the present
    // time the same certificate is refused. Likewise dev_via passes with prov supplied and fails
    // without it, since the root did not sign it directly.
    const Case cases[] = {
        {"root signs the device CA", c.dev_direct, {}, 0, true, ""},
        {"through a provisioning CA", c.dev_via, {c.prov.cert}, 0, true, ""},
        {"intermediate not a CA",
         c.dev_bad,
         {c.bad_prov.cert},
         0,
         false,
         "'CN=Bad Provisioning,O=QIV' is not a CA"},
        {"expired CA, clock not set", c.dev_old, {}, maintenance::CLOCK_MIN_EPOCH - 86400 * 200, true, ""},
        {"expired CA, clock set",
         c.dev_old,
         {},
         0,
         false,
         "'CN=Old Console CA,O=QIV' is not valid now (2020-01-01 00:00:00 .. 2021-01-01 00:00:00)"},
        {"issuer missing",
         c.dev_via,
         {},
         0,
         false,
         "the issuer of 'CN=QIV Console CA 112233445566,O=QIV' is not in the bundle"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Set again for each row, so that the early clock of one case does not carry over into the
        // next.
        clock->set_wall(k.clock ? at_epoch(k.clock) : std::chrono::system_clock::now());
        for (auto& b : backends()) {
            SCOPED_TRACE(b->name());
            const auto [ok, reason] = b->verify_chain(k.device.cert, k.intermediates, c.root.cert);
            EXPECT_EQ(ok, k.ok) << reason;
            if (ok) {
                EXPECT_EQ(reason, "");
            } else if (b->name() == "library") {
                EXPECT_EQ(reason, k.library_reason);
            } else {
                EXPECT_FALSE(reason.empty());
            }
        }
    }
}

TEST_F(TlsBackends, ReadCertificatesAndKeysAlike) {
    auto& c = chains();
    auto list = backends();
    auto& lib = *list[0];
    auto& cmd = *list[1];
    for (const auto* pem : {&c.root.cert, &c.prov.cert, &c.dev_via.cert, &c.dev_old.cert}) {
        // The library gets the certificate with text after it, and the pem it returns must be the
        // bare certificate. The other fields are then compared with what the openssl program
        // reads.
        const auto a = lib.cert_info(*pem + "trailing text\n");
        const auto b = cmd.cert_info(*pem);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->pem, *pem);
        EXPECT_EQ(a->subject, b->subject);
        EXPECT_EQ(a->issuer, b->issuer);
        EXPECT_EQ(a->has_cn, b->has_cn);
        EXPECT_EQ(a->not_before, b->not_before);
        EXPECT_EQ(a->not_after, b->not_after);
        EXPECT_EQ(a->is_ca, b->is_ca);
        EXPECT_EQ(a->self_signed, b->self_signed);
        EXPECT_EQ(a->sha256, b->sha256);
        EXPECT_EQ(a->public_key_pem, b->public_key_pem);
    }
    const auto root = lib.cert_info(c.root.cert);
    EXPECT_EQ(root->subject, "CN=QIV Test Root,O=QIV");
    EXPECT_TRUE(root->self_signed && root->is_ca && root->has_cn);
    // A SHA-256 digest has 32 bytes. Two hex digits for each and a separator between them make 32
    // * 3 - 1 = 95 characters.
    EXPECT_EQ(root->sha256.size(), 32u * 3 - 1);
    // 1577836800 is 2020-01-01 00:00:00 UTC, the start date dev_old was issued with.
    EXPECT_EQ(lib.cert_info(c.dev_old.cert)->not_before, 1577836800);

    // A valid RSA key of the wrong size, so that the size check is tested apart from the parsing.
    const std::string small_key = c.pki.new_key(1024);
    for (auto* b : {&lib, &cmd}) {
        SCOPED_TRACE(b->name());
        EXPECT_FALSE(b->cert_info("no certificate here"));
        // The PEM markers are right but what they enclose is no certificate, so finding the
        // markers must not be enough.
        EXPECT_FALSE(b->cert_info("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
        EXPECT_TRUE(b->key_is_rsa2048(c.dev_via.key));
        EXPECT_FALSE(b->key_is_rsa2048(small_key));
        EXPECT_FALSE(b->key_is_rsa2048("not a key"));
        EXPECT_TRUE(b->key_matches_cert(c.dev_via.key, c.dev_via.cert));
        EXPECT_FALSE(b->key_matches_cert(c.dev_direct.key, c.dev_via.cert));
    }
}

// A leaf from either backend passes real openssl with the chain's name constraints: private
// addresses may be named, others break the chain.
TEST_F(TlsBackends, IssueLeavesThatOpensslAccepts) {
    auto& c = chains();
    const auto root = c.pki.file("root.pem", c.root.cert);
    // Checks a leaf with the openssl program itself, independently of both backends. -verify_ip
    // also demands that the leaf names the address. The files keep their names, so each call
    // replaces the leaf of the one before.
    const auto verify = [&](const std::string& leaf, const std::string& ip) {
        const auto chain = c.pki.file("untrusted.pem", c.dev_direct.cert);
        const auto file = c.pki.file("leaf.pem", leaf);
        return common::run({"openssl", "verify", "-CAfile", root.string(), "-untrusted", chain.string(),
                            "-purpose", "sslserver", "-verify_ip", ip, file.string()});
    };
    const std::int64_t now = static_cast<std::int64_t>(clock->wall_seconds());
    for (auto& b : backends()) {
        SCOPED_TRACE(b->name());
        const auto key = b->gen_rsa_key_pem(2048);
        ASSERT_TRUE(key.ok()) << key.error;
        // This is the PKCS#8 heading; the older "BEGIN RSA PRIVATE KEY" would not match.
        EXPECT_NE(key.pem.find("BEGIN PRIVATE KEY"), std::string::npos);
        EXPECT_TRUE(b->key_is_rsa2048(key.pem));

        // The validity starts a day before now, so the certificate already holds when openssl
        // checks it.
        const auto leaf = b->issue_leaf(c.dev_direct.cert, c.dev_direct.key, key.pem, "QIV",
                                        {"172.31.255.1", "169.254.3.4"}, now - 86400, now + 30 * 86400);
        ASSERT_TRUE(leaf.ok()) << leaf.error;
        const auto info = b->cert_info(leaf.pem);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->subject, "O=QIV");
        EXPECT_FALSE(info->has_cn || info->is_ca);
        EXPECT_EQ(info->issuer, "CN=QIV Console CA 0A0B0C0D0E0F,O=QIV");
        EXPECT_EQ(info->san_ips, (std::vector<std::string>{"172.31.255.1", "169.254.3.4"}));
        // The end may be off by 1.1 days (95,040 seconds), which leaves room for a validity
        // rounded to whole days.
        EXPECT_NEAR(static_cast<double>(info->not_after), static_cast<double>(now + 30 * 86400),
                    86400.0 * 1.1);
        EXPECT_TRUE(b->key_matches_cert(key.pem, leaf.pem));
        for (const char* ip : {"172.31.255.1", "169.254.3.4"}) {
            const auto r = verify(leaf.pem, ip);
            EXPECT_TRUE(r.ok() && r.out.find(": OK") != std::string::npos) << ip << r.out << r.err;
        }
        const auto outside = b->issue_leaf(c.dev_direct.cert, c.dev_direct.key, key.pem, "QIV",
                                           {"172.32.0.1"}, now - 86400, now + 30 * 86400);
        ASSERT_TRUE(outside.ok()) << outside.error;
        EXPECT_FALSE(verify(outside.pem, "172.32.0.1").ok());

        const auto csr = b->make_csr_pem(key.pem, "QIV Console CA 0A0B0C0D0E0F", "QIV");
        ASSERT_TRUE(csr.ok()) << csr.error;
        common::RunOptions o;
        o.stdin_data = csr.pem;
        // No input file is named, so openssl reads the request from stdin. RFC2253 alone would
        // print the name parts reversed; -dn_rev turns that off, so the match shows that CN comes
        // before O in the request.
        const auto subject = common::run(
            {"openssl", "req", "-noout", "-verify", "-subject", "-nameopt", "RFC2253,-dn_rev"}, o);
        EXPECT_NE(subject.out.find("subject=CN=QIV Console CA 0A0B0C0D0E0F,O=QIV"), std::string::npos)
            << subject.out;
    }
}

TEST(TlsBackendChoice, LibraryUnlessForcedAndNoneWithoutAProgram) {
    test::TempDir tmp("qiv-tls-choice");
    // Makes a new backend on each call, so the choice follows the environment as it is at that
    // moment.
    const auto name = [&] {
        auto b = maintenance::make_backend(tmp.path(), nullptr);
        return b ? b->name() : std::string("none");
    };
    EXPECT_EQ(name(), "library");
    test::ScopedEnv force("QIV_TLS_FORCE_OPENSSL", "1");
    EXPECT_EQ(name(), "openssl");
    // The forcing variable is still set here. With the library ruled out and the program missing,
    // there is no fallback and the result is null.
    test::ScopedEnv bin("QIV_OPENSSL_BIN", (tmp.path() / "no-such-program").string());
    EXPECT_EQ(name(), "none");
}

TEST(TlsAddresses, OnlyPrivateIpv4IsNameable) {
    for (const char* ip : {"10.0.0.1", "172.16.0.1", "172.31.255.1", "192.168.1.5", "169.254.3.4"})
        EXPECT_TRUE(maintenance::address_nameable(ip)) << ip;
    for (const char* ip : {"172.32.0.1", "172.15.255.255", "127.0.0.1", "8.8.8.8", "192.169.0.1", "fe80::1",
                           "::1", "fd00::1", "", "10.0.0", "host.local"})
        EXPECT_FALSE(maintenance::address_nameable(ip)) << ip;
}

TEST(TlsAddresses, NameableListPrimaryAndConsoleId) {
    std::vector<maintenance::NetInterface> ifs = {
        {"lo", {"127.0.0.1"}, "00:00:00:00:00:00"},
        {"eth0", {"192.168.1.5", "8.8.4.4"}, "aa:bb:cc:dd:ee:0f"},
        {"wlan0", {"10.1.2.3", "192.168.1.5"}, "00:00:00:00:00:00"},
    };
    maintenance::AddressSource src;
    // Captures ifs by reference, so the assignment further down changes what this source reports.
    src.interfaces = [&] { return ifs; };
    src.route_address = [] { return std::string("10.1.2.3"); };
    src.node_id = [] { return std::string("0123456789AB"); };
    const auto list = maintenance::nameable_addresses(src);
    EXPECT_EQ(list, (std::vector<std::string>{"192.168.1.5", "10.1.2.3"}));
    EXPECT_EQ(maintenance::primary_ip("10.1.2.3", list, "192.168.1.5"), "10.1.2.3");
    EXPECT_EQ(maintenance::primary_ip("172.20.0.9", list, "10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(maintenance::primary_ip("", list, "8.8.4.4"), "192.168.1.5");
    EXPECT_EQ(maintenance::primary_ip("10.1.2.3", {}, "10.1.2.3"), "");
    // The address is on eth0 and wlan0; eth0's MAC is used, in upper case without colons. An
    // all-zero MAC counts as none, and the node id takes its place.
    EXPECT_EQ(maintenance::mac_for_ip("192.168.1.5", src), "AABBCCDDEE0F");
    EXPECT_EQ(maintenance::mac_for_ip("10.1.2.3", src), "0123456789AB");  // all zeros
    // No nameable interface address: the route address when it is private.
    ifs = {{"lo", {"127.0.0.1"}, ""}};
    EXPECT_EQ(maintenance::nameable_addresses(src), (std::vector<std::string>{"10.1.2.3"}));
    src.route_address = [] { return std::string("100.64.0.2"); };
    EXPECT_TRUE(maintenance::nameable_addresses(src).empty());
}

}  // namespace
