/*
 * Starts an encoder, trying GStreamer first when the settings ask for it and then ffmpeg. The
 * request supplies the steps as callbacks, including one that may refuse the fallback.
 * choose_engine only predicts from availability, whereas make_encoder reports the engine it went
 * on to use.
 */
#include "audio/encoder_factory.hpp"

#include <exception>

namespace qiv::audio {

EncoderEngine choose_engine(const EncoderSettings& settings) {
    return settings.use_gstreamer && settings.engine && settings.engine->available()
               ? EncoderEngine::gstreamer
               : EncoderEngine::ffmpeg;
}

EncoderStart make_encoder(const EncoderSettings& settings, const EncoderRequest& request) {
    EncoderStart out;
    // Without a callback, falling back is allowed.
    const auto fall_back = [&](EncoderFallback why, const std::string& error) {
        return !request.fall_back || request.fall_back(why, error);
    };
    if (settings.use_gstreamer) {
        GStreamerEngine* engine = settings.engine;
        if (!engine || !engine->available()) {
            if (!fall_back(EncoderFallback::unavailable, "GStreamer engine unavailable")) return out;
        } else {
            std::string error;
            std::string stream_id;
            std::shared_ptr<GStreamerSession> session;
            bool started = false;
            bool threw = false;
            try {
                const auto spec = request.session ? request.session() : std::nullopt;
                // No session description ends the whole start: ffmpeg is not tried and fall_back
                // is not asked.
                if (!spec) return out;
                stream_id = spec->stream_id;
                session = engine->create_or_replace(*spec, &error);
                if (session) {
                    const auto played = session->play();
                    error = played.error;
                    // A successful play() is enough unless start_wait is set; then
                    // wait_until_started must succeed too.
                    started = played.ok &&
                              (!request.start_wait || session->wait_until_started(*request.start_wait));
                }
            } catch (const std::exception& e) {
                error = e.what();
                threw = true;
            }
            if (started) {
                out.process = std::make_shared<GstPseudoProcess>(session, request.clock, engine);
                if (request.start_offset > 0) out.process->seek(request.start_offset);
                out.engine = EncoderEngine::gstreamer;
                return out;
            }
            // Removal comes before fall_back is asked, so it happens even when the fallback is
            // refused. stream_id is declared outside the try block to be available here after an
            // exception.
            if (session) engine->remove(stream_id);
            if (!fall_back(threw ? EncoderFallback::failed : EncoderFallback::not_started, error)) return out;
        }
    }
    if (!request.start_ffmpeg) return out;
    out.engine = EncoderEngine::ffmpeg;
    out.process = request.start_ffmpeg();
    return out;
}

}  // namespace qiv::audio
