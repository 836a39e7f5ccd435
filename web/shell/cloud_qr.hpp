#pragma once
// The QR code that pairs a phone with the console: the cloud app's address for this device, or
// the bare device id, as a PNG.
#include <optional>
#include <string>
#include <string_view>

namespace qiv::web::core {
class Request;
class Response;
}  // namespace qiv::web::core

namespace qiv::web::shell {

// `text` as a QR symbol (version 1 growing to fit, level M), 10 pixels a module, a quiet zone of
// 2 modules, black on white; nullopt when it cannot be encoded.
std::optional<std::string> qr_png(std::string_view text);

// GET /api/cloud_qr: query `device_id` (else the hardware serial; "qiv-device" when unknown) and
// `content` ("uuid": the id itself, else the app address with "?device=<id>").
core::Response cloud_qr_response(const core::Request& req);

}  // namespace qiv::web::shell
