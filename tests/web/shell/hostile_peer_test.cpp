// The web console program against a hostile peer on the LAN (a second network namespace) and a
// foreign page shown in the kiosk: links out of the served folders, bodies it must not read,
// clients that stop reading, replayed cookies, cross-site requests and weak TLS.
#include "tests/support/second_namespace.hpp"
#include "tests/support/console_program.hpp"

#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/proc.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/machine_skip.hpp"
#include "common/password_hash.hpp"
#include "web/shell/users_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qiv::web::shell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qiv::test::start_console_program;
using qiv::test::HttpReply;
using qiv::test::kOurAddress;
using qiv::test::run_from_second_namespace;
using qiv::test::TestSocket;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Requests sent to this address stand for the kiosk; those sent to kOurAddress from the second
// namespace stand for a LAN peer.
constexpr const char* kLocal = "127.0.0.1";
// Handed to the program as QIV_WEB_WRITE_TIMEOUT_S in SetUp and reused for the polling deadline in
// the stalled download test, so both sides move together when it changes.
constexpr int kWriteDeadlineS = 3;

// `source`: the peer's address to send from ("" for its first).
HttpReply request(const std::string& host, std::uint16_t port, bool tls, const std::string& method,
                  const std::string& target, const Headers& headers = {}, const std::string& body = "",
                  const std::string& source = "") {
    auto s = TestSocket::connect(port, tls, host, 0, source);
    // A failed connection yields an empty HttpReply instead of a test failure, so the caller's own
    // check of the status has to catch it.
    if (!s) return {};
    // A Host among `headers` replaces the one the address gives.
    const bool own_host =
        std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; });
    // "Connection: close" makes the server end the connection after its answer, so no idle
    // keep-alive socket is left to disturb the counts of sockets_on_port().
    std::string req = method + " " + target + " HTTP/1.1\r\n" +
                      (own_host ? "" : "Host: " + host + ":" + std::to_string(port) + "\r\n") +
                      "Connection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST carries a length even when its body is empty ("Content-Length: 0"), so the server
    // need not guess whether a body follows. Other methods send one only with a body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The result of the write is ignored on purpose: a server that refuses a large body may answer
    // and close before taking all of it, and that answer is still wanted.
    s->write(req + "\r\n" + body);
    return qiv::test::read_reply(*s, 20s);
}

// Keeps only the name=value pair that a client sends back: "sid=abc; Path=/; HttpOnly" becomes
// "sid=abc". Without a semicolon, find() returns npos and substr() keeps the whole header.
std::string cookie_of(const HttpReply& r) {
    const std::string c = r.header("set-cookie");
    return c.substr(0, c.find(';'));
}

// Sockets a process holds on its TCP port `port`, listening or connected. Only that port: the
// program's other sockets (its broker client's reconnects) come and go on their own.
int sockets_on_port(int pid, std::uint16_t port) {
    // The tables under /proc/<pid>/net list the sockets of the whole network namespace, not those
    // of one process. The inodes found here are therefore matched below with the descriptors the
    // process really holds.
    std::set<std::string> on_port;  // socket inodes
    // Going through the pid reads the tables of that process's namespace, so the count also works
    // when the caller runs in the second namespace.
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream rows(common::read_file(net + table).value_or(""));
        std::string row;
        std::getline(rows, row);  // the heading
        while (std::getline(rows, row)) {
            std::istringstream f(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The columns are separated by blanks and the inode is the tenth. The two queue sizes
            // are joined by a colon into one word, as are the timer's two values, so each pair
            // takes one variable.
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Addresses are hexadecimal: in "0100007F:1F90" the part after the last colon is
            // 0x1F90, port 8080. The heading has already been skipped, since stoul would throw on
            // its text.
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                on_port.insert(inode);
        }
    }
    // A connection the process has closed can linger in the kernel's table, but it has no
    // descriptor any more and so is not counted.
    int n = 0;
    // If the process is gone, the error code leaves the iterator at its end and the result is 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor can be closed between the listing and this read. The link is then empty,
        // matches nothing and is passed over.
        std::error_code lec;
        const std::string target = fs::read_symlink(e.path(), lec).string();
        // For "socket:[12345]", 14 characters long, substr(8, 5) gives "12345": eight characters
        // of prefix and the closing bracket fall away.
        if (target.starts_with("socket:[") && on_port.contains(target.substr(8, target.size() - 9))) ++n;
    }
    return n;
}

// The standalone web console program on its own install root.
class HostilePeerTest : public ::testing::Test {
protected:
    // Lays out the whole install root before the program starts, so that it finds its account
    // file, its served folders and its spool folder at startup.
    void SetUp() override {
        fs::create_directories(root / "Support");
        common::write_file(root / "Support" / "Set_Console.txt", R"({"user": "admin", "pass": "907318"})");
        fs::create_directories(tmp);
        // Each served folder gets the same content: a real file whose text names the folder, two
        // links that lead out (a file and a directory) and two that stay inside.
        for (const char* folder : {"music", "alarm", "static"}) {
            const fs::path d = root / folder;
            fs::create_directories(d / "sub");
            common::write_file(d / "song.mp3", std::string("inside ") + folder);
            fs::create_symlink("/etc/passwd", d / "passwd.mp3");
            fs::create_symlink("/etc", d / "etc");
            fs::create_symlink("song.mp3", d / "alias.mp3");
            // A relative link is resolved from the directory it lies in, so from "sub" this one
            // points at the folder's own song.mp3 and stays inside.
            fs::create_symlink("../song.mp3", d / "sub" / "up.mp3");
        }
        // The program gets a PIN for the lock tests, a short write deadline so that stalled
        // clients are cut within seconds, and `tmp` as its temp folder so that tests can check
        // what it leaves there.
        auto p = start_console_program(root, dir.path() / "userdata",
                                       {{"QIV_DEFAULT_CONSOLE_PIN", "1234"},
                                        {"QIV_WEB_WRITE_TIMEOUT_S", std::to_string(kWriteDeadlineS)},
                                        {"TMPDIR", tmp.string()}});
        // The members are filled before the assertions below, so TearDown can still end a child
        // that started but never came to serve.
        http = p.http;
        https = p.https;
        child = std::move(p.child);
        out = std::move(p.out);
        // Checked before `serving`; a fatal failure in SetUp also keeps the test body from running
        // without a program.
        ASSERT_TRUE(child);
        ASSERT_TRUE(p.serving) << out->text();
    }
    void TearDown() override {
        // The child is null when SetUp failed early. Otherwise it is ended and waited for first,
        // so that it no longer writes into the spool while that is removed.
        if (child) {
            child->terminate();
            child->wait(10s);
        }
        std::error_code ec;
        // The spool lies in /dev/shm, outside `dir`, so the removal of the temp directory would
        // not take it along.
        fs::remove_all(tmp, ec);
    }

