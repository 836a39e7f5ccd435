#pragma once
// What the SIP client needs of a call's media engine. The RTP engine implements it; until a
// call has media the client holds none.
namespace qiv::telephony {

class CallMedia {
public:
    virtual ~CallMedia() = default;
    // Levels 0..1; the engine clamps what it gets.
    virtual void set_tx_level(double level) = 0;  // microphone
    virtual void set_rx_level(double level) = 0;  // speaker
    virtual bool music_playing() const = 0;       // call music is being sent into the call
    virtual void stop_music() = 0;
    virtual void stop() = 0;
};

}  // namespace qiv::telephony
