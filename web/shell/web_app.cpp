/*
 * Builds, runs and stops the console's web server. The WebApp constructor settles the directories;
 * start() then makes the media objects, the application objects, the certificate authority and the
 * routes in that order, since later steps use what earlier ones made, and finally opens the ports.
 * A stop may come from another thread at any moment, so the objects stop() needs are stored under
 * mu_ and start() checks for a stop between its long steps. web() blocks a thread for the server's
 * lifetime and stop_web() ends it through the running_* variables.
 */
#include "web/shell/web_app.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "maintenance/console_tls_ca.hpp"
#include "runtime/kiosk_gpu.hpp"
#include "runtime/layout.hpp"
#include "runtime/legacy_port_redirect.hpp"
#include "runtime/version_info.hpp"
#include "runtime/web_ports.hpp"
#include "web/core/http_server.hpp"
#include "web/core/session_cookie.hpp"
#include "web/core/templates.hpp"
#include "web/core/tls_context.hpp"
#include "web/devices/alarm_sos.hpp"
#include "web/devices/burglar_feed.hpp"
#include "web/devices/cameras.hpp"
#include "web/devices/place_settings.hpp"
#include "web/devices/red_status.hpp"
#include "web/devices/sip_video_routes.hpp"
#include "web/devices/sos_alarms.hpp"
#include "web/media/web_media.hpp"
#include "web/media/speaker_routes.hpp"
#include "web/shell/admin_routes.hpp"
#include "web/shell/alarm_hooks.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/auth_routes.hpp"
#include "web/shell/backup_routes.hpp"
#include "web/shell/cross_origin.hpp"
#include "web/shell/device_data_routes.hpp"
#include "web/shell/housekeeping.hpp"
#include "web/shell/brand.hpp"
#include "web/shell/ca_basic_auth.hpp"
#include "web/shell/ca_routes.hpp"
#include "web/shell/cloud_app_routes.hpp"
#include "web/shell/cloud_routes.hpp"
#include "web/shell/camera_hooks.hpp"
#include "web/shell/door_hooks.hpp"
#include "web/shell/cast_hooks.hpp"
#include "web/shell/https_cert.hpp"
#include "web/shell/lan_setup_hooks.hpp"
#include "web/shell/maintenance_routes.hpp"
#include "web/shell/media_links.hpp"
#include "web/shell/master_volume.hpp"
#include "web/shell/mqtt_browser_proxy.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/page_context.hpp"
#include "web/shell/not_found_page.hpp"
#include "web/shell/page_routes.hpp"
#include "web/shell/pbx_hooks.hpp"
#include "web/shell/page_strings.hpp"
#include "web/shell/place_hooks.hpp"
#include "web/shell/pwa_routes.hpp"
#include "web/shell/push_routes.hpp"
#include "web/shell/response_hooks.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/session_record.hpp"
#include "web/shell/set_console.hpp"
#include "web/shell/sip_hooks.hpp"
#include "web/shell/display_brightness.hpp"
#include "web/shell/console_os_routes.hpp"
#include "web/shell/network_routes.hpp"
#include "web/shell/sound_routes.hpp"
#include "web/shell/wifi_routes.hpp"
#include "web/shell/settings_routes.hpp"
#include "web/shell/shell_context.hpp"
#include "web/shell/smart_home_hooks.hpp"
#include "web/shell/speaker_hooks.hpp"
#include "web/shell/support_files.hpp"
#include "web/shell/software_update_routes.hpp"
#include "web/shell/system_assets.hpp"
#include "web/shell/type_config.hpp"
#include "web/shell/users_db.hpp"
#include "web/shell/voice_routes.hpp"
#include "web/shell/web_ports_state.hpp"

