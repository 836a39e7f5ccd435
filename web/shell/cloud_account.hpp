#pragma once
// Calls of the cloud account service with the console's own credentials: HTTPS verified
// against the trust store, never through a proxy. The device token goes to the service only.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.hpp"

namespace qiv::web::shell {

struct CloudCallResult {
    common::HttpResponse response;
    // An answer of 400 or more.
    bool http_error() const { return response.error.empty() && response.status >= 400; }
    // No answer at all (refused, time-out, TLS).
    bool url_error() const { return !response.error.empty() || response.status == 0; }
    // The failure was the TLS handshake or the certificate check.
    bool tls_failure() const;
    // The reason of a failure without an answer.
    std::string reason() const;
    // The error text of an HTTP error: the JSON body's `error` (or `alt_key`), else the body,
    // else the status line.
    std::string error_text(const char* alt_key = nullptr) const;
};

struct CloudDevice {
    std::string id;     // the device id
    std::string token;  // derived from the id; never shown
};

// The device id and token of this console.
CloudDevice cloud_device();

// METHOD <service base><path>; with `device` set the device headers go along; a JSON body is
// sent with its content type.
CloudCallResult cloud_account_call(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::ordered_json>& body,
                                   const CloudDevice* device, std::chrono::seconds timeout);

}  // namespace qiv::web::shell