    // Runs `work` as the remote peer; false (the test skipped) where namespaces cannot be made.
    bool remotely(const std::function<void()>& work, const qiv::test::VethAddresses& addresses = {}) {
        // Receives the reason why the second namespace could not be made, which then becomes the
        // text of the skip.
        std::string error;
        if (run_from_second_namespace(work, &error, addresses)) return true;
        // The lambda takes up a bare return inside the macro, which would not compile in a
        // function returning bool. The test itself goes on, so every caller must return when it
        // gets false.
        [&] { QIV_SKIP_FOR_MISSING(error); }();
        return false;
    }

    // A user with a cheap hash of `password`.
    void add_user(const std::string& id, const std::string& password) {
        // Works on the same Support folder as the running console, through a UsersDb of the test's
        // own. An ASSERT in here ends only this helper, not the test that called it.
        UsersDbOptions o;
        o.support_dir = root / "Support";
        UsersDb db(o);
        auto users = db._load_users_db();
        users["users"].push_back({{"id", id},
                                  {"username", id},
                                  {"password_hash", common::_mk_hash(password, 1000)},
                                  {"is_admin", false},
                                  {"enabled", true}});
        ASSERT_TRUE(db._save_users_db(users));
    }

    // The administrator's hash (of 907318) made with `iterations`: a check costs that much.
    void set_admin_password_cost(int iterations) {
        // The password stays the same and only the iteration count changes, so logins give the
        // same result but take longer to check.
        UsersDbOptions o;
        o.support_dir = root / "Support";
        UsersDb db(o);
        ASSERT_TRUE(db.update_user(
            "admin", [&](auto& u) { u["password_hash"] = common::_mk_hash("907318", iterations); }));
    }

    // Uses the JSON route. The port follows from `tls`, so the two cannot disagree.
    HttpReply login(const std::string& host, bool tls, const std::string& user, const std::string& password) {
        return request(host, tls ? https : http, tls, "POST", "/api/auth/login",
                       {{"Content-Type", "application/json"}},
                       nlohmann::json{{"username", user}, {"password", password}}.dump());
    }

    // Must stay declared before `root` and `tmp`: members are initialised in order of declaration,
    // and both take their paths from it.
    qiv::test::TempDir dir{"qiv-hostile"};
    fs::path root = dir.path() / "root";
    // The spool on a tmpfs, as a system temp folder often is: uploads are copied, not renamed.
    fs::path tmp = fs::path("/dev/shm") / dir.path().filename();
    std::uint16_t http = 0, https = 0;
    std::unique_ptr<common::Child> child;
    std::unique_ptr<qiv::test::OutputWatch> out;
};

// Each call of check() makes 18 requests, three folders by six names. It runs on loopback and from
// the peer, over HTTP and HTTPS, so a rule that holds on only one listener or for only one kind of
// caller shows up.
TEST_F(HostilePeerTest, ServedFoldersNeverLeadOutThroughALink) {
    struct Case {
        const char* name;
        bool served;
    };
    // What counts is where a name ends up, not whether it is a link: the two links that stay
    // inside are served. The refused ones cover a link to a file, a path through a linked
    // directory and that directory itself.
    const Case cases[] = {
        {"song.mp3", true},    {"alias.mp3", true},   {"sub/up.mp3", true},
        {"passwd.mp3", false}, {"etc/passwd", false}, {"etc", false},
    };
    // The URL prefix and the folder differ: /static/music/ is served from `music` in the root, not
    // from a folder below `static`. The text of song.mp3 names the folder and so proves which one
    // answered.
    const std::pair<const char*, const char*> folders[] = {
        {"/static/music/", "music"}, {"/alarm/", "alarm"}, {"/static/", "static"}};
    const auto check = [&](const std::string& host, bool tls) {
        for (const auto& [prefix, folder] : folders) {
            for (const auto& c : cases) {
                const auto r = request(host, tls ? https : http, tls, "GET", prefix + std::string(c.name));
                const std::string where = host + (tls ? " https " : " http ") + prefix + c.name;
                EXPECT_EQ(r.status, c.served ? 200 : 404) << where;
                // "root:" is how /etc/passwd begins. It is looked for in every reply, so a 404
                // whose body carried the file would fail as well.
                EXPECT_EQ(r.body.find("root:"), std::string::npos) << where;
                if (c.served) {
                    EXPECT_EQ(r.body, std::string("inside ") + folder) << where;
                }
            }
        }
    };
    check(kLocal, false);
    check(kLocal, true);
    const bool remote = remotely([&] {
        check(kOurAddress, false);
        check(kOurAddress, true);
    });
    // The loopback checks have already run and keep their results even where the remote half is
    // skipped.
    if (!remote) return;
}

