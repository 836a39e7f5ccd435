#pragma once
// A site for process tests of the cloud bridge: a local broker on the default port, a "cloud"
// broker with a WebSocket-over-TLS listener, a CA made for the test and the device's password
// file, a watcher on the local broker and the phone app on the cloud one; and QIV_UI consoles
// started against them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "runtime/cloud_identity.hpp"
#include "runtime/cloud_topics.hpp"
#include "tests/support/backend_env.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/output_watch.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

inline constexpr const char* kCloudSecret = "process-secret";

struct CloudConsole {
    TempDir dir{"qiv-cloud-ui"};
    std::map<std::string, std::string> env;  // as launched
    std::unique_ptr<common::Child> child;
    std::unique_ptr<OutputWatch> out;

    CloudConsole() = default;
    CloudConsole(const CloudConsole&) = delete;
    CloudConsole& operator=(const CloudConsole&) = delete;
    // However the test ended, nothing this console started (a baresip in a session of its own)
    // outlives its folder.
    ~CloudConsole() {
        if (child && !child->poll()) kill_backend(*child);
        for (const pid_t p : console_processes(dir.path() / "root")) ::kill(p, SIGKILL);
    }

    std::filesystem::path support() const { return dir.path() / "root" / "Support"; }
    nlohmann::json status() const {
        return nlohmann::json::parse(common::read_file(support() / "cloud_status.json").value_or("{}"),
                                     nullptr, false);
    }
    std::size_t count(const std::string& needle) {
        const std::string& text = out->text();
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

// A watcher of everything on the local broker and the phone app on the cloud broker under the
// device's namespace, each recording into its log.
inline ::testing::AssertionResult connect_site_watchers(MosquittoBroker& local, MosquittoBroker& cloud,
                                                        const std::string& uuid, MessageLog& local_log,
                                                        MessageLog& app_log,
                                                        std::unique_ptr<common::MqttClient>& local_watch,
                                                        std::unique_ptr<common::MqttClient>& app) {
    using namespace std::chrono_literals;
    local_watch = std::make_unique<common::MqttClient>(local.client_options());
    local_watch->set_message_callback(local_log.recorder());
    if (!local_watch->connect(5s).ok() || !local_watch->subscribe("#", 1).wait(5s))
        return ::testing::AssertionFailure() << "local watcher";
    app = std::make_unique<common::MqttClient>(cloud.client_options(common::MqttTransport::WebSocketTls));
    app->set_message_callback(app_log.recorder());
    if (!app->connect(10s).ok() || !app->subscribe(uuid + "/#", 1).wait(5s))
        return ::testing::AssertionFailure() << "cloud app";
    return ::testing::AssertionSuccess();
}

struct CloudSite {
    std::string uuid = runtime::get_cloud_device_uuid();
    MosquittoBroker local{
        {.websocket = false, .tls = false, .username = "", .password = "", .tcp_port = 1883}};
    MosquittoBroker cloud{
        {.tls = true, .username = uuid, .password = runtime::derive_cloud_password(uuid, kCloudSecret)}};
    // Before the clients: they record into the logs until they are gone.
    MessageLog local_log, app_log;
    std::unique_ptr<common::MqttClient> local_watch;
    std::unique_ptr<common::MqttClient> app;  // the phone app on the cloud broker

    ::testing::AssertionResult start() {
        using namespace std::chrono_literals;
        if (!local.start()) return ::testing::AssertionFailure() << local.error();
        if (!cloud.start()) return ::testing::AssertionFailure() << cloud.error();
        return connect_site_watchers(local, cloud, uuid, local_log, app_log, local_watch, app);
    }

    // Starts QIV_UI with the cloud on; files put in c.support() before are kept; `more` adds to
    // or changes its environment.
    void launch(CloudConsole& c, const std::string& name, const std::string& node,
                const std::string& secret = kCloudSecret,
                const std::map<std::string, std::string>& more = {}) {
        std::filesystem::create_directories(c.support());
        std::filesystem::create_directories(c.dir.path() / "userdata");
        const nlohmann::json set = {{"console_account",
                                     {{"Sp_Name", name},
                                      {"MQTT IP", "127.0.0.1"},
                                      {"Cloud MQTT Enabled", true},
                                      {"Cloud MQTT Port", cloud.wss_port()}}},
                                    {"sip_enabled", false}};
        common::write_file(c.support() / "Set_Console.txt", set.dump(4));
        common::Child::Options opts;
        opts.pipe_stdout = true;
        opts.extra_env = cloud_console_env(c.dir.path(), node, secret, cloud.ca_file());
        for (const auto& [k, v] : more) opts.extra_env[k] = v;
        c.env = opts.extra_env;
        c.child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/app/QIV_UI"}, opts);
        ASSERT_TRUE(c.child);
        c.out = std::make_unique<OutputWatch>(*c.child);
    }

    void command(const std::string& local_topic, const std::string& payload, bool retain = false) {
        using namespace std::chrono_literals;
        app->publish(runtime::cloud_topic_for(uuid, local_topic), payload, 1, retain).wait(5s);
    }
    std::size_t injected(const std::string& topic, const std::string& payload) {
        std::size_t n = 0;
        for (const auto& m : local_log.all()) n += m.topic == topic && m.payload == payload;
        return n;
    }
};

// SIGTERM, then a bounded wait for the stop line and the exit.
inline void stop(CloudConsole& c) {
    using namespace std::chrono_literals;
    if (!c.child || c.child->poll()) return;
    ::kill(c.child->pid(), SIGTERM);
    c.out->wait_for("✅ QIV Headless Backend stopped", 15s);
    if (!c.child->wait(10s)) kill_backend(*c.child);
}

}  // namespace qiv::test
