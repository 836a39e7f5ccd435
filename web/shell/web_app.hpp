#pragma once
// The web console application: its start-up in a fixed order, the routes and hooks it
// registers, and its HTTP and HTTPS listeners (standard and legacy ports).
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "web/shell/backend_view.hpp"
#include "web/shell/tls_ca_hooks.hpp"

namespace qiv::runtime {
class VersionInfo;
}
namespace qiv::web::core {
class HttpServer;
class Router;
class TemplateEngine;
class TlsContext;
}  // namespace qiv::web::core
namespace qiv::web::media {
class WebMedia;
}
namespace qiv::web::devices {
class AirQuality;
class BurglarFeed;
class Cameras;
class RedStatus;
class SosAlarms;
class PlaceSettings;
}  // namespace qiv::web::devices
namespace qiv::maintenance {
class ConsoleTlsCa;
}

namespace qiv::web::shell {

class AuthRoutes;
class DisplayBrightness;
class WifiRoutes;
class Housekeeping;
class HttpsCertStore;
struct LiveAudio;
class MediaLinks;
class MqttBrowserProxy;
class MqttPageRelay;
class OwnOrigins;
class PageContext;
class PageStrings;
class RouteGuards;
class TlsApiAuth;
class UsersDb;

struct WebPaths {
    std::filesystem::path install_root;
    std::filesystem::path alarm_dir;
    std::filesystem::path music_dir;
    std::filesystem::path azan_dir;
    std::filesystem::path icon_dir;
};

class WebApp {
public:
    // Relative directories are taken relative to the resolved install root. `backend`: what the
    // backend in this process lends the routes; empty without one.
    explicit WebApp(WebPaths given, BackendView backend = {});
    ~WebApp();
    WebApp(const WebApp&) = delete;
    WebApp& operator=(const WebApp&) = delete;

    // Runs the start-up and opens the listeners. Throws when the plan or HTTP cannot start.
    void start();
    // Blocks until stop().
    void wait();
    void stop();

    const WebPaths& paths() const { return paths_; }
    core::HttpServer& server() { return *server_; }
    HttpsCertStore& certs() { return *certs_; }
    // The common context of every rendered page.
    const PageContext& page_context() const { return *page_context_; }
    devices::RedStatus& red_status() { return *red_status_; }
    devices::BurglarFeed& burglar() { return *burglar_; }
    // What the console certificate authority is handed.
    TlsCaHooks tls_ca_hooks() { return make_tls_ca_hooks(*certs_, *version_); }
    // Null when it could not be made.
    maintenance::ConsoleTlsCa* tls_ca() { return ca_.get(); }

private:
    void resolve_paths(const WebPaths& given);
    void create_media();
    void create_red_status();
    void create_application();
    void create_tls_ca();
    void register_routes();
    void register_camera_routes(core::Router& router);
    void register_smart_home(core::Router& router);
    void open_listeners();
    bool stop_requested();
    void reload_tls_if_changed(const std::filesystem::path& cert);
    // The listeners' TLS context, made once from the certificate set-up; false without a pair.
    bool make_listener_tls();
    std::shared_ptr<core::TlsContext> cast_tls();

    WebPaths paths_;
    const BackendView backend_;  // fixed before any thread of ours starts
    std::unique_ptr<runtime::VersionInfo> version_;
    std::unique_ptr<core::TemplateEngine> templates_;
    std::unique_ptr<UsersDb> users_;
    std::unique_ptr<RouteGuards> guards_;
    std::unique_ptr<AuthRoutes> auth_;
    std::unique_ptr<PageStrings> page_strings_;
    std::unique_ptr<PageContext> page_context_;
    std::unique_ptr<HttpsCertStore> certs_;
    std::unique_ptr<maintenance::ConsoleTlsCa> ca_;
    std::unique_ptr<TlsApiAuth> tls_auth_;
    std::shared_ptr<const OwnOrigins> origins_;
    std::shared_ptr<core::TlsContext> tls_;
    std::mutex tls_mu_;
    std::filesystem::file_time_type tls_cert_time_;  // of the certificate tls_ serves
    std::unique_ptr<core::HttpServer> server_;       // set under mu_
    std::shared_ptr<MqttBrowserProxy> mqtt_proxy_;   // set under mu_; null when off
    std::shared_ptr<MqttPageRelay> mqtt_relay_;      // set under mu_
    std::unique_ptr<MediaLinks> media_links_;        // made before media_, which holds it
    std::unique_ptr<media::WebMedia> media_;         // set under mu_
    std::unique_ptr<LiveAudio> live_;                // set under mu_, with media_: Cast, paging, talkback
    // Before the red status, whose listener hands it readings: ends after it.
    std::unique_ptr<devices::AirQuality> air_quality_;  // set under mu_
    std::unique_ptr<devices::RedStatus> red_status_;    // set under mu_
    std::unique_ptr<devices::Cameras> cameras_;         // set under mu_
    std::unique_ptr<devices::BurglarFeed> burglar_;     // set under mu_
    std::unique_ptr<devices::SosAlarms> sos_;
    std::shared_ptr<Housekeeping> housekeeping_;
    std::unique_ptr<devices::PlaceSettings> place_;
    std::unique_ptr<DisplayBrightness> display_;
    std::unique_ptr<WifiRoutes> wifi_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// `web(path, ALARM_PATH, MUSIC_PATH, AZAN_PATH, ICON_PATH)`: starts and serves until
// stop_web(); start-up failures are logged and thrown. Nothing of `backend` is kept once it
// returns.
void web(const std::string& path, const std::string& alarm_path, const std::string& music_path,
         const std::string& azan_path, const std::string& icon_path, BackendView backend = {});
// Ends the web() of this process (a later one returns at once) and waits, bounded, until it has
// returned.
void stop_web();

// The standalone program: paths from QIV_BASE_PATH (else the executable's directory) and
// QIV_ALARM_PATH, QIV_MUSIC_PATH, QIV_AZAN_PATH, QIV_ICON_PATH (else root/alarm, ...).
int web_standalone_main();

}  // namespace qiv::web::shell