// Compares what the server answers with what it has taken in: the replies are judged after the
// remote work, together with the spool folder and the growth of the child's memory.
TEST_F(HostilePeerTest, BodiesAreRefusedBeforeTheyAreRead) {
    // Taken before the first request, as the baseline for the growth measured at the end.
    const long before = qiv::test::resident_kib(child->pid());
    HttpReply sized, chunked, deep, unknown, to_login;
    const bool remote = remotely([&] {
        // Sixteen megabytes of nesting, with a length and without one.
        const std::string nested = std::string(8u << 20, '[') + std::string(8u << 20, ']');
        // All 16,777,216 bytes are announced in Content-Length, so the server can refuse with 413
        // from the headers alone.
        sized = request(kOurAddress, http, false, "POST", "/api/auth/login",
                        {{"Content-Type", "application/json"}}, nested);
        auto s = TestSocket::connect(http, false, kOurAddress);
        // Leaves only this lambda. The replies not yet filled stay empty, and the status checks
        // below then fail.
        ASSERT_TRUE(s);
        s->write(
            "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
        // Sixteen chunks of one mebibyte, each with its size in hexadecimal ("100000"). With no
        // length announced, the server has to notice the limit while counting.
        for (std::size_t off = 0; off < nested.size(); off += 1u << 20) {
            char size[16];
            std::snprintf(size, sizeof size, "%x\r\n", 1u << 20);
            // A failed write means that the server has already closed the connection; its answer
            // may still be waiting to be read.
            if (!s->write(size + nested.substr(off, 1u << 20) + "\r\n")) break;
        }
        // The closing chunk of size zero is never sent, so a reply can arrive only if the server
        // answers before the end of the body.
        chunked = qiv::test::read_reply(*s, 20s);
        // Only 200 bytes, so size is no reason to refuse it. The brackets are balanced as well,
        // and the expected answer is 400 instead of 413.
        deep = request(kOurAddress, http, false, "POST", "/api/auth/login",
                       {{"Content-Type", "application/json"}}, std::string(100, '[') + std::string(100, ']'));
        // 300 MB of upload announced; only its start is sent, so only an early answer arrives.
        const auto upload = [&](const std::string& target) {
            auto u = TestSocket::connect(http, false, kOurAddress);
            if (!u) return HttpReply{};
            // The announced 314572800 bytes are 300 times 1048576, of which one mebibyte is sent.
            // The part is a form file with a file name, the kind of body that a server would spool
            // to disk.
            u->write("POST " + target +
                     " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                     "Content-Length: 314572800\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; "
                     "filename=\"a.bin\"\r\n\r\n" +
                     std::string(1u << 20, 'x'));
            return qiv::test::read_reply(*u, 20s);
        };
        // The same upload goes to a path that does not exist and to a route that takes no files,
        // since each is refused for its own reason: 404 and 413.
        unknown = upload("/no/such/path");
        to_login = upload("/api/auth/login");
    });
    if (!remote) return;
    EXPECT_EQ(sized.status, 413);
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(to_login.status, 413);
    // TMPDIR points the program here, so an empty folder shows that no part of the refused uploads
    // was left on disk.
    EXPECT_TRUE(fs::is_empty(tmp));
    const long grown = qiv::test::resident_kib(child->pid()) - before;
    // Resident memory never stays quite the same across requests, so 32 MiB of growth is allowed,
    // far less than the 300 MB announced by each upload.
    EXPECT_LT(grown, 32 * 1024) << "KiB";
}

// Two rules are measured through the count of server sockets: a client that stops reading is cut
// after the write deadline, and one remote peer may hold only a limited number of connections,
// while loopback is exempt from that limit.
TEST_F(HostilePeerTest, StalledDownloadsAreCutAndPeersAreCapped) {
    // Eight mebibytes are more than the socket buffers are meant to take, so the server's write
    // blocks as long as the client reads nothing.
    common::write_file(root / "music" / "big.mp3", std::string(8u << 20, 'm'));
    const int pid = child->pid();
    // The listening sockets are part of this number, so all later counts are compared with `base`
    // and not with zero.
    const int base = sockets_on_port(pid, http);
    // Opens up to n downloads and reads nothing from them. The caller must keep the returned
    // sockets: dropping them would close the connections from the client's side and hide whether
    // the server cuts them.
    const auto stall = [&](const std::string& host, int n) {
        std::vector<std::unique_ptr<TestSocket>> held;
        for (int i = 0; i < n; ++i) {
            auto s = TestSocket::connect(http, false, host, 4096);
            // A connection that could not be made is left out, so the result may hold fewer than n
            // sockets.
            if (!s) continue;
            s->write("GET /static/music/big.mp3 HTTP/1.1\r\nHost: x\r\n\r\n");
            held.push_back(std::move(s));
        }
        return held;
    };
    // Polls until `done` accepts the count or 3 + 8 = 11 seconds have passed, then returns a fresh
    // count. It reports no timeout itself, so each caller has to check the number it gets.
    const auto wait_for_sockets = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWriteDeadlineS + 8);
        while (!done(sockets_on_port(pid, http)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return sockets_on_port(pid, http);
    };
    // Builds the condition for wait_for_sockets: at_most(base) holds once no more sockets are open
    // than before the stall.
    const auto at_most = [](int n) { return [n](int open) { return open <= n; }; };

    {
        // Lives until the end of this block, so the clients keep their ends open while the count
        // is expected to fall back to `base`.
        auto held = stall(kLocal, 50);
        // The kiosk's own loopback is never capped.
        EXPECT_GE(wait_for_sockets([&](int open) { return open >= base + 30; }), base + 30);
        // Asked while the downloads are stalled: they must not occupy the server so far that the
        // kiosk gets no answer.
        const auto me = request(kLocal, http, false, "GET", "/api/auth/me");
        EXPECT_EQ(me.status, 200);
        EXPECT_LE(wait_for_sockets(at_most(base)), base);  // the server cut them, not the client
    }
    // The remote peer stalls its downloads while the kiosk (this thread, on loopback) asks.
    std::atomic<int> remote_held{-1};
    // Keeps the remote peer's connections open until the kiosk's request has been answered;
    // without it they could be gone before that request is made.
    std::atomic<bool> kiosk_done{false};
    HttpReply remote_after;
    // A plain bool is enough because the peer thread writes it and this thread reads it only after
    // join().
    bool remote = false;
    // The remote work blocks until it is finished, so it needs a thread of its own while this one
    // plays the kiosk.
    std::thread peer([&] {
        remote = remotely([&] {
            auto held = stall(kOurAddress, 50);
            // Each connection has been dealt with once it shows something: the kept ones the
            // download's first byte, the refused ones (closed as they are accepted) their end.
            for (auto& s : held) s->read_some(20s, 1);
            // Set only after every held socket has shown a byte or its end, so connections not yet
            // accepted or refused do not blur the count. It also releases the main thread, which
            // waits for a value of 0 or more.
            remote_held = sockets_on_port(pid, http) - base;
            while (!kiosk_done) std::this_thread::sleep_for(10ms);
            // The stalled connections must be gone first, as the next request comes from the same
            // address and would otherwise count against the same cap.
            wait_for_sockets(at_most(base));
            remote_after = request(kOurAddress, http, false, "GET", "/api/check_session");
        });
        // If the namespace could not be made, the value is still -1 and the main thread would wait
        // for ever; max(-1, 0) gives 0 and releases it. A real count stays as it is.
        remote_held = std::max(remote_held.load(), 0);
    });
    while (remote_held < 0) std::this_thread::sleep_for(10ms);
    const auto me = request(kLocal, http, false, "GET", "/api/auth/me");
    kiosk_done = true;
    peer.join();
    if (!remote) return;
    EXPECT_EQ(me.status, 200);
    // Of 50 attempts no more than 32 may be held.
    EXPECT_LE(remote_held, 32);
    // The lower bound shows that the peer really held many connections at once; with only a few,
    // the upper bound would prove nothing.
    EXPECT_GE(remote_held, 20);
    EXPECT_EQ(remote_after.status, 401);  // served again once the stalled ones were cut
}

// Each case keeps a cookie that was valid, ends its right to be used and sends it again. All of it
// runs from the remote peer, since on loopback the kiosk's automatic login would answer 200
// without a valid cookie.
TEST_F(HostilePeerTest, CookiesEndWithLogoutPasswordChangeAndDeletion) {
    UsersDbOptions o;
    o.support_dir = root / "Support";
    o.hash_iterations = 1000;
    UsersDb db(o);
    auto users = db._load_users_db();
    // One user for the deletion and one for the password change, so that neither case affects the
    // other or the administrator's.
    for (const char* id : {"u_gone", "u_pw"})
        users["users"].push_back({{"id", id},
                                  {"username", id},
                                  {"password_hash", common::_mk_hash("pw", 1000)},
                                  {"is_admin", false},
                                  {"enabled", true}});
    ASSERT_TRUE(db._save_users_db(users));

    HttpReply admin, out, me_after, check_after, gone_after, pw_after, plain, secure, again;
    const bool remote = remotely([&] {
        admin = login(kOurAddress, false, "admin", "907318");
        const Headers cookie = {{"Cookie", cookie_of(admin)}};
        // The client keeps the cookie after the logout and sends it twice more, so only the
        // server's own record can make it worthless.
        out = request(kOurAddress, http, false, "POST", "/api/auth/logout", cookie);
        me_after = request(kOurAddress, http, false, "GET", "/api/auth/me", cookie);
        check_after = request(kOurAddress, http, false, "GET", "/api/check_session", cookie);
        // A new login must still work: the logout ends one session and not the account.
        again = login(kOurAddress, false, "admin", "907318");

        const auto gone = login(kOurAddress, false, "u_gone", "pw");
        // Loaded afresh, so that the save below writes back the current list without u_gone and
        // not the older copy in `users`.
        auto now = db._load_users_db();
        auto& list = now["users"];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const auto& u) { return u.value("id", "") == "u_gone"; }),
                   list.end());
        db._save_users_db(now);
        // The cookie was issued before the user was removed from the file, so the running program
        // has to notice the change without a restart.
        gone_after = request(kOurAddress, http, false, "GET", "/api/auth/me", {{"Cookie", cookie_of(gone)}});

        const auto pw = login(kOurAddress, false, "u_pw", "pw");
        // Only the stored hash changes. The session opened with the old password must end with it.
        db.update_user("u_pw",
                       [](nlohmann::ordered_json& u) { u["password_hash"] = common::_mk_hash("new", 1000); });
        pw_after = request(kOurAddress, http, false, "GET", "/api/auth/me", {{"Cookie", cookie_of(pw)}});

        // Same user and same password over both transports, so a difference in the cookie can come
        // only from the connection.
        plain = login(kOurAddress, false, "u_pw", "new");
        secure = login(kOurAddress, true, "u_pw", "new");
    });
    if (!remote) return;
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(me_after.status, 401);
    EXPECT_EQ(check_after.status, 401);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(gone_after.status, 401);
    EXPECT_EQ(pw_after.status, 401);
    // The cookie of an HTTPS answer is never sent over plain HTTP.
    EXPECT_EQ(plain.header("set-cookie").find("Secure"), std::string::npos) << plain.header("set-cookie");
    EXPECT_NE(secure.header("set-cookie").find("; Secure"), std::string::npos) << secure.header("set-cookie");
    for (const char* file : {"users.json", "permissions.json"}) {
        struct stat st {};
        // The directory entry is checked after both the program and this test's own UsersDb have
        // worked in the folder.
        ASSERT_EQ(::stat((root / "Support" / file).c_str(), &st), 0) << file;
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

// Every request here comes from loopback and carries no cookie, so whether it counts as the kiosk
// depends on its browser headers alone.
TEST_F(HostilePeerTest, ForeignPagesInTheKioskGetNoAutoLogin) {
    const std::string own = "http://127.0.0.1:" + std::to_string(http);
    struct Case {
        Headers headers;
        int status;
    };
    // One sign of another site is enough: in the third case the Origin is the console's own, but
    // "same-site" still refuses it. "null" is the Origin of a page without a usable one. A request
    // with no such headers passes as the kiosk.
    const Case cases[] = {
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}, {"Origin", own}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {{}, 200},
    };
    for (const auto& c : cases) {
        // Locking changes state and belongs to the kiosk alone, so its status shows directly how
        // the caller was classed.
        const auto lock = request(kLocal, http, false, "POST", "/api/auth/pin/lock", c.headers);
        EXPECT_EQ(lock.status, c.status) << lock.body;
        if (c.status == 403) {
            // Refused as another site's request, or taken for a remote caller's.
            EXPECT_TRUE(lock.body.find("localhost_only") != std::string::npos ||
                        lock.body.find("forbidden") != std::string::npos)
                << lock.body;
        }
        // A successful lock would otherwise carry over into the next case and into the request
        // after the loop.
        if (lock.status == 200)
            request(kLocal, http, false, "POST", "/api/auth/pin/unlock",
                    {{"Content-Type", "application/json"}}, R"({"pin": "1234"})");
    }
    // Reading gets no automatic login either: without the foreign Origin, the same GET on loopback
    // is answered with 200 in other tests.
    const auto me = request(kLocal, http, false, "GET", "/api/auth/me", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(me.status, 401);
}

// The console's own HTTP client, sent to its own port by an address from a setting or a
// redirect, and a page on a rebound DNS name (a foreign Host) are remote callers, never the kiosk.
TEST_F(HostilePeerTest, ItsOwnRequestsAndForeignHostsAreNoKiosk) {
    const std::string port = std::to_string(http);
    const std::pair<std::string, int> hosts[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"[::1]:" + port, 200},
        {"evil.example:" + port, 401},
        {"127.0.0.1.evil.example", 401},
        {"10.9.9.9:" + port, 401},
        {"localhost.evil.example:" + port, 401},
    };
    for (const auto& [host, status] : hosts) {
        const auto me = request(kLocal, http, false, "GET", "/api/auth/me", {{"Host", host}});
        EXPECT_EQ(me.status, status) << host << " " << me.body;
    }

    // The certificate is the witness for the tls_reset request below: its file must be the same
    // afterwards.
    const auto cert = root / "Support" / "https" / "qiv_cert.pem";
    const auto before = common::read_file(cert);
    ASSERT_TRUE(before);
    const std::string base = "http://127.0.0.1:" + port;
    common::HttpOptions own;
    // Same client and same URL: with this option the console's own call is answered as the
    // kiosk's, without it with 401. Code that takes an address from outside must therefore leave
    // it unset.
    own.own_web_console = true;
    EXPECT_EQ(common::http_get(base + "/api/auth/me").status, 401);
    EXPECT_EQ(common::http_get(base + "/api/auth/me", own).status, 200);
    EXPECT_EQ(common::http_post_json(base + "/api/config", nlohmann::ordered_json{{"model", "x"}}).status,
              401);
    // This route acts on a plain GET, so a setting or a redirect that merely fetches an address
    // could reach it.
    EXPECT_EQ(common::http_get(base + "/api/system/tls_reset").status, 401);
    EXPECT_EQ(common::read_file(cert), before);
}

