// The camera relay as the console sees it, for tests: started as "<program> -config <file>", it
// appends its arguments to the file named by QIV_TEST_GO2RTC_LOG (one JSON line per start),
// reads the file with yaml-cpp and serves, on the file's api.listen, the frame of a stream
// (GET /api/frame.jpeg?src=<name>, one frame pulled from the RTSP source by ffmpeg) and the
// stream list (GET /api/streams). Like the real relay it serves only the paths of
// api.allow_paths when the file lists them. It never runs exec: sources. Ends on SIGTERM.
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

using qiv::web::core::Request;
using qiv::web::core::Response;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* log = std::getenv("QIV_TEST_GO2RTC_LOG"); log && *log) {
        nlohmann::json line = {{"argv", args},
                               {"pid", ::getpid()},
                               {"xauthority", std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : ""}};
        qiv::common::append_file(log, line.dump() + "\n");
    }
    const auto flag = std::find(args.begin(), args.end(), "-config");
    if (flag == args.end() || flag + 1 == args.end()) return 2;

    std::string listen = ":1984";
    std::vector<std::string> allowed;
    std::map<std::string, std::string> streams;
    try {
        const YAML::Node config = YAML::LoadFile(*(flag + 1));
        if (config["api"] && config["api"]["listen"]) listen = config["api"]["listen"].as<std::string>();
        if (config["api"] && config["api"]["allow_paths"])
            for (const auto& p : config["api"]["allow_paths"]) allowed.push_back(p.as<std::string>());
        if (config["streams"] && config["streams"].IsMap())
            for (const auto& s : config["streams"])
                streams[s.first.as<std::string>()] = s.second.as<std::string>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "go2rtc_standin: %s\n", e.what());
        return 1;
    }
    const auto is_allowed = [&allowed](const std::string& path) {
        return allowed.empty() || std::find(allowed.begin(), allowed.end(), path) != allowed.end();
    };

    // SIGTERM is taken by sigwait below, on this thread only once the others block it too.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qiv::web::core::HttpServer server;
    server.router().get("/api/frame.jpeg", [&](Request& req) {
        if (!is_allowed("/api/frame.jpeg")) return Response::text("404 page not found", 404);
        const auto it = streams.find(req.query_param("src").value_or(""));
        if (it == streams.end()) return Response::text("stream not found", 404);
        if (it->second.rfind("rtsp://", 0) != 0 && it->second.rfind("rtsps://", 0) != 0)
            return Response::text("source not run by the stand-in", 500);
        qiv::common::RunOptions o;
        o.timeout = std::chrono::seconds(15);
        const auto r =
            qiv::common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                              it->second, "-frames:v", "1", "-f", "image2", "-vcodec", "mjpeg", "pipe:1"},
                             o);
        if (!r.ok() || r.out.empty()) return Response::text("no frame: " + r.err, 500);
        return Response::text(r.out, 200, "image/jpeg");
    });
    server.router().get("/api/streams", [&](Request&) {
        if (!is_allowed("/api/streams")) return Response::text("404 page not found", 404);
        return Response::json(nlohmann::json(streams));
    });
    const auto colon = listen.rfind(':');
    const std::string host = colon == 0 || colon == std::string::npos ? "0.0.0.0" : listen.substr(0, colon);
    const int port = std::stoi(listen.substr(colon == std::string::npos ? 0 : colon + 1));
    const auto bound = server.listen({"http", host, static_cast<std::uint16_t>(port), nullptr, false, {}});
    if (!bound.ok) {
        std::fprintf(stderr, "go2rtc_standin: cannot listen on %s: %s\n", listen.c_str(),
                     bound.error.c_str());
        return 1;
    }
    server.start();
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    return 0;
}
