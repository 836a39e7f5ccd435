// The backend program starts the web console (in its own thread or as a child) and the console
// answers on the ports it records.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "runtime/web_ports.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
using namespace std::chrono_literals;

namespace {

// The record once the web console wrote it and its HTTP port answers; nullopt after `limit`.
std::optional<runtime::web_ports::Effective> wait_until_served(const std::filesystem::path& root,
                                                               std::chrono::seconds limit) {
    std::optional<runtime::web_ports::Effective> served;
    test::wait_until(
        [&] {
            const auto rec = runtime::web_ports::read_effective(root);
            if (rec &&
                test::http_request(static_cast<std::uint16_t>(rec->http), "GET", "/api/support/wss_cert",
                                   {{"Host", "127.0.0.1"}, {"Connection", "close"}}, "", false, 5s)
                        .status == 200)
                served = rec;
            return served.has_value();
        },
        limit);
    return served;
}

}  // namespace

TEST(WebConsoleProcess, BackendServesTheWebConsoleInThreadAndChildMode) {
    for (const bool in_thread : {true, false}) {
        SCOPED_TRACE(in_thread ? "thread" : "child");
        test::TempDir dir("qiv-web-process");
        const auto root = dir.path() / "root";
        std::filesystem::create_directories(dir.path() / "userdata");
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                          {"QIV_USERDATA_ROOT", (dir.path() / "userdata").string()},
                          {"QIV_WEB_IN_THREAD", in_thread ? "1" : "0"}};
        auto backend = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
        test::BackendGuard backend_guard(backend);
        ASSERT_TRUE(backend);
        test::OutputWatch out(*backend);
        ASSERT_TRUE(out.wait_for("✅ QIV Headless Backend started successfully!", 60s)) << out.text();

        const auto ports = wait_until_served(root, 60s);
        ASSERT_TRUE(ports) << out.text();
        if (in_thread) {
            EXPECT_EQ(ports->pid, backend->pid());
        } else {
            EXPECT_NE(ports->pid, backend->pid());
        }
        ASSERT_NE(ports->https, 0);
        // The web console's own log lines reach the backend's output in both modes.
        EXPECT_TRUE(out.wait_for("Warmup Web Server", 10s)) << out.text();
        const auto secure =
            test::http_request(static_cast<std::uint16_t>(ports->https), "GET", "/api/support/wss_cert",
                               {{"Host", "127.0.0.1"}, {"Connection", "close"}}, "", true);
        EXPECT_EQ(secure.status, 200);

        ::kill(backend->pid(), SIGTERM);
        EXPECT_TRUE(out.wait_for("✅ QIV Headless Backend stopped", 20s)) << out.text();
        EXPECT_EQ(backend->wait(20s), 0);
        // Nothing of the console keeps the port once the backend is gone.
        EXPECT_TRUE(runtime::web_ports::can_bind(ports->http).first);
    }
}