// The kiosk's PIN lock holds for a route that changes state on GET as well.
TEST_F(HostilePeerTest, ALockedKioskChangesNothingByGet) {
    // Remembered to show that the refused calls left the certificate alone, not only that they
    // answered 403.
    const auto cert = root / "Support" / "https" / "qiv_cert.pem";
    const auto before = common::read_file(cert);
    ASSERT_TRUE(before);
    ASSERT_EQ(request(kLocal, http, false, "POST", "/api/auth/pin/lock").status, 200);
    for (const char* method : {"GET", "POST"}) {
        const auto reset = request(kLocal, http, false, method, "/api/system/tls_reset");
        EXPECT_EQ(reset.status, 403) << method;
        // The reason in the body tells the PIN lock apart from any other cause of a 403.
        EXPECT_NE(reset.body.find("pin_locked"), std::string::npos) << method << " " << reset.body;
    }
    EXPECT_EQ(common::read_file(cert), before);
    EXPECT_EQ(request(kLocal, http, false, "GET", "/api/system/tls").status, 200);  // reading stays open

    ASSERT_EQ(request(kLocal, http, false, "POST", "/api/auth/pin/unlock",
                      {{"Content-Type", "application/json"}}, R"({"pin": "1234"})")
                  .status,
              200);
    // The same GET that was refused above now succeeds, so the lock was what stopped it.
    EXPECT_EQ(request(kLocal, http, false, "GET", "/api/system/tls_reset").status, 200);
    // The counterpart to the comparison under the lock: a reset does change this file, so an
    // unchanged file there really meant that none took place.
    EXPECT_NE(common::read_file(cert), before);
}

