/*
 * Serves the voice assistant over the web console's HTTP routes: settings, switch groups, one
 * listening round and status. A request passes refuse() first, then app() picks the backend's
 * voice application or the routes' own, and the automation functions do the work on it. The
 * assistant is built by the first listen or status request that finds none, while the settings
 * routes use one only if it already runs. Exceptions caught in the handlers become JSON errors
 * with status 500.
 */
#include "web/shell/voice_routes.hpp"

#include <nlohmann/json.hpp>

#include "automation/relay_string.hpp"
#include "automation/voice_app.hpp"
#include "automation/voice_assistant.hpp"
#include "automation/voice_config.hpp"
#include "automation/voice_switches.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;
using ordered_json = nlohmann::ordered_json;

Response failure(const std::string& error, int status) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, status);
}

// Keys never leave the console: blanked, with flags saying whether one is stored.
ordered_json safe_config(ordered_json cfg) {
    // The flag is computed before the key is blanked; the other order would report false for a
    // stored key. A key " abc " gives "" with its _set flag true, and a key of spaces alone gives
    // false.
    for (const char* key : {"stt_api_key", "tts_api_key"}) {
        const bool set = !common::trim(automation::voice_text(cfg, key)).empty();
        cfg[key] = "";
        cfg[std::string(key) + "_set"] = set;
    }
    return cfg;
}

// A key the page sent back masked, or not at all, keeps the stored one.
void drop_masked_key(ordered_json& cfg, const char* key, std::initializer_list<const char*> masks) {
    // Masks match as prefixes after trimming, so "***1234" counts as masked with the mask "***".
    // Erasing the key differs from saving an empty one: the saving code then gets no value for it.
    // An empty text is treated as masked too.
    const auto it = cfg.find(key);
    if (it == cfg.end()) return;
    const auto text = common::trim(automation::voice_text(cfg, key));
    bool masked = text.empty();
    for (const char* m : masks) masked = masked || text.rfind(m, 0) == 0;
    if (masked) cfg.erase(key);
}

// `_voice_relay_publish`: the relay hook lent to the assistant, through the web's own publisher.
bool _voice_relay_publish(const std::string& raw_serial, long long number, const std::string& state) {
    // The serial becomes part of the topic: " 12 " is trimmed and gives "/QIV/relay12/in/string".
    // Without a serial there is no relay to address, and relay numbers start at 1, so 0 is refused
    // before publishing.
    const std::string serial = common::trim(raw_serial);
    if (serial.empty() || number < 1) return false;
    const std::string topic = "/QIV/relay" + serial + "/in/string";
    const std::string payload = automation::voice_relay_command(number, state);
    if (!MQTT_PUB(topic, payload, false)) {
        common::log("⚠️ Voice relay publish failed: " + topic);
        return false;
    }
    common::log("🎙️ Voice relay publish: " + topic + " " + payload);
    return true;
}

// One object serves every voice route, so build_mu_ covers first requests that arrive on different
// threads.
class VoiceRoutes {
public:
    VoiceRoutes(RouteGuards& guards, const std::filesystem::path& root,
                std::function<std::shared_ptr<automation::VoiceApp>()> backend_app)
        : guards_(guards),
          own_(std::make_shared<automation::PathVoiceApp>(root.string())),
          backend_app_(std::move(backend_app)) {}

    // The backend is asked again on each call; without a getter, or when it returns null, the
    // routes' own object is used.
    std::shared_ptr<automation::VoiceApp> app() const {
        if (backend_app_)
            if (auto app = backend_app_()) return app;
        return own_;
    }

    // `_voice_assistant_ref`: the backend's assistant, else one built on first use; null when
    // building failed.
    std::shared_ptr<automation::VoiceAssistant> assistant(const std::shared_ptr<automation::VoiceApp>& app) {
        // Set before the lookup, so an assistant that already exists in the backend also gets the
        // web's publisher.
        app->set_voice_relay_publish(_voice_relay_publish);
        if (auto live = app->voice_assistant()) return live;
        // The second lookup under the lock matters: of two first requests, the one that waited
        // here finds the assistant the other has just stored and does not start a second one.
        std::lock_guard lk(build_mu_);
        if (auto live = app->voice_assistant()) return live;
        try {
            auto built = std::make_shared<automation::VoiceAssistant>(*app);
            built->start();
            // Stored only after start() returned. When construction or start() throws, nothing is
            // stored and the next request tries again.
            app->set_voice_assistant(built);
            return built;
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ voice assistant lazy init failed: ") + e.what());
            return nullptr;
        }
    }