namespace qiv::web::shell {

namespace fs = std::filesystem;
namespace wp = runtime::web_ports;

namespace {

// The web() of this process, for stop_web().
std::mutex running_mu;
// Signalled by web() once running_app is null again; stop_web() waits on it.
std::condition_variable running_cv;
// Not an owner: web() holds the object and clears this pointer under running_mu before destroying
// it.
WebApp* running_app = nullptr;
bool web_stop_requested = false;  // a stop that came before web() got going

// Copies the parts of a request that the legacy port redirect decides on, among them the port it
// arrived on and the headers that tell a page navigation from an API call.
runtime::RedirectRequest redirect_request(const core::Request& req) {
    runtime::RedirectRequest r;
    r.method = req.method;
    r.scheme = req.is_secure() ? "https" : "http";
    r.path = req.path;
    r.query = req.query_string;
    r.listener_port = req.listener.port;
    r.server_name = req.listener.host;
    r.host = req.headers.get("Host");
    r.sec_fetch_mode = req.headers.get("Sec-Fetch-Mode");
    r.accept = req.headers.get("Accept");
    r.upgrade = req.headers.get("Upgrade");
    return r;
}

core::Response to_response(const runtime::RedirectResponse& r) {
    core::Response resp(r.status);
    for (const auto& [name, value] : r.headers) {
        // The redirect's own Content-Length is left out, whatever its letter case, so the header
        // cannot disagree with the body set below.
        if (common::to_lower(name) != "content-length") resp.headers.set(name, value);
    }
    resp.set_body(r.body);
    return resp;
}

// An empty directory is the standard one under the root, never the root itself: the root holds
// the private key, and these directories are served as files.
fs::path absolute_in(const fs::path& root, const fs::path& dir, const char* standard) {
    // With the root "/data/qiv/" and the standard name "music", an empty dir gives
    // "/data/qiv/music", "media" gives "/data/qiv/media", and "/srv/music" stays as it is.
    if (dir.empty()) return root / standard;
    return dir.is_absolute() ? dir : root / dir;
}

}  // namespace

// version_ is made in the initializer list because resolve_paths() already writes the base path
// into it. Nothing is started here; a WebApp that never gets start() holds only its paths.
WebApp::WebApp(WebPaths given, BackendView backend)
    : backend_(std::move(backend)), version_(std::make_unique<runtime::VersionInfo>()) {
    resolve_paths(given);
}

// Often the second stop, after the one from stop_web(), so the stop of each component has to
// accept being called again.
WebApp::~WebApp() {
    stop();
}

// When the install root cannot be resolved, the given path is used as it stands, or "." when none
// was given, so the constructor still ends with a usable root. A non-empty root gets a trailing
// slash: "/data/qiv" becomes "/data/qiv/".
void WebApp::resolve_paths(const WebPaths& given) {
    std::string root;
    try {
        root = runtime::resolve_qiv_install_root(given.install_root.string());
    } catch (const std::exception&) {
        root = given.install_root.empty() ? "." : given.install_root.string();
    }
    if (!root.empty() && root.back() != '/') root += '/';
    version_->set_base_path(root);
    paths_.install_root = root;
    paths_.alarm_dir = absolute_in(root, given.alarm_dir, "alarm");
    paths_.music_dir = absolute_in(root, given.music_dir, "music");
    paths_.azan_dir = absolute_in(root, given.azan_dir, "azan");
    paths_.icon_dir = absolute_in(root, given.icon_dir, "icon");
}

// Most optional parts log their failure and let the start go on, while an exception from
// open_listeners() is logged and passed on to web(). The order matters: create_application() needs
// live_, create_tls_ca() needs certs_ and guards_, and the listeners started after
// register_routes() use objects that it creates.
void WebApp::start() {
    set_web_base_path(paths_.install_root);

    common::log("Initializing web server with paths:");
    common::log("- Base path: " + paths_.install_root.string());
    common::log("- ALARM_PATH: " + paths_.alarm_dir.string());
    common::log("- MUSIC_PATH: " + paths_.music_dir.string());
    common::log("- AZAN_PATH: " + paths_.azan_dir.string());
    common::log("- ICON_PATH: " + paths_.icon_dir.string());

    try {
        ensure_support_files();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ ensure_support_files failed: ") + e.what());
    }

    create_media();
    // Only the exact text "1" counts; "true" or "yes" turns the feature off. The same flag decides
    // further down whether the cast service starts.
    const bool mic_ws = common::env_str("QIV_ENABLE_MIC_WS", "1") == "1";
    if (mic_ws) {
        media_->start_paging_mqtt_bridge();
    } else {
        common::log("WebSocket (mic streaming) disabled. Set QIV_ENABLE_MIC_WS=1 to enable port 8765.");
    }
    if (common::env_str("QIV_ENABLE_NOTIFICATION_WS", "0") == "1") {
        live_->cast.start_notification_websocket_server();
    } else {
        common::log("Notification WebSocket disabled. Set QIV_ENABLE_NOTIFICATION_WS=1 to enable port 9001.");
    }

    // After create_media(), because the page hooks made here take live_->cast.
    create_application();
    // The default users' hashes are slow to make: made here, before serving, they keep the first
    // page from waiting on them and a stop from waiting on that page.
    try {
        users_->_ensure_default_users_and_perms();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ default users not created: ") + e.what());
    }
    // Comes after the certificate store exists and before the cast service asks for a certificate,
    // so that the first pair can already come from the console's own CA.
    create_tls_ca();
    // A stop that came while the application was being made: bind no ports, write no state.
    if (stop_requested()) return;
    // Cast takes the listeners' certificate, so the pair is made first.
    if (mic_ws) start_cast(live_->cast, [this] { return cast_tls(); });
    // Creates red_status_, air_quality_, burglar_ and cameras_, which the steps below use without
    // a null check.
    register_routes();

    // The red status's sound setting exists before anything asks for it.
    devices::load_alarm_sos_config(devices::alarm_sos_path(support_dir()));
    // Without this listener the console still serves, so a failure is only logged.
    try {
        red_status_->start_zem_alarm_listener();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error starting ZEM_Alarm listener: ") + e.what());
    }
    air_quality_->_aq_apply_external_relay();
    try {
        // Panels known from the last run are loaded before discovery begins. A count of 0 is
        // normal, for instance on a first run, and is not logged.
        if (const int n = burglar_->_hydrate_burglar_cache_from_file())
            common::log("✅ Burglar panels hydrated from disk cache (" + std::to_string(n) + ")");
        burglar_->start_burglar_discovery_listener();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Error starting burglar discovery listener: ") + e.what());
    }
    cameras_->_init_camera_polling();
    cameras_->_init_go2rtc_runtime();
    live_->dlna._init_dlna_advertise();
    {
        // The proxy is started outside the lock and stored under it, so a stop() on another thread
        // does not wait for the start.
        auto proxy = start_console_browser_proxy();
        std::lock_guard lk(mu_);
        mqtt_proxy_ = std::move(proxy);
    }

    common::log("Warmup Web Server");
    try {
        open_listeners();
    } catch (const std::exception& e) {
        common::log(std::string("❌ Error starting web server: ") + e.what());
        // Without its HTTP port the console is of no use, so web() gets the exception, cleans up
        // and hands it to its caller.
        throw;
    }
}

// Makes the media and live audio objects before the rest of the application exists. They reach
// later parts through links that are looked up when used.
void WebApp::create_media() {
    media::MediaContext ctx;
    ctx.install_root = paths_.install_root;
    ctx.music_dir = paths_.music_dir;
    ctx.alarm_dir = paths_.alarm_dir;
    // guards_ and live_ are still empty at this point. The links see them through the members, so
    // nothing may call through the links before create_application() has filled guards_.
    media_links_ =
        std::make_unique<MediaLinks>(MediaLinks::Parts{guards_, backend_, [this] { return live_.get(); }});
    media_links_->add_to(ctx);
    auto media = std::make_unique<media::WebMedia>(std::move(ctx));
    // LiveAudio refers to the WebMedia object itself; moving the unique_ptr below does not move
    // that object, so the reference stays good.
    auto live = std::make_unique<LiveAudio>(*media, support_dir());
    // The lock is for stop(), which reads these members from another thread. The starting thread
    // is their only writer and reads them elsewhere without it.
    std::lock_guard lk(mu_);
    media_ = std::move(media);
    live_ = std::move(live);
}

// Joins the red status to the rest of the console through callbacks, and makes the air quality
// object with it because each of the two calls the other.
void WebApp::create_red_status() {
    devices::RedStatusContext ctx;
    ctx.alarm_dir = paths_.alarm_dir;
    ctx.support_dir = support_dir();
    ctx.publish = [](const std::string& topic, const std::string& payload, bool retain) {
        MQTT_PUB(topic, payload, retain);
    };
    ctx.broker = configured_broker;
    ctx.console_name = configured_console_name;
    ctx.read_type_config = read_type_config_raw;
    ctx.write_type_config = [](const ordered_json& record, std::string* error) {
        return write_type_config_raw(record, error);
    };
    ctx.parse_speaker_url = parse_speaker_url;
    // The device code hands over a plain request; the guard state is built anew from it on every
    // call.
    ctx.alert_access = [this](core::Request& req) {
        auto g = guard_request(req);
        return guards_->ensure_alert_access(g);
    };
    ctx.require_login = [this](core::Request& req) {
        auto g = guard_request(req);
        return guards_->require_login(g);
    };
    ctx.alarm_page = [this](core::Request& req) {
        return render_page(*guards_, *page_context_, *templates_, req, "alarm_placeholder.html",
                           nlohmann::json::object());
    };
    {
        // Air quality is made first, since the red status takes hooks into it. Its alert goes the
        // other way, through red_status_ looked up when the alert fires, so no alert may be raised
        // before red_status_ is set at the end of this method.
        auto air_quality = std::make_unique<devices::AirQuality>(air_quality_context(
            *guards_, support_dir(), [this] { red_status_->trigger_alert("normal", "air_quality"); },
            backend_));
        ctx.air_quality = air_quality_hooks(*air_quality);
        std::lock_guard lk(mu_);
        air_quality_ = std::move(air_quality);
    }
    // Takes over ctx, so every hook has to be set before this point.
    auto red_status = std::make_unique<devices::RedStatus>(std::move(ctx));
    std::lock_guard lk(mu_);
    red_status_ = std::move(red_status);
}

// Makes the objects that the routes share. Each one refers to those before it: guards_ to users_,
// auth_ and page_context_ to guards_, so the order of creation has to be kept.
void WebApp::create_application() {
    templates_ = std::make_unique<core::TemplateEngine>(paths_.install_root / "templates");
    set_asset_v_global(*templates_);
    const fs::path support = support_dir();
    // Starts without an own CA; create_tls_ca() adds it later through set_own_ca().
    certs_ = std::make_unique<HttpsCertStore>(HttpsCertStore::Options{.support_dir = support});

    UsersDbOptions users;
    users.support_dir = support;
    users_ = std::make_unique<UsersDb>(users);
    guards_ = std::make_unique<RouteGuards>(*users_);
    auth_ = std::make_unique<AuthRoutes>(*guards_);
    page_strings_ = std::make_unique<PageStrings>(paths_.install_root / "i18n" / "translations.json");
    PageContextHooks page_hooks;
    page_hooks.http_port = _effective_http_port;
    // Captures the bare pointer, so page_strings_ must live at least as long as the page context
    // that calls this.
    page_hooks.page_strings = [strings = page_strings_.get()](const std::string& language) {
        return strings->nested(language);
    };
    // Read at each call instead of copied now, because the HTTPS port is known only after
    // open_listeners() has bound it.
    page_hooks.https_port = [] { return _web_ports_state().https; };
    page_hooks.theme_context = [](bool local, std::string_view path) {
        return qiv::runtime::kiosk::qiv_ui_theme_context(local, path);
    };
    add_cast_page_hooks(page_hooks, live_->cast);
    page_context_ = std::make_unique<PageContext>(*guards_, std::move(page_hooks));

    core::ServerOptions options;
    options.worker_threads = 8;
    // Tests shorten the deadline for answers a client stops reading.
    options.write_timeout = std::chrono::seconds(common::env_int("QIV_WEB_WRITE_TIMEOUT_S", 60, 1, 3600));
    options.sessions = std::make_shared<core::SessionCodec>(
        load_session_key(support), core::SessionCookieOptions{.max_age = SESSION_LIFETIME});
    {
        // stop() reads it from another thread.
        std::lock_guard lk(mu_);
        server_ = std::make_unique<core::HttpServer>(options);
    }

    // Every port the console may listen on, whatever the plan turns out to be.
    const auto conf = wp::configured();
    origins_ =
        std::make_shared<OwnOrigins>(console_host_names(configured_console_ip()),
                                     std::vector<int>{conf.http, conf.https, conf.legacy_http,
                                                      conf.legacy_https, wp::LEGACY_HTTP, wp::LEGACY_HTTPS});
    // The response hook, the listener filters and the console-wide setting share this one object,
    // so they agree on which origins are the console's own.
    server_->add_response_hook(cors_response_hook(origins_));
    set_console_origins(origins_);
}

// Sets up the console's own certificate authority. When that throws before the last step, ca_
// stays null, which the later code checks before each use, and the console runs without CA routes.
void WebApp::create_tls_ca() {
    try {
        const TlsCaHooks hooks = tls_ca_hooks();
        maintenance::ConsoleTlsCaOptions o;
        o.support_dir = support_dir();
        o.brand_fn = hooks.brand;
        o.configured_ip_fn = hooks.configured_ip;
        o.self_signed_fn = hooks.self_signed;
        auto ca = std::make_unique<maintenance::ConsoleTlsCa>(std::move(o));
        // An authority without a crypto backend is still kept: its routes are registered all the
        // same, and the log then names the backend "none".
        if (!ca->enabled())
            common::log(
                "⚠️ tls-ca: no usable crypto backend - own-CA HTTPS off, self-signed certificates only");
        // The store calls the authority when a certificate is needed, not now. The captured
        // pointer is the object that ca_ takes over below.
        certs_->set_own_ca([ca = ca.get()] { return ca->ensure_web_cert(); });
        tls_auth_ = std::make_unique<TlsApiAuth>(*guards_, nullptr);
        // stop() reads it from another thread.
        std::lock_guard lk(mu_);
        ca_ = std::move(ca);
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ tls-ca init failed: ") + e.what());
    }
}

// Runs before server_->start(), so handlers may name members that are filled further down.
// Arguments that are dereferenced during registration are different: air_quality_ has to exist
// before the device data routes, and cameras_ before the door and SIP routes.
void WebApp::register_routes() {
    auto& router = server_->router();

    server_->add_response_hook(not_found_page_hook(*guards_, *page_context_, *templates_));
    for (auto& hook : web_response_hooks()) server_->add_response_hook(std::move(hook));
    register_pwa_routes(router, {paths_.install_root / "static", paths_.music_dir, paths_.alarm_dir});

    router.get("/static/<path:name>", [root = paths_.install_root / "static"](core::Request& req) {
        // A file under static/ wins over a system asset of the same name; 404 comes only when
        // neither exists. The content type follows the requested name, not the file that was
        // found.
        auto file = common::confined_real_path(root, req.param("name"));
        if (!file) file = system_asset(req.param("name"));
        if (!file) return core::Response::text("Not Found", 404);
        return core::Response::file(*file, core::guess_content_type(req.param("name")));
    });

    media_->register_routes(router);

    register_auth_routes(router, *auth_, [this](core::Request& req, const nlohmann::json& context) {
        return render_page(*guards_, *page_context_, *templates_, req, "login.html", context);
    });

    register_settings_routes(router, *guards_);
    register_admin_routes(router, *guards_, support_dir());
    register_network_routes(router, *guards_);
    register_sound_routes(router, require_login_guard(*guards_));
    register_console_os_routes(router, *guards_, backend_);
    {
        // Registered through the local pointer first, then stored for stop(). The handlers may
        // refer to the object because moving the unique_ptr leaves it where it is.
        auto wifi = std::make_unique<WifiRoutes>(WifiRoutes::wifi_guard(*guards_),
                                                 WifiRoutes::Options{common::system_clock()});
        wifi->register_routes(router);
        std::lock_guard lk(mu_);
        wifi_ = std::move(wifi);
    }
    register_cloud_routes(router, *guards_, backend_);
    {
        auto relay = register_mqtt_page_relay(router, *guards_);
        std::lock_guard lk(mu_);
        mqtt_relay_ = std::move(relay);
    }
    register_push_routes(router, *guards_);
    register_backup_routes(router, *guards_, {paths_.install_root, {}, backend_.cloud_user});
    register_software_update_routes(router, {*guards_, paths_.install_root, support_dir()});
    register_maintenance_routes(
        router, {*guards_, paths_.install_root, support_dir(),
                 [](const std::string& t, const std::string& p) { return MQTT_PUB(t, p, false); }});
    // The backend's voice application is copied into the getter now, so the routes keep the same
    // object for the server's lifetime. When it is null they fall back to one of their own.
    register_voice_routes(router, *guards_, paths_.install_root,
                          [voice = backend_.voice_app] { return voice; });
    // The callbacks read settings, volume and panels anew at each call. burglar_ is still empty
    // here and is set further down, which works because pages are rendered only once the server
    // runs.
    register_page_routes(
        router,
        {.guards = *guards_,
         .page_context = *page_context_,
         .templates = *templates_,
         .strings = *page_strings_,
         .support_dir = support_dir(),
         .install_root = paths_.install_root,
         .publish = [](const std::string& topic,
                       const std::string& payload) { MQTT_PUB(topic, payload, false); },
         .publish_async = [](const std::string& topic, const std::string& payload,
                             bool retain) { MQTT_PUB_ASYNC(topic, payload, retain); },
         .read_file = [] { return read_file(); },
         .save_file = [](const ordered_json& record, std::string* error) { return save_file(record, error); },
         .get_volume = [] { return get_volume(); },
         .get_mqtt_config = [] { return get_mqtt_config(); },
         .version = version_.get(),
         ._get_burglar_panels_merged = [this] { return burglar_->_get_burglar_panels_merged(); },
         ._burglar_mqtt_any_connected = [this] { return burglar_->_burglar_mqtt_any_connected(); },
         ._fanvil_public_list = [dir = support_dir()] { return devices::_fanvil_public_list(dir); }});
    // Talkback asks for require_login() alone, while the AirPlay and DLNA guards below also accept
    // the console itself through is_localhost().
    register_talkback_routes(router, *live_, [this](core::Request& req) {
        auto g = guard_request(req);
        return guards_->require_login(g);
    });
    media::register_airplay_routes(router, live_->airplay, [this](core::Request& req) {
        auto g = guard_request(req);
        return is_localhost(g) || guards_->require_login(g);
    });
    media::register_local_mirror_route(router, live_->airplay, &live_->dlna, local_mirror_hooks(*guards_));
    media::register_dlna_routes(router, live_->dlna, [this](core::Request& req) {
        auto g = guard_request(req);
        return is_localhost(g) || guards_->require_login(g);
    });
    media::register_speaker_routes(router, speaker_routes_context(*guards_, support_dir()));
    media::register_bluetooth_routes(router, bluetooth_hooks(*guards_));

    // Offers the certificate that HTTPS and the secure WebSocket use as a download, so that a
    // client can install it. The answer is made from pair->cert; the private key is not part of
    // it.
    router.get("/api/support/wss_cert", [this](core::Request&) {
        try {
            // A reset of the console's CA may remove the pair between its check and our read:
            // the certificate is read at once, and looked for again when it went away.
            for (int attempt = 0; attempt < 3; ++attempt) {
                const auto pair = certs_->_ensure_https_cert();
                // No pair at all ends the loop at once, while a certificate that cannot be read
                // leads to another attempt, three in total. Both cases end in the 404 below.
                if (!pair) break;
                const auto pem = common::read_file(pair->cert);
                if (!pem) continue;
                // The pair may have just been made anew: HTTPS must serve the one downloaded here.
                reload_tls_if_changed(pair->cert);
                auto answer = core::Response::text(*pem, 200, "application/x-pem-certificate");
                answer.headers.set("Content-Disposition", "attachment; filename=\"qiv_wss_cert.pem\"");
                return answer;
            }
            return core::Response::json(nlohmann::json{{"error", "گواهی موجود نیست"}}, 404);
        } catch (const std::exception& e) {
            return core::Response::json(nlohmann::json{{"error", e.what()}}, 500);
        }
    });

    // Sets air_quality_ as well as red_status_, so both can register their routes next.
    create_red_status();
    red_status_->register_routes(router);
    air_quality_->register_routes(router);
    {
        // Only made here. Its threads start in open_listeners(), after the last check for a stop.
        auto housekeeping = std::make_shared<Housekeeping>();
        register_housekeeping_routes(router, *guards_, housekeeping);
        std::lock_guard lk(mu_);
        housekeeping_ = std::move(housekeeping);
    }
    // Takes a reference to the air quality object, so it has to follow create_red_status().
    register_device_data_routes(
        router, device_data_context(*guards_, support_dir(), paths_.install_root, *air_quality_, backend_));
    {
        // Like the other objects that stop() reads, it is built without the lock and stored under
        // it, so the lock is held only for the assignment.
        auto burglar =
            std::make_unique<devices::BurglarFeed>(burglar_context(*guards_, support_dir(), backend_));
        std::lock_guard lk(mu_);
        burglar_ = std::move(burglar);
    }
    burglar_->register_routes(router);
    sos_ = std::make_unique<devices::SosAlarms>(sos_context(*guards_, paths_, support_dir(), *media_));
    sos_->register_routes(router);
    const auto lan_setup = lan_setup_context(*guards_, support_dir());
    devices::register_air_sensor_routes(router, lan_setup);
    devices::register_speaker_setup_routes(router, lan_setup);
    devices::register_pbx_routes(router, pbx_context(*guards_, paths_.install_root));
    // Has to come before the door and SIP routes, which take cameras_->relay() while they are
    // being registered.
    register_camera_routes(router);
    devices::register_door_routes(
        router, door_routes_context(*guards_, support_dir(), paths_.install_root, cameras_->relay()));
    register_smart_home(router);
    devices::register_sip_video_routes(router,
                                       {[this](core::Request& r) {
                                            auto g = guard_request(r);
                                            return guards_->require_login(g);
                                        },
                                        [](core::Request& r) { return is_localhost(guard_request(r)); }});
    devices::register_sip_routes(
        router, sip_routes_context(*guards_, support_dir(), paths_.alarm_dir, *media_, cameras_->relay()));
    place_ = std::make_unique<devices::PlaceSettings>(place_context(*guards_, paths_, support_dir()));
    // The file exists before the routes that work with it are registered.
    place_->ensure_lat_long_file();
    place_->register_routes(router);
    // Null when create_tls_ca() failed. An exception while mounting is logged too, and the
    // remaining routes are still registered.
    if (ca_) {
        try {
            const auto mounted = register_ca_routes(
                router, *ca_, *tls_auth_, {tls_ca_hooks().platform_info, paths_.install_root / "static"});
            common::log("🔐 tls-ca: routes " + common::join(mounted, " ") + " (backend " +
                        (ca_->enabled() ? ca_->backend_name() : std::string("none")) + ")");
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ tls-ca routes not registered: ") + e.what());
        }
    }
    // sos.txt, the icon folder and the default alarm pictures.
    sos_->ensure_files();
    std::error_code ec;
    {
        auto display = std::make_unique<DisplayBrightness>(common::system_clock());
        display->register_routes(router, *guards_);
        // Started while still held by the local pointer; stop() can reach it once it is stored
        // below.
        display->start();
        std::lock_guard lk(mu_);
        display_ = std::move(display);
    }
    // The log line appears only when the routes were really added, as the return value tells.
    if (register_cloud_app_routes(router, paths_.install_root / "cloud_smart_home"))
        common::log("📱 cloud app served on /cloud_app/");
}

// The three route groups are given the same context, so they work with the same guards and
// directories.
void WebApp::register_smart_home(core::Router& router) {
    auto ctx = smart_home_context(*guards_, support_dir(), paths_.install_root);
    devices::register_smart_home_routes(router, ctx);
    devices::register_key_group_routes(router, ctx);
    devices::register_discovered_serial_routes(router, ctx);
}

// Fills cameras_, whose relay the door and SIP routes use and whose polling start() begins later.
void WebApp::register_camera_routes(core::Router& router) {
    auto cameras =
        std::make_unique<devices::Cameras>(cameras_context(*guards_, support_dir(), paths_.install_root));
    cameras->register_routes(router);
    std::lock_guard lk(mu_);
    cameras_ = std::move(cameras);
}

// Opens up to four listeners. Plain HTTP is required and throws when it cannot be bound; HTTPS and
// the two legacy ports are optional and only logged. HTTPS goes first because the legacy HTTP
// redirect and the recorded state need its real port. Nothing is served until server_->start() at
// the end.
void WebApp::open_listeners() {
    // A stop asked for during the start: no certificate to make, no port to bind.
    if (stop_requested()) return;
    const auto plan = wp::choose_listeners(paths_.install_root);
    for (const auto& note : plan.notes) common::log("⚠️ web ports: " + note);

    // HTTPS is given as 0 until its port is really bound. The legacy ports are entered as planned
    // and corrected at the end when binding turned out differently.
    WebPortsState state{plan.http, 0, plan.https_enabled, plan.http_legacy, plan.https_legacy};
    set_web_ports_state(state);
    common::log("🌐 HTTP on 0.0.0.0:" + std::to_string(plan.http) +
                (plan.http_legacy ? " (legacy :" + std::to_string(plan.http_legacy) + ")" : ""));

    // Every listener answers preflights of the console's own origins, refuses other sites' state
    // changes, applies the PIN lock and, on legacy ports, sends page navigations to the standard
    // port.
    auto filter = [this](std::optional<runtime::LegacyPortRedirect> redirect) -> core::ListenerFilter {
        // Each listener gets a filter with its own copy of the redirect; the main listeners pass
        // none and skip that step.
        return [this,
                redirect = std::move(redirect)](const core::Request& req) -> std::optional<core::Response> {
            // The server routes a request whose filter threw: that would open the PIN lock.
            try {
                // The first check that gives an answer ends the chain. Preflights come first so
                // that they are answered before the PIN lock sees them, and a legacy navigation is
                // moved to the standard port before the lock applies there. An empty result from
                // the last check lets the request go on to its route.
                if (auto pre = cors_preflight(*origins_, req)) return pre;
                if (auto refused = cross_site_refusal(req)) return refused;
                if (redirect) {
                    if (auto moved = redirect->respond(redirect_request(req))) return to_response(*moved);
                }
                return pin_lock_filter(*guards_, req);
            } catch (const std::exception& e) {
                common::log(std::string("⚠️ request filter failed: ") + e.what());
                // An answer from the filter keeps the request from being routed, so a failing
                // check refuses the request instead of letting it through.
                return core::Response::text("Service Unavailable", 503);
            }
        };
    };

    int https_bound = 0;
    int legacy_https_bound = 0;
    std::error_code ec;
    if (plan.https_enabled && plan.https != 0) {
        // Whatever goes wrong in this block is logged, and the HTTP listener below is opened all
        // the same.
        try {
            // False means there is no certificate pair; a pair that cannot be loaded throws and
            // ends in the catch below. If the cast service has already made the context, it is
            // used again.
            if (make_listener_tls()) {
                const auto r = server_->listen({"https", "0.0.0.0", static_cast<std::uint16_t>(plan.https),
                                                tls_, false, filter(std::nullopt)});
                if (!r.ok) throw std::runtime_error(r.error);
                // The port the server reports is recorded, and only after the bind succeeded, so
                // pages are not pointed at an HTTPS port that is not open.
                https_bound = r.port;
                state.https = https_bound;
                set_web_ports_state(state);
                // Decides the wording of the log line only; a status without a mode counts as
                // self-signed.
                const bool own_ca = ca_ && ca_->status().value("mode", std::string()) == "device_ca";
                common::log("🔒 HTTPS enabled on 0.0.0.0:" + std::to_string(https_bound) +
                            (own_ca ? " (this console's own CA)" : " (self-signed)"));
                // Opened only once the main HTTPS port is bound, since its redirects lead there.
                if (plan.https_legacy != 0) {
                    runtime::LegacyPortRedirect redirect({plan.http, https_bound}, {}, true);
                    const auto lr = server_->listen({"https-legacy", "0.0.0.0",
                                                     static_cast<std::uint16_t>(plan.https_legacy), tls_,
                                                     true, filter(redirect)});
                    if (lr.ok) {
                        legacy_https_bound = lr.port;
                        common::log("🔒 legacy HTTPS :" + std::to_string(lr.port) +
                                    " open (pages redirect to :" + std::to_string(https_bound) +
                                    ", API served in place)");
                    } else {
                        common::log("⚠️ legacy HTTPS :" + std::to_string(plan.https_legacy) +
                                    " not started: " + lr.error);
                    }
                }
            } else {
                common::log(
                    "⚠️ HTTPS enabled but certificate/key not available; remote microphone may not "
                    "work.");
                common::log("💡 Try deleting Support/https/ folder and restarting to regenerate certificates");
            }
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Could not start HTTPS server: ") + e.what());
        }
    }

    const auto r = server_->listen(
        {"http", "0.0.0.0", static_cast<std::uint16_t>(plan.http), nullptr, false, filter(std::nullopt)});
    // Not caught in this method: start() logs it and passes it on, which ends web().
    if (!r.ok) throw std::runtime_error("HTTP :" + std::to_string(plan.http) + ": " + r.error);
    int legacy_http_bound = 0;
    if (plan.http_legacy != 0) {
        // When HTTPS is not bound in this run, https_bound is 0 and the effective HTTPS port is
        // given to the redirect instead.
        runtime::LegacyPortRedirect redirect({plan.http, https_bound ? https_bound : _effective_https_port()},
                                             {plan.http_legacy});
        const auto lr =
            server_->listen({"http-legacy", "0.0.0.0", static_cast<std::uint16_t>(plan.http_legacy), nullptr,
                             true, filter(redirect)});
        if (lr.ok) {
            legacy_http_bound = lr.port;
        } else {
            common::log("⚠️ legacy HTTP :" + std::to_string(plan.http_legacy) +
                        " not started: " + lr.error);
        }
    }
    // Suppose legacy HTTP was planned on 5000 and could not be bound: legacy_http_bound is 0,
    // state.legacy_http is 5000, and the state is published again with 0. When both match the
    // plan, the earlier state stands.
    if (legacy_http_bound != state.legacy_http || legacy_https_bound != state.legacy_https) {
        state.legacy_http = legacy_http_bound;
        state.legacy_https = legacy_https_bound;
        set_web_ports_state(state);
    }

    if (ca_) {
        // Told only now, when https_bound has its final value; 0 goes together with false. The
        // periodic work started next is ended by stop_periodic() in stop().
        ca_->set_https_state(https_bound != 0, https_bound);
        ca_->start_periodic();
    }

    // The listeners close with the server; a stopped console leaves no ports file behind.
    if (stop_requested()) return;
    // Records the ports that were bound, not those that were planned: 0 stands for HTTPS or a
    // legacy port that did not open.
    wp::write_effective(paths_.install_root, plan.http, https_bound, https_bound != 0, legacy_http_bound,
                        legacy_https_bound, common::join(plan.notes, "; "));
    // Started last, together with the server, so a start that was cut short by a stop leaves no
    // housekeeping threads running.
    housekeeping_->start_threads();
    server_->start();
    common::log("✅ Web console serving on " + wp::url_for("http", "127.0.0.1", plan.http) +
                (https_bound ? " and " + wp::url_for("https", "127.0.0.1", https_bound) : ""));
}

// Makes the shared TLS context once; later calls return true at once. The first caller is
// cast_tls() when microphone streaming is on, else open_listeners(). A missing pair gives false,
// and files that do not load throw.
bool WebApp::make_listener_tls() {
    if (tls_) return true;
    const auto pair = certs_->_ensure_https_cert();
    if (!pair) return false;
    auto tls = std::make_shared<core::TlsContext>();
    std::string err;
    if (!tls->load_files(pair->cert, pair->key, &err)) throw std::runtime_error(err);
    {
        // tls_mu_ guards the remembered time because certificate downloads compare and update it
        // on request threads. If the time cannot be read, the stored value matches no ordinary
        // file time, and the next download reloads.
        std::lock_guard lk(tls_mu_);
        std::error_code ec;
        tls_cert_time_ = fs::last_write_time(pair->cert, ec);
    }
    // Every TLS listener shares this context; the CA reloads it after each new certificate.
    if (ca_) ca_->track_context([tls](std::string* e) { return tls->reload(e); });
    // Set last, so a failed load leaves tls_ null and the next caller tries again from the start.
    tls_ = std::move(tls);
    return true;
}

// Gives the cast service the listeners' TLS context, or null when HTTPS is switched off, no pair
// exists or loading fails. Exceptions end here as a log line, so a certificate problem does not
// break the start.
std::shared_ptr<core::TlsContext> WebApp::cast_tls() {
    if (common::env_str("QIV_ENABLE_HTTPS", "1") != "1") return nullptr;
    try {
        if (make_listener_tls()) return tls_;
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Could not init SSL context for WSS: ") + e.what());
    }
    return nullptr;
}

// Compares the certificate file's time with the one last loaded. A file written at 10:05 against a
// stored 10:00 is reloaded and 10:05 is stored, so the next download finds them equal and returns.
// Without a TLS context there is nothing to bring up to date.
void WebApp::reload_tls_if_changed(const fs::path& cert) {
    if (!tls_) return;
    std::error_code ec;
    const auto written = fs::last_write_time(cert, ec);
    // Held through the reload, so of two downloads at the same time the second sees the new time
    // and does not load again.
    std::lock_guard lk(tls_mu_);
    // When the time cannot be read, equality proves nothing, so the reload is done anyway and the
    // stored time stays as it was.
    if (!ec && written == tls_cert_time_) return;
    // A failed reload keeps the old time, so the next download tries again.
    if (tls_->reload() && !ec) tls_cert_time_ = written;
}

// Returns at once when the stop came before the wait; the condition also covers wakeups without a
// stop.
void WebApp::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return stopped_; });
}