// An upload named like a dangling link in the music folder, its spool on another file system.
TEST_F(HostilePeerTest, AnUploadNeverWritesThroughALink) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // The target does not exist, and a plain existence check follows links. It would report the
    // name as free, and opening it for writing would then create the file in `outside`.
    fs::create_symlink(outside / "planted.mp3", root / "music" / "planted.mp3");
    const std::string b = "qivb";
    // A multipart body with one part. The boundary is preceded by two dashes at each part and also
    // followed by two at the end.
    const std::string body = "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"planted.mp3\"\r\n"
                             "Content-Type: audio/mpeg\r\n\r\nbytes of an upload\r\n--" +
                             b + "--\r\n";
    const auto r = request(kLocal, http, false, "POST", "/api/music/upload",
                           {{"Content-Type", "multipart/form-data; boundary=" + b}}, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_empty(outside));
    // The link itself must survive as well: the upload may neither follow it nor replace it.
    EXPECT_TRUE(fs::is_symlink(root / "music" / "planted.mp3"));
    // The name taken by the link cannot be used, so the console reports the one it chose, and the
    // content is read back under that name.
    const std::string stored = nlohmann::json::parse(r.body).value("filename", "");
    EXPECT_EQ(common::read_file(root / "music" / stored), "bytes of an upload") << stored;
    // With the spool on another file system the upload is copied, so the spooled file has to be
    // removed separately.
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Each handshake offers only the suites named, so its success or failure tells whether the server
// shares at least one of them.
TEST_F(HostilePeerTest, TlsOffersOnlyForwardSecretAeadSuites) {
    // TLS 1.2 is forced because the -cipher list does not govern TLS 1.3, where the handshake
    // could succeed with that version's own suites whatever was named here.
    const auto connect = [&](const std::string& cipher) {
        common::RunOptions ro;
        ro.timeout = 20s;
        return common::run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(https),
                            "-tls1_2", "-cipher", cipher},
                           ro);
    };
    // RSA key exchange with a CBC suite: neither forward secrecy nor AEAD.
    EXPECT_FALSE(connect("AES128-SHA").ok());
    // Each of the two lacks one property: the first has forward secrecy but uses CBC with SHA-1,
    // the second is AEAD but exchanges its key by plain RSA.
    EXPECT_FALSE(connect("DHE-RSA-AES128-SHA:AES256-GCM-SHA384").ok());
    // Shows that the two failures above came from the suites and not from a missing openssl
    // program or a port that does not answer.
    const auto good = connect("ECDHE+AESGCM");
    EXPECT_TRUE(good.ok()) << good.err;
}

