#include "tests/support/fake_weather_server.hpp"

#include "tests/support/https_file_server.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

FakeWeatherServer::FakeWeatherServer(const std::filesystem::path& work_dir) {
    std::filesystem::create_directories(work_dir / "empty");
    const auto serve = [this](Answer FakeWeatherServer::*which) {
        return [this, which](web::core::Request& req) {
            std::lock_guard lk(mu_);
            requests_.push_back({req.path, req.target});
            const Answer& a = this->*which;
            return web::core::Response::text(a.body, a.status, "application/json");
        };
    };
    server_ = std::make_unique<HttpsFileServer>(work_dir / "empty", work_dir, [&](web::core::Router& r) {
        r.get("/v1/forecast", serve(&FakeWeatherServer::forecast_));
        r.get("/api/cache", serve(&FakeWeatherServer::cache_));
    });
}

FakeWeatherServer::~FakeWeatherServer() {
    // Its handlers use the members below it: no request may still run when those go.
    server_.reset();
}

bool FakeWeatherServer::ok() const {
    return server_ && server_->ok();
}
std::filesystem::path FakeWeatherServer::ca_file() const {
    return server_->ca_file();
}
std::string FakeWeatherServer::base() const {
    const std::string url = server_->url("");
    return url.substr(0, url.size() - 1);
}

void FakeWeatherServer::set_forecast(int status, std::string body) {
    std::lock_guard lk(mu_);
    forecast_ = {status, std::move(body)};
}
void FakeWeatherServer::set_cache(int status, std::string body) {
    std::lock_guard lk(mu_);
    cache_ = {status, std::move(body)};
}

std::vector<WeatherRequest> FakeWeatherServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::size_t FakeWeatherServer::count(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
}

}  // namespace qiv::test
