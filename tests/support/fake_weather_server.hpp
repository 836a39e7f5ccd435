#pragma once
// The two weather services on loopback HTTPS: "/v1/forecast" (Open-Meteo's path) and
// "/api/cache" (the second service's), each answering the body and status a test sets and
// recording the queries it got. Trust it with SSL_CERT_FILE = ca_file().
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qiv::test {

class HttpsFileServer;

struct WeatherRequest {
    std::string path;
    std::string target;  // path and query as sent
};

class FakeWeatherServer {
public:
    explicit FakeWeatherServer(const std::filesystem::path& work_dir);
    ~FakeWeatherServer();
    bool ok() const;
    std::filesystem::path ca_file() const;
    std::string base() const;  // https://127.0.0.1:<port>
    void set_forecast(int status, std::string body);
    void set_cache(int status, std::string body);
    std::vector<WeatherRequest> requests() const;
    std::size_t count(const std::string& path) const;

private:
    struct Answer {
        int status = 500;
        std::string body;
    };
    std::unique_ptr<HttpsFileServer> server_;
    mutable std::mutex mu_;
    Answer forecast_, cache_;
    std::vector<WeatherRequest> requests_;
};

}  // namespace qiv::test