// Password guessing from the LAN: a peer that failed five times is refused at once, with the
// time to wait, even with the right password; the name it guessed at is locked from every address;
// the kiosk on loopback stays logged in and keeps its administrator panel.
TEST_F(HostilePeerTest, GuessesAreRefusedAtOnceAndTheKioskStaysIn) {
    // An account nobody guesses at: it tells a lock on the address apart from a lock on the name.
    add_user("u_ok", "pw");
    set_admin_password_cost(100000);  // guesses sent side by side overlap
    // The login page, as an install has it.
    for (const char* folder : {"templates", "i18n"})
        fs::create_directory_symlink(fs::path(QIV_SOURCE_DIR) / folder, root / folder);
    // `first` collects its five failures in the table below, while `second` never guesses wrongly,
    // so its refusals can come only from the lock on the name.
    const std::string first = "10.77.0.2", second = "10.77.0.3";
    struct Attempt {
        const char* what;
        std::string from;
        bool form;  // the login page's form, else the JSON route
        const char* user;
        const char* password;
        int status;
    };
    // The order matters, as each row builds on the failures before it: the first five fail for one
    // address and one name, the form counting together with the JSON route, and the sixth is the
    // first to be refused.
    const Attempt attempts[] = {
        {"guess 1", first, false, "admin", "000001", 401},
        {"guess 2", first, false, "admin", "000002", 401},
        {"guess 3", first, true, "admin", "000003", 200},  // the form again, with its error
        {"guess 4", first, false, "admin", "000004", 401},
        {"guess 5", first, false, "admin", "000005", 401},
        {"guess 6, refused unchecked", first, false, "admin", "000006", 429},
        {"the right password, still refused", first, false, "admin", "907318", 429},
        {"another account from the same peer", first, false, "u_ok", "pw", 429},
        {"the guessed name from another address", second, false, "admin", "907318", 429},
        {"the guessed name in the form", second, true, "admin", "907318", 429},
        {"another account from another address", second, false, "u_ok", "pw", 200},
    };
    // A third address sends its guesses side by side, each for another name.
    const std::string third = "10.77.0.4";
    // Sized before the threads start, so that each writes only its own element and no lock is
    // needed.
    std::vector<HttpReply> side_by_side(12);
    std::vector<std::pair<HttpReply, double>> replies;
    const bool remote = remotely(
        [&] {
            std::vector<std::thread> senders;
            // Twelve different names, one failure each: no name comes near a lock, so only the
            // count for the shared address can refuse any of them.
            for (std::size_t i = 0; i < side_by_side.size(); ++i)
                senders.emplace_back([&, i] {
                    side_by_side[i] = request(
                        kOurAddress, http, false, "POST", "/api/auth/login",
                        {{"Content-Type", "application/json"}},
                        nlohmann::json{{"username", "n" + std::to_string(i)}, {"password", "x"}}.dump(),
                        third);
                });
            // The burst has to be over before the attempts below are timed.
            for (auto& t : senders) t.join();
            for (const auto& a : attempts) {
                // The time covers connecting, sending and reading, so a server that made the
                // caller wait out the lock would show in it.
                const auto start = std::chrono::steady_clock::now();
                replies.emplace_back(
                    a.form ? request(kOurAddress, http, false, "POST", "/login",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     std::string("username=") + a.user + "&password=" + a.password, a.from)
                           : request(kOurAddress, http, false, "POST", "/api/auth/login",
                                     {{"Content-Type", "application/json"}},
                                     nlohmann::json{{"username", a.user}, {"password", a.password}}.dump(),
                                     a.from),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        },
        {.more_theirs = {second, third}});
    if (!remote) return;
    // No more than five were checked before the rest were refused.
    const auto checked = std::count_if(side_by_side.begin(), side_by_side.end(),
                                       [](const HttpReply& r) { return r.status == 401; });
    const auto refused = std::count_if(side_by_side.begin(), side_by_side.end(),
                                       [](const HttpReply& r) { return r.status == 429; });
    // Fewer than five may be checked, but never more, although the slow hash lets the guesses
    // overlap: an attempt has to count before its check is finished.
    EXPECT_LE(checked, 5);
    // Five checked, for example, must leave seven refused; a request that was lost or answered
    // otherwise would break the sum.
    EXPECT_EQ(checked + refused, static_cast<long>(side_by_side.size()));
    // The loop below pairs replies and attempts by index, and a fatal failure inside the remote
    // work would have left the list short.
    ASSERT_EQ(replies.size(), std::size(attempts));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& a = attempts[i];
        const auto& [r, seconds] = replies[i];
        SCOPED_TRACE(a.what);
        EXPECT_EQ(r.status, a.status) << r.body;
        if (a.status == 429) {
            // atoi() gives 0 for a missing or unreadable header, which the lower bound below then
            // rejects.
            const int retry = std::atoi(r.header("retry-after").c_str());
            EXPECT_GE(retry, 1) << r.header("retry-after");
            EXPECT_LE(retry, 15) << r.header("retry-after");
            // Answered at once: a request worker never sits out the lock.
            EXPECT_LT(seconds, 5.0);
            if (a.form) {
                EXPECT_NE(r.body.find("id=\"login-throttled\""), std::string::npos);
            } else {
                EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "too_many_attempts") << r.body;
            }
        }
        // A wrong password in the form gives the login page again with status 200, so only the
        // error element in the page shows that the login failed.
        if (a.form && a.status == 200) {
            EXPECT_NE(r.body.find("id=\"login-error\""), std::string::npos);
        }
    }

    // The kiosk is still its console user and opens its administrator panel with the password.
    const auto me = request(kLocal, http, false, "GET", "/api/auth/me");
    ASSERT_EQ(me.status, 200) << me.body;
    // The lock on the administrator's name and the blocked LAN addresses leave the kiosk's
    // automatic session as it was.
    EXPECT_EQ(nlohmann::json::parse(me.body)["user"]["id"], "console");
    // The same password was refused with 429 from the LAN moments ago. Here it is accepted, so the
    // lock on the name does not reach the kiosk's panel.
    const auto panel = request(kLocal, http, false, "POST", "/api/auth/verify-admin-password",
                               {{"Content-Type", "application/json"}, {"Cookie", cookie_of(me)}},
                               R"({"password": "907318"})");
    EXPECT_EQ(panel.status, 200) << panel.body;
    // A caller who is already logged in is sent on instead of being shown the login form.
    EXPECT_EQ(request(kLocal, http, false, "GET", "/login").status, 302);
}

