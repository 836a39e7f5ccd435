#pragma once
// What the voice settings and switch lookups read of the running backend.
#include <memory>

namespace qiv::automation {
class VoiceApp;
}

namespace qiv::runtime::app {

class QIVApp;

// Lives no longer than `app`.
std::shared_ptr<automation::VoiceApp> make_backend_voice_app(QIVApp& app);

// Builds and starts the voice assistant on `voice` ("✅ Voice assistant initialized"); a failure
// only disables voice. Stopping waits for replies still speaking.
void start_voice_assistant(automation::VoiceApp& voice);
void stop_voice_assistant(automation::VoiceApp& voice);

}  // namespace qiv::runtime::app