// Asked by the starting thread between long steps. Once true it stays true, as nothing sets
// stopped_ back.
bool WebApp::stop_requested() {
    std::lock_guard lk(mu_);
    return stopped_;
}

// May run while start() is still at work. Objects not stored yet are null and are skipped, and
// start() notices the stop at its next check. The pointers are copied under mu_ but used after it
// is released, because a component may take long to stop and start() needs the same lock.
void WebApp::stop() {
    core::HttpServer* server = nullptr;
    media::WebMedia* media = nullptr;
    LiveAudio* live = nullptr;
    devices::RedStatus* red_status = nullptr;
    devices::Cameras* cameras = nullptr;
    devices::BurglarFeed* burglar = nullptr;
    devices::AirQuality* air_quality = nullptr;
    maintenance::ConsoleTlsCa* ca = nullptr;
    std::shared_ptr<MqttBrowserProxy> mqtt_proxy;
    std::shared_ptr<MqttPageRelay> mqtt_relay;
    DisplayBrightness* display = nullptr;
    WifiRoutes* wifi = nullptr;
    std::shared_ptr<Housekeeping> housekeeping;
    {
        std::lock_guard lk(mu_);
        // Set under the same lock as the pointers are read, so wait() and stop_requested() cannot
        // miss it.
        stopped_ = true;
        display = display_.get();
        wifi = wifi_.get();
        // The shared_ptr members are copied as shares, which keep their objects alive through this
        // call; the plain pointers rely on the WebApp living until it returns.
        housekeeping = housekeeping_;
        server = server_.get();
        media = media_.get();
        live = live_.get();
        red_status = red_status_.get();
        cameras = cameras_.get();
        burglar = burglar_.get();
        air_quality = air_quality_.get();
        ca = ca_.get();
        mqtt_proxy = mqtt_proxy_;
        mqtt_relay = mqtt_relay_;
    }
    // A server that has not started yet stays stopped: its start() is then a no-op.
    if (server) server->stop();
    // The server goes first, so the objects that its handlers use are stopped after it.
    if (live) live->stop();
    if (media) media->stop();
    if (red_status) red_status->stop();
    if (cameras) cameras->stop();
    if (burglar) burglar->stop();
    if (air_quality) air_quality->stop_relay();
    if (housekeeping) housekeeping->stop();
    if (ca) ca->stop_periodic();
    if (mqtt_proxy) mqtt_proxy->stop();
    if (mqtt_relay) mqtt_relay->stop();
    if (display) display->stop();
    if (wifi) wifi->stop();
    // Comes last, so a thread asleep in wait() is normally woken only after the components have
    // been stopped.
    cv_.notify_all();
}