// A login for a name nobody has takes as long as one for a real user: the table of times per
// name shows no gap between the two kinds.
TEST_F(HostilePeerTest, UnknownNamesTakeAsLongAsKnownOnes) {
    const char* known[] = {"admin", "ali", "sara", "reza"};
    const char* unknown[] = {"nima", "ghost", "root", "operator"};
    // Gives the administrator the same cost as the three users added below; otherwise the times of
    // the known names would differ among themselves.
    set_admin_password_cost(100000);
    {
        // Hashes that cost enough to tell a check from none (a console's cost six times this).
        UsersDbOptions o;
        o.support_dir = root / "Support";
        UsersDb db(o);
        auto users = db._load_users_db();
        for (const char* name : {"ali", "sara", "reza"})
            users["users"].push_back({{"id", std::string("u_") + name},
                                      {"username", name},
                                      {"password_hash", common::_mk_hash("pw", 100000)},
                                      {"is_admin", false},
                                      {"enabled", true}});
        ASSERT_TRUE(db._save_users_db(users));
    }
    // Four addresses, four attempts each: no peer and no name earns a lock.
    const std::vector<std::string> from = {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"};
    struct Row {
        std::string name;
        bool is_known;
        int status;
        double ms;
    };
    std::vector<Row> rows;
    const bool remote = remotely(
        [&] {
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < 4; ++i) {
                    // Known and unknown names take turns, so a machine that slows down during the
                    // test weighs on both kinds alike.
                    for (const bool is_known : {true, false}) {
                        const std::string name = is_known ? known[i] : unknown[i];
                        const auto start = std::chrono::steady_clock::now();
                        const auto r =
                            request(kOurAddress, http, false, "POST", "/api/auth/login",
                                    {{"Content-Type", "application/json"}},
                                    nlohmann::json{{"username", name}, {"password", "wrong"}}.dump(),
                                    from[rows.size() / 4]);
                        // Added only after the request is complete, since the number of rows also
                        // chooses the sender's address.
                        rows.push_back({name, is_known, r.status,
                                        std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()});
                    }
                }
            }
        },
        {.more_theirs = {from[1], from[2], from[3]}});
    if (!remote) return;
    std::vector<double> known_ms, unknown_ms;
    std::string table = "name        kind     ms\n";
    for (const auto& r : rows) {
        // A 429 would have been given without checking the password, and its short time would
        // spoil the comparison.
        EXPECT_EQ(r.status, 401) << r.name;
        (r.is_known ? known_ms : unknown_ms).push_back(r.ms);
        char line[80];
        std::snprintf(line, sizeof line, "%-11s %-8s %.1f\n", r.name.c_str(),
                      r.is_known ? "known" : "unknown", r.ms);
        table += line;
    }
    // Takes a copy because it sorts. The mean of the two middle values, v[3] and v[4] of eight,
    // keeps a single slow request from deciding; the formula needs an even number of values and at
    // least two.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // Guards the median's requirement before it is called.
    ASSERT_EQ(known_ms.size(), 8u);
    ASSERT_EQ(unknown_ms.size(), 8u);
    const double ratio = median(unknown_ms) / median(known_ms);
    std::printf("%s", table.c_str());
    // If unknown names skipped the hash, they might take 2 ms against 60 ms, a ratio of about
    // 0.03. The wide range from 0.5 to 2 leaves room for the noise of a busy machine.
    EXPECT_GT(ratio, 0.5) << table;
    EXPECT_LT(ratio, 2.0) << table;
}

