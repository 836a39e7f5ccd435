// The console CA with the library backend, a hand-set clock and interface list, provisioned by
// a root and provisioning CA made with the real openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time_util.hpp"
#include "maintenance/console_tls_ca.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/test_pki.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// In seconds, because a certificate's not_after is compared as Unix time: 20 * kDay is 1728000.
constexpr std::int64_t kDay = 86400;

// Permission bits of a path, without the file type. A path that cannot be read gives 0, so a
// comparison with 0600 or 0644 also fails when the file does not exist.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Cuts off the part of a message that changes between runs, such as the end date. If `stop` does
// not occur, find gives npos and the whole text comes back, so the comparison then fails with the
// full message on show.
std::string upto(const std::string& s, const std::string& stop) {
    return s.substr(0, s.find(stop));
}

class ConsoleTlsCaTest : public ::testing::Test {
protected:
    ConsoleTlsCaTest() {
        root = pki.root("/CN=QIV Brand Root/O=QIV");
        // The provisioning CA carries a name constraint for 10.x.x.x addresses, so the installs
        // below run with a constrained CA in the chain.
        prov = pki.issue("/CN=Installer Provisioning/O=QIV", root,
                         test::ca_extensions("permitted;IP:10.0.0.0/255.0.0.0"));
        make_ca(true);
    }

    // Builds the CA over the same Support folder each time, so a second call sees the files the
    // first one left. Without the hook there is no generator for a self-signed certificate.
    void make_ca(bool with_hook) {
        maintenance::ConsoleTlsCaOptions o;
        o.support_dir = dir.path() / "Support";
        o.brand_fn = [] { return std::string("qiv"); };
        o.configured_ip_fn = [this] { return configured; };
        if (with_hook)
            o.self_signed_fn = [this](const fs::path& cert, const fs::path&) {
                // The hook writes no file. It reports success only if the old certificate is
                // already gone, which lets the reset test notice a reset that calls it before
                // deleting.
                ++self_signed_calls;
                return !fs::exists(cert);
            };
        o.clock = clock;
        o.addresses.interfaces = [this] {
            // The periodic check may ask for the interfaces from its own thread while the test
            // changes them. The list is returned as a copy made under the lock.
            std::lock_guard lk(mu);
            return ifs;
        };
        o.addresses.route_address = [] { return std::string(); };
        o.addresses.node_id = [] { return std::string("0123456789AB"); };
        ca = std::make_unique<maintenance::ConsoleTlsCa>(std::move(o));
        // Stands in for the HTTPS server's reload: it counts the calls and reports success.
        ca->track_context([this](std::string*) {
            ++reloads;
            return true;
        });
    }

    // Replaces the whole list, so wlan0 disappears too and the next certificate should name `ip`
    // alone.
    void set_address(const std::string& ip) {
        std::lock_guard lk(mu);
        ifs = {{"lo", {"127.0.0.1"}, ""}, {"eth0", {ip}, "02:42:ac:11:00:02"}};
    }

    // The console's CA signed for its pending key, as the provisioning tool does.
    std::string bundle(const std::string& end = "") {
        // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The result is joined in the order install() asks for: device CA,
        // provisioning CA, root.
        const auto req = ca->csr();
        EXPECT_TRUE(req.ok) << req.err;
        return pki.sign(req.pem, prov, test::ca_extensions(), "", end) + prov.cert + root.cert;
    }

    fs::path tls(const char* name) const { return dir.path() / "Support" / "tls" / name; }

    // Declared before pki, which takes its folder from dir while the members are being
    // initialised.
    test::TempDir dir{"qiv-console-ca"};
    test::TestPki pki{dir.path() / "pki"};
    test::PemPair root, prov;
    // Starts at the real time because the openssl command dates its certificates by the machine's
    // clock. Tests then move this clock to bring a certificate near its end.
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(std::chrono::system_clock::now());
    // Guards ifs. The two counters are atomic instead, as the hooks may run on the periodic
    // thread.
    std::mutex mu;
    std::vector<maintenance::NetInterface> ifs = {{"lo", {"127.0.0.1"}, ""},
                                                  {"eth0", {"10.1.2.3"}, "02:42:ac:11:00:02"},
                                                  {"wlan0", {"192.168.7.2", "8.8.4.4"}, ""}};
    std::string configured = "10.1.2.3";
    std::atomic<int> self_signed_calls{0};
    std::atomic<int> reloads{0};
    // Last member, so it is destroyed first: its callbacks use the clock, the mutex, the list and
    // the counters above.
    std::unique_ptr<maintenance::ConsoleTlsCa> ca;
};

