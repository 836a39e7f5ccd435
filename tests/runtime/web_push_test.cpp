// Browser push against a loopback push service that decrypts with its own OpenSSL code.
#include "runtime/web_push.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "tests/support/fake_push_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

std::string b64(const char* text) {
    return common::base64url_decode(text).value();
}

std::vector<std::string> endpoints(runtime::PushSubscriptions& subs) {
    std::vector<std::string> out;
    for (const auto& s : subs._get_push_subscriptions()) out.push_back(s.value("endpoint", ""));
    return out;
}

}  // namespace

// The push service's decryption is first proven on the worked example of RFC 8291 Appendix A.
TEST(FakePushService, DecryptsTheWorkedExample) {
    const auto body =
        b64("DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
            "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
            "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
    const auto ua_private = b64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
    const auto ua_public =
        b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    const auto auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
    EXPECT_EQ(test::decrypt_push_body(body, ua_private, ua_public, auth),
              "When I grow up, I want to be a watermelon");
    std::string tampered = body;
    tampered.back() ^= 1;
    EXPECT_FALSE(test::decrypt_push_body(tampered, ua_private, ua_public, auth));
    EXPECT_FALSE(test::decrypt_push_body(body, ua_private, ua_public, b64("AAAAAAAAAAAAAAAAAAAAAA")));
}

TEST(VapidKeys, CreatedOwnerOnlyKeptAndReplacedWhenCorrupt) {
    test::TempDir dir;
    const auto file = dir.path() / "vapid_keys.json";
    const auto first = runtime::load_or_create_vapid_keys(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->public_key.size(), 87u);
    EXPECT_NE(first->private_pem.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(runtime::load_or_create_vapid_keys(file)->public_key, first->public_key);

    for (const char* corrupt : {"{not json", "[]", R"({"private_pem": "", "public_key": "x"})"}) {
        SCOPED_TRACE(corrupt);
        common::write_file(file, corrupt);
        const auto again = runtime::load_or_create_vapid_keys(file);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->public_key.size(), 87u);
        EXPECT_NE(again->public_key, first->public_key);
    }
}

TEST(PushSubscriptions, StoresOnlyHttpsObjectsOnePerEndpoint) {
    test::TempDir dir;
    runtime::PushSubscriptions subs(dir.path() / "push_subscriptions.json");
    const ordered_json refused[] = {
        ordered_json::array({"https://push.example/a"}),
        "https://push.example/a",
        {{"keys", ordered_json::object()}},
        {{"endpoint", ""}},
        {{"endpoint", "http://push.example/a"}},
        {{"endpoint", "file:///etc/passwd"}},
        {{"endpoint", "https:///no-host"}},
    };
    for (const auto& s : refused) subs._add_push_subscription(s);
    EXPECT_TRUE(endpoints(subs).empty());

    subs._add_push_subscription({{"endpoint", "https://push.example/a"}, {"n", 1}});
    subs._add_push_subscription({{"endpoint", "https://push.example/b"}});
    subs._add_push_subscription({{"endpoint", "https://push.example/a"}, {"n", 2}});
    EXPECT_EQ(endpoints(subs),
              (std::vector<std::string>{"https://push.example/b", "https://push.example/a"}));
    EXPECT_EQ(subs._get_push_subscriptions().back()["n"], 2);
    subs._remove_push_subscription("https://push.example/b");
    EXPECT_EQ(endpoints(subs), (std::vector<std::string>{"https://push.example/a"}));
    // Written indented by 2 with non-ASCII kept.
    subs._add_push_subscription({{"endpoint", "https://push.example/c"}, {"name", "مرورگر"}});
    const auto text = common::read_file(dir.path() / "push_subscriptions.json").value();
    EXPECT_NE(text.find("\n  {"), std::string::npos);
    EXPECT_NE(text.find("مرورگر"), std::string::npos);
}

TEST(WebPushSend, DeliversDecryptableRecordsAndDropsOnlyExpiredSubscriptions) {
    test::TempDir dir;
    test::FakePushService service(dir.path() / "push");
    ASSERT_TRUE(service.ok()) << service.error();
    test::ScopedEnv ca("SSL_CERT_FILE", service.ca_file().string());
    runtime::WebPush push(dir.path(), "mailto:test@example.com");
    auto& subs = push.subscriptions();
    subs._add_push_subscription(service.subscribe("one"));
    subs._add_push_subscription(service.subscribe("two"));

    const ordered_json record = {{"title", "T"}, {"body", "درب"}};
    push._send_web_push(record);
    ASSERT_TRUE(service.wait_for(2, 5s));
    for (const auto& d : service.deliveries()) {
        EXPECT_EQ(d.problem, "") << d.name;
        EXPECT_EQ(ordered_json::parse(d.plaintext), record);
    }

    const struct {
        int status;
        std::size_t left;
    } cases[] = {{500, 2}, {404, 2}, {410, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        service.set_status(c.status);
        const auto before = service.deliveries().size();
        push._send_web_push(record);
        ASSERT_TRUE(service.wait_for(before + 2, 5s));
        EXPECT_EQ(subs._get_push_subscriptions().size(), c.left);
    }
}

TEST(WebPushSend, RefusesAPushServiceWithoutATrustedCertificate) {
    test::TempDir dir;
    test::FakePushService service(dir.path() / "push");
    ASSERT_TRUE(service.ok()) << service.error();
    test::ScopedEnv ca("SSL_CERT_FILE", (dir.path() / "missing.pem").string());
    runtime::WebPush push(dir.path(), "mailto:test@example.com");
    push.subscriptions()._add_push_subscription(service.subscribe("one"));
    push._send_web_push({{"title", "T"}});
    EXPECT_FALSE(service.wait_for(1, 500ms));
    EXPECT_EQ(push.subscriptions()._get_push_subscriptions().size(), 1u);
}
