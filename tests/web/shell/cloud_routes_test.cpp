// The cloud link's settings, the account service proxies, the pairing QR code, the settings
// archives and Web Push, through the real QIV_UI (web console in its thread) with a real broker,
// a stand-in of the cloud service on loopback HTTPS and fake systemctl first on PATH.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "common/text.hpp"
#include "common/proc.hpp"
#include "maintenance/backup_manager.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_identity.hpp"
#include "tests/support/fake_cloud_service.hpp"
#include "tests/support/fake_push_service.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Given to the console through its environment and used again in start() to derive the same device
// token on the test's side.
constexpr const char* kSecret = "test-cloud-secret";
constexpr const char* kAppUrl = "https://app.test/pair";

// With exceptions off, a body that is not JSON gives a discarded value here; reading a key from
// that value still throws.
ordered_json json_of(const test::HttpReply& r) {
    return ordered_json::parse(r.body, nullptr, false);
}

// The CRC-32 that ZIP entries carry, worked out bit by bit without a table. An empty text gives 0.
std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // Unsigned, since a byte from 0x80 up would otherwise be sign-extended and disturb the upper
    // bits of crc.
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero when it is not, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A stored (uncompressed) ZIP with one entry, its name as given.
std::string one_entry_zip(const std::string& name, const std::string& data) {
    std::string out;
    // Appends the lowest bytes of v first, as ZIP requires: le(0x04034b50, 4) writes 50 4b 03 04,
    // which begins with "PK".
    const auto le = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto crc = crc32_of(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_len = static_cast<std::uint32_t>(name.size());
    // The local header, 30 bytes before the name. Method 0 means stored, so the compressed and the
    // plain size are the same number.
    le(0x04034b50, 4), le(20, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2), le(crc, 4), le(size, 4),
        le(size, 4), le(name_len, 2), le(0, 2);
    out += name + data;
    // Where the central directory begins. For the 17-character name and 2 bytes of data used below
    // this is 30 + 17 + 2 = 49.
    const auto central = static_cast<std::uint32_t>(out.size());
    // The directory's record, 46 bytes before the name. Its last field is the offset of the local
    // header, 0 because the entry starts the archive.
    le(0x02014b50, 4), le(20, 2), le(20, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2), le(crc, 4), le(size, 4),
        le(size, 4), le(name_len, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 4), le(0, 4);
    out += name;
    const auto central_size = static_cast<std::uint32_t>(out.size()) - central;
    // The end record: one entry on this disk and one in total, then the directory's size and
    // start. Readers look for this record first, so both numbers must match what was written
    // above.
    le(0x06054b50, 4), le(0, 2), le(0, 2), le(1, 2), le(1, 2), le(central_size, 4), le(central, 4), le(0, 2);
    return out;
}

// What zbarimg reads from a PNG.
std::string qr_text(const fs::path& dir, const std::string& png) {
    // The same file is overwritten by each call. trim() takes off the newline zbarimg prints, and
    // with it any blanks at the ends of the code's own text.
    const auto file = dir / "qr.png";
    common::write_file(file, png);
    return common::trim(common::run({"zbarimg", "--raw", "-q", file.string()}).out);
}

// QIV_UI with the cloud stand-in, a persistent broker on 1883 and fake systemctl.
class CloudRoutesProcess : public ::testing::Test {
protected:
    // Called by each test and not from SetUp(), so that a test can pass its own environment before
    // the console starts.
    void start(const std::map<std::string, std::string>& env = {}) {
        test::BrokerOptions bo;
        bo.websocket = false;
        bo.tcp_port = 1883;
        // The archives contain the broker's database file, so the broker has to keep one.
        bo.persistence = true;
        broker = std::make_unique<test::MosquittoBroker>(bo);
        ASSERT_TRUE(broker->start()) << broker->error();
        console = std::make_unique<test::WebBackend>("qiv-cloud-routes");
        cloud = std::make_unique<test::FakeCloudService>(console->dir(), "", "");
        ASSERT_TRUE(cloud->ok());
        trust = console->dir() / "trust.pem";
        ASSERT_TRUE(common::write_file(trust, common::read_file(cloud->ca_file()).value_or("")));
        // The broker's database as the console finds it below its system root.
        const auto sys = console->dir() / "sys";
        fs::create_directories(sys / "var/lib/mosquitto");
        // A link and not a copy, so the console reads what the broker writes later on.
        fs::create_symlink(broker->db_file(), sys / "var/lib/mosquitto/mosquitto.db");
        console->set_env("QIV_SYSTEM_ROOT", sys.string());
        // Two slashes at the end on purpose: the account service calls must still reach their
        // paths.
        console->set_env("MQTT_MANAGER_URL", cloud->base() + "//");
        console->set_env("QIV_CLOUD_BACKUP_BASE", cloud->base());
        console->set_env("QIV_CLOUD_APP_URL", kAppUrl);
        console->set_env("QIV_CLOUD_SECRET", kSecret);
        console->set_env("SSL_CERT_FILE", trust.string());
        console->set_env("PATH", tools.path());
        // The password as_admin() logs in with.
        console->set_env("QIV_LAST_RESORT_WEB_PASSWORD", "hallpw");
        // Applied last, so a test's values win over those above. The push test replaces
        // SSL_CERT_FILE this way.
        for (const auto& [k, v] : env) console->set_env(k, v);
        ASSERT_TRUE(console->start()) << console->out().text();
        // The console's hardware serial, and the token only the service and the console know.
        const auto id = json_of(console->request("GET", "/api/cloud/device_id"));
        // The answer may hold the id and nothing else.
        ASSERT_EQ(id.size(), 1u) << id;
        device_id = id.value("uuid", "");
        ASSERT_FALSE(device_id.empty());
        token = runtime::derive_cloud_password(device_id, kSecret);
        cloud->set_device(device_id, token);
    }

    // Sends as the loopback console user, with no login, and collects the bodies for the search
    // for the device token near the end of the first test.
    test::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = console->request(method, path, body);
        answers += r.body;
        return r;
    }
    // A request of the administrator from elsewhere (a loopback caller is the console user).
    test::HttpReply as_admin(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& content_type = "application/json") {
        const auto send = [&](const std::string& m, const std::string& p, const std::string& b,
                              const std::string& type, const std::string& cookie) {
            // The first test sends these headers without a cookie and gets 401, so it is the
            // session cookie that gives this caller the administrator's rights.
            std::vector<std::pair<std::string, std::string>> headers = {
                {"Host", "127.0.0.1"}, {"Content-Type", type}, {"X-QIV-Console-Client", "1"}};
            if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
            return test::http_request(console->port(), m, p, headers, b, false, 60s);
        };
        // Logs in on the first call and uses the cookie again afterwards. If no cookie came back
        // the text stays empty and the next call tries again.
        if (admin_cookie.empty()) {
            const auto login = send("POST", "/api/auth/login", R"({"username":"admin","password":"hallpw"})",
                                    "application/json", "");
            EXPECT_EQ(login.status, 200) << login.body;
            const auto set = login.header("set-cookie");
            // Keeps the name=value part and drops the attributes after the first semicolon, which
            // a client does not send back.
            admin_cookie = set.substr(0, set.find(';'));
        }
        return send(method, path, body, content_type, admin_cookie);
    }
    test::HttpReply admin_upload(const std::string& filename, const std::string& bytes) {
        // Delimiter lines are this text with two more dashes in front, and the closing one has two
        // more behind. The uploaded bytes go in as they are, so they must not contain the
        // delimiter.
        const std::string b = "----qivboundary";
        return as_admin("POST", "/api/mqtt/restore",
                        "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes +
                            "\r\n--" + b + "--\r\n",
                        "multipart/form-data; boundary=" + b);
    }

    // Members are destroyed from the last to the first, so the console goes before the broker and
    // the fake tools it calls.
    test::FakeTools tools{{"systemctl", "chown", "sudo"}};
    std::unique_ptr<test::MosquittoBroker> broker;
    std::unique_ptr<test::WebBackend> console;
    std::unique_ptr<test::FakeCloudService> cloud;
    fs::path trust;
    std::string device_id, token;
    std::string answers;  // every body the console answered
    std::string admin_cookie;
};

}  // namespace

