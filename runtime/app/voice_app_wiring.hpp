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

}  // namespace qiv::runtime::app
