#pragma once
// Music sent into a call: an audio file decoded by an ffmpeg child to 16-bit mono PCM at the
// call's sample rate, handed out in frames as it streams in.
#include <condition_variable>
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

namespace qiv::telephony {

class CallMusic {
public:
    explicit CallMusic(std::string ffmpeg = "ffmpeg");
    ~CallMusic();
    CallMusic(const CallMusic&) = delete;
    CallMusic& operator=(const CallMusic&) = delete;

    // Starts decoding `path`; false when there is nothing to play or ffmpeg cannot be started.
    bool start(const std::string& path, int sample_rate);
    // Ends the decoder and forgets the music.
    void stop();

    enum class Take { frame, none, finished };
    // Next frame of `samples` samples for the send thread. `finished` is returned once, when
    // the end of the music has been reached and sent.
    Take next_frame(std::size_t samples, std::vector<std::int16_t>& out);

    bool playing() const;
    bool loading() const;

private:
    void read_loop(std::stop_token st, int fd, std::uint64_t generation, std::string path,
                   std::size_t prebuffer);
    void stop_decoder(std::unique_lock<std::mutex>& lock);

    const std::string ffmpeg_;
    mutable std::mutex mu_;
    std::condition_variable_any space_;  // the reader waits here while far ahead of playback
    std::string file_;
    std::vector<std::uint8_t> buffer_;  // bytes from `base_` on
    std::size_t base_ = 0;              // bytes already dropped from the front
    std::size_t pos_ = 0;               // absolute read position in bytes
    std::size_t max_ahead_ = 0;
    bool loading_ = false;
    bool done_ = false;
    bool playing_ = false;
    std::uint64_t generation_ = 0;
    unsigned frames_sent_ = 0;
    std::unique_ptr<common::Child> child_;
    std::jthread reader_;
};

}  // namespace qiv::telephony
