/*
 * Draws a text as a QR symbol into a grey pixel buffer and packs that as a PNG in memory. The
 * route picks the text from the query, or from the hardware serial, and asks for the image; if
 * that throws or can't be encoded, it draws the plain app address instead, and answers 404 only
 * when that fails too.
 */
#include "web/shell/cloud_qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "runtime/build_settings.hpp"
#include "runtime/cloud_identity.hpp"
#include "web/core/http.hpp"

namespace qiv::web::shell {

namespace {

constexpr int kModulePixels = 10;
constexpr int kQuietModules = 2;

}  // namespace

std::optional<std::string> qr_png(std::string_view text) {
    // The encoder reads up to a terminating zero, which a string_view need not have.
    const std::string data(text);
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(data.c_str(), 1, QR_ECLEVEL_M), QRcode_free);
    if (!code) return std::nullopt;
    // The quiet zone counts on both sides: a symbol 21 modules wide gives 21 + 4 = 25 modules, so
    // 250 pixels a side.
    const int modules = code->width + 2 * kQuietModules;
    const int side = modules * kModulePixels;
    // All white at first, one byte a pixel; only dark modules are painted.
    std::vector<png_byte> pixels(static_cast<std::size_t>(side) * side, 255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x) {
            // The lowest bit of a module's byte is its colour, 1 for black; the other bits
            // describe its role.
            if (!(code->data[y * code->width + x] & 1)) continue;
            const int px = (x + kQuietModules) * kModulePixels, py = (y + kQuietModules) * kModulePixels;
            for (int dy = 0; dy < kModulePixels; ++dy)
                for (int dx = 0; dx < kModulePixels; ++dx)
                    pixels[static_cast<std::size_t>(py + dy) * side + px + dx] = 0;
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(side);
    image.height = static_cast<png_uint_32>(side);
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // With no buffer this call only reports the size needed; the second one writes the image.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

core::Response cloud_qr_response(const core::Request& req) {
    const auto app = runtime::cloud_app_url();
    try {
        std::string id = common::trim(req.query_param("device_id").value_or(""));
        // A blank `device_id` counts as absent, because it was trimmed first.
        if (id.empty()) id = runtime::get_device_serial();
        if (id.empty() || id == "Error") id = "qiv-device";
        const bool bare = common::to_lower(common::trim(req.query_param("content").value_or(""))) == "uuid";
        if (auto png = qr_png(bare ? id : app + "?device=" + common::percent_encode(id))) {
            auto answer = core::Response::text(std::move(*png), 200, "image/png");
            answer.headers.set("Cache-Control", "public, max-age=86400");
            return answer;
        }
    } catch (const std::exception&) {
    }
    if (auto png = qr_png(app)) {
        auto answer = core::Response::text(std::move(*png), 200, "image/png");
        // The stand-by image lacks the device, so it must not be kept for a day like the real one.
        answer.headers.set("Cache-Control", "no-cache");
        return answer;
    }
    return core::Response::text("", 404);
}

}  // namespace qiv::web::shell
