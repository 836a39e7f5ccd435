/*
 * Replaces the SIP facade and service with objects that place no calls: most actions become short
 * text lines in one list, and queries answer from public fields that a test sets beforehand. The
 * service hands out one shared facade, so a test can read from lib what the backend did through
 * facade(). The list has a mutex because calls may be recorded on one thread while a test reads
 * them on another.
 */
#pragma once
// A recording SIP facade and service for the backend's SIP command tests.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sip_service.hpp"

namespace qiv::test {

class FakeSipFacade : public runtime::SipFacade {
public:
    std::vector<std::string> calls;  // what was invoked, in order
    // Both the answer to the query and the place where the setter stores its value, so a saved
    // level can be read back.
    std::optional<double> prev_rx;
    bool music_player = false;
    bool media = false;
    // The result of both ways to set a music file. When false, the attempt is still recorded.
    bool music_file_ok = true;
    std::function<void()> stop_ring;
    std::string status_path;
    // Guards calls only; the other fields are read and written without it. Mutable so that the
    // const seen() can lock it.
    mutable std::mutex mu;

    void note(std::string s) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(s));
    }
    // Returns a copy made under the lock, so the caller can inspect it while recording goes on.
    std::vector<std::string> seen() const {
        std::lock_guard lk(mu);
        return calls;
    }

    void destroy() override { note("destroy"); }
    void conf_set_tx_level(int slot, double level) override {
        // The level is cut to a whole number: 1.9 on slot 3 is recorded as "tx 3 1", so fractions
        // cannot be told apart.
        note("tx " + std::to_string(slot) + " " + std::to_string(static_cast<int>(level)));
    }
    void conf_set_rx_level(int slot, double level) override {
        note("rx " + std::to_string(slot) + " " + std::to_string(static_cast<int>(level)));
    }
    bool has_client() const override { return true; }
    void hangup() override { note("hangup"); }
    void answer_call(int code) override { note("answer " + std::to_string(code)); }
    std::optional<double> music_prev_rx_volume() const override { return prev_rx; }
    void set_music_prev_rx_volume(double level) override {
        prev_rx = level;
        note("prev_rx " + std::to_string(static_cast<int>(level)));
    }
    void set_music_broadcast_active(bool active) override { note(active ? "broadcast on" : "broadcast off"); }
    bool has_music_file_player() const override { return music_player; }
    bool start_music_file(const std::string& path, bool) override {
        note("start_music_file " + path);
        return music_file_ok;
    }
    void stop_music_file() override { note("stop_music_file"); }
    bool has_media() const override { return media; }
    void media_stop_music() override { note("media stop"); }
    // This and the mute call below leave no entry, so a test cannot see them in the list.
    void media_set_music_mode(bool) override {}
    void media_set_mute_remote(bool) override {}
    bool media_set_music_file(const std::string& path) override {
        note("media file " + path);
        return music_file_ok;
    }
    // Kept but not called here; a test can invoke stop_ring itself to play the ring's end.
    void set_stop_ring_callback(std::function<void()> cb) override { stop_ring = std::move(cb); }
    std::string status_file_path() const override { return status_path; }
    bool make_call(const std::string& uri) override {
        note("make_call " + uri);
        return true;
    }
};

class FakeSipService : public runtime::SipService {
public:
    std::shared_ptr<FakeSipFacade> lib = std::make_shared<FakeSipFacade>();
    // Drives both the result of init_sip and the later availability query.
    bool available = true;
    int inits = 0;
    std::vector<std::map<std::string, int>> persisted;

    bool init_sip() override {
        // Counts attempts, including those that report failure.
        ++inits;
        return available;
    }
    std::shared_ptr<runtime::SipFacade> facade() override { return lib; }
    bool sip_available() const override { return available; }
    void init_fanvil() override {}
    void init_asterisk_ami() override {}
    void persist_sip_volume(const std::map<std::string, int>& applied) override {
        persisted.push_back(applied);
    }
};

}  // namespace qiv::test