// Runs the console on the calling thread and returns when it has been stopped. An exception from
// the start reaches the caller, but only after the object is gone and stop_web() has been woken.
void web(const std::string& path, const std::string& alarm_path, const std::string& music_path,
         const std::string& azan_path, const std::string& icon_path, BackendView backend) {
    auto app = std::make_unique<WebApp>(WebPaths{path, alarm_path, music_path, azan_path, icon_path},
                                        std::move(backend));
    {
        std::lock_guard lk(running_mu);
        // A stop that came first wins. The flag is not cleared again, so after stop_web() a later
        // call in the same process returns here as well.
        if (web_stop_requested) return;
        running_app = app.get();
    }
    std::exception_ptr failure;
    try {
        app->start();
        app->wait();
        common::log("Web Server Running");
    } catch (...) {
        // Kept instead of thrown on, so that the cleanup below runs the same way after a failure
        // and after a normal stop.
        failure = std::current_exception();
    }
    {
        // Gone before stop_web() returns, so a process that ends right after finds no server.
        std::lock_guard lk(running_mu);
        running_app = nullptr;
        // Destroyed under running_mu, which stop_web() holds while it calls stop(), so the object
        // cannot vanish during that call. The destructor's own stop() does not take this mutex and
        // cannot block on it.
        app.reset();
    }
    running_cv.notify_all();
    if (failure) std::rethrow_exception(failure);
}

