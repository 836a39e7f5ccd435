#pragma once
// The backend's side of telephony: brings the SIP engine up from the console settings, rings and
// notifies on incoming calls, and handles the qiv/sip/* commands from the broker.
#include <functional>
#include <memory>
#include <string>

#include "runtime/sip_service.hpp"

namespace qiv::telephony {

class DoorRegistry;
class SIPClient;

// Builds the native agent's client from its audio device and configuration folder; throws what
// went wrong.
using BaresipFactory =
    std::function<std::shared_ptr<SIPClient>(const std::string& audio_device, const std::string& config_dir)>;
// The door-station registry, made by `_init_fanvil`; null: none.
using DoorRegistryFactory = std::function<std::shared_ptr<DoorRegistry>()>;

// Empty factories: that part is not in this build ("baresip" then falls back to the own agent,
// and door commands only log).
std::unique_ptr<runtime::SipService> make_backend_sip(BaresipFactory baresip = nullptr,
                                                      DoorRegistryFactory doors = nullptr);

}  // namespace qiv::telephony
