/*
 * Plays a speech service for tests: the constructor registers two POST handlers on a loopback
 * server, binds a port and starts serving. Each request is recorded before it is answered, so a
 * test can read back refused requests too. The answers to give and the records are shared between
 * the handlers and the test's own calls, and mu_ guards them; key_ keeps its constructed value and
 * is read without the lock. The handlers hold a pointer to the gateway, so when mounted on a
 * second server they fill the same records.
 */
#include "tests/support/speech_gateway.hpp"

#include <thread>

#include "common/fs.hpp"
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"
#include "web/core/router.hpp"

namespace qiv::test {

namespace core = web::core;

namespace {

// Builds a little-endian number from its highest byte down: 80 3E 00 00 gives 0x3E80, which is
// 16000. The caller must have checked that the string reaches that far.
unsigned le(const std::string& s, std::size_t at, int bytes) {
    unsigned v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

core::Response answer(const GatewayAnswer& a) {
    // A gateway slow to answer, as a test asked for.
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    return core::Response::text(a.body, a.status, a.content_type);
}

}  // namespace

std::string wav_problem(const std::string& wav) {
    // The size test comes first because the fixed offsets read below reach byte 43.
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 8, "WAVEfmt ") != 0)
        return "not RIFF/WAVE";
    if (le(wav, 20, 2) != 1) return "not PCM";
    if (le(wav, 22, 2) != 1) return "not mono";
    if (le(wav, 24, 4) != 16000) return "not 16000 Hz";
    if (le(wav, 34, 2) != 16) return "not 16-bit";
    // The data chunk must start at byte 36 and fill the rest of the file: 32000 bytes of samples
    // need a file of exactly 32044. A file with another chunk before the data is refused here.
    if (wav.compare(36, 4, "data") != 0 || le(wav, 40, 4) != wav.size() - 44) return "bad data chunk";
    return {};
}

SpeechGateway::SpeechGateway(std::string key) : key_(std::move(key)) {
    stt_.body = R"({"text": "", "confidence": 0.9})";
    tts_ = {200, "ID3\x03", "audio/mpeg", {}};
    server_ = std::make_unique<core::HttpServer>();
    routes()(server_->router());
    // Port 0 lets the system pick a free port, reported back in bound.port. When binding fails
    // port_ stays 0, which is what ok() tests.
    const auto bound = server_->listen({"http", "127.0.0.1", 0, nullptr, false, nullptr});
    if (!bound.ok) return;
    port_ = bound.port;
    server_->start();
}

SpeechGateway::~SpeechGateway() {
    if (server_) server_->stop();
}

std::string SpeechGateway::stt_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/stt";
}
std::string SpeechGateway::tts_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/tts";
}

void SpeechGateway::set_stt(GatewayAnswer a) {
    std::lock_guard lk(mu_);
    stt_ = std::move(a);
}
void SpeechGateway::set_tts(GatewayAnswer a) {
    std::lock_guard lk(mu_);
    tts_ = std::move(a);
}
std::vector<SpeechUpload> SpeechGateway::uploads() const {
    std::lock_guard lk(mu_);
    return uploads_;
}
std::vector<nlohmann::json> SpeechGateway::speech_requests() const {
    std::lock_guard lk(mu_);
    return speech_;
}

std::function<void(core::Router&)> SpeechGateway::routes() {
    return [this](core::Router& router) {
        router.post(
            "/stt",
            [this](core::Request& req) {
                SpeechUpload up;
                up.model = req.form_field("model").value_or("");
                up.language = req.form_field("language").value_or("");
                up.response_format = req.form_field("response_format").value_or("");
                const auto* file = req.file("file");
                // The key is judged before the file, so a request lacking both is recorded as a
                // bad key and gets 401 rather than 400.
                if (req.headers.value("authorization") != "Bearer " + key_) {
                    up.problem = "bad key";
                } else if (!file) {
                    up.problem = "no file part";
                } else {
                    up.filename = file->filename;
                    up.content_type = file->content_type;
                    const auto wav = common::read_file(file->path).value_or("");
                    up.wav_bytes = wav.size();
                    up.problem = wav_problem(wav);
                }
                GatewayAnswer a;
                {
                    // One lock covers the record and the copy of the answer. The delay is slept
                    // later, outside the lock, so a slow answer does not hold up set_stt() or
                    // uploads().
                    std::lock_guard lk(mu_);
                    uploads_.push_back(up);
                    a = stt_;
                }
                if (up.problem == "bad key") return core::Response::text("unauthorized", 401);
                if (!up.problem.empty()) return core::Response::text(up.problem, 400);
                return answer(a);
            },
            core::RouteOptions{1u << 20, true, {}});
        router.post("/tts", [this](core::Request& req) {
            // With exceptions off, malformed JSON gives a discarded value; that, an array or a
            // number is replaced by an empty object so the two headers can be added as keys.
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (!body.is_object()) body = nlohmann::json::object();
            body["authorization"] = req.headers.value("authorization");
            body["accept"] = req.headers.value("accept");
            GatewayAnswer a;
            {
                std::lock_guard lk(mu_);
                speech_.push_back(body);
                a = tts_;
            }
            if (body["authorization"] != "Bearer " + key_) return core::Response::text("unauthorized", 401);
            return answer(a);
        });
    };
}

}  // namespace qiv::test