// A page of another site makes the administrator's browser send its cookie along: such state
// changes are refused before anything is done; the console's own pages, callers that send no
// browser headers and the routes devices call are served.
TEST_F(HostilePeerTest, OtherSitesChangeNothingWithTheAdministratorsCookie) {
    // The origin of a page loaded from the address the requests below go to; the remote peer sees
    // the console under it.
    const std::string own = std::string("http://") + kOurAddress + ":" + std::to_string(http);
    // Differs from the requests' own Host in scheme, name and port, but still counts as one of the
    // console's own origins.
    const std::string own_tls = "https://localhost:" + std::to_string(https);
    struct Case {
        const char* what;
        Headers headers;
        const char* type;
        int status;
    };
    // The refused rows each show another sign of a foreign page: Origin, Referer or fetch
    // metadata, with content types that a plain HTML form can send among them. Sharing the
    // console's port does not make a foreign name its own.
    const Case cases[] = {
        {"foreign page", {{"Origin", "http://evil.example"}}, "application/json", 403},
        {"foreign page, plain text",
         {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         "text/plain",
         403},
        {"foreign form", {{"Origin", "http://evil.example"}}, "application/x-www-form-urlencoded", 403},
        {"the console's port on a foreign name",
         {{"Origin", "http://evil.example:" + std::to_string(http)}},
         "application/json",
         403},
        {"opaque origin", {{"Origin", "null"}}, "text/plain", 403},
        {"foreign referrer", {{"Referer", "http://evil.example/page"}}, "application/json", 403},
        {"cross-site by fetch metadata alone", {{"Sec-Fetch-Site", "cross-site"}}, "text/plain", 403},
        {"own page", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "application/json", 200},
        {"own page on the HTTPS port",
         {{"Origin", own_tls}, {"Sec-Fetch-Site", "same-site"}},
         "application/json",
         200},
        {"own referrer", {{"Referer", own + "/settings_direct"}}, "application/json", 200},
        {"no browser headers", {}, "application/json", 200},
    };
    std::vector<HttpReply> replies;
    HttpReply removal, camera, alarm;
    const bool remote = remotely([&] {
        const auto admin = login(kOurAddress, false, "admin", "907318");
        // If the login fails, `replies` stays empty and the size check after the remote work stops
        // the test.
        ASSERT_EQ(admin.status, 200) << admin.body;
        const Headers cookie = {{"Cookie", cookie_of(admin)}};
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            Headers headers = cases[i].headers;
            // Every row carries the administrator's valid cookie, so a 403 can only be due to the
            // headers about the calling site.
            headers.insert(headers.end(), cookie.begin(), cookie.end());
            headers.emplace_back("Content-Type", cases[i].type);
            // Each row tries to create a user of its own, named by its index, so the database
            // later shows for each one whether the change was made.
            const std::string name = "made_" + std::to_string(i);
            replies.push_back(request(
                kOurAddress, http, false, "POST", "/api/admin/users", headers,
                nlohmann::json{{"username", name}, {"password", "pw"}, {"id", name}, {"is_admin", true}}
                    .dump()));
        }
        Headers foreign = {{"Origin", "http://evil.example"}};
        foreign.insert(foreign.end(), cookie.begin(), cookie.end());
        // made_7 comes from the row "own page", index 7 and the first one allowed. Inserting or
        // moving rows above it means changing this name and the check on it below.
        removal = request(kOurAddress, http, false, "DELETE", "/api/admin/users/made_7", foreign);
        // Devices post without a session; a foreign Origin changes nothing for them.
        camera = request(kOurAddress, http, false, "POST", "/api/camera-alarm",
                         {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, "{}");
        alarm = request(kOurAddress, http, false, "POST", "/alarm?name=x&state=on",
                        {{"Origin", "http://evil.example"}});
    });
    if (!remote) return;
    ASSERT_EQ(replies.size(), std::size(cases));
    UsersDbOptions o;
    o.support_dir = root / "Support";
    // Reads the users from the console's Support folder, so the result does not rest on what the
    // replies claim.
    UsersDb db(o);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(replies[i].status, cases[i].status) << replies[i].body;
        // The status alone is not enough: a refused request must leave no user behind, and an
        // accepted one must have made it.
        EXPECT_EQ(db.find_user_by_id("made_" + std::to_string(i)).has_value(), cases[i].status == 200);
    }
    EXPECT_EQ(removal.status, 403) << removal.body;
    // The refused DELETE must not have removed the user either.
    EXPECT_TRUE(db.find_user_by_id("made_7").has_value());
    // Which status the device routes give is left open. They must only not be refused for the
    // foreign Origin, and the check against 0 makes sure that a reply came at all.
    EXPECT_NE(camera.status, 403) << camera.body;
    EXPECT_NE(camera.status, 0);
    EXPECT_NE(alarm.status, 403) << alarm.body;
    EXPECT_NE(alarm.status, 0);
}

}  // namespace
}  // namespace qiv::web::shell::test
