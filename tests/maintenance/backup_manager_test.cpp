// Settings backups against a real mosquitto with persistence, archives checked with the real
// unzip and hostile archives written by python's zipfile; the cloud service is a stand-in on
// loopback HTTPS that checks the fields and keys the console sends.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/scheduler.hpp"
#include "common/text.hpp"
#include "maintenance/backup_manager.hpp"
#include "maintenance/backup_scheduler.hpp"
#include "tests/support/https_file_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

using namespace qiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace m = qiv::maintenance;

namespace {

// An ASSERT in a helper leaves just the helper, so the failure is recorded but the calling test
// runs on. Callers pass paths in folders that do not exist yet and rely on atomic_write to create
// them.
void put(const fs::path& file, const std::string& content) {
    ASSERT_TRUE(common::atomic_write(file, content));
}

// The marker keeps an absent file apart from an empty one in the comparisons.
std::string slurp(const fs::path& file) {
    return common::read_file(file).value_or("<missing>");
}

using test::LogCapture;

// The broker fixture behind the backup's broker control.
m::BrokerAccess access_to(test::MosquittoBroker& broker, int* stops = nullptr, int* starts = nullptr) {
    m::BrokerAccess a;
    a.db_path = broker.db_file().string();
    a.settle = 0ms;
    // The lambda holds the broker by reference and the counters by pointer, so they have to
    // outlive the returned access. An action other than "stop" is taken as a start.
    a.service = [&broker, stops, starts](const std::string& action) {
        common::RunResult r;
        r.started = true;
        if (action == "stop") {
            broker.stop();
            if (stops) ++*stops;
            r.exit_code = 0;
        } else {
            // Counted before the attempt, so a start that fails is included; the exit code then
            // tells the backup code whether the broker came up.
            if (starts) ++*starts;
            r.exit_code = broker.start() ? 0 : 1;
        }
        return r;
    };
    return a;
}

// A subscriber gets a retained message at once, so one message is awaited and mosquitto_sub gives
// up after two seconds. That timeout ends in a failing exit code and hence an empty string, which
// the tests read as "nothing retained".
std::string retained(test::MosquittoBroker& broker, const std::string& topic) {
    const auto r = common::run({"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.tcp_port()),
                                "-t", topic, "-C", "1", "-W", "2"});
    return r.ok() ? common::trim(r.out) : "";
}

// A ZIP with exactly these entry names, written by python's zipfile (which keeps any name).
std::string hostile_zip(const fs::path& dir,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
    // Names and contents travel through a JSON file, so backslashes and odd paths need no quoting
    // in the Python text. The list is an array of pairs because the order of entries matters to
    // the damage test.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, data] : entries) list.push_back({name, data});
    const fs::path spec = dir / "entries.json", out = dir / "hostile.zip";
    common::write_file(spec, list.dump());
    // An entry passed as ZipInfo uses its own compression method, which is "stored" by default, in
    // spite of the ZIP_DEFLATED given to the archive. Contents therefore keep their length in the
    // file, and the damage test below depends on that to hit the right entry.
    const auto r = common::run({"python3", "-c",
                                "import json,sys,zipfile\n"
                                "z=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
                                "for n,d in json.load(open(sys.argv[1])): z.writestr(zipfile.ZipInfo(n),d)\n"
                                "z.close()\n",
                                spec.string(), out.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return common::read_file(out).value_or("");
}

// -Z1 prints bare names, one per line. They are sorted so that a comparison does not depend on the
// order in which the archive was written.
std::vector<std::string> unzip_list(const fs::path& archive) {
    const auto r = common::run({"unzip", "-Z1", archive.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    auto names = common::split(common::trim(r.out), '\n');
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Settings out, status files and programs left behind; after the broker lost its database and
// the settings changed, the restore brings both back and the broker runs again.
TEST(BackupZip, RoundTripThroughTheBrokerDatabase) {
    test::TempDir dir("backup-rt");
    LogCapture log(dir.path());
    const fs::path root = dir.path() / "root", support = root / "Support";
    put(support / "Set_Console.txt", R"({"Sp_Name": "Lobby"})");
    put(support / "sub/a.json", R"({"a": 1})");
    // This file and the program below must not reach the archive: three entries are expected, two
    // settings files and the broker's database.
    put(support / "SIP_STATUS.JSON", "{}");
    put(support / "go2rtc", "#!/bin/sh\n");
    test::BrokerOptions opts;
    opts.websocket = false;
    opts.persistence = true;
    test::MosquittoBroker broker(opts);
    ASSERT_TRUE(broker.start()) << broker.error();
    const std::string port = std::to_string(broker.tcp_port());
    // The message is retained (-r), so mosquitto keeps it in its persistence database; that makes
    // it the probe for whether the database was really saved and restored.
    ASSERT_TRUE(common::run({"mosquitto_pub", "-h", broker.host(), "-p", port, "-t", "smartpanel/relayids",
                             "-r", "-q", "1", "-m", "relay-7"})
                    .ok());
    int stops = 0, starts = 0;
    auto access = access_to(broker, &stops, &starts);
    // A broker that is no service of the machine names its own store.
    test::ScopedEnv store("QIV_BACKUP_BROKER_DB", broker.db_file().string());
    // A default-built BrokerAccess takes its path from the environment variable, so the variable
    // has to be set before this line.
    access.db_path = m::BrokerAccess{}.db_path;
    EXPECT_EQ(access.db_path, broker.db_file().string());

    const std::string zip = m::build_backup_zip(root.string(), true, access);
    ASSERT_FALSE(zip.empty());
    // One stop and one start for the whole build. Mosquitto holds its state in memory and writes
    // the database when it exits, so the file is complete once the broker is down.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(broker.running());
    EXPECT_TRUE(log.has("[backup] built ZIP with 3 entries"));
    put(dir.path() / "b.zip", zip);
    EXPECT_EQ(unzip_list(dir.path() / "b.zip"),
              (std::vector<std::string>{"Support/Set_Console.txt", "Support/sub/a.json",
                                        "mosquitto_db/mosquitto.db"}));

    // The file is removed while the broker is down, since a running one would write it again on
    // exit. The empty answer after the restart proves that the message is gone, so a later
    // "relay-7" can come from the archive alone.
    broker.stop();
    fs::remove(broker.db_file());
    ASSERT_TRUE(broker.start());
    ASSERT_EQ(retained(broker, "smartpanel/relayids"), "");
    put(support / "Set_Console.txt", R"({"Sp_Name": "changed"})");
    fs::remove(support / "sub/a.json");
    // Not part of the archive. A restore puts files back over the folder but does not clear it, so
    // this one has to survive.
    put(support / "extra.json", "kept");

    const auto result = m::restore_backup_zip(root.string(), zip, true, access);
    ASSERT_TRUE(result.ok) << result.error;
    // The order is checked as well: the database comes first, then the settings files.
    EXPECT_EQ(result.restored, (std::vector<std::string>{"mosquitto_db/mosquitto.db",
                                                         "Support/Set_Console.txt", "Support/sub/a.json"}));
    EXPECT_TRUE(log.has("[backup] restored 3 file(s)"));
    EXPECT_EQ(slurp(support / "Set_Console.txt"), R"({"Sp_Name": "Lobby"})");
    // The record holds passwords: its owner's only, also when it was readable by others before.
    EXPECT_EQ(fs::status(support / "Set_Console.txt").permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(slurp(support / "sub/a.json"), R"({"a": 1})");
    EXPECT_EQ(slurp(support / "extra.json"), "kept");
    // This also covers the order inside the restore: a database put in place under a running
    // broker would be overwritten from memory at its next stop.
    EXPECT_EQ(retained(broker, "smartpanel/relayids"), "relay-7");
}

// Entries that climb, hide behind empty segments or backslashes, or would replace a program
// are skipped; a link at a target is replaced, not written through; a body that is no ZIP
// fails with the reader's error, changes nothing and leaves the broker running.
TEST(BackupZip, RestoreKeepsHostileEntriesOut) {
    test::TempDir dir("backup-hostile");
    LogCapture log(dir.path());
    const fs::path root = dir.path() / "root", support = root / "Support";
    put(support / "go2rtc", "real program");
    put(support / "Set_Console.txt", "original");
    put(dir.path() / "outside.json", "outside");
    // The link leads out of the settings folder. Writing through it would change outside.json,
    // which is compared further down.
    fs::create_symlink(dir.path() / "outside.json", support / "link.json");
    test::BrokerOptions opts;
    opts.websocket = false;
    opts.persistence = true;
    test::MosquittoBroker broker(opts);
    ASSERT_TRUE(broker.start()) << broker.error();
    const auto access = access_to(broker);

    const std::string zip = hostile_zip(dir.path(), {{"Support/../evil.txt", "x"},
                                                     {"Support//x.json", "x"},
                                                     {"Support\\..\\..\\evil.txt", "x"},
                                                     {"Support/sub/../../evil.json", "x"},
                                                     {"Support/go2rtc", "planted"},
                                                     {"/abs", "x"},
                                                     {"Other/file.json", "x"},
                                                     {"Support/dir/", ""},
                                                     {"Support/link.json", "replaced"},
                                                     {"Support\\win\\b.json", "b"}});
    const auto result = m::restore_backup_zip(root.string(), zip, true, access);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.restored, (std::vector<std::string>{"Support/link.json", "Support/win/b.json"}));
    // The log shows the names as they stand in the archive, backslashes included, and not in their
    // converted form.
    for (const char* name : {"Support/../evil.txt", "Support//x.json", "Support\\..\\..\\evil.txt",
                             "Support/sub/../../evil.json"})
        EXPECT_TRUE(log.has(std::string("[backup] skip unsafe path: ") + name)) << name;
    EXPECT_TRUE(log.has("[backup] skip Support/go2rtc: not a settings file"));
    EXPECT_EQ(slurp(support / "go2rtc"), "real program");
    EXPECT_EQ(slurp(dir.path() / "outside.json"), "outside");
    EXPECT_FALSE(fs::is_symlink(support / "link.json"));
    EXPECT_EQ(slurp(support / "link.json"), "replaced");
    EXPECT_EQ(slurp(support / "win/b.json"), "b");
    // The search starts above root because two levels up from Support is the temporary folder
    // itself: Support\..\..\evil.txt would land beside root, while Support/../evil.txt would land
    // in it.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_TRUE(broker.running());

    int stops = 0, starts = 0;
    const auto counted = access_to(broker, &stops, &starts);
    const auto bad = m::restore_backup_zip(root.string(), "this is not an archive", true, counted);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "Not a zip archive");
    // The broker is stopped before the body is found to be no archive, so the start has to happen
    // on the failing path too; otherwise a bad upload would leave the panel without its broker.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(broker.running());

    // A damaged entry late in the archive: nothing of it is written.
    std::string damaged = hostile_zip(dir.path(), {{"Support/Set_Console.txt", "new settings"},
                                                   {"Support/z.json", std::string(4000, 'z')}});
    // The archive is 4260 bytes long and the data of z.json runs from byte 109 to 4108, so byte
    // 2130 is one of its letters. Flipping bits there breaks the entry's CRC while the directory
    // stays readable.
    damaged[damaged.size() / 2] ^= 0x55;  // inside the stored bytes of z.json
    const auto broken = m::restore_backup_zip(root.string(), damaged, false, counted);
    EXPECT_FALSE(broken.ok);
    // Set_Console.txt comes first and is intact, so it would already be overwritten if entries
    // were written as they are read. The old content shows that the archive is checked to the end
    // before the first write.
    EXPECT_EQ(slurp(support / "Set_Console.txt"), "original");
}

TEST(BackupStore, NamesPathsAndPruning) {
    test::TempDir dir("backup-store");
    LogCapture log(dir.path());
    test::ScopedEnv userdata("QIV_USERDATA", (dir.path() / "ud").string());
    const std::string root = (dir.path() / "root").string();

    // Saving cleans the name instead of refusing it: the space and the slash are dropped, leaving
    // mybackup1.
    const std::string path = m::save_local_backup("zip bytes", "my backup/1", root);
    EXPECT_EQ(path, (dir.path() / "ud/backup/mybackup1.zip").string());
    EXPECT_EQ(slurp(path), "zip bytes");
    EXPECT_TRUE(log.has("[backup] saved local backup: " + path + " (9 bytes)"));
    EXPECT_EQ(m::get_local_backup_path("mybackup1", root), path);
    // Looking up a name that climbs, holds a slash or space, or is empty yields no path.
    for (const char* bad : {"../x", "a/b", "..", "", "x y"})
        EXPECT_EQ(m::get_local_backup_path(bad, root), std::nullopt) << bad;

    const double now = common::system_clock()->wall_seconds();
    // Sets the file time back after saving, because the write itself would reset it. The date in
    // the name is mere text here: pruning goes by the file time, as the 31 and 29 days show.
    const auto aged = [&](const std::string& name, int days) {
        const std::string p = m::save_local_backup("z", name, root);
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
        fs::last_write_time(p, when);
    };
    aged("2026-01-01", 31);
    aged("2026-01-03", 29);
    aged("pre-restore-2026-01-01_101010", 31);
    aged("pre-restore-2026-01-03_101010", 29);
    const auto list = m::list_local_backups(root);
    ASSERT_EQ(list.size(), 5u);
    // The list runs from newest to oldest, and mybackup1 is the one file that still has its fresh
    // time.
    EXPECT_EQ(list.front().name, "mybackup1");
    for (const auto& e : list) EXPECT_EQ(e.snapshot, e.name.rfind("pre-restore", 0) == 0) << e.name;
    // Compared as text from an ordered object, so the sequence of the fields is part of the check.
    // The date field simply repeats the name, even when that is no date.
    EXPECT_EQ(m::to_json(list.front()).dump(), nlohmann::ordered_json({{"name", "mybackup1"},
                                                                       {"date", "mybackup1"},
                                                                       {"size", 9},
                                                                       {"mtime", list.front().mtime},
                                                                       {"snapshot", false}})
                                                   .dump());

    // With a limit of 30 days the two files aged 31 go and the two aged 29 stay. Snapshots made
    // before a restore follow the same rule as daily backups. Together with mybackup1 three files
    // remain.
    EXPECT_EQ(m::prune_local_backups(30, root, now),
              (std::vector<std::string>{"2026-01-01.zip", "pre-restore-2026-01-01_101010.zip"}));
    EXPECT_TRUE(
        log.has("[backup] pruned 2 old backup(s): 2026-01-01.zip, pre-restore-2026-01-01_101010.zip"));
    EXPECT_EQ(m::list_local_backups(root).size(), 3u);
}

TEST(BackupStore, DirectoryFollowsTheUserdataSettings) {
    test::TempDir dir("backup-dir");
    const fs::path ud_root = dir.path() / "ud-root";
    fs::create_directories(ud_root);
    // The cases follow the order of preference: a named userdata folder wins even though the root
    // exists, then comes the root if it is an existing folder, and last the userdata folder under
    // the base path.
    struct Case {
        std::optional<std::string> userdata;
        std::string userdata_root;
        fs::path expected;
    } cases[] = {
        {(dir.path() / "named").string(), ud_root.string(), dir.path() / "named/backup"},
        {std::nullopt, ud_root.string(), ud_root / "backup"},
        {std::nullopt, (dir.path() / "absent").string(), dir.path() / "root/userdata/backup"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv a("QIV_USERDATA", c.userdata);
        test::ScopedEnv b("QIV_USERDATA_ROOT", c.userdata_root);
        test::ScopedEnv c2("QIV_BASE_PATH", (dir.path() / "root").string());
        EXPECT_EQ(fs::path(m::local_backup_dir()), c.expected);
        // None of the expected folders exists beforehand, so asking for the path has to create it.
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

namespace {

// The maker's backup service as the console sees it: multipart upload, list and download
// with the device's credentials in the query.
class FakeCloudBackup {
public:
    // Points the console at this server through two environment variables: the certificate
    // authority that signed the loopback certificate and the base address of the service. These
    // are set for the whole process, so two instances at a time would get in each other's way.
    explicit FakeCloudBackup(const fs::path& dir)
        : server_(dir / "files", dir, [this](web::core::Router& r) { routes(r); }),
          ca_("SSL_CERT_FILE", server_.ca_file().string()),
          base_("QIV_CLOUD_BACKUP_BASE", server_.url("")) {}

    bool ok() const { return server_.ok(); }
    // The request handlers take the same lock, so a test can switch this between requests while
    // the server is running.
    void fail_uploads(bool fail) {
        std::lock_guard lk(mu_);
        fail_ = fail;
    }
    // Returns a copy, so indexing it with an unknown date yields an empty string and leaves the
    // server's own map as it was.
    std::map<std::string, std::string> stored() {
        std::lock_guard lk(mu_);
        return stored_;
    }
    std::vector<std::string> problems() {
        std::lock_guard lk(mu_);
        return problems_;
    }

    static constexpr const char* kUuid = "dev-1";
    // The ampersand, space and equals sign have a meaning in a query string. Sent without
    // escaping, the password would be cut after "p" and the list and download requests would be
    // refused.
    static constexpr const char* kPassword = "p&ss word=1";

private:
    using Request = web::core::Request;
    using Response = web::core::Response;

    // An absent field is an empty optional, which equals no string, so a request without
    // credentials is refused like one with wrong ones.
    bool authorised(const std::optional<std::string>& uuid, const std::optional<std::string>& password) {
        return uuid == kUuid && password == kPassword;
    }

    void routes(web::core::Router& r) {
        // Only the upload route takes multipart bodies, and it accepts at most 1 MiB, which is
        // ample for the small archives of these tests.
        web::core::RouteOptions multipart;
        multipart.accepts_multipart = true;
        multipart.max_body_bytes = 1 << 20;
        r.post(
            "/api/backup/upload",
            [this](Request& req) {
                std::lock_guard lk(mu_);
                const auto* file = req.file("file");
                const auto date = req.form_field("date").value_or("");
                if (!authorised(req.form_field("uuid"), req.form_field("password")))
                    return Response::json(nlohmann::json{{"error", "auth"}}, 403);
                // The file name has to match the date field, so for 2026-12-15 the part must be
                // called 2026-12-15.zip. A mismatch is also noted in problems_, which tells the
                // test why the upload was refused.
                if (!file || file->filename != date + ".zip" || file->content_type != "application/zip") {
                    problems_.push_back("file part");
                    return Response::json(nlohmann::json{{"error", "file"}}, 400);
                }
                // Checked after the credentials and the file part, so a 500 means that the upload
                // itself was well formed.
                if (fail_) return Response::text("storage unavailable", 500);
                stored_[date] = common::read_file(file->path).value_or("");
                return Response::json(nlohmann::json{{"ok", true}});
            },
            multipart);
        r.get("/api/backup/list", [this](Request& req) {
            std::lock_guard lk(mu_);
            if (!authorised(req.query_param("uuid"), req.query_param("password")))
                return Response::json(nlohmann::json{{"error", "auth"}}, 403);
            nlohmann::json list = nlohmann::json::array();
            // The map is sorted by date, which gives the list a fixed order.
            for (const auto& [date, bytes] : stored_)
                list.push_back({{"date", date}, {"size", bytes.size()}});
            return Response::json(nlohmann::json{{"backups", list}});
        });
        r.get("/api/backup/download", [this](Request& req) {
            std::lock_guard lk(mu_);
            if (!authorised(req.query_param("uuid"), req.query_param("password")))
                return Response::json(nlohmann::json{{"error", "auth"}}, 403);
            const auto it = stored_.find(req.query_param("date").value_or(""));
            if (it == stored_.end()) return Response::json(nlohmann::json{{"error", "not found"}}, 404);
            return Response::text(it->second, 200, "application/zip");
        });
    }

    std::mutex mu_;
    bool fail_ = false;
    std::map<std::string, std::string> stored_;
    std::vector<std::string> problems_;
    // The order of these members matters. The two variables below read the server's address and CA
    // file, so the server is built first. The lock and the maps stand above it because members are
    // destroyed in reverse: the server goes while the data its handlers use still exists.
    test::HttpsFileServer server_;
    test::ScopedEnv ca_;
    test::ScopedEnv base_;
};

}  // namespace

TEST(BackupCloud, UploadListDownloadAndFailures) {
    test::TempDir dir("backup-cloud");
    LogCapture log(dir.path());
    FakeCloudBackup cloud(dir.path());
    ASSERT_TRUE(cloud.ok());
    // The zero byte in the middle checks that the body is carried by length and not as a C string.
    // The parts are 13 + 1 + 6 bytes, the size 20 that the list reports.
    const std::string bytes = std::string("PK\x03\x04 archive ") + '\0' + " bytes";
    using C = FakeCloudBackup;

    EXPECT_TRUE(m::cloud_upload(C::kUuid, C::kPassword, "2026-12-15", bytes));
    EXPECT_TRUE(cloud.problems().empty());
    EXPECT_EQ(cloud.stored()["2026-12-15"], bytes);
    EXPECT_EQ(m::cloud_list(C::kUuid, C::kPassword).dump(), R"([{"date":"2026-12-15","size":20}])");
    EXPECT_EQ(m::cloud_download(C::kUuid, C::kPassword, "2026-12-15"), bytes);

    // A refusal by the service is no exception: download gives nullopt, list an empty array and
    // upload false, with the HTTP status in the log.
    EXPECT_EQ(m::cloud_download(C::kUuid, C::kPassword, "2026-12-16"), std::nullopt);
    EXPECT_TRUE(log.has("[backup] cloud download failed: HTTP 404"));
    EXPECT_EQ(m::cloud_list(C::kUuid, "wrong").dump(), "[]");
    EXPECT_TRUE(log.has("[backup] cloud list failed: HTTP 403"));
    cloud.fail_uploads(true);
    EXPECT_FALSE(m::cloud_upload(C::kUuid, C::kPassword, "2026-12-16", bytes));
    EXPECT_TRUE(log.has("[backup] cloud upload failed: HTTP 500 storage unavailable"));
    // Looks for the password both as written and as it appears in a query, after successful and
    // failed calls alike, since a logged address would contain the escaped form.
    EXPECT_EQ(log.text().find(C::kPassword), std::string::npos);
    EXPECT_EQ(log.text().find("p%26ss"), std::string::npos);

    // Nothing answers: raised to the caller, without the address and its password.
    test::ScopedEnv closed("QIV_CLOUD_BACKUP_BASE",
                           "https://127.0.0.1:" + std::to_string(test::free_loopback_port()));
    try {
        m::cloud_list(C::kUuid, C::kPassword);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("p%26ss"), std::string::npos) << e.what();
    }
}

namespace {

// A fake clock at the given local time of today.
std::shared_ptr<common::FakeClock> clock_at(int hour, int minute) {
    // Keeps the real date and replaces just the time of day. With tm_isdst at -1 mktime works out
    // whether summer time applies, so the hour is the local one on either side of a change.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::make_shared<common::FakeClock>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// Holds what a BackupScheduler needs: a fake clock, a scheduler running on it, its own folders and
// a broker control that merely counts stops. The callbacks capture this, so the rig must stay
// where it was built and outlive the scheduler object, which is why the tests declare it first.
struct SchedulerRig {
    explicit SchedulerRig(int hour, int minute, const fs::path& dir)
        : clock(clock_at(hour, minute)),
          scheduler(std::make_shared<common::Scheduler>(clock)),
          userdata("QIV_USERDATA", (dir / "ud").string()) {
        put(dir / "root/Support/Set_Console.txt", "{}");
        // The cloud switch, like the device id below, is read through a callback at the time of
        // use, so a test can set the field after the rig is built.
        opts.ctx = {(dir / "root").string(), clock, scheduler, [this] { return cloud; }};
        opts.hour = 3;
        opts.broker.db_path = (dir / "no-broker.db").string();
        opts.broker.settle = 0ms;
        opts.broker.service = [this](const std::string& action) {
            // A backup stops the broker once, so this counter stands for the number of backups
            // made.
            if (action == "stop") ++stops;
            common::RunResult r;
            r.started = true;
            r.exit_code = 0;
            return r;
        };
        opts.device_uuid = [this] { return uuid; };
        opts.cloud_password = [](const std::string&) { return std::string(FakeCloudBackup::kPassword); };
    }
    // Moves the clock on and runs what fell due, then waits for a backup it started.
    void pass(std::chrono::seconds s, m::BackupScheduler& b) {
        // The order is essential: the clock moves first so that tasks fall due, and the join comes
        // last because the backup runs on its own thread. Without it the checks would race with
        // the writing of the archive.
        clock->advance(s);
        scheduler->run_due();
        b.join_worker();
    }
    // Named after the date of the fake clock, so it has to be asked for after the clock has moved
    // if the day could have changed.
    fs::path archive() const {
        return fs::path(m::local_backup_dir()) / (m::today_str(clock.get()) + ".zip");
    }

    std::shared_ptr<common::FakeClock> clock;
    // Built from clock in the initialiser list, so it has to stay declared after it.
    std::shared_ptr<common::Scheduler> scheduler;
    test::ScopedEnv userdata;
    m::BackupSchedulerOptions opts;
    bool cloud = false;
    std::string uuid = FakeCloudBackup::kUuid;
    // Atomic because the broker callback runs during a backup, on the worker thread, while the
    // test reads the counter from its own.
    std::atomic<int> stops{0};
};

}  // namespace

TEST(BackupScheduler, RunsOnceADayFromTheBackupHour) {
    test::TempDir dir("backup-sched");
    LogCapture log(dir.path());
    {
        // Started at 10:00, well after the backup hour: the missed backup is made up on the first
        // pass, not left until the next day.
        SchedulerRig rig(10, 0, dir.path() / "late");
        m::BackupScheduler b(rig.opts);
        b.start();
        EXPECT_TRUE(log.has("✅ Daily backup scheduler started (hour=3)"));
        rig.pass(1s, b);
        EXPECT_TRUE(fs::exists(rig.archive()));
        EXPECT_EQ(rig.stops, 1);
        EXPECT_TRUE(log.has("✅ Daily backup saved locally (" + m::today_str(rig.clock.get())));
        // Five more minutes on the same day must not bring another backup.
        for (int i = 0; i < 5; ++i) rig.pass(60s, b);
        EXPECT_EQ(rig.stops, 1) << "a second backup the same day";
    }
    {
        // Started an hour early: 59 passes of a minute reach 02:59 without a backup. The next two
        // reach 03:00 and 03:01, and the count of one shows that it ran once and was not repeated
        // a minute later.
        SchedulerRig rig(2, 0, dir.path() / "early");
        m::BackupScheduler b(rig.opts);
        b.start();
        for (int i = 0; i < 59; ++i) rig.pass(60s, b);  // 02:59
        EXPECT_EQ(rig.stops, 0);
        EXPECT_FALSE(fs::exists(rig.archive()));
        rig.pass(60s, b);
        rig.pass(60s, b);
        EXPECT_EQ(rig.stops, 1);
        EXPECT_TRUE(fs::exists(rig.archive()));
    }
    {
        SchedulerRig rig(10, 0, dir.path() / "done");
        // An archive for today exists before the start, as after a restart of the program. Its
        // presence alone has to hold the backup back: the broker is not stopped and the content is
        // left as it was.
        put(rig.archive(), "made earlier today");
        m::BackupScheduler b(rig.opts);
        b.start();
        rig.pass(61s, b);
        EXPECT_EQ(rig.stops, 0);
        EXPECT_EQ(slurp(rig.archive()), "made earlier today");
    }
}

TEST(BackupScheduler, UploadsTheDailyArchiveWhenTheCloudIsOn) {
    test::TempDir dir("backup-sched-cloud");
    LogCapture log(dir.path());
    FakeCloudBackup cloud(dir.path() / "cloud");
    ASSERT_TRUE(cloud.ok());
    {
        SchedulerRig rig(10, 0, dir.path() / "on");
        rig.cloud = true;
        m::BackupScheduler b(rig.opts);
        b.start();
        rig.pass(1s, b);
        const std::string date = m::today_str(rig.clock.get());
        EXPECT_TRUE(log.has("☁️ Backup uploaded to cloud (" + date + ")"));
        // The uploaded bytes are compared with the local file, so the cloud copy has to be the
        // same archive under the same date.
        EXPECT_EQ(cloud.stored()[date], slurp(rig.archive()));
    }
    {
        SchedulerRig rig(10, 0, dir.path() / "no-uuid");
        rig.cloud = true;
        // The cloud is switched on but the device has no id to sign in with, so the upload is left
        // out and a warning is logged.
        rig.uuid = "";
        m::BackupScheduler b(rig.opts);
        b.start();
        rig.pass(1s, b);
        EXPECT_TRUE(log.has("⚠️ Cloud backup skipped: no device UUID"));
    }
}
