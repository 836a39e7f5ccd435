/*
 * Runs a mosquitto process from a generated configuration in a temporary folder. start() picks
 * ports, makes certificates if TLS is wanted, writes the configuration and leaves the spawn to
 * spawn_and_wait(), which watches the log and then probes each port. prepared_ records that ports
 * and configuration are settled, so a later start() goes straight to the spawn with the same ones.
 * proc_ holds the process until stop() or kill() releases it, and error_ carries the reason of a
 * failed step to the caller.
 */
#include "tests/support/mosquitto_broker.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"

namespace qiv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Debian installs the plugin under the machine's multiarch folder.
std::string dynsec_plugin_path() {
    // With the error code, an unreadable /usr/lib gives an empty loop instead of an exception, and
    // the fixed path below is returned without a check.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib", ec))
        if (fs::exists(e.path() / "mosquitto_dynamic_security.so", ec))
            return (e.path() / "mosquitto_dynamic_security.so").string();
    return "/usr/lib/mosquitto_dynamic_security.so";
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname() tells which port it was. The socket
// is closed again, so the number is not reserved. 0 means failure.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

MosquittoBroker::MosquittoBroker(BrokerOptions opts) : opts_(std::move(opts)) {}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

// Makes a CA, then a server key with its request, then the certificate signed by that CA. The
// chain of && stops at the first failing command. server.crt comes last, and start() takes its
// presence as a sign that nothing needs making.
bool MosquittoBroker::make_certificates() {
    const fs::path d = dir_.path();
    auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        common::RunOptions ro;
        ro.timeout = 30s;
        // The bare file names in the commands below resolve against this folder.
        ro.cwd = d.string();
        const auto r = common::run(args, ro);
        if (!r.ok()) error_ = "openssl " + args[1] + " failed: " + r.err;
        return r.ok();
    };
    const std::string ec = "ec_paramgen_curve:prime256v1";
    // Clients check the host name against these entries; client_options() connects to "localhost"
    // for TLS.
    if (!common::write_file(d / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")) return false;
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-days", "2", "-subj",
                    "/CN=QIV Test CA", "-keyout", "ca.key", "-out", "ca.crt"}) &&
           openssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-subj", "/CN=localhost", "-keyout",
                    "server.key", "-out", "server.csr"}) &&
           openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.crt"});
}

bool MosquittoBroker::write_config() {
    const fs::path d = dir_.path();
    std::string conf;
    // As root, mosquitto would drop to its own user and lose access to our private folder.
    if (::geteuid() == 0) conf += "user root\n";
    // One set of access rules holds for all listeners, so the plugin or password lines are written
    // once, ahead of them.
    conf += "per_listener_settings false\n";
    if (opts_.persistence)
        conf += "persistence true\npersistence_location " + (d.string() + "/") + "\npersistence_file " +
                db_file().filename().string() + "\n";
    else
        conf += "persistence false\n";
    // spawn_and_wait() depends on this file: it looks there for the line that says the broker is
    // running.
    conf += "log_dest file " + log_file().string() + "\nlog_type all\n";
    if (!opts_.dynsec_password.empty()) {
        const auto file = d / "dynamic-security.json";
        // A retry with fresh ports comes through here again and keeps the file from the first
        // round.
        if (!fs::exists(file)) {
            const auto r = common::run(
                {"mosquitto_ctrl", "dynsec", "init", file.string(), "admin", opts_.dynsec_password});
            if (!r.ok()) {
                error_ = "mosquitto_ctrl dynsec init failed: " + r.err;
                return false;
            }
        }
        conf += "plugin " + dynsec_plugin_path() + "\nplugin_opt_config_file " + file.string() + "\n";
    } else if (opts_.username.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        // -c creates the file anew on each pass, and -b takes the password from the command line,
        // so nothing prompts.
        const auto r = common::run(
            {"mosquitto_passwd", "-b", "-c", (d / "passwd").string(), opts_.username, opts_.password});
        if (!r.ok()) {
            error_ = "mosquitto_passwd failed: " + r.err;
            return false;
        }
        conf += "allow_anonymous false\npassword_file " + (d / "passwd").string() + "\n";
    }
    // Order matters from here on: protocol and certificate lines apply to the listener line above
    // them.
    conf += "listener " + std::to_string(tcp_port_) + " 127.0.0.1\nprotocol mqtt\n";
    if (opts_.websocket) conf += "listener " + std::to_string(ws_port_) + " 127.0.0.1\nprotocol websockets\n";
    if (opts_.tls) {
        conf += "listener " + std::to_string(wss_port_) + " 127.0.0.1\nprotocol websockets\n";
        conf += "cafile " + (d / "ca.crt").string() + "\ncertfile " + (d / "server.crt").string() +
                "\nkeyfile " + (d / "server.key").string() + "\n";
    }
    return common::write_file(d / "mosquitto.conf", conf);
}

