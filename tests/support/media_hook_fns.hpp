/*
 * Turns plain functions into the interfaces through which the media part reaches the rest of the
 * program. A test sets the functions it cares about, calls add_to() to point the context at this
 * object, and then builds the media part from that context. Each override looks up its function
 * when called and forwards the arguments, or gives a default if the function is empty. Nothing
 * here takes a lock, so functions run on the calling thread and must guard what they share with
 * the test.
 */
#pragma once
// The media part's links filled with functions, so a test states only what it watches. A part
// reaches the media part when one of its functions is set; an empty function in it does what the
// media part does without that part (an empty JSON writer writes the file itself).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/store_file.hpp"
#include "web/media/web_media.hpp"

namespace qiv::test {

// One object serves all seven interfaces, and the context keeps plain pointers to it. It must
// therefore stay at the same address after add_to(); a copy would not be the object that gets
// called.
struct MediaHookFns final : web::media::MediaPublisher,
                            web::media::MediaBrokerSettings,
                            web::media::MediaAccess,
                            web::media::MediaOtherSenders,
                            web::media::MusicGuards,
                            web::media::MusicStore,
                            web::media::MusicReceivers {
    using ordered_json = nlohmann::ordered_json;
    using TopicFn = std::function<void(const std::string& topic, const std::string& payload)>;

    // The functions stand in groups, one for each interface, and add_to() decides by group:
    // setting one function links the whole interface, and its empty neighbours then answer with
    // their defaults.
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish_fn;
    std::function<std::optional<std::string>(const std::string& topic, const std::string& payload,
                                             std::chrono::milliseconds wait)>
        publish_confirmed_fn;

    std::function<std::string()> console_name_fn;
    std::function<std::optional<common::BrokerAddress>()> broker_fn;

    std::function<bool(web::core::Request&)> may_control_fn;

    std::function<void(int port)> stop_receivers_on_port_fn;
    std::function<void(int port, const std::string& except_web_client_id, bool publish_stops)>
        stop_on_port_fn;
    std::function<void(int port, const std::string& web_client_id)> stop_cast_on_port_fn;
    std::function<std::vector<std::pair<int, std::string>>()> active_ports_fn;
    TopicFn paging_message_fn;
    std::function<void(const std::string& type, const nlohmann::ordered_json& data)> broadcast_fn;

    // With any one of these set, the empty bool guards answer false. A test that sets only
    // caller_fn thus also gets false from require_login() and require_permission().
    std::function<bool(web::core::Request&)> require_login_fn;
    std::function<bool(web::core::Request&, std::string_view resource)> require_permission_fn;
    std::function<bool(web::core::Request&)> logged_in_fn;
    std::function<void(web::core::Request&)> ensure_localhost_session_fn;
    std::function<web::media::WebCaller(web::core::Request&)> caller_fn;

    std::function<ordered_json()> console_settings_fn;
    std::function<ordered_json()> mqtt_config_fn;
    std::function<ordered_json(const ordered_json& config, web::core::Request& req)> browser_mqtt_config_fn;
    std::function<bool(const std::filesystem::path&, const ordered_json&, int indent, std::string* error)>
        write_json_fn;
    std::function<bool(const ordered_json& presets)> save_music_presets_fn;

    std::function<ordered_json()> airplay_status_fn;
    std::function<ordered_json()> stop_airplay_fn;
    std::function<ordered_json()> stop_dlna_fn;

    // Lives as long as the media part built with it.
    void add_to(web::media::MediaContext& ctx) {
        // Only sets pointers and never clears them, so links already in the context for other
        // groups stay. A function set later in a linked group still takes effect; the first one of
        // an unlinked group needs another add_to().
        if (publish_fn || publish_confirmed_fn) ctx.publisher = this;
        if (console_name_fn || broker_fn) ctx.broker_settings = this;
        if (may_control_fn) ctx.access = this;
        if (stop_receivers_on_port_fn || stop_on_port_fn || stop_cast_on_port_fn || active_ports_fn ||
            paging_message_fn || broadcast_fn)
            ctx.others = this;
        if (require_login_fn || require_permission_fn || logged_in_fn || ensure_localhost_session_fn ||
            caller_fn)
            ctx.music_guards = this;
        if (console_settings_fn || mqtt_config_fn || browser_mqtt_config_fn || write_json_fn ||
            save_music_presets_fn)
            ctx.music_store = this;
        if (airplay_status_fn || stop_airplay_fn || stop_dlna_fn) ctx.receivers = this;
    }

    // Forwards to fn, or returns a value-initialised result if it is empty: false, an empty
    // string, an empty optional, or nothing for void. Overrides whose default must differ from
    // that test their function themselves.
    template <class Fn, class... Args>
    static auto call(const Fn& fn, Args&&... args) {
        using R = decltype(fn(std::forward<Args>(args)...));
        // Calling an empty std::function would throw bad_function_call. R() also keeps both
        // returns at the same type, which the deduced return type requires, and is valid for void.
        if (!fn) return R();
        return fn(std::forward<Args>(args)...);
    }

    void publish(const std::string& topic, const std::string& payload, bool retain) override {
        call(publish_fn, topic, payload, retain);
    }
    std::optional<std::string> publish_confirmed(const std::string& topic, const std::string& payload,
                                                 std::chrono::milliseconds wait) override {
        // call() would return nullopt here, which is a different answer from a text. So a test
        // that sets only publish_fn gets "no publisher" for its confirmed sends.
        if (!publish_confirmed_fn) return "no publisher";
        return publish_confirmed_fn(topic, payload, wait);
    }

    std::string console_name() override { return call(console_name_fn); }
    // Without broker_fn this is nullopt, meaning no address at all, not an address with empty
    // fields.
    std::optional<common::BrokerAddress> broker() override { return call(broker_fn); }

    bool may_control(web::core::Request& req) override { return call(may_control_fn, req); }

    void stop_receivers_on_port(int port) override { call(stop_receivers_on_port_fn, port); }
    void stop_on_port(int port, const std::string& except_web_client_id, bool publish_stops) override {
        call(stop_on_port_fn, port, except_web_client_id, publish_stops);
    }
    void stop_cast_on_port(int port, const std::string& web_client_id) override {
        call(stop_cast_on_port_fn, port, web_client_id);
    }
    // The default is an empty list, so no port counts as active.
    std::vector<std::pair<int, std::string>> active_ports() override { return call(active_ports_fn); }
    void paging_message(const std::string& topic, const std::string& payload) override {
        call(paging_message_fn, topic, payload);
    }
    void broadcast(const std::string& type, const nlohmann::ordered_json& data) override {
        call(broadcast_fn, type, data);
    }

    bool require_login(web::core::Request& req) override { return call(require_login_fn, req); }
    bool require_permission(web::core::Request& req, std::string_view resource) override {
        return call(require_permission_fn, req, resource);
    }
    bool logged_in(web::core::Request& req) override { return call(logged_in_fn, req); }
    void ensure_localhost_session(web::core::Request& req) override {
        call(ensure_localhost_session_fn, req);
    }
    web::media::WebCaller caller(web::core::Request& req) override { return call(caller_fn, req); }

    // The default is a JSON null, not an empty object; a test whose code reads keys from it should
    // set the function. The same holds for mqtt_config().
    ordered_json console_settings() override { return call(console_settings_fn); }
    ordered_json mqtt_config() override { return call(mqtt_config_fn); }
    ordered_json browser_mqtt_config(const ordered_json& config, web::core::Request& req) override {
        // Without a function the configuration comes back unchanged, where call() would have
        // turned it into null.
        return browser_mqtt_config_fn ? browser_mqtt_config_fn(config, req) : config;
    }
    bool write_json(const std::filesystem::path& path, const ordered_json& data, int indent,
                    std::string* error) override {
        // A set function takes over completely and no file is written unless it does so itself.
        // Its result and `error` go straight back to the caller.
        if (write_json_fn) return write_json_fn(path, data, indent, error);
        // Only 4 selects the four-space style; any other indent is written with two.
        const auto style = indent == 4 ? common::JsonStyle::Indent4 : common::JsonStyle::Indent2;
        return common::write_store(path, common::dumps(data, style), error);
    }
    bool save_music_presets(const ordered_json& presets) override {
        // Unlike write_json(), the default stores nothing and reports false.
        return call(save_music_presets_fn, presets);
    }

    ordered_json airplay_status() override {
        // The default is a complete status object, so a caller can read "active" without a
        // function being set.
        return airplay_status_fn ? airplay_status_fn() : ordered_json{{"active", false}};
    }
    ordered_json stop_airplay() override {
        // Stopping what is not running counts as success, so the default answers true with a
        // message; stop_dlna() follows the same pattern.
        return stop_airplay_fn ? stop_airplay_fn()
                               : ordered_json{{"success", true}, {"message", "AirPlay was not active"}};
    }
    ordered_json stop_dlna() override {
        return stop_dlna_fn ? stop_dlna_fn()
                            : ordered_json{{"success", true}, {"message", "DLNA was not active"}};
    }
};

}  // namespace qiv::test