// The steps depend on each other's state: the link is turned off and then on again, the service is
// used, then distrusted and finally removed. Moving a block changes what the later ones see.
TEST_F(CloudRoutesProcess, SettingsAccountServiceAndQrCode) {
    start();
    // Turning the link off turns auto update off; a local broker's port becomes the cloud's 443.
    auto r = call("POST", "/api/settings/cloud", R"({"cloud_mqtt_enabled":false,"cloud_mqtt_port":9001})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto record =
        ordered_json::parse(common::read_file(console->support() / "Set_Console.txt").value_or(""));
    const auto& account = record["console_account"];
    EXPECT_EQ(account["Cloud MQTT Enabled"], false);
    EXPECT_EQ(account["Cloud Auto Update Enabled"], false);
    EXPECT_EQ(account["Cloud MQTT Port"], 443);
    // The request named no host, so saving must fill it in. Sp_Name was not sent either and must
    // survive, which shows that the account is merged and not replaced.
    EXPECT_EQ(account["Cloud MQTT Host"], runtime::cloud_mqtt_host());
    EXPECT_EQ(account["Sp_Name"], "Hall");
    // The backend's MQTT check takes the flag within seconds; the answer comes well before.
    const auto flag = console->support() / "cloud_reload_request.flag";
    EXPECT_TRUE(fs::exists(flag));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(flag); }, 10s))
        << "the backend never took the flag";

    // Cloud users' rights: administrators only, every element stored as text, mirrored retained.
    EXPECT_EQ(call("GET", "/api/cloud/permissions").status, 403);
    r = as_admin("PUT", "/api/cloud/permissions/bob", R"({"deny":["relay-1",5],"allow":"all"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The number 5 became the text "5", and "all", which is not a list, became an empty list and
    // not a grant.
    const ordered_json bob = {{"deny", {"relay-1", "5"}}, {"allow", ordered_json::array()}};
    EXPECT_EQ(json_of(as_admin("GET", "/api/cloud/permissions/bob", ""))["permissions"], bob);
    EXPECT_EQ(json_of(as_admin("GET", "/api/cloud/permissions/eve", ""))["permissions"],
              ordered_json({{"deny", ordered_json::array()}, {"allow", ordered_json::array()}}));
    // Asked after the query for eve, so it also shows that reading an unknown user's rights does
    // not create a record.
    EXPECT_EQ(json_of(as_admin("GET", "/api/cloud/permissions", ""))["users"], ordered_json({{"bob", bob}}));
    {
        test::MessageLog seen;  // outlives the client that records into it
        common::MqttClient reader(broker->client_options());
        reader.set_message_callback(seen.recorder());
        ASSERT_TRUE(reader.connect(10s).ok());
        ASSERT_TRUE(reader.subscribe("smartpanel/cloud_permissions", 1).wait(5s));
        // The reader subscribed after the rights were saved, so the message can reach it only
        // because it was retained.
        ASSERT_TRUE(seen.wait_count("smartpanel/cloud_permissions", 1, 10s));
        EXPECT_EQ(ordered_json::parse(seen.all().front().payload), ordered_json({{"users", {{"bob", bob}}}}));
    }
    // A caller elsewhere without a session.
    const auto remote =
        test::http_request(console->port(), "GET", "/api/cloud/device_id",
                           {{"Host", "127.0.0.1"}, {"X-QIV-Console-Client", "1"}}, "", false, 10s);
    // start() read the same address without a login through the console's own request, so what is
    // refused here is the caller and not the route.
    EXPECT_EQ(remote.status, 401);
    const auto caps = json_of(call("GET", "/api/cloud/capabilities"));
    EXPECT_EQ(caps["success"], true);
    EXPECT_TRUE(caps["capabilities"].is_object());

    // With the cloud off the account service is not asked for the linked users (nor looked up):
    // the console says so at once.
    r = call("GET", "/api/cloud/linked_users");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json_of(r)["error"], "cloud off");
    EXPECT_EQ(json_of(r)["error_key"], "settings.cloud.off");
    EXPECT_TRUE(cloud->seen().empty());
    {
        auto on = ordered_json::parse(common::read_file(console->support() / "Set_Console.txt").value_or(""));
        // Only this flag is changed in the text just read and the whole record is written back, so
        // the other settings stay as saved. The atomic write keeps the running console from
        // reading half a file.
        on["console_account"]["Cloud MQTT Enabled"] = true;
        ASSERT_TRUE(common::atomic_write(console->support() / "Set_Console.txt", on.dump(4)));
    }

    // The account service, with the device's own headers.
    r = call("POST", "/api/cloud/register_device");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["message"], "دستگاه روی ابر ثبت شد.");
    r = call("GET", "/api/cloud/device_registered");
    // ordered_json compares members in sequence, so the order of the three keys counts as well.
    EXPECT_EQ(json_of(r), ordered_json({{"uuid", device_id}, {"registered", true}, {"blocked", false}}));
    for (const char* name : {"carol", "a b"})
        EXPECT_EQ(call("POST", "/api/cloud/link_user", ordered_json{{"username", name}}.dump()).status, 200);
    EXPECT_EQ(json_of(call("GET", "/api/cloud/linked_users"))["users"], ordered_json({"carol", "a b"}));
    // The name with a blank checks both encodings: %20 in the console's path becomes a plus sign
    // in the query sent to the service.
    r = call("DELETE", "/api/cloud/link_user/a%20b");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(cloud->linked(), std::vector<std::string>{"carol"});
    EXPECT_TRUE(cloud->seen().back().target.ends_with("/link_user?username=a+b"))
        << cloud->seen().back().target;
    for (const auto& seen : cloud->seen()) EXPECT_TRUE(seen.device_ok) << seen.method << " " << seen.target;

    // Blanks alone count as no name, and the console answers this itself.
    r = call("POST", "/api/cloud/link_user", R"({"username":"  "})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "username required");
    // A refusal by the service must arrive with its own status and error text, unlike the 502
    // given below when the service cannot be used.
    cloud->force_answer({{403, R"({"error":"blocked"})"}});
    r = call("POST", "/api/cloud/link_user", R"({"username":"dave"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json_of(r)["error"], "blocked");
    cloud->force_answer(std::nullopt);

    // A certificate the console does not trust while the bridge reports connected.
    test::HttpsFileServer stranger(console->dir() / "none", console->dir() / "stranger");
    ASSERT_TRUE(common::write_file(trust, common::read_file(stranger.ca_file()).value_or("")));
    ASSERT_TRUE(common::atomic_write(console->support() / "cloud_status.json", R"({"connected": true})"));
    r = call("POST", "/api/cloud/register_device");
    ASSERT_EQ(r.status, 200) << r.body;
    // The request could not get through, so success is concluded from the connected bridge and
    // marked as inferred.
    EXPECT_EQ(json_of(r)["inferred"], true);
    EXPECT_EQ(json_of(call("GET", "/api/cloud/device_registered"))["inferred"], true);
    EXPECT_EQ(json_of(call("GET", "/api/system/cloud_status"))["connected"], true);
    // A list of users cannot be concluded from a connection state, so here the same failure is
    // reported as 502.
    r = call("GET", "/api/cloud/linked_users");
    EXPECT_EQ(r.status, 502) << r.body;

    // The service gone.
    ASSERT_TRUE(common::write_file(trust, common::read_file(cloud->ca_file()).value_or("")));
    // The right CA was put back first, so the failure that follows comes from the absent service
    // and not from the certificate. The status file then says disconnected, which leaves nothing
    // to infer from.
    cloud.reset();
    ASSERT_TRUE(common::atomic_write(console->support() / "cloud_status.json", R"({"connected": false})"));
    EXPECT_EQ(call("POST", "/api/cloud/register_device").status, 502);
    // Placed after both the successful and the failed service calls, since an error text could
    // carry the token as well as an answer could.
    EXPECT_EQ(answers.find(token), std::string::npos) << "the device token reached a browser";

    // The pairing QR code.
    r = call("GET", "/api/cloud_qr?device_id=a%20b");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
    // The id is decoded from the request and encoded again for the link: "a b" must appear as
    // a%20b, not with a bare blank.
    EXPECT_EQ(qr_text(console->dir(), r.body), std::string(kAppUrl) + "?device=a%20b");
    // The leading blank and the capitals in content are accepted, and the code then holds the bare
    // id without the link.
    r = call("GET", "/api/cloud_qr?device_id=a%20b&content=%20UUID");
    EXPECT_EQ(qr_text(console->dir(), r.body), "a b");
}

TEST_F(CloudRoutesProcess, SettingsArchivesAndStores) {
    // The backend's daily backup runs once at start; the archives here come after it.
    start({{"QIV_BACKUP_HOUR", "0"}});
    ASSERT_TRUE(console->out().wait_for("Daily backup saved locally (", 60s)) << console->out().text();
    // Something retained in the broker's database.
    {
        common::MqttClient client(broker->client_options());
        ASSERT_TRUE(client.connect(10s).ok());
        // Waits for the broker's acknowledgement, so the message is with the broker before it is
        // restarted.
        ASSERT_TRUE(client.publish("site/state", "kept", 1, true).wait(5s));
    }
    ASSERT_TRUE(broker->restart()) << broker->error();  // the database is written on stop
    // Counted after the start-up backup, so the systemctl calls made until now stay out of the
    // comparisons below.
    const auto started_calls = tools.calls("systemctl").size();
    auto r = console->request("GET", "/api/mqtt/backup");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=mqtt_backup.zip");
    const auto archive = console->dir() / "download.zip";
    ASSERT_TRUE(common::write_file(archive, r.body));
    // Listed with unzip, so the archive is checked by a reader independent of the console's own
    // code.
    const auto listed = common::run({"unzip", "-l", archive.string()}).out;
    EXPECT_NE(listed.find("Support/Set_Console.txt"), std::string::npos) << listed;
    EXPECT_NE(listed.find(maintenance::kBrokerDbEntry), std::string::npos) << listed;
    // The broker's stops and starts since the console started (it may stop it at start-up).
    const auto stops_and_starts = [&, skip = started_calls] {
        // The starting point is fixed when the lambda is created, while the log is read anew on
        // each call. The result therefore grows: one pair after the backup, three after the two
        // restores.
        std::vector<std::string> actions;
        const auto calls = tools.calls("systemctl");
        for (std::size_t i = skip; i < calls.size(); ++i) actions.push_back(calls[i].at(0));
        return actions;
    };
    EXPECT_EQ(stops_and_starts(), (std::vector<std::string>{"stop", "start"}));

    // The archive goes back just as it was downloaded, so backup and restore have to agree on the
    // names of the entries.
    r = admin_upload("mqtt_backup.zip", r.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["success"], true);
    EXPECT_NE(json_of(r)["restored_files"].dump().find("Support/Set_Console.txt"), std::string::npos);

    // An archive of nothing usable: refused, and the broker runs again.
    r = admin_upload("bad.zip", one_entry_zip("Support/../x.json", "{}"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "هیچ فایل معتبری در پشتیبان یافت نشد");
    EXPECT_FALSE(fs::exists(console->root() / "x.json"));
    // The refused archive adds a stop and a start too. A restore that gave up between them would
    // leave the broker down.
    EXPECT_EQ(stops_and_starts(),
              (std::vector<std::string>{"stop", "start", "stop", "start", "stop", "start"}));

    // A key-group file, and text that is no JSON.
    const ordered_json groups = {{"groups", {{"سالن", {{"keys", {"k1"}}}}}}};
    r = admin_upload("keys.json", groups.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ordered_json::parse(common::read_file(console->support() / "key_config.json").value_or("")),
              groups);
    // Asked from the running console, so the uploaded groups must take effect without a restart.
    EXPECT_EQ(json_of(console->request("GET", "/api/key_groups"))["groups"], groups["groups"]);
    r = admin_upload("notes.txt", "no json here");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "فایل JSON نامعتبر است");

    // A large upload (within the route's limit) from a caller without a session, or from another
    // site's page, is refused before its body is read.
    for (const auto& [header, status] : {std::pair{"Host: evil.example", 401},
                                         std::pair{"Host: 127.0.0.1\r\nOrigin: http://evil.example", 403}}) {
        // A raw socket, because the request is left unfinished on purpose: it announces 200 MiB
        // and sends a few bytes. A server waiting for the rest could not answer within the 10 s.
        auto socket = test::TestSocket::connect(console->port());
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->write(std::string("POST /api/mqtt/restore HTTP/1.1\r\n") + header +
                                  "\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                                  "Content-Length: 209715200\r\n\r\n--x\r\n"));
        const auto refused = test::read_reply(*socket, 10s);
        EXPECT_EQ(refused.status, status) << header << " " << refused.body;
    }

    // Run now: the local store and the cloud.
    r = console->request("POST", "/api/backup/run-now");
    ASSERT_EQ(r.status, 200) << r.body;
    // The date is taken from the answer and not from the test's clock, so the later lookups use
    // the name the backup was really stored under.
    const auto today = json_of(r)["date"].get<std::string>();
    EXPECT_EQ(json_of(r)["cloud"], true);
    EXPECT_EQ(cloud->stored_backups().count(today), 1u);

    r = console->request("POST", "/api/backup/local/restore", ordered_json{{"date", today}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GT(json_of(r)["count"].get<int>(), 0);
    EXPECT_EQ(json_of(r)["restart_recommended"], true);
    // A local restore first saves the present state under its own name. The whole list is
    // searched, as the position of that entry is not fixed.
    bool snapshot = false;
    const auto list = json_of(console->request("GET", "/api/backup/local/list"));
    for (const auto& row : list["backups"])
        snapshot |= row["name"].get<std::string>().starts_with("pre-restore-");
    EXPECT_TRUE(snapshot);
    r = console->request("POST", "/api/backup/cloud/restore", ordered_json{{"date", today}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;

    r = console->request("POST", "/api/backup/local/restore", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "no_date");
    // A date without a backup is a 404, apart from the 400 for a request that names no date.
    r = console->request("POST", "/api/backup/local/restore", R"({"date":"1999-01-01"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r)["error"], "not_found");
}

TEST_F(CloudRoutesProcess, PushSubscriptionsAndSend) {
    test::TempDir work("push-service");
    // Has to exist before start(), because its CA file goes into the console's environment.
    test::FakePushService push(work.path());
    ASSERT_TRUE(push.ok()) << push.error();
    start({{"SSL_CERT_FILE", push.ca_file().string()}});
    // The key may not be there yet when the console begins to answer, so the route is polled until
    // it gives 200.
    ASSERT_TRUE(test::wait_until(
        [&] { return console->request("GET", "/api/push/vapid-public-key").status == 200; }, 30s));
    EXPECT_FALSE(json_of(console->request("GET", "/api/push/vapid-public-key"))["publicKey"]
                     .get<std::string>()
                     .empty());

    const auto sub = push.subscribe("b1");
    ASSERT_EQ(console->request("POST", "/api/push/subscribe", sub.dump()).status, 200);
    EXPECT_EQ(console->request("POST", "/api/push/subscribe", R"({"keys":{}})").status, 400);
    const auto stored = console->support() / "push_subscriptions.json";
    // The request is answered before the subscription is certain to be on disk, so the file is
    // polled for its endpoint.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return common::read_file(stored).value_or("").find(sub["endpoint"].get<std::string>()) !=
                   std::string::npos;
        },
        10s));
    // Without an endpoint nothing goes out; the next one with an endpoint is the first seen.
    test::MessageLog log;  // outlives the client that records into it
    common::MqttClient watcher(broker->client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(10s).ok());
    // Subscribed before the unsubscribe requests, so a message wrongly sent for one of the first
    // two would be at the front of the log.
    ASSERT_TRUE(watcher.subscribe("smartpanel/push/unsubscribe", 1).wait(5s));
    EXPECT_EQ(json_of(console->request("POST", "/api/push/unsubscribe", "{}")), ordered_json({{"ok", true}}));
    EXPECT_EQ(console->request("POST", "/api/push/unsubscribe", R"({"endpoint":""})").status, 200);
    // This endpoint is not the one subscribed above, so that subscription remains for the delivery
    // at the end.
    EXPECT_EQ(console->request("POST", "/api/push/unsubscribe", R"({"endpoint":"https://gone"})").status,
              200);
    ASSERT_TRUE(log.wait_count("smartpanel/push/unsubscribe", 1, 10s));
    EXPECT_EQ(log.all().front().payload, R"({"endpoint":"https://gone"})");

    // The kiosk's own console user is no administrator.
    EXPECT_EQ(console->request("POST", "/api/push/send", R"({"title":"t"})").status, 403);
    // The administrator gets past the rights check that stopped the console user, and the empty
    // message is then refused with 400.
    EXPECT_EQ(as_admin("POST", "/api/push/send", "{}").status, 400);
    const auto sent = as_admin("POST", "/api/push/send", R"({"title":"t","body":"b"})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    // The delivery is waited for separately, because the 200 does not show that the message has
    // reached the push service.
    ASSERT_TRUE(push.wait_for(1, 20s)) << console->out().text();
    const auto deliveries = push.deliveries();
    // The request refused with 403 carried the same title, so it is the count and not the title
    // that shows it was not delivered.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].problem, "");
    EXPECT_EQ(ordered_json::parse(deliveries[0].plaintext, nullptr, false).value("title", ""), "t");
}
