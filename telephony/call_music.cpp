/*
 * Decodes an audio file through an ffmpeg child and hands the samples out frame by frame. start()
 * spawns the child and a reader thread, read_loop() appends the pipe's output to the buffer, and
 * next_frame() consumes it. One mutex guards the buffer, positions and flags, and space_ holds the
 * reader back when it is far ahead. Positions are absolute byte counts, with base_ <= pos_ <=
 * base_ + buffer_.size(), so dropping consumed bytes does not disturb them. The generation number
 * tells a reader that it has been replaced.
 */
#include "telephony/call_music.hpp"

#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/thread_name.hpp"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace qiv::telephony {

namespace {
constexpr std::size_t kChunk = 4096;
// Decoded audio kept ahead of playback; ffmpeg waits on the pipe beyond this, so a long file
// never sits in memory whole.
constexpr int kMaxAheadSeconds = 30;
// Consumed bytes are dropped from the front once this many have piled up.
constexpr std::size_t kCompactBytes = 1 << 20;
}  // namespace

CallMusic::CallMusic(std::string ffmpeg) : ffmpeg_(std::move(ffmpeg)) {}

CallMusic::~CallMusic() {
    // Joins the reader and ends the child while the mutex and buffer they depend on still exist.
    stop();
}

bool CallMusic::playing() const {
    std::lock_guard lock(mu_);
    return playing_;
}

bool CallMusic::loading() const {
    std::lock_guard lock(mu_);
    return loading_;
}

// Entered and left with the lock held, but released in between: the reader takes the same mutex,
// so joining it under the lock would deadlock. The thread and child move into locals first, so no
// other caller can join or stop them a second time.
void CallMusic::stop_decoder(std::unique_lock<std::mutex>& lock) {
    ++generation_;
    std::jthread reader = std::move(reader_);
    std::unique_ptr<common::Child> child = std::move(child_);
    lock.unlock();
    if (reader.joinable()) {
        reader.request_stop();
        space_.notify_all();
        reader.join();
    }
    // The child is ended only after the join, because the reader uses its pipe descriptor until
    // then. A child that ignores terminate is killed after two seconds, so this call can block for
    // several seconds.
    if (child && !child->poll()) {
        child->terminate();
        if (!child->wait(std::chrono::seconds(2))) {
            child->kill();
            child->wait(std::chrono::seconds(2));
        }
    }
    lock.lock();
}

void CallMusic::stop() {
    std::unique_lock lock(mu_);
    stop_decoder(lock);
    file_.clear();
    buffer_.clear();
    base_ = pos_ = 0;
    loading_ = done_ = playing_ = false;
}

bool CallMusic::start(const std::string& path, int sample_rate) {
    std::unique_lock lock(mu_);
    // Asking again for the file being played leaves the position alone. While it is still
    // prebuffering, playing_ is false and the same request restarts the decoder.
    if (!path.empty() && path == file_ && playing_ && base_ + buffer_.size() > 0) {
        common::log("🎵 Music already playing: " + path + ", position: " + std::to_string(pos_) + "/" +
                    std::to_string(base_ + buffer_.size()));
        return true;
    }
    // The mutex is released inside this call and next_frame() may still move pos_ meanwhile, so
    // the fields are reset only afterwards.
    stop_decoder(lock);
    loading_ = true;
    done_ = playing_ = false;
    buffer_.clear();
    base_ = pos_ = 0;
    frames_sent_ = 0;
    file_ = path;
    if (path.empty() || access(path.c_str(), R_OK) != 0) {
        common::log("⚠️ Music file not found: " + path);
        // playing_ stays false on both failure paths, so next_frame() then answers `none`, not
        // `finished`.
        done_ = true;
        loading_ = false;
        return false;
    }
    common::Child::Options opts;
    opts.pipe_stdout = true;
    auto child = common::Child::spawn({ffmpeg_, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path,
                                       "-ar", std::to_string(sample_rate), "-ac", "1", "-f", "s16le", "-"},
                                      opts);
    if (!child || child->stdout_fd() < 0) {
        common::log("⚠️ Error loading music: cannot start " + ffmpeg_);
        loading_ = false;
        done_ = true;
        return false;
    }
    const int fd = child->stdout_fd();
    child_ = std::move(child);
    // Samples take two bytes: at 8000 Hz the limit is 480000 bytes, and the prebuffer of 0.4 s is
    // 6400.
    max_ahead_ = static_cast<std::size_t>(sample_rate) * 2 * kMaxAheadSeconds;
    const auto prebuffer = static_cast<std::size_t>(sample_rate * 2 * 0.4);
    // generation_ is copied here under the lock, so the reader carries the number of its own
    // child.
    reader_ = std::jthread([this, fd, gen = generation_, path, prebuffer](std::stop_token st) {
        common::name_this_thread("call-music");
        read_loop(st, fd, gen, path, prebuffer);
    });
    common::log("🎵 Music decode started (streaming): " + path);
    return true;
}

