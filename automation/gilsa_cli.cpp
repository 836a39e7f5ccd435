// The touch-key bridge run alone, with its own connection to the broker.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "automation/gilsa_bridge.hpp"
#include "common/env.hpp"
#include "common/excerpt.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::automation {

namespace {

constexpr const char* kUsage =
    "usage: gilsa_bridge [--config PATH] [--broker HOST] [--port N] [--username NAME]\n"
    "                    [--password PASSWORD] [-v|--verbose]\n"
    "The password may also come from the environment variable QIV_GILSA_MQTT_PASSWORD.\n";

// Follows the /proc/self/exe link to the running executable, so a relative config path does not
// depend on where the process was started. The current directory is used only when the link cannot
// be read.
std::filesystem::path program_dir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

// /QIV/relay<serial>/in/string -> serial, or empty.
std::string in_string_serial(const std::string& topic) {
    constexpr std::string_view prefix = "/QIV/relay", suffix = "/in/string";
    // The prefix and the suffix are 10 characters each, so "/QIV/relay42/in/string" (22) leaves
    // the 2 characters "42", while a topic of exactly 20 has no serial and is refused.
    if (!topic.starts_with(prefix) || !topic.ends_with(suffix) ||
        topic.size() <= prefix.size() + suffix.size())
        return {};
    const std::string serial = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
    // A serial is one topic level; "/QIV/relay1/x/in/string" would give "1/x" and is refused.
    return serial.find('/') == std::string::npos ? serial : std::string();
}

}  // namespace

// Exit codes: 0 after --help or a stop signal, 1 when the bridge cannot be built, 2 for arguments
// that cannot be used.
int gilsa_main(int argc, char** argv) {
    std::filesystem::path config = kGilsaConfigFileName;
    common::MqttOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 1883;
    opts.username = "qiv";
    // Kept out of the process list when given through the environment.
    opts.password = common::env_get("QIV_GILSA_MQTT_PASSWORD").value_or("");
    opts.keep_alive = std::chrono::seconds(60);
    opts.auto_reconnect = true;
    bool verbose = false;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but stands last fails every has_value test and ends in the
        // usage branch.
        const bool has_value = i + 1 < args.size();
        if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (has_value && a == "--config") {
            config = args[++i];
        } else if (has_value && a == "--broker") {
            opts.host = args[++i];
        } else if (has_value && a == "--port") {
            // std::stoi throws both for text without a leading number and for a value too large
            // for int.
            try {
                opts.port = std::stoi(args[++i]);
            } catch (const std::exception&) {
                std::cerr << kUsage;
                return 2;
            }
        } else if (has_value && a == "--username") {
            opts.username = args[++i];
        } else if (has_value && a == "--password") {
            opts.password = args[++i];
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    // A relative --config path is also taken from the program's directory, not from the shell's.
    if (config.is_relative()) config = program_dir() / config;

    // Signals are taken by this thread with sigwait; the client's threads inherit the mask.
    sigset_t set;
    // Must happen before the client is created: a thread started earlier would keep both signals
    // unblocked, and their default action would end the process without the disconnect below.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto client = std::make_shared<common::MqttClient>(opts);
    std::unique_ptr<GilsaBridge> bridge;
    try {
        bridge = std::make_unique<GilsaBridge>(config, [client] { return client; });
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Gilsa bridge init failed: ") + e.what());
        return 1;
    }
    // The callbacks hold a plain pointer, so the bridge has to outlive their use; it is released
    // only when this function returns, after the disconnect.
    GilsaBridge* b = bridge.get();
    client->set_connect_callback([b](common::MqttClient& c, int rc) {
        // A non-zero rc is a refused connection, on which nothing can be subscribed.
        if (rc != 0) return;
        common::log("Gilsa bridge connected");
        b->subscribe_topics(c);
        b->on_mqtt_connected(nullptr);
        for (const auto& serial : b->relay_serials()) c.subscribe("/QIV/relay" + serial + "/in/string", 1);
    });
    client->set_message_callback([b, verbose](common::MqttClient&, const common::MqttMessage& m) {
        try {
            if (verbose) common::log("Gilsa MSG " + m.topic + " " + common::log_excerpt(m.payload, 200));
            // The bridge's own topics come first, with cleaned and trimmed text. Only what it does
            // not take is tried as a relay command, and that one is passed on unaltered, so
            // invalid UTF-8 is dropped instead of repaired.
            if (b->handle_message(m.topic, common::trim(common::utf8_sanitize(m.payload)))) return;
            const std::string serial = in_string_serial(m.topic);
            if (serial.empty() || !common::utf8_valid(m.payload)) return;
            b->handle_qiv_in(serial, m.payload);
        } catch (const std::exception& e) {
            common::log("Gilsa message error (" + m.topic + "): " + e.what());
        }
    });
    // Until the first connect; after it the client reconnects by itself.
    bool connected = client->connect(std::chrono::seconds(10)).ok();
    int sig = -1;
    while (sig < 0) {
        if (!connected)
            common::log("⚠️ Gilsa bridge: broker " + mqtt_server_uri(opts) + " not reachable, retrying");
        // Doubles as the retry timer: 5 seconds between attempts while there is no connection.
        // Once connected, the hourly timeout only goes round the loop, and a signal ends either
        // wait at once.
        const timespec wait{connected ? 3600 : 5, 0};
        sig = sigtimedwait(&set, nullptr, &wait);
        if (sig < 0 && !connected) connected = client->connect(std::chrono::seconds(10)).ok();
    }
    common::log("Gilsa bridge stopping (signal " + std::to_string(sig) + ")");
    client->disconnect();
    return 0;
}

}  // namespace qiv::automation