bool MosquittoBroker::start() {
    if (running()) return true;
    // Ports picked here may be taken by a parallel test's broker in the meantime; then ours exits
    // while the other answers the probe. Only our own "running" line counts, else fresh ports.
    for (int attempt = 0;; ++attempt) {
        // Only the last attempt's reason stays in error().
        error_.clear();
        if (!prepared_) {
            tcp_port_ = opts_.tcp_port ? opts_.tcp_port : free_loopback_port();
            if (opts_.websocket) ws_port_ = free_loopback_port();
            if (opts_.tls) wss_port_ = free_loopback_port();
            if (opts_.tls && !fs::exists(dir_.path() / "server.crt") && !make_certificates()) return false;
            if (!write_config()) return false;
            prepared_ = true;
        }
        if (spawn_and_wait()) return true;
        // With free ports there are three attempts, 0 to 2. A fixed port gets one, since another
        // round would choose the same port.
        if (opts_.tcp_port || attempt >= 2) return false;
        prepared_ = false;
    }
}

bool MosquittoBroker::spawn_and_wait() {
    std::error_code ec;
    // The log grows across restarts. If an earlier run left 900 bytes, own_log() reads from byte
    // 900, so an old "running" line cannot pass for the new one.
    const auto log_start = fs::exists(log_file()) ? fs::file_size(log_file(), ec) : 0;
    common::Child::Options co;
    co.stderr_to_null = true;
    proc_ = common::Child::spawn({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()}, co);
    if (!proc_) {
        error_ = "mosquitto could not be started";
        return false;
    }
    const auto own_log = [&] {
        const std::string log = common::read_file(log_file()).value_or("");
        return log.size() > log_start ? log.substr(log_start) : std::string();
    };
    std::vector<int> ports{tcp_port_};
    // Port 0 stands for a listener that was not asked for and is not probed.
    if (ws_port_) ports.push_back(ws_port_);
    if (wss_port_) ports.push_back(wss_port_);
    // One limit of 10 s covers both the wait for the log line and the probes of all ports.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto fail = [&](const std::string& what) {
        error_ = what + "; log: " + own_log();
        stop();
        return false;
    };
    // The version line is logged once every listener is bound.
    while (own_log().find(" running") == std::string::npos) {
        if (!running() || std::chrono::steady_clock::now() > deadline) return fail("mosquitto did not start");
        std::this_thread::sleep_for(20ms);
    }
    for (int port : ports) {
        while (!common::tcp_probe(host(), port, 200ms)) {
            if (!running() || std::chrono::steady_clock::now() > deadline)
                return fail("mosquitto did not open port " + std::to_string(port));
            std::this_thread::sleep_for(20ms);
        }
    }
    return true;
}

// SIGTERM lets mosquitto save its persistence file before it exits. After SIGKILL the second wait
// gives the process time to be gone before the handle is dropped.
void MosquittoBroker::stop() {
    if (!proc_) return;
    proc_->terminate();
    if (!proc_->wait(5s)) {
        proc_->kill();
        proc_->wait(2s);
    }
    proc_.reset();
}

// Without the SIGTERM step, mosquitto cannot save retained messages on the way out.
void MosquittoBroker::kill() {
    if (!proc_) return;
    proc_->kill();
    proc_->wait(2s);
    proc_.reset();
}

// Connects as a client to the TCP listener, so the broker must be up. The message joins both
// output streams, and an empty args is guarded before args[0] is read.
bool MosquittoBroker::dynsec(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"mosquitto_ctrl",          "-h",    host(),  "-p",
                                  std::to_string(tcp_port_), "-u",    "admin", "-P",
                                  opts_.dynsec_password,     "dynsec"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = common::run(argv);
    if (!r.ok()) error_ = "mosquitto_ctrl dynsec " + (args.empty() ? "" : args[0]) + ": " + r.out + r.err;
    return r.ok();
}

// A process that exited by itself leaves proc_ set, so the pointer alone does not answer this.
bool MosquittoBroker::running() {
    return proc_ && !proc_->poll().has_value();
}

// The CA path is filled in for every transport, though the file exists only with TLS. The
// credentials are username and password, not the dynsec admin's.
common::MqttOptions MosquittoBroker::client_options(common::MqttTransport transport) const {
    common::MqttOptions o;
    o.host = transport == common::MqttTransport::WebSocketTls ? "localhost" : host();
    o.transport = transport;
    o.port = transport == common::MqttTransport::Tcp         ? tcp_port_
             : transport == common::MqttTransport::WebSocket ? ws_port_
                                                             : wss_port_;
    o.username = opts_.username;
    o.password = opts_.password;
    o.tls.ca_file = ca_file().string();
    o.connect_timeout = std::chrono::seconds(5);
    return o;
}

}  // namespace qiv::test