void CallMusic::read_loop(std::stop_token st, int fd, std::uint64_t generation, std::string path,
                          std::size_t prebuffer) {
    pthread_setname_np(pthread_self(), "sip-music-decod");  // 15 characters at most
    std::vector<std::uint8_t> chunk(kChunk);
    while (!st.stop_requested()) {
        {
            std::unique_lock lock(mu_);
            // Far enough ahead: let ffmpeg wait on the pipe until playback catches up.
            space_.wait(lock, st, [&] { return base_ + buffer_.size() - pos_ < max_ahead_ || !playing_; });
            if (st.stop_requested()) return;
        }
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets the loop notice a stop request while ffmpeg is silent.
        const int r = poll(&p, 1, 100);
        if (r <= 0) continue;
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        if (generation != generation_) return;  // replaced: leave the buffer alone
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
        if (!playing_ && buffer_.size() >= prebuffer && pos_ == 0) {
            playing_ = true;
            loading_ = false;
            common::log("🎵 Music streaming started (prebuffered " + std::to_string(buffer_.size()) +
                        " bytes): " + path);
        }
    }
    if (st.stop_requested()) return;
    // End of output: give ffmpeg up to 5 s to exit, checking for stop between waits.
    for (int i = 0; i < 50 && !st.stop_requested(); ++i) {
        // stop_decoder() can take child_ away at any time, so it is checked under the lock, which
        // is dropped before the sleep to keep next_frame() from waiting.
        std::unique_lock lock(mu_);
        if (generation != generation_ || !child_) return;
        if (child_->poll()) break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    done_ = true;
    loading_ = false;
    // A file shorter than the prebuffer never started in the loop above, so it starts here.
    if (!playing_) {
        if (!buffer_.empty()) {
            playing_ = true;
            common::log("🎵 Music loaded (short file, " + std::to_string(buffer_.size()) + " bytes): " + path);
        } else {
            common::log("⚠️ Music decode produced no data (ffmpeg error?): " + path);
        }
    }
}

CallMusic::Take CallMusic::next_frame(std::size_t samples, std::vector<std::int16_t>& out) {
    std::lock_guard lock(mu_);
    if (!playing_) return Take::none;
    const std::size_t want = samples * 2;
    const std::size_t total = base_ + buffer_.size();
    const std::size_t left = total - pos_;
    // A short remainder is held back while more may come. Once decoding is done it goes out padded
    // with silence: with 160 samples wanted and 100 bytes left, 50 samples are followed by 110
    // zeros.
    if (left < want && !done_) return Take::none;
    if (left == 0) {
        playing_ = false;
        return Take::finished;
    }
    out.assign(samples, 0);
    const std::size_t n = std::min(left, want);
    // Only whole samples are copied, yet pos_ also passes an odd last byte, so `left` can reach
    // zero and the music can finish.
    std::memcpy(out.data(), buffer_.data() + (pos_ - base_), n & ~std::size_t{1});
    pos_ += n;
    if (++frames_sent_ % 50 == 0) {
        common::log("🎵 [RTP] Sending music: position=" + std::to_string(pos_) + "/" + std::to_string(total) +
                    ", decode_done=" + (done_ ? "True" : "False"));
    }
    // Erasing shifts all remaining bytes, so it is done once per MiB consumed and not for each
    // frame.
    if (pos_ - base_ >= kCompactBytes) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ - base_));
        base_ = pos_;
    }
    space_.notify_all();
    return Take::frame;
}

}  // namespace qiv::telephony
