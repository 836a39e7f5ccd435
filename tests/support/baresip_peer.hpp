#pragma once
// A real SIP peer for call media tests: baresip, auto-answering, with its sndfile module
// dumping the audio it decodes. We place the call ourselves with a bare INVITE so the media
// engine can be tested without the SIP agent.
#include "tests/support/test_paths.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qiv::common {
class Child;
}

namespace qiv::test {

// Moves the calling thread (and the threads and children it starts later) into a network
// namespace of its own with lo up and one extra address on it: baresip needs a non-loopback
// local address. Needs the root mapping that scripts/in-netns gives. Returns an error text.
std::string enter_private_network(std::string& local_ip);

class BaresipPeer {
public:
    struct Options {
        Options() = default;
        Options(std::string account_line, std::vector<std::string> extra = {})
            : account(std::move(account_line)), extra_config(std::move(extra)) {}
        // baresip's account line; the default answers every call itself and registers nowhere.
        std::string account = "<sip:peer@127.0.0.1>;regint=0;answermode=auto";
        // More configuration lines (video modules and devices, say).
        std::vector<std::string> extra_config;
    };
    BaresipPeer() : BaresipPeer(Options{}) {}
    explicit BaresipPeer(const Options& options);
    ~BaresipPeer();

    std::string start_error() const { return error_; }

    struct Media {
        std::string ip;
        int port = 0;
    };
    // Calls baresip offering one codec ("PCMU" or "G722") and telephone events, with our
    // media at 127.0.0.1:`rtp_port`; the answer's media address, or nullopt.
    std::optional<Media> call(int rtp_port, const std::string& codec);
    void hangup();
    // A command of baresip's own (its ctrl_tcp interface), e.g. "dial" with a URI, "hangup".
    bool command(const std::string& name, const std::string& params = "");

    // What baresip decoded from us (mono 16-bit), and its sample rate.
    std::vector<std::int16_t> decoded(int& rate) const;
    // baresip's own log so far.
    std::string log() const;

private:
    std::optional<std::string> transact(const std::string& request, const std::string& method);
    TempDir dir_{"qiv-baresip"};
    std::unique_ptr<common::Child> child_;
    std::jthread reader_;
    mutable std::mutex mu_;
    std::string log_;
    std::string error_;
    int sip_fd_ = -1;
    int sip_port_ = 0;
    int our_sip_port_ = 0;
    std::string call_id_, from_tag_, to_tag_, contact_;
    int cseq_ = 1;
};

// Power of `hz` in `samples` relative to their whole power (0..1), by the Goertzel filter.
double tone_share(const std::vector<std::int16_t>& samples, int rate, double hz);

// A 1 kHz sine written as a WAV file by sox.
bool make_tone_file(const std::string& path, double seconds, int hz = 1000);

}  // namespace qiv::test