    Response listen(Request& req) {
        auto g = guard_request(req);
        if (auto no = refuse(g)) return *no;
        const auto app = this->app();
        auto va = assistant(app);
        if (!va) return failure("voice_not_initialized", 503);
        try {
            // Fresh switch sources are wanted but not required: a failure here is ignored and
            // listening goes ahead.
            automation::hydrate_app_switch_sources(app.get());
        } catch (const std::exception&) {
        }
        try {
            const auto result = va->listen_once();
            // The outer success repeats the one in the result, or is false when the result has
            // none, so a round without success still answers with the default status.
            return Response::json(
                ordered_json{{"success", result.value("success", false)}, {"result", result}});
        } catch (const std::exception& e) {
            return failure(e.what(), 500);
        }
    }

    Response status(Request& req) {
        auto g = guard_request(req);
        if (auto no = refuse(g)) return *no;
        auto va = assistant(this->app());
        if (!va)
            return Response::json(ordered_json{{"success", false},
                                               {"error", "voice_not_initialized"},
                                               {"status", ordered_json::object()}},
                                  503);
        try {
            return Response::json(ordered_json{{"success", true}, {"status", va->status()}});
        } catch (const std::exception& e) {
            return failure(e.what(), 500);
        }
    }

    // The "voice" guard: a logged-in session or the console itself.
    std::optional<Response> refuse(GuardRequest& g) {
        // The console itself passes without a login. A refused request returns before
        // ensure_localhost_session(), so that call is reached only by requests that were let in.
        if (!is_localhost(g) && !guards_.require_login(g)) return to_response(not_logged_in());
        guards_.ensure_localhost_session(g);
        return std::nullopt;
    }

    Response get_config(Request& req) {
        auto g = guard_request(req);
        if (auto no = refuse(g)) return *no;
        const auto app = this->app();
        ordered_json catalog = ordered_json::array();
        try {
            // Settings may have changed on disk since they were cached, so they are read again
            // first; when that fails, the answer is built from what the application has.
            app->reload_config_cache_from_disk();
        } catch (const std::exception&) {
        }
        try {
            // When hydrating or listing fails, the catalog stays an empty array and the page still
            // gets its settings.
            automation::hydrate_app_switch_sources(app.get());
            catalog = automation::list_voice_alias_catalog(app.get());
        } catch (const std::exception& e) {
            common::log(std::string("voice alias catalog failed: ") + e.what());
        }
        ordered_json status = ordered_json::object();
        // Unlike the status route, reading the settings starts no assistant; without one, or when
        // it throws, status is {}.
        if (auto va = app->voice_assistant()) try {
                status = va->status();
            } catch (const std::exception&) {
            }
        return Response::json(ordered_json{{"success", true},
                                           {"config", safe_config(automation::load_voice_config(app.get()))},
                                           {"defaults", safe_config(automation::factory_voice_config())},
                                           {"status", status},
                                           {"alias_catalog", catalog}});
    }