TEST_F(ConsoleTlsCaTest, ProvisioningIssuesTheWebCertificateAndKeepsKeysPrivate) {
    const auto first = ca->csr();
    ASSERT_TRUE(first.ok) << first.err;
    // The id is eth0's MAC address without colons, 02:42:ac:11:00:02 becoming 0242AC110002, and
    // not the node id 0123456789AB. The brand "qiv" appears in capitals.
    EXPECT_EQ(first.subject, "CN=QIV Console CA 0242AC110002,O=QIV");
    const auto pending = common::read_file(tls("device-ca.key.pending"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(mode_of(tls("device-ca.key.pending")), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "Support" / "tls"), 0700u);
    // A repeated request keeps the key until a certificate for it comes back.
    EXPECT_TRUE(ca->csr().ok);
    EXPECT_EQ(common::read_file(tls("device-ca.key.pending")), pending);

    // Another console's request, signed: refused, nothing stored.
    const auto other_key = pki.new_key();
    // Signed by the right provisioning CA, so the chain itself is good and the refusal can be put
    // down to the key.
    const std::string foreign = pki.sign(pki.request(other_key, "/CN=QIV Console CA FFFFFFFFFFFF/O=QIV"),
                                         prov, test::ca_extensions()) +
                                prov.cert + root.cert;
    EXPECT_EQ(ca->install(foreign)["err"],
              "the CA is not for this console's key - ask for a new request (tls_csr)");
    EXPECT_FALSE(fs::exists(tls("device-ca.crt")) || fs::exists(tls("root.crt")) ||
                 fs::exists(tls("chain.pem")));

    const auto answer = ca->install(bundle());
    ASSERT_EQ(answer["ok"], 1) << answer.dump();
    EXPECT_EQ(answer["device_ca"], "CN=QIV Console CA 0242AC110002,O=QIV");
    // The text in brackets is the reason for issuing, here that there was no certificate yet.
    EXPECT_EQ(upto(answer["web_cert"], "), valid to"), "issued for 10.1.2.3, 192.168.7.2 (no certificate");
    EXPECT_EQ(answer["reloaded"], 1);
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(fs::exists(tls("device-ca.key.pending")));
    EXPECT_EQ(mode_of(tls("device-ca.key")), 0600u);
    EXPECT_EQ(mode_of(tls("device-ca.crt")), 0644u);
    EXPECT_EQ(mode_of(dir.path() / "Support" / "https" / "qiv_key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "Support" / "https" / "qiv_cert.pem"), 0644u);
    // Leaf, the console's CA, then the provisioning CA.
    const auto served = common::read_file(ca->cert_path()).value_or("");
    EXPECT_EQ(maintenance::split_pem_certificates(served).size(), 3u);

    const auto st = ca->status();
    EXPECT_EQ(st["mode"], "device_ca");
    EXPECT_EQ(st["backend"], "library");
    EXPECT_EQ(st["root"], "CN=QIV Brand Root,O=QIV");
    EXPECT_EQ(st["leaf_subject"], "O=QIV");
    EXPECT_EQ(st["leaf_issuer"], st["device_ca"]);
    EXPECT_EQ(st["leaf_san"], (nlohmann::json{"10.1.2.3", "192.168.7.2"}));
    EXPECT_EQ(st["ip"], "10.1.2.3");
    EXPECT_EQ(st["pending"], 0);
    EXPECT_EQ(ca->ensure_web_cert().first, "ok");

    // The address the browser used, when ours names it; HTTPS must be bound for `have`.
    EXPECT_EQ(ca->ca_json("192.168.7.2")["have"], 0);
    ca->set_https_state(true, 8443);
    const auto typed = ca->ca_json("192.168.7.2");
    EXPECT_EQ(typed["have"], 1);
    EXPECT_EQ(typed["ip"], "192.168.7.2");
    EXPECT_EQ(typed["port"], 8443);
    EXPECT_EQ(typed["brand"], "QIV");
    EXPECT_EQ(typed["device_ca"], 1);
    // The web certificate does not name localhost, so the answer falls back to the console's main
    // address.
    EXPECT_EQ(ca->ca_json("localhost")["ip"], "10.1.2.3");

    // A renewal of the same key installs without a pending key.
    EXPECT_EQ(ca->install(bundle())["ok"], 1);
}

TEST_F(ConsoleTlsCaTest, BundlesThatCannotBeInstalledChangeNothing) {
    // Asking for the bundle also creates the pending key, which has to outlive the refused
    // installs below.
    const auto b = bundle();
    const auto certs = maintenance::split_pem_certificates(b);
    ASSERT_EQ(certs.size(), 3u);
    const auto other_root = pki.root("/CN=Other Root/O=QIV");
    const auto leaf_first =
        pki.issue("/O=QIV", prov, test::ca_extensions("", false)).cert + prov.cert + root.cert;
    // Each body gets past the earlier checks and fails at one step. certs[0] alone is too short to
    // be a bundle; with certs[1] added the count is enough, but the last certificate is not
    // self-signed. leaf_first ends in a real root and fails at its first certificate.
    const std::pair<std::string, std::string> cases[] = {
        {"garbage", "not a certificate bundle (device CA, provisioning CA, root)"},
        {certs[0], "not a certificate bundle (device CA, provisioning CA, root)"},
        {certs[0] + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "a certificate in the bundle does not parse"},
        {certs[0] + certs[1],
         "the last certificate is not a root (self-signed CA) - the bundle is incomplete"},
        {leaf_first, "the first certificate is not a CA"},
    };
    for (const auto& [body, err] : cases) {
        const auto r = ca->install(body);
        EXPECT_EQ(r["ok"], 0);
        EXPECT_EQ(r["err"], err);
    }
    // The other root is self-signed and so passes as a root, but it did not sign the provisioning
    // CA. The verifier's own detail follows the colon and is cut off.
    const auto wrong_root = ca->install(certs[0] + certs[1] + other_root.cert);
    EXPECT_EQ(upto(wrong_root["err"], ": "), "the chain does not verify against the root");
    EXPECT_FALSE(fs::exists(tls("device-ca.crt")) || fs::exists(ca->cert_path()));
    EXPECT_TRUE(fs::exists(tls("device-ca.key.pending")));
    EXPECT_EQ(ca->status()["mode"], "none");
}

TEST_F(ConsoleTlsCaTest, ANewAddressIsCertifiedByThePeriodicCheck) {
    ASSERT_EQ(ca->install(bundle())["ok"], 1);
    // The install has already caused a reload, so the wait below looks for a rise above this
    // count.
    const int before = reloads;
    set_address("10.9.8.7");
    ca->start_periodic(1s);
    // Polls 100 times at 100 ms, about 10 s, while the check runs every second.
    for (int i = 0; i < 100 && reloads == before; ++i) std::this_thread::sleep_for(100ms);
    ca->stop_periodic();
    EXPECT_GT(reloads, before);
    const auto leaf = ca->web_cert_info();
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->san_ips, (std::vector<std::string>{"10.9.8.7"}));
    EXPECT_TRUE(ca->leaf_is_ours("10.9.8.7"));
    EXPECT_FALSE(ca->leaf_is_ours("10.1.2.3"));
}

TEST_F(ConsoleTlsCaTest, RenewsTwentyDaysBeforeTheEndUnlessTheCaEndsFirst) {
    ASSERT_EQ(ca->install(bundle())["ok"], 1);
    const auto leaf = ca->web_cert_info();
    ASSERT_TRUE(leaf);
    // Leaves 20 days, which is inside the 30-day window named in the message below.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(leaf->not_after - 20 * kDay)));
    const auto [state, message] = ca->ensure_web_cert();
    EXPECT_EQ(state, "issued");
    EXPECT_EQ(upto(message, ", valid to"), "issued for 10.1.2.3, 192.168.7.2 (expires within 30 days)");

    // A console CA that ends in 100 days: its leaf runs to the CA's end, so renewing cannot help.
    const auto log = dir.path() / "log.txt";
    ASSERT_TRUE(common::log_open(log, false));
    // Back to the real time, so that the CA ending in 100 days is judged from today and not from
    // the moved clock.
    clock->set_wall(std::chrono::system_clock::now());
    const auto end =
        common::format_utc(std::chrono::system_clock::now() + std::chrono::hours(24 * 100), "%Y%m%d%H%M%SZ");
    ASSERT_EQ(ca->install(bundle(end))["ok"], 1);
    const auto short_leaf = ca->web_cert_info();
    ASSERT_TRUE(short_leaf);
    // 19 days are left, again inside the window, yet the answer is "ok": a new leaf would end on
    // the same day as its CA.
    clock->set_wall(
        std::chrono::system_clock::time_point(std::chrono::seconds(short_leaf->not_after - 19 * kDay)));
    EXPECT_EQ(ca->ensure_web_cert().first, "ok");
    // Asked a second time to show that the hint goes to the log once and is not repeated at every
    // check.
    EXPECT_EQ(ca->ensure_web_cert().first, "ok");
    common::log_close();
    const std::string text = common::read_file(log).value_or("");
    const std::string hint = "the web certificate runs to the end of this console's CA - renew the CA";
    const auto at = text.find(hint);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(hint, at + 1), std::string::npos) << text;
}

TEST_F(ConsoleTlsCaTest, ResetGoesBackToSelfSigned) {
    ASSERT_EQ(ca->install(bundle())["ok"], 1);
    const int before = reloads;
    const auto r = ca->reset();
    EXPECT_EQ(r["ok"], 1);
    EXPECT_EQ(r["web_cert"], "self-signed certificate regenerated");
    EXPECT_EQ(self_signed_calls, 1);
    EXPECT_EQ(reloads, before + 1);
    for (const char* f : {"device-ca.crt", "device-ca.key", "chain.pem", "root.crt"})
        EXPECT_FALSE(fs::exists(tls(f))) << f;
    // The web key goes as well. The hook creates none, so the file would still be there if the
    // reset had kept it.
    EXPECT_FALSE(fs::exists(ca->key_path()));
    EXPECT_EQ(ca->ensure_web_cert().first, "no_ca");

    make_ca(false);
    EXPECT_EQ(ca->reset()["web_cert"],
              "no self-signed generator - the web certificate is gone until restart");
}

TEST_F(ConsoleTlsCaTest, WithoutAnAddressOrABackendNothingIsIssued) {
    ASSERT_EQ(ca->install(bundle())["ok"], 1);
    {
        // The block releases the lock before ensure_web_cert(). The interface callback takes the
        // same mutex, which is not recursive, so holding it here would hang the test.
        std::lock_guard lk(mu);
        ifs = {{"lo", {"127.0.0.1"}, ""}};
    }
    // The configured address is still set, but it does not count while loopback is the one
    // interface left.
    EXPECT_EQ(ca->ensure_web_cert(true),
              (std::pair<std::string, std::string>{"no_ip", "no LAN address yet"}));

    // A second object on the same Support folder, where a CA is installed. Without a backend it
    // still answers "no_ca". The bundle it refuses comes from the fixture's working CA, so the
    // bundle is not the cause.
    maintenance::ConsoleTlsCaOptions o;
    o.support_dir = dir.path() / "Support";
    o.no_backend = true;
    maintenance::ConsoleTlsCa none(std::move(o));
    EXPECT_FALSE(none.enabled());
    EXPECT_EQ(none.status()["enabled"], false);
    EXPECT_EQ(none.status()["backend"], "");
    EXPECT_FALSE(none.csr().ok);
    EXPECT_EQ(none.install(bundle())["err"], "no crypto backend on this console");
    EXPECT_EQ(none.ensure_web_cert().first, "no_ca");
}

}  // namespace
