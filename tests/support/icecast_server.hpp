#pragma once
// A real Icecast server on loopback with its own configuration, fed a steady MP3 tone by ffmpeg
// on one mount: the internet station the radio tests play.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/tcp_probe.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

class IcecastServer {
public:
    explicit IcecastServer(const std::string& mount = "jazz", int frequency_hz = 440)
        : dir_("qiv-icecast"), mount_(mount) {
        using namespace std::chrono_literals;
        port_ = static_cast<std::uint16_t>(free_port());
        const auto logs = dir_.path() / "log";
        std::filesystem::create_directories(logs);
        // Run as root, Icecast drops to `nobody` and must still reach its log folder.
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(logs.c_str(), 0777);
        const std::string owner =
            ::geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "";
        common::write_file(
            dir_.path() / "icecast.xml",
            "<icecast><location>test</location><admin>test@localhost</admin>"
            "<limits><clients>20</clients><sources>2</sources><queue-size>524288</queue-size>"
            "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
            "<source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>"
            "<authentication><source-password>src-pw</source-password><admin-user>admin</admin-user>"
            "<admin-password>adm-pw</admin-password></authentication>"
            "<hostname>127.0.0.1</hostname><listen-socket><port>" +
                std::to_string(port_) +
                "</port><bind-address>127.0.0.1</bind-address></listen-socket><fileserve>1</fileserve>"
                "<paths><basedir>/usr/share/icecast2</basedir><logdir>" +
                logs.string() +
                "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin"
                "</adminroot></paths><logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
                "<loglevel>2</loglevel></logging><security><chroot>0</chroot>" +
                owner + "</security></icecast>");
        server_ = common::Child::spawn({"icecast2", "-c", (dir_.path() / "icecast.xml").string()});
        for (int i = 0; i < 150 && server_ && !common::tcp_probe("127.0.0.1", port_, 100ms); ++i)
            std::this_thread::sleep_for(100ms);
        source_ = common::Child::spawn(
            {"ffmpeg",
             "-nostdin",
             "-loglevel",
             "error",
             "-re",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=" + std::to_string(frequency_hz) + ":sample_rate=44100",
             "-ac",
             "2",
             "-c:a",
             "libmp3lame",
             "-b:a",
             "128k",
             "-content_type",
             "audio/mpeg",
             "-f",
             "mp3",
             "icecast://source:src-pw@127.0.0.1:" + std::to_string(port_) + "/" + mount_});
        // The mount is listed once the source is connected.
        ok_ = server_ && source_ &&
              wait_until(
                  [&] {
                      const auto r = http_request(port_, "GET", "/status-json.xsl",
                                                  {{"Host", "127.0.0.1"}, {"Connection", "close"}}, "");
                      return r.status == 200 && r.body.find("/" + mount_) != std::string::npos;
                  },
                  30s);
    }
    ~IcecastServer() {
        for (auto* c : {&source_, &server_})
            if (*c) {
                ::kill((*c)->pid(), SIGTERM);
                (*c)->wait(std::chrono::seconds(10));
            }
    }
    bool ok() const { return ok_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + mount_; }

private:
    TempDir dir_;
    std::string mount_;
    std::uint16_t port_ = 0;
    std::unique_ptr<common::Child> server_, source_;
    bool ok_ = false;
};

}  // namespace qiv::test
