#pragma once
// A speech gateway on loopback HTTP: a transcription endpoint that checks the Bearer key and
// that the upload is a RIFF PCM mono 16 kHz 16-bit WAV, and a speech endpoint; both answer what
// the test sets. routes() mounts the same endpoints on another server (an HTTPS one).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qiv::web::core {
class HttpServer;
class Router;
}  // namespace qiv::web::core

namespace qiv::test {

struct GatewayAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
};

// What a transcription request carried; `problem` says why it was refused (empty: accepted).
struct SpeechUpload {
    std::string problem;
    std::string filename, content_type;
    std::string model, language, response_format;
    std::size_t wav_bytes = 0;
};

class SpeechGateway {
public:
    explicit SpeechGateway(std::string key);
    ~SpeechGateway();
    bool ok() const { return port_ != 0; }
    std::string stt_url() const;  // http://127.0.0.1:<port>/stt
    std::string tts_url() const;  // http://127.0.0.1:<port>/tts

    void set_stt(GatewayAnswer answer);
    void set_tts(GatewayAnswer answer);
    std::vector<SpeechUpload> uploads() const;
    std::vector<nlohmann::json> speech_requests() const;  // bodies, with "authorization" added

    // Mounts /stt and /tts on `router`; the gateway must outlive it.
    std::function<void(web::core::Router&)> routes();

private:
    std::string key_;
    mutable std::mutex mu_;
    GatewayAnswer stt_, tts_;
    std::vector<SpeechUpload> uploads_;
    std::vector<nlohmann::json> speech_;
    std::unique_ptr<web::core::HttpServer> server_;
    int port_ = 0;
};

// Why `wav` is not a RIFF PCM mono 16000 Hz 16-bit file; empty when it is.
std::string wav_problem(const std::string& wav);

}  // namespace qiv::test