    Response post_config(Request& req) {
        auto g = guard_request(req);
        if (auto no = refuse(g)) return *no;
        // Changing settings takes more than the login that refuse() accepts: a remote user needs
        // admin rights as well.
        if (!is_localhost(g) && !guards_._admin_api_allowed(g)) return to_response(abort_forbidden());
        const auto app = this->app();
        try {
            const auto body = req.json_body().value_or(ordered_json::object());
            // Only the JSON value true resets; 1 or "true" does not match and the body goes on as
            // an ordinary save.
            if (body.is_object() && body.contains("reset_defaults") && body["reset_defaults"] == true) {
                const auto saved =
                    automation::save_voice_config(app.get(), automation::factory_voice_config(), true);
                if (auto va = app->voice_assistant()) va->reload_config();
                return Response::json(
                    ordered_json{{"success", true}, {"config", safe_config(saved)}, {"reset", true}});
            }
            // The settings may come wrapped, as {"config": {...}}, or as the body itself. A
            // request without a readable JSON body counts as {} and passes the object check; a
            // list or a number gets 400.
            ordered_json cfg = body.is_object() && body.contains("config") ? body["config"] : body;
            if (!cfg.is_object()) return failure("invalid_config", 400);
            drop_masked_key(cfg, "stt_api_key", {"***"});
            drop_masked_key(cfg, "tts_api_key", {"***", "••"});
            const auto saved = automation::save_voice_config(app.get(), cfg);
            // A running assistant takes the new settings at once; with none running there is
            // nothing to reload.
            if (auto va = app->voice_assistant()) va->reload_config();
            return Response::json(ordered_json{{"success", true}, {"config", safe_config(saved)}});
        } catch (const std::exception& e) {
            return failure(e.what(), 500);
        }
    }

    Response get_key_groups(Request& req) {
        auto g = guard_request(req);
        if (auto no = refuse(g)) return *no;
        const auto app = this->app();
        try {
            automation::hydrate_app_switch_sources(app.get());
            return Response::json(
                ordered_json{{"success", true},
                             {"groups", automation::load_voice_key_groups(app.get())},
                             {"alias_catalog", automation::list_voice_alias_catalog(app.get())},
                             {"path", automation::voice_key_groups_path(app.get()).string()}});
        } catch (const std::exception& e) {
            return failure(e.what(), 500);
        }
    }

    Response post_key_groups(Request& req) {
        auto g = guard_request(req);
        if (auto no = refuse(g)) return *no;
        const auto app = this->app();
        try {
            // The default here is null rather than {}, so a request without a readable body fails
            // the list check and gets 400 instead of replacing the groups.
            const auto body = req.json_body().value_or(ordered_json());
            ordered_json groups = body.is_object() && body.contains("groups") ? body["groups"] : body;
            if (!groups.is_array()) return failure("groups_must_be_list", 400);
            const auto cleaned = automation::save_voice_key_groups(app.get(), groups);
            // Hydrated after the save, so the switch sources are refreshed with the new groups in
            // place. The answer gives the cleaned list and its count, which may differ from what
            // was sent.
            automation::hydrate_app_switch_sources(app.get());
            return Response::json(
                ordered_json{{"success", true},
                             {"count", cleaned.size()},
                             {"groups", cleaned},
                             {"path", automation::voice_key_groups_path(app.get()).string()}});
        } catch (const std::exception& e) {
            return failure(e.what(), 500);
        }
    }

private:
    // Held by reference, so the guards must outlive the router's handlers.
    RouteGuards& guards_;
    // Held for the whole first build, start() included; other requests that find no assistant wait
    // on it.
    std::mutex build_mu_;
    const std::shared_ptr<automation::VoiceApp> own_;
    const std::function<std::shared_ptr<automation::VoiceApp>()> backend_app_;
};

}  // namespace

void register_voice_routes(core::Router& router, RouteGuards& guards,
                           const std::filesystem::path& install_root,
                           std::function<std::shared_ptr<automation::VoiceApp>()> backend_app) {
    // Each handler holds a share of the object, which therefore lives as long as the router keeps
    // one of them.
    auto routes = std::make_shared<VoiceRoutes>(guards, install_root, std::move(backend_app));
    router.get("/api/voice/config", [routes](Request& req) { return routes->get_config(req); });
    router.post("/api/voice/config", [routes](Request& req) { return routes->post_config(req); });
    router.get("/api/voice/key_groups", [routes](Request& req) { return routes->get_key_groups(req); });
    router.post("/api/voice/key_groups", [routes](Request& req) { return routes->post_key_groups(req); });
    router.post("/api/voice/listen", [routes](Request& req) { return routes->listen(req); });
    router.get("/api/voice/status", [routes](Request& req) { return routes->status(req); });
}

}  // namespace qiv::web::shell
