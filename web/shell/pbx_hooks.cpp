/*
 * Builds the context through which the PBX routes reach the shell's functions. Its callbacks
 * mostly forward: the three guard callbacks first turn the core request into a guard request and
 * then ask the RouteGuards object. That object is captured by reference and not owned, so it must
 * outlive the returned context and each copy of its callbacks.
 */
#include "web/shell/pbx_hooks.hpp"

#include <nlohmann/json.hpp>

#include "web/shell/auth_http.hpp"
#include "web/shell/json_store.hpp"
#include "web/shell/mqtt_publisher.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

std::shared_ptr<const devices::PbxRoutesContext> pbx_context(RouteGuards& guards,
                                                             std::filesystem::path install_root) {
    auto ctx = std::make_shared<devices::PbxRoutesContext>();
    ctx->install_root = std::move(install_root);
    // The setting is looked up at each call, not when the context is built. A missing key, a value
    // of another type or an exception ends in 5062.
    ctx->console_sip_port = [] {
        try {
            const auto cfg = read_set_console();
            if (cfg.is_object() && cfg.contains("sip_port")) {
                const auto& v = cfg["sip_port"];
                if (v.is_number_integer()) return v.get<int>();
                // The text "5070" gives 5070, while "abc" makes std::stoi throw, which the catch
                // below turns into the default.
                if (v.is_string()) return std::stoi(v.get<std::string>());
            }
        } catch (const std::exception&) {
        }
        return 5062;
    };
    // The document holds the phones' passwords and the manager secret.
    ctx->write_json = [](const std::filesystem::path& path, const nlohmann::ordered_json& doc) {
        return _write_json_file(path, doc, true);
    };
    ctx->publish_async = [](const std::string& topic, const std::string& payload, bool retain) {
        MQTT_PUB_ASYNC(topic, payload, retain);
    };
    ctx->require_login = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards.require_login(g);
    };
    ctx->require_permission = [&guards](core::Request& req, std::string_view resource) {
        auto g = guard_request(req);
        return guards.require_permission(g, resource);
    };
    ctx->asterisk_admin_allowed = [&guards](core::Request& req) {
        auto g = guard_request(req);
        return guards._asterisk_admin_allowed(g);
    };
    return ctx;
}

}  // namespace qiv::web::shell