// Stops the running console and waits until web() has destroyed it. Without a running one, it
// leaves the flag for a later web() and returns at once.
void stop_web() {
    std::unique_lock lk(running_mu);
    // Set under the lock before running_app is looked at: web() either sees the flag and does not
    // start, or has already registered its object, which is then stopped on the next line.
    web_stop_requested = true;
    if (running_app) running_app->stop();
    // Waiting releases running_mu, which web() needs for its cleanup. After ten seconds the call
    // returns even if the server is not gone yet.
    running_cv.wait_for(lk, std::chrono::seconds(10), [] { return running_app == nullptr; });
}

// Runs the console in a process of its own, with paths from the environment and no backend given.
// Returns 1 when web() throws and 0 after a normal stop.
int web_standalone_main() {
    std::string root = common::env_str("QIV_BASE_PATH");
    // Without QIV_BASE_PATH, the directory of the executable serves as the root.
    if (root.empty()) root = runtime::executable_dir();
    // With the root "/data/qiv" and QIV_MUSIC_PATH unset or empty, the result is
    // "/data/qiv/music". A set value is passed on unchanged, and a relative one is placed under
    // the root later by absolute_in().
    const auto dir = [&root](const char* env, const char* name) {
        const std::string v = common::env_str(env);
        return v.empty() ? (fs::path(root) / name).string() : v;
    };
    const std::string alarm = dir("QIV_ALARM_PATH", "alarm");
    const std::string music = dir("QIV_MUSIC_PATH", "music");
    const std::string azan = dir("QIV_AZAN_PATH", "azan");
    const std::string icon = dir("QIV_ICON_PATH", "icon");
    common::log("Starting standalone QIV web server...");
    common::log(" Base path : " + root);
    common::log(" Alarm path: " + alarm);
    common::log(" Music path: " + music);
    common::log(" Azan path : " + azan);
    common::log(" Icon path : " + icon);
    try {
        // Blocks here until the server is stopped.
        web(root, alarm, music, azan, icon);
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}

}  // namespace qiv::web::shell
