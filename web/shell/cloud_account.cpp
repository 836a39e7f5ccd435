/*
 * Sends one request to the cloud account service and turns the outcome into text a route can show.
 * The device identity is made first and passed by pointer to the call, which puts its id and token
 * into headers. The result keeps the raw response; its predicates separate error answers from
 * missing ones, and each text helper serves one of those two kinds.
 */
#include "web/shell/cloud_account.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_identity.hpp"

namespace qiv::web::shell {

bool CloudCallResult::tls_failure() const {
    if (!url_error()) return false;
    if (response.tls_failed) return true;
    // Upper case makes the search blind to case: "ssl connect error" matches the mark "SSL".
    const auto text = common::to_upper(response.error);
    for (const char* mark : {"CERTIFICATE", "SSL", "[ERRNO 0]"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

std::string CloudCallResult::reason() const {
    return response.error.empty() ? "no answer" : response.error;
}

std::string CloudCallResult::error_text(const char* alt_key) const {
    if (const auto body = response.json(); body && body->is_object()) {
        for (const char* key : {"error", alt_key}) {
            // A null `alt_key` is skipped, and a null member falls through to the next key.
            if (!key) continue;
            const auto it = body->find(key);
            if (it != body->end() && !it->is_null())
                return it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    if (!response.body.empty()) return response.body;
    return "HTTP Error " + std::to_string(response.status);
}

CloudDevice cloud_device() {
    CloudDevice d;
    d.id = runtime::get_cloud_device_uuid();
    // Without a usable id the token stays empty, as there is nothing to derive it from.
    if (!d.id.empty() && d.id != "Error") d.token = runtime::derive_cloud_password(d.id);
    return d;
}

CloudCallResult cloud_account_call(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::ordered_json>& body,
                                   const CloudDevice* device, std::chrono::seconds timeout) {
    common::HttpOptions opts;
    opts.timeout = timeout;
    opts.bypass_proxy = true;
    if (device) {
        opts.headers.emplace_back("X-Device-Uuid", device->id);
        opts.headers.emplace_back("X-Device-Token", device->token);
    }
    const std::string url = runtime::cloud_account_service_url() + path;
    CloudCallResult r;
    // GET and DELETE ignore `body`; other methods go out as a JSON POST, with {} when no body is
    // given.
    if (method == "GET")
        r.response = common::http_get(url, opts);
    else if (method == "DELETE")
        r.response = common::http_delete(url, opts);
    else
        r.response = common::http_post_json(url, body.value_or(nlohmann::ordered_json::object()), opts);
    return r;
}

}  // namespace qiv::web::shell
