#pragma once
// The native SIP agent (baresip) as a child process: finding it and its modules, writing its
// configuration folder, and driving it over its ctrl_tcp socket (netstring-framed JSON), with
// its events turned into callbacks. Knows nothing of MQTT or the status record.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Child;
}

namespace qiv::telephony {

// The module folders searched, in order.
const std::vector<std::string>& baresip_default_module_dirs();

std::optional<std::string> baresip_binary();
// `name` with or without ".so".
bool baresip_module_present(const std::string& name,
                            const std::vector<std::string>& dirs = baresip_default_module_dirs());
// The executable and its ctrl_tcp module.
bool baresip_available(const std::vector<std::string>& dirs = baresip_default_module_dirs());

struct VideoCapabilities {
    bool available = false;
    std::string reason;
    std::string display;
    std::string source;
    std::vector<std::string> codecs;
    std::vector<std::string> devices;      // usable capture nodes
    std::vector<std::string> all_devices;  // every /dev/videoN
    bool can_send = false;
    bool fakevideo = false;
};
VideoCapabilities video_capabilities(const std::vector<std::string>& dirs = baresip_default_module_dirs());
// A V4L2 node that offers single-planar capture.
bool is_single_planar_capture(const std::string& node);
// Every "<dir>/video<digits>" node, in name order.
std::vector<std::string> video_device_nodes(const std::string& dir = "/dev");
// The capability record as the pages get it, keys in their order.
nlohmann::ordered_json video_capabilities_record(const VideoCapabilities& caps);

struct BaresipAccountDesc {
    std::string server;  // empty: peer-to-peer only
    std::string username;
    std::string password;
    int sip_port = 5062;
    std::optional<int> regint;  // default 3600 with a server, 0 without
    std::string answermode = "manual";
    std::vector<std::string> codecs{"opus", "G722", "PCMU", "PCMA"};
    std::string local_ip;  // the domain when there is no server
};

struct BaresipVideoOptions {
    bool enabled = false;
    std::string device;
    std::string size;  // "640x480" when empty
    double fps = 0;    // 15 when 0
    int bitrate = 0;   // 512000 when 0
};

struct BaresipOptions {
    std::vector<std::string> module_paths;   // written as module_path lines; default: the search folders
    std::vector<std::string> audio_modules;  // default "portaudio"
    std::string audio_player, audio_source, audio_alert;
    std::vector<std::string> extra_modules;
    BaresipVideoOptions video;
};

// A flag of a control message: true, "true" or "True".
bool baresip_flag(const nlohmann::ordered_json& msg, const char* key);

// ctrl_tcp framing: "<length>:<payload>,".
std::string netstring(std::string_view payload);
class NetstringReader {
public:
    // Appends bytes and returns every payload now complete, in order.
    std::vector<std::string> feed(std::string_view bytes);

private:
    std::string buf_;
};

class BaresipEngine {
public:
    struct Callbacks {
        std::function<void(const nlohmann::ordered_json&)> on_raw;
        std::function<void(bool ok, const std::string& aor)> on_register;
        std::function<void(const std::string& peer, const std::string& aor, const std::string& id,
                           const nlohmann::ordered_json& event)>
            on_incoming;
        std::function<void(const std::string& peer, const std::string& id)> on_ringing;
        std::function<void(const std::string& peer, const std::string& id, const std::string& direction)>
            on_established;
        std::function<void(const std::string& peer, const std::string& id, const std::string& reason)>
            on_closed;
        std::function<void(const std::string& param, const std::string& id)> on_dtmf;
    };

    explicit BaresipEngine(std::string config_dir, std::string ctrl_host = "127.0.0.1", int ctrl_port = 4444,
                           std::vector<std::string> module_dirs = baresip_default_module_dirs());
    ~BaresipEngine();
    BaresipEngine(const BaresipEngine&) = delete;
    BaresipEngine& operator=(const BaresipEngine&) = delete;

    // Set before start.
    void set_callbacks(Callbacks cb);
    void set_video_display(const std::string& display, const std::string& xauthority = "");

    bool write_config(const BaresipAccountDesc& account, const BaresipOptions& options);
    bool start_process();
    bool connect(int retries = 20, double delay_s = 0.5);
    bool start(const BaresipAccountDesc& account, const BaresipOptions& options);
    void stop();

    bool command(const std::string& name, const std::optional<std::string>& params = std::nullopt);
    bool query_registration();
    bool dial(const std::string& uri);
    bool hangup();
    bool accept();
    bool send_dtmf(const std::string& digits);
    bool set_volume(const std::string& direction, int level);

    bool registered() const;
    bool in_call() const;
    std::optional<std::string> current_call_id() const;
    std::optional<std::string> current_peer() const;
    std::vector<std::string> output_tail() const;
    std::optional<int> pid() const;
    const std::string& config_dir() const { return config_dir_; }

    // Decoded control payload (the reader's path), exposed for the framing layer.
    void dispatch(const std::string& payload);

private:
    bool send_frame(const std::string& frame, bool retry);
    bool connect_once();
    bool reconnect_now(int attempts, double delay_s);
    void start_background_reconnect();
    void read_loop(int fd);
    void drain_loop(int fd);
    void handle_event(const nlohmann::ordered_json& msg);
    void handle_response(const nlohmann::ordered_json& msg);
    void retire_reader_locked();

    std::string config_dir_;
    std::string ctrl_host_;
    int ctrl_port_;
    std::vector<std::string> module_dirs_;
    Callbacks cb_;
    std::string video_display_, video_xauthority_;

    mutable std::recursive_mutex mu_;  // socket, threads, flags; frames are written under it
    int sock_ = -1;
    bool running_ = false;
    bool reconnecting_ = false;
    bool stopped_ = false;
    long token_ = 0;
    std::thread reader_;
    std::vector<std::thread> retired_;
    std::thread reconnect_thread_;

    mutable std::mutex state_mu_;  // call and registration state, output tail
    bool registered_ = false;
    bool in_call_ = false;
    std::optional<std::string> call_id_, peer_;
    // The call that was current when we dialled: its close, if it comes later, is not the new
    // call's.
    std::string superseded_id_;
    std::string established_id_;  // the call `in_call_` speaks of
    std::deque<std::string> tail_;

    std::unique_ptr<common::Child> proc_;
    std::thread drain_;
};

}  // namespace qiv::telephony
