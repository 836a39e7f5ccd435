/*
 * Runs the console's SIP side: init_sip turns the settings into an engine, a UDP transport,
 * codecs, video and an account, and the route handlers turn message payloads into calls, music,
 * texts and door openings. SipRoot wraps the engine as the facade handed to the host. Shared state
 * is copied out under mu_ and used after the lock is released, because callbacks such as the
 * publisher take it again. attach_host has to come first, since paths, clock and settings come
 * from it. Text sending, answering, door reloads and quick opens go to worker queues, which stop()
 * ends before it destroys the root.
 */
#include "telephony/backend_sip.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/console_settings.hpp"
#include "runtime/job_queue.hpp"
#include "runtime/task_threads.hpp"
#include "telephony/baresip_client.hpp"
#include "telephony/baresip_engine.hpp"
#include "telephony/console_call_video.hpp"
#include "telephony/door_quick_open.hpp"
#include "telephony/door_registry.hpp"
#include "telephony/door_relay.hpp"
#include "telephony/rtp_handler.hpp"
#include "telephony/sip_commands.hpp"
#include "telephony/sip_facade.hpp"
#include "telephony/sip_texts.hpp"
#include "telephony/sip_transport.hpp"
#include "telephony/sip_video_displays.hpp"
#include "telephony/video_overlay.hpp"
#include "telephony/x_authority.hpp"

namespace qiv::telephony {

namespace {

using common::log;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// As common::json_text, but a whole float reads as an integer: "5", not "5.0".
std::string text_of(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Below 1e15 a whole double converts to long long without loss. Fractions, larger values,
        // NaN and infinity go to dump() instead, so 201.0 gives "201" and 201.5 gives "201.5".
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15)
            return std::to_string(static_cast<long long>(d));
    }
    return v.dump();
}

// The result points into `obj`, which must outlive it. A missing key or a non-object gives
// nullptr, but a key holding JSON null gives a pointer to that null, so callers that care test for
// it.
const ordered_json* member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A null value counts as missing and takes the fallback; an empty string does not. With
// "sip_engine" set to "" the caller gets "", not "baresip".
std::string text_member(const ordered_json& obj, const char* key, const std::string& fallback = "") {
    const auto* v = member(obj, key);
    return v && !v->is_null() ? text_of(*v) : fallback;
}

bool flag_member(const ordered_json& obj, const char* key, bool fallback) {
    const auto* v = member(obj, key);
    return v && !v->is_null() ? runtime::setting_truth(*v) : fallback;
}

// Accepts integers, finite floats cut toward zero, and text that is a decimal number to its last
// character: 5060, 5060.9 and " 5060 " all give 5060, while "50x", "", null and booleans give
// nothing. The 1e9 bound keeps the float cast in range even where long has 32 bits.
std::optional<long> integer_of(const ordered_json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 1e9) return static_cast<long>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string t = common::trim(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        char* end = nullptr;
        const long n = std::strtol(t.c_str(), &end, 10);
        if (end && *end == '\0') return n;
    }
    return std::nullopt;
}

// `sip_account`, also looked for under "SIP".
const ordered_json* sip_account(const ordered_json& set) {
    // The top-level entry wins, but one that is not an array is passed over for the nested one.
    // The pointer refers into `set`, so the settings copy must stay alive while it is used.
    if (const auto* a = member(set, "sip_account"); a && a->is_array()) return a;
    if (const auto* sip = member(set, "SIP"))
        if (const auto* a = member(*sip, "sip_account"); a && a->is_array()) return a;
    return nullptr;
}

// The array is read by position: 0 is the server, 1 the user, 2 the password. A missing account or
// a short array gives an empty string, and numbers become text, so ["pbx", 201] has the user
// "201".
std::string account_part(const ordered_json* acc, std::size_t i) {
    return acc && acc->size() > i ? common::trim(text_of((*acc)[i])) : std::string();
}

std::string own_console_name(const ordered_json& set) {
    if (const auto* ca = member(set, "console_account")) return common::trim(text_member(*ca, "Sp_Name"));
    return {};
}

// The root the backend holds (`sip_lib`) with the account made on it (`sip_acc`).
class SipRoot final : public runtime::SipFacade {
public:
    explicit SipRoot(std::shared_ptr<Lib> lib) : lib_(std::move(lib)) {}

    std::shared_ptr<SIPClient> client() const { return lib_->_client(); }
    Lib& lib() { return *lib_; }
    // Locked because make_call may read the account from another thread while the bring-up is
    // still setting it.
    void set_account(std::shared_ptr<Account> acc) {
        std::lock_guard lk(mu_);
        account_ = std::move(acc);
    }

    // A rebuild or shutdown leaves no dialog and no binding behind at the peers.
    void destroy() override {
        auto c = client();
        // Hangup and unregister each have their own try block, so a failure in one skips neither
        // the other nor the final lib_->destroy(). Both must come before that call, as they still
        // work through the running client.
        try {
            if (auto call = c->current_call(); call && call->info().state != CallState::DISCONNECTED) {
                log("📞 Ending the call in progress before SIP goes down");
                c->_hangup();
            }
        } catch (const std::exception& e) {
            log(std::string("⚠️ hangup before SIP destroy failed: ") + e.what());
        }
        try {
            if (c->registered()) c->_unregister();
        } catch (const std::exception& e) {
            log(std::string("⚠️ unregister before SIP destroy failed: ") + e.what());
        }
        lib_->destroy();
    }
    void conf_set_tx_level(int slot, double level) override { lib_->conf_set_tx_level(slot, level); }
    void conf_set_rx_level(int slot, double level) override { lib_->conf_set_rx_level(slot, level); }
    bool has_client() const override { return true; }
    void hangup() override { client()->_hangup(); }
    void answer_call(int code) override { client()->_answer_call(code); }
    // Without the native agent there is nothing to remember the level, so the getter gives nullopt
    // and the setter below does nothing.
    std::optional<double> music_prev_rx_volume() const override {
        auto b = baresip();
        return b ? b->music_prev_rx_volume() : std::nullopt;
    }
    void set_music_prev_rx_volume(double level) override {
        if (auto b = baresip()) b->set_music_prev_rx_volume(level);
    }
    void set_music_broadcast_active(bool active) override { client()->set_music_broadcast_active(active); }
    // The native agent plays files into the call itself; the own stack mixes them in its media.
    bool has_music_file_player() const override { return baresip() != nullptr; }
    bool start_music_file(const std::string& path, bool mute_remote) override {
        auto b = baresip();
        return b && b->start_music_file(path, mute_remote);
    }
    void stop_music_file() override {
        if (auto b = baresip()) b->stop_music_file();
    }
    bool has_media() const override { return media() != nullptr; }
    void media_stop_music() override {
        if (auto m = media()) m->stop_music();
    }
    void media_set_music_mode(bool on) override {
        if (auto m = media()) m->music_mode = on;
    }
    void media_set_mute_remote(bool mute) override {
        if (auto m = media()) m->mute_remote_audio = mute;
    }
    // False both when there is no media handler and when the handler refuses the path, so a caller
    // cannot tell the two apart without has_media().
    bool media_set_music_file(const std::string& path) override {
        auto m = media();
        return m && m->set_music_file(path);
    }
    void set_stop_ring_callback(std::function<void()> cb) override {
        client()->set_stop_ring_callback(std::move(cb));
    }
    std::string status_file_path() const override { return client()->get_status_file_path().string(); }
    // The account pointer is copied under the lock and the call is made after releasing it, so a
    // slow call does not block set_account. False before an account is set or when no call comes
    // back.
    bool make_call(const std::string& uri) override {
        std::shared_ptr<Account> acc;
        {
            std::lock_guard lk(mu_);
            acc = account_;
        }
        return acc && acc->make_call(uri) != nullptr;
    }

private:
    // The client's dynamic type tells which engine is running: null here means the own stack, and
    // the music methods above branch on that.
    std::shared_ptr<BaresipSIPClient> baresip() const {
        return std::dynamic_pointer_cast<BaresipSIPClient>(client());
    }
    // Casting a null rtp() also gives null, so the media methods need one check for both "no media
    // yet" and "another kind of handler".
    std::shared_ptr<RTPHandler> media() const {
        return std::dynamic_pointer_cast<RTPHandler>(client()->rtp());
    }

    std::shared_ptr<Lib> lib_;
    mutable std::mutex mu_;
    std::shared_ptr<Account> account_;
};

class BackendSip;

// Holds a plain pointer to the service and must not be called once that is gone. The service's
// destructor runs stop(), which destroys the SIP root while the service's members still exist.
class RingCallback final : public AccountCallback {
public:
    explicit RingCallback(BackendSip* owner) : owner_(owner) {}
    void on_incoming_call(std::shared_ptr<Call> call) override;
    void on_reg_state() override {}

private:
    BackendSip* owner_;
};

class BackendSip final : public runtime::SipService {
public:
    BackendSip(BaresipFactory baresip, DoorRegistryFactory doors)
        : baresip_(std::move(baresip)), door_factory_(std::move(doors)) {}
    // Stopping here ends the workers while the members they reach through `this` are still alive.
    // After an earlier explicit stop() this returns at once.
    ~BackendSip() override { stop(); }

    void attach_host(runtime::SipHost host) override {
        std::lock_guard lk(mu_);
        host_ = std::move(host);
        // The registration check and the quick-open job dereference the clock without a test, so a
        // host that brings none gets the system clock.
        if (!host_.clock) host_.clock = common::system_clock();
    }

    std::map<std::string, runtime::SipRouteHandler> route_handlers() override {
        // Adapts a method that takes just the payload to the two-string handler signature; the
        // first string is dropped. The handlers capture `this`, so the returned map must not be
        // used after the service is destroyed.
        auto bind = [this](void (BackendSip::*fn)(const std::string&)) {
            return [this, fn](const std::string&, const std::string& payload) { (this->*fn)(payload); };
        };
        return {
            {"_handle_sip_call", bind(&BackendSip::handle_sip_call)},
            {"_handle_sip_music", bind(&BackendSip::handle_sip_music)},
            {"_handle_fanvil_door_unlock", bind(&BackendSip::handle_door_unlock)},
            {"_handle_sip_p2p_call", bind(&BackendSip::handle_p2p_call)},
            {"_handle_door_quick_open", bind(&BackendSip::handle_door_quick_open)},
            {"_reload_fanvil", [this](const std::string&, const std::string&) { reload_fanvil(); }},
            {"_handle_sip_message_send", bind(&BackendSip::handle_sip_message_send)},
            {"_handle_asterisk_reload", [this](const std::string&, const std::string&) { reload_texts(); }}};
    }

    // The publisher is stored even when there is no root yet and false is returned: a client that
    // init_sip creates later reaches it through current_publish(). With a root, the existing
    // client gets the publisher, the console name and the status path again.
    bool attach_mqtt(runtime::SipPublish publish) override {
        std::shared_ptr<SipRoot> root;
        std::string install_root;
        {
            std::lock_guard lk(mu_);
            publish_ = std::move(publish);
            root = root_;
            install_root = host_.install_root;
        }
        if (!root) return false;
        auto client = root->client();
        client->set_mqtt_client(current_publish());
        // The temporary settings copy lives until the end of this statement, which keeps the
        // pointer from sip_account valid for account_part. Storing that pointer in a variable
        // would need a named copy of the settings as well.
        client->set_console_name(account_part(sip_account(settings()), 1));
        if (!install_root.empty()) client->set_status_file_base_path(install_root);
        return true;
    }

    bool init_sip() override;

    std::shared_ptr<runtime::SipFacade> facade() override {
        std::lock_guard lk(mu_);
        return root_;
    }
    bool sip_available() const override {
        std::lock_guard lk(mu_);
        return available_;
    }
    void init_fanvil() override;
    // The caller must hold doors_load_mu_. It is split from init_fanvil so that a reload already
    // holding that mutex can run the first load without locking it twice.
    void init_fanvil_locked();
    void reload_fanvil();
    void init_asterisk_ami() override { texts()->start(); }

    // Merges into the stored record, so keys missing from `applied` keep their values:
    // {"a":3,"b":5} with b=7 applied becomes {"a":3,"b":7}. Text that is absent, does not parse or
    // is not an object starts an empty record. A failed save is thrown just to reach the catch
    // below; the caller sees only the log.
    void persist_sip_volume(const std::map<std::string, int>& applied) override {
        try {
            const auto path = std::filesystem::path(support_dir()) / "sip_volume.json";
            std::string error;
            const bool saved = common::update_store(
                path,
                [&](const std::optional<std::string>& text) {
                    ordered_json rec = ordered_json::object();
                    if (text)
                        if (auto parsed = common::parse_json(*text); parsed && parsed->is_object())
                            rec = *parsed;
                    for (const auto& [key, value] : applied) rec[key] = value;
                    return std::optional<std::string>(common::dumps(rec));
                },
                &error);
            if (!saved) throw std::runtime_error(error);
        } catch (const std::exception& e) {
            log(std::string("sip volume persist error: ") + e.what());
        }
    }

    // Moving root_ out under the lock makes facade() return null at once, and a second stop()
    // returns early. The slower steps run without mu_, which a job still running may need in order
    // to finish. Workers and the text bridge end before the root they may use, and the displays
    // are released last because the client's video draws on them.
    void stop() override {
        std::shared_ptr<SipRoot> root;
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            stopped_ = true;
            root = std::move(root_);
            available_ = false;
        }
        tasks_.stop();
        jobs_.stop();
        if (auto t = texts_if_any()) t->stop();
        if (root) root->destroy();
        std::shared_ptr<SipVideoDisplays> displays;
        {
            std::lock_guard lk(mu_);
            displays = std::move(displays_);
        }
        displays.reset();  // the renderer ends; the X servers stay for the next start
    }

    // Ringing and notifying have separate try blocks, so a failed ringtone does not suppress the
    // notification and neither exception reaches the SIP code that called. The text means "door
    // ring / incoming call", followed by "from" and the remote URI when a call object is given.
    void on_incoming_call(const std::shared_ptr<Call>& call) {
        runtime::SipHost host = host_copy();
        try {
            if (host.play_ring) host.play_ring(true);
        } catch (const std::exception& e) {
            log(std::string("⚠️ Error starting backend ringtone: ") + e.what());
        }
        std::string body = "زنگ درب / تماس ورودی";
        if (call) body += " از " + call->info().remote_uri;
        try {
            if (host.notify) host.notify("door", "QIV", body, "warning", "door-ring");
        } catch (const std::exception& e) {
            log(std::string("⚠️ door ring notification error: ") + e.what());
        }
    }

private:
    // Copies the whole host, callbacks included, so that they can be called without mu_ and stay
    // valid if attach_host replaces them meanwhile.
    runtime::SipHost host_copy() const {
        std::lock_guard lk(mu_);
        return host_;
    }
    // The getter is copied under mu_ but called without it. The result is a full copy, with an
    // empty object standing in for a missing getter, a null result or a non-object, so callers can
    // use find() on it straight away.
    ordered_json settings() const {
        std::function<std::shared_ptr<const ordered_json>()> get;
        {
            std::lock_guard lk(mu_);
            get = host_.settings;
        }
        auto set = get ? get() : nullptr;
        return set && set->is_object() ? *set : ordered_json::object();
    }
    // Plain string joining, unlike fanvil_devices_file(): install_root has to end in a separator,
    // so "/srv/" gives "/srv/Support". An empty root gives a path relative to the working
    // directory.
    std::string support_dir() const {
        std::lock_guard lk(mu_);
        return host_.install_root + "Support";
    }
    // Reads publish_ at each call, so a later attach_mqtt reaches clients made before it.
    SIPClient::PublishFn current_publish() {
        // The publisher is called after mu_ is released, so it may call back into this service.
        // With none attached the result is false. The lambda captures `this` and must not outlive
        // the service.
        return [this](const std::string& topic, const std::string& payload, int qos, bool retain) {
            runtime::SipPublish publish;
            {
                std::lock_guard lk(mu_);
                publish = publish_;
            }
            return publish && publish(topic, payload, qos, retain);
        };
    }
    std::shared_ptr<SIPClient> client() {
        std::lock_guard lk(mu_);
        return root_ ? root_->client() : nullptr;
    }
    // The hidden displays, made at the first video bring-up and kept across rebuilds.
    std::shared_ptr<SipVideoDisplays> video_displays() {
        std::lock_guard lk(mu_);
        if (!displays_) {
            SipDisplayOptions o;
            o.xauthority = sip_video_xauthority(host_.install_root + "Support");
            // Captures a copy of the getter rather than calling settings(), so the displays hold
            // no pointer to this service. Values are read anew at each call, but a getter replaced
            // by a later attach_host is not picked up.
            o.settings = [get = host_.settings] {
                auto set = get ? get() : nullptr;
                return set && set->is_object() ? *set : ordered_json::object();
            };
            displays_ = std::make_shared<SipVideoDisplays>(std::move(o));
        }
        return displays_;
    }

    // The text bridge, made at first use.
    std::shared_ptr<SipTexts> texts() {
        // mu_ is held while the bridge is constructed. The identity and publish callbacks lock mu_
        // when they run, so the SipTexts constructor must not call them. Calling current_publish()
        // here is fine, since it only builds a lambda.
        std::lock_guard lk(mu_);
        if (!texts_) {
            SipTexts::Options o;
            o.install_root = host_.install_root;
            o.clock = host_.clock;
            // Read at each request, so a changed SIP user or console name takes effect without
            // rebuilding the bridge.
            o.identity = [this] {
                const ordered_json set = settings();
                return TextIdentity{account_part(sip_account(set), 1), own_console_name(set)};
            };
            o.publish = [publish = current_publish()](const std::string& topic, const std::string& payload) {
                return publish(topic, payload, 0, false);
            };
            texts_ = std::make_shared<SipTexts>(std::move(o));
        }
        return texts_;
    }
    // Lets stop() end an existing bridge without creating one just to stop it.
    std::shared_ptr<SipTexts> texts_if_any() {
        std::lock_guard lk(mu_);
        return texts_;
    }
    // On the network thread: the send and the bridge's restart run on their workers.
    void handle_sip_message_send(const std::string& payload) {
        // The capture looks up the bridge on the calling thread, and the job then shares ownership
        // of it, so it stays alive until the send has run.
        jobs_.text_send.post([t = texts(), payload] { t->send(payload); });
    }
    // texts() creates the bridge when there is none, so a reload can also be its first start.
    void reload_texts() {
        jobs_.text_reload.post([t = texts()] {
            t->stop();
            t->start();
        });
    }

    void handle_sip_call(const std::string& payload);
    void handle_sip_music(const std::string& payload);
    void handle_door_unlock(const std::string& payload);
    std::filesystem::path fanvil_devices_file() const;
    std::shared_ptr<DoorRegistry> load_doors();
    void handle_p2p_call(const std::string& payload);
    void handle_door_quick_open(const std::string& payload);
    // The object of a P2P call or quick open when it is for this console (an empty name or
    // ours; "Console" only when that is our name).
    std::optional<ordered_json> direct_command(const std::string& payload);
    // "sip:<extension>@<target>:<port>" when every part may enter a URI; else logs why.
    std::optional<std::string> direct_uri(const char* what, const std::string& extension,
                                          const std::string& target, long port);

    BaresipFactory baresip_;
    DoorRegistryFactory door_factory_;

    // Guards host_, publish_, root_, available_, doors_, displays_, texts_ and stopped_. It is not
    // recursive, so no method that locks it may be called while it is held. Where init_mu_ or
    // doors_load_mu_ is needed too, that one is taken first and mu_ inside it; the opposite order
    // could deadlock.
    mutable std::mutex mu_;
    runtime::SipHost host_;
    runtime::SipPublish publish_;
    std::shared_ptr<SipRoot> root_;  // `sip_lib`
    bool available_ = false;         // `sip_available`
    std::shared_ptr<DoorRegistry> doors_;
    // Held through a door load and its publication, so a reload during the first load waits
    // for it instead of being overwritten by its older list.
    std::mutex doors_load_mu_;
    std::shared_ptr<SipVideoDisplays> displays_;
    std::shared_ptr<SipTexts> texts_;
    // Set once by stop() and not cleared again; init_sip refuses to run from then on, so a restart
    // needs a new service object.
    bool stopped_ = false;

    std::mutex init_mu_;  // one bring-up at a time
    runtime::TaskThreads tasks_;
    // Work that messages start: one worker per kind, a few waiting (a repeat of a reload or an
    // answer while one waits is the same request).
    struct Jobs {
        using Q = runtime::JobQueue;
        Q text_send{"sip-msg-send", 16, Q::WhenFull::refuse};
        Q text_reload{"ami-reload", 1, Q::WhenFull::refuse};
        Q answer{"sip-answer", 1, Q::WhenFull::refuse};
        Q door_reload{"fanvil-reload", 1, Q::WhenFull::refuse};
        // One at a time: each watches the agent's current call, so a second one running beside it
        // would take the other's answered call for its own and send its code there too.
        Q quick_open{"DoorQuickOpen", 4, Q::WhenFull::refuse};
        void stop() {
            // A queue added to Jobs has to be listed here too, or stop() would go on to destroy
            // the SIP root while that queue can still run jobs.
            for (Q* q : {&text_send, &text_reload, &answer, &door_reload, &quick_open}) q->stop();
        }
    } jobs_;
};

void RingCallback::on_incoming_call(std::shared_ptr<Call> call) {
    owner_->on_incoming_call(call);
}

// Holds init_mu_ for the whole bring-up, so a second caller waits and then builds again from fresh
// settings. False means SIP is not usable, either because nothing is configured or because a step
// threw; failures in codecs or video are caught inside and do not end the bring-up.
bool BackendSip::init_sip() {
    std::lock_guard init(init_mu_);
    {
        std::lock_guard lk(mu_);
        if (stopped_) return false;
        available_ = false;
    }
    try {
        // `acc` below points into this copy, so the copy has to live through the whole function.
        const ordered_json set = settings();
        const runtime::SipHost host = host_copy();
        // 1. The account as the settings give it; a set password shows as "***".
        const ordered_json* acc = sip_account(set);
        const std::string server = account_part(acc, 0);
        const std::string user = account_part(acc, 1);
        // Unlike server and user, the password is not trimmed, since blanks may belong to it.
        const std::string password = acc && acc->size() > 2 ? text_of((*acc)[2]) : std::string();
        if (acc) {
            log("📞 SIP settings from Set_Console.txt: server=" + (server.empty() ? "N/A" : server) +
                ", user=" + (user.empty() ? "N/A" : user) +
                ", password=" + (password.empty() ? "N/A" : "***"));
        } else {
            log("⚠️ SIP account settings not found in Set_Console.txt");
        }

        // 2. Engine.
        std::shared_ptr<Lib> lib;
        // A missing setting selects baresip, and any value other than that name selects the own
        // stack. An absent binary, an empty factory or an exception during creation all leave
        // `lib` null, and the line after this block then builds the own stack. The first warning
        // says that baresip was chosen but its binary was not found.
        if (common::to_lower(common::trim(text_member(set, "sip_engine", "baresip"))) == "baresip") {
            const std::string device = text_member(set, "sip_audio_device", "alsa,plughw:0");
            if (!baresip_available()) {
                log("⚠️ sip_engine=baresip اما باینری baresip پیدا نشد → fallback به "
                    "qivsip");
            } else {
                try {
                    // Thrown so that an empty factory takes the same log-and-fall-back path as a
                    // failed engine start.
                    if (!baresip_) throw std::runtime_error("baresip adapter is not part of this build");
                    lib = std::make_shared<Lib>(baresip_(device, host.install_root + "_baresip_cfg"));
                    log("📞 SIP engine = baresip (native), audio device = " + device);
                } catch (const std::exception& e) {
                    log(std::string("⚠️ baresip engine init failed (") + e.what() +
                        ") → fallback به qivsip");
                }
            }
        }
        if (!lib) lib = std::make_shared<Lib>(host.clock);
        auto root = std::make_shared<SipRoot>(lib);
        auto client = root->client();
        {
            // Published before the transport and account exist, so a concurrent attach_mqtt or
            // stop already finds this root. available_ stays false meanwhile, which is why a
            // non-null facade() alone does not mean that calls can be made.
            std::lock_guard lk(mu_);
            root_ = root;
        }

        // 3. - 5. Log level, port probe, transport.
        lib->init(LogConfig{3, nullptr});
        // A sip_port that is missing, not a number or refused by sip_port_ok leaves this default
        // in place without a message: "5070" selects 5070, "abc" stays at 5062.
        int port = 5062;
        if (const auto* p = member(set, "sip_port"))
            if (auto n = integer_of(*p); n && sip_port_ok(*n)) port = static_cast<int>(*n);
        std::string probe_error;
        // The probe only decides what is logged. The transport is created on the same port
        // whatever the outcome, and probe errors other than an occupied address are not reported.
        if (udp_port_free("0.0.0.0", port, &probe_error)) {
            log("✅ Port " + std::to_string(port) + " is available (not used by Asterisk)");
        } else if (probe_error.find("Address already in use") != std::string::npos) {
            log("⚠️ WARNING: Port " + std::to_string(port) + " is already in use! This may be Asterisk.");
            log("   Consider stopping Asterisk or changing 'sip_port' in configuration.");
        }
        lib->create_transport(TransportType::UDP, TransportConfig{port});
        log("📞 SIP Listening on port " + std::to_string(port));
        lib->start();

        // 6. - 7. Status file under the install root in every build; broker; console name.
        if (!host.install_root.empty()) client->set_status_file_base_path(host.install_root);
        client->set_mqtt_client(current_publish());
        client->set_console_name(user);

        // 8. Codecs and audio processing.
        try {
            std::vector<std::string> codecs;
            // A list replaces the defaults completely, even an empty one; a missing or non-list
            // value gives PCMU and PCMA. Entries are trimmed, upper-cased and dropped when blank,
            // so [" pcma ", ""] enables just PCMA.
            if (const auto* c = member(set, "sip_codecs"); c && c->is_array()) {
                for (const auto& item : *c) {
                    const std::string name = common::to_upper(common::trim(text_of(item)));
                    if (!name.empty()) codecs.push_back(name);
                }
            } else {
                codecs = {"PCMU", "PCMA"};
            }
            client->set_enabled_codecs(codecs);
        } catch (const std::exception& e) {
            log(std::string("⚠️ SIP codecs setting error: ") + e.what());
        }
        client->set_echo_cancel(flag_member(set, "sip_echo_cancel", false));
        client->set_noise_cancel(flag_member(set, "sip_noise_cancel", false));

        // 9. Video (the displays belong to the native agent).
        try {
            SipVideoSettings video;
            video.enabled = flag_member(set, "sip_video_enabled", false);
            video.device = common::trim(text_member(set, "sip_video_device"));
            video.size = common::trim(text_member(set, "sip_video_size", "640x480"));
            const auto* fps = member(set, "sip_video_fps");
            // Missing, null or non-numeric values fall back to 15 here and to 512000 for the
            // bitrate, while numeric text such as "25" is accepted.
            video.fps = static_cast<int>((fps ? integer_of(*fps) : std::nullopt).value_or(15));
            const auto* rate = member(set, "sip_video_bitrate");
            video.bitrate = static_cast<int>((rate ? integer_of(*rate) : std::nullopt).value_or(512000));
            if (video.enabled)
                log("📹 SIP video ON (" + video.size + "@" + std::to_string(video.fps) +
                    ", dev=" + (video.device.empty() ? "auto" : video.device) + ")");
            // The displays are the native agent's; without a hidden one it draws on the kiosk's
            // screen and the overlay takes its window.
            if (auto native = std::dynamic_pointer_cast<BaresipSIPClient>(client); native && video.enabled) {
                auto displays = video_displays();
                // An empty name means that no hidden display could be had. `video.display` is then
                // left alone and no self-view is started.
                const std::string hidden = displays->_ensure_sip_video_display();
                bool self_view = false;
                if (!hidden.empty()) {
                    video.display = hidden;
                    video.xauthority = displays->xauthority();
                    video.display_size = "640x480";
                    log("📹 SIP video → headless display " + hidden + " (in-page MSE)");
                    // x11grab captures an X display instead of opening a camera, so this kind of
                    // source needs the second display for the camera picture.
                    if (video.device.starts_with("x11grab,")) {
                        displays->_ensure_sip_self_display();
                        self_view = true;
                        log("📹 SIP self-view enabled (camera → " + displays->self_display() +
                            ", call-gated)");
                    }
                }
                // Runs without a hidden display as well; `hidden` is then empty and the overlay is
                // passed along for the window case.
                native->set_call_video(make_console_call_video(displays, hidden, self_view, video_overlay()));
            }
            // Also runs with video off, so the client is told of the disabled state instead of
            // keeping its own default.
            client->set_video(video);
        } catch (const std::exception& e) {
            log(std::string("⚠️ SIP video setting error: ") + e.what());
        }

        // 10. Fixed local address.
        if (const std::string ip = common::trim(text_member(set, "sip_local_ip")); !ip.empty())
            client->set_local_ip_override(ip);

        // 11. Account.
        const bool registrar = flag_member(set, "sip_enabled", true) && !server.empty() && !user.empty();
        const bool p2p = flag_member(set, "p2p_enabled", true);
        if (!registrar && !p2p) {
            log("⚠️ SIP not configured");
            return false;
        }
        const std::string acc_user = user.empty() ? "qiv" : user;
        if (!registrar) {
            log("📞 P2P mode enabled (no registrar) — direct IP calls only");
        } else if (server == "127.0.0.1" || server == "localhost") {
            log("⚠️ WARNING: localhost SIP server: " + server + " (may be local Asterisk)");
        } else {
            log("📞 SIP registrar: " + acc_user + "@" + server + (password.empty() ? " (no password!)" : ""));
        }
        auto account = lib->create_account({registrar ? server : std::string(), acc_user, password});
        root->set_account(account);
        {
            // Set after root->set_account, so whoever sees sip_available() return true finds an
            // account for make_call.
            std::lock_guard lk(mu_);
            available_ = true;
        }
        if (registrar) {
            auto clock = host.clock;
            // Looks once, after 3 seconds, and only logs; it neither retries nor changes
            // available_. The lambda owns copies of all it uses instead of capturing `this`. A
            // false return from sleep_for means stop() cut the wait short, so nothing is logged.
            tasks_.spawn("sip-reg-check", [client, clock, acc_user, server](std::stop_token st) {
                if (!clock->sleep_for(3s, st)) return;
                if (client->registered()) {
                    log("✅ SIP registered: " + acc_user + "@" + server);
                    return;
                }
                log("⚠️ SIP not registered yet: " + acc_user + "@" + server);
                log("   Check the registrar address (" + server + "), the user name and password,");
                log("   the network, and that UDP 5062 is open in the firewall.");
            });
        }
        account->set_callback(std::make_shared<RingCallback>(this));
        // The host receives the root only at the end of a successful bring-up, when account and
        // callback are in place.
        if (host.set_sip_references) host.set_sip_references(root);
        return true;
    } catch (const std::exception& e) {
        // root_ is kept although the bring-up failed, so stop() can still destroy whatever had
        // been started.
        log(std::string("⚠️ SIP init error: ") + e.what());
        std::lock_guard lk(mu_);
        available_ = false;
        return false;
    }
}

void BackendSip::handle_sip_call(const std::string& payload) {
    try {
        const auto parsed = common::lenient_parse(payload);
        if (!parsed.value) throw std::runtime_error(parsed.error);
        const ordered_json& v = *parsed.value;
        std::string console;
        // The usual payload is a pair: ["Lobby", ["call", "201"]] gives the console "Lobby", the
        // action "call" and the number "201". A payload that is not an array has no console name,
        // and its lack of a list is reported further down.
        ordered_json info = v;
        if (v.is_array()) {
            if (v.empty()) throw std::runtime_error("empty command");
            console = common::trim(text_of(v[0]));
            if (v.size() > 1) info = v[1];
        }
        const std::string own = own_console_name(settings());
        // Checked before the command is logged or validated, so a malformed command for another
        // console is ignored rather than reported as an error here.
        if (!console_filter(console, own)) {
            log("ℹ️ qiv/sip/call for console '" + printable(console) + "' ignored (this console: '" +
                own + "')");
            return;
        }
        log("📞 SIP call from web: " + common::dumps(info));
        if (!info.is_array() || info.empty()) throw std::runtime_error("call information is not a list");
        std::vector<std::string> call_info;
        for (const auto& item : info) call_info.push_back(text_of(item));
        const std::string action = common::to_lower(common::trim(call_info[0]));
        const std::string number = call_info.size() > 1 ? common::trim(call_info[1]) : std::string();
        auto root = facade();
        // Hangs up directly on the calling thread instead of going through queue_call, so it does
        // not wait behind queued calls. Without a root the action goes on to the host's queue like
        // any other.
        if (root && (action == "discal" || action == "bye" || action == "hangup" || action == "stop")) {
            log("📞 SIP hangup (immediate)");
            try {
                root->hangup();
            } catch (const std::exception& e) {
                log(std::string("⚠️ immediate hangup error: ") + e.what());
            }
            return;
        }
        // "call" without a number means answering the ringing call, with SIP status 200 (OK). It
        // runs on the answer worker so the message thread does not wait for it, and the captured
        // root stays alive even if a rebuild replaces root_.
        if (root && action == "call" && number.empty()) {
            jobs_.answer.post([root] {
                try {
                    root->answer_call(200);
                } catch (const std::exception& e) {
                    log(std::string("⚠️ immediate answer error: ") + e.what());
                }
            });
            return;
        }
        // These two actions put the number into a SIP address, so it is checked before the command
        // can reach the queue.
        if ((action == "call" || action == "paging") && !sip_user_part_ok(number)) {
            log("⚠️ qiv/sip/call refused: number '" + printable(number) +
                "' cannot be part of a SIP address (blanks, control characters or <>;,@\" )");
            return;
        }
        const auto host = host_copy();
        // The list goes on as received, not as the trimmed and lower-cased copies made above: "
        // Call " is still " Call " here, so whoever reads the queue has to normalise it.
        if (host.queue_call) host.queue_call(std::move(call_info));
    } catch (const std::exception& e) {
        log(std::string("Error handling qiv/sip/call: ") + e.what());
    }
}

// Only checks the command and forwards it to the host's music queue; playing happens elsewhere.
// Commands for another console, unknown actions and play_music without a path are dropped without
// a log line.
void BackendSip::handle_sip_music(const std::string& payload) {
    try {
        std::string error;
        const auto cmd = common::lenient_parse_object(payload, &error);
        if (!cmd) throw std::runtime_error(error);
        const std::string console = common::trim(text_member(*cmd, "console_name"));
        if (!console_filter(console, own_console_name(settings()))) return;
        const std::string action = common::trim(text_member(*cmd, "action"));
        const std::string path = common::trim(text_member(*cmd, "music_path"));
        const auto host = host_copy();
        if (action == "play_music" && !path.empty()) {
            log("🎵 SIP music command: play_music " + printable(path));
            if (host.queue_music) host.queue_music("play_music", path);
        } else if (action == "stop_music") {
            log("🎵 SIP music command: stop_music");
            if (host.queue_music) host.queue_music("stop_music", "");
        }
    } catch (const std::exception& e) {
        log(std::string("Error handling qiv/sip/music: ") + e.what());
    }
}

std::filesystem::path BackendSip::fanvil_devices_file() const {
    std::string root;
    {
        std::lock_guard lk(mu_);
        root = host_.install_root;
    }
    // Callers go up two levels from this path to get the root back:
    // "/srv/qiv/Support/fanvil_devices.json" leads to "/srv/qiv". Changing the depth here would
    // send ensure_door_relay to the wrong directory.
    return (root.empty() ? std::filesystem::current_path() : std::filesystem::path(root)) / "Support" /
           "fanvil_devices.json";
}

std::shared_ptr<DoorRegistry> BackendSip::load_doors() {
    auto doors = door_factory_ ? door_factory_() : nullptr;
    if (!doors) return nullptr;
    const auto path = fanvil_devices_file();
    std::error_code ec;
    // An existing device file wins even if it lists no devices; the settings are read only when
    // there is none. With the error_code overload a failed lookup counts as "no file" instead of
    // throwing.
    if (std::filesystem::exists(path, ec)) {
        doors->load_from_file(path);
        log("🚪 Fanvil: " + std::to_string(doors->size()) + " device(s) loaded from file");
        return doors;
    }
    const ordered_json set = settings();
    const auto it = set.find("fanvil_devices");
    if (it != set.end() && it->is_array() && !it->empty()) {
        doors->load_from_config(*it);
        log("🚪 Fanvil: " + std::to_string(doors->size()) + " device(s) loaded from Set_Console.txt");
    } else {
        log("ℹ️ Fanvil: no devices configured");
    }
    // A registry without devices is still a valid result and gets published. Null comes only from
    // a missing factory or one that returns nothing.
    return doors;
}

void BackendSip::init_fanvil() {
    std::lock_guard load_lk(doors_load_mu_);
    init_fanvil_locked();
}

void BackendSip::init_fanvil_locked() {
    try {
        auto doors = load_doors();
        // The relay is set up before the registry is published and without mu_, so other handlers
        // are not held up. If either step throws, the catch block clears doors_, and unlock
        // requests are then refused with a log line.
        if (doors) ensure_door_relay(fanvil_devices_file().parent_path().parent_path(), doors->streams());
        std::lock_guard lk(mu_);
        doors_ = std::move(doors);
    } catch (const std::exception& e) {
        log(std::string("⚠️ Fanvil init error: ") + e.what());
        std::lock_guard lk(mu_);
        doors_.reset();
    }
}

// On the network thread: the file read goes to the service's task threads.
void BackendSip::reload_fanvil() {
    jobs_.door_reload.post([this] {
        try {
            // Locked inside the job, not before posting, so the network thread does not wait for a
            // load in progress.
            std::lock_guard load_lk(doors_load_mu_);
            std::shared_ptr<DoorRegistry> doors;
            {
                std::lock_guard lk(mu_);
                doors = doors_;
            }
            if (!doors) {
                init_fanvil_locked();
                return;
            }
            // Reloads the published registry in place, so holders of the pointer see the new list.
            // This path reads only the file; the fallback to the settings belongs to the first
            // load. An exception here leaves doors_ published, unlike in init_fanvil_locked.
            doors->load_from_file(fanvil_devices_file());
            log("🔄 Fanvil reloaded: " + std::to_string(doors->size()) + " device(s)");
            ensure_door_relay(fanvil_devices_file().parent_path().parent_path(), doors->streams());
        } catch (const std::exception& e) {
            log(std::string("⚠️ Fanvil reload error: ") + e.what());
        }
    });
}

void BackendSip::handle_door_unlock(const std::string& payload) {
    try {
        ordered_json cmd = ordered_json::object();
        if (auto parsed = common::lenient_parse_object(payload)) cmd = *parsed;
        std::shared_ptr<DoorRegistry> doors;
        {
            std::lock_guard lk(mu_);
            doors = doors_;
        }
        if (!doors) {
            log("⚠️ Fanvil manager not initialized");
            return;
        }
        const std::string ip = common::trim(text_member(cmd, "ip"));
        const auto* door_v = member(cmd, "door");
        // 2, "2" and 2.0 all select door 2; a missing or non-numeric value selects door 1.
        const int door = static_cast<int>((door_v ? integer_of(*door_v) : std::nullopt).value_or(1));
        const std::string method = common::to_lower(common::trim(text_member(cmd, "method", "http")));
        // DTMF is sent through the SIP client, so this branch needs one and returns quietly
        // without it. Any other method takes the asynchronous path below. Only that path publishes
        // a door_status message; the DTMF result is just logged.
        if (method == "dtmf") {
            const std::string code = common::trim(text_member(cmd, "dtmf", "*"));
            if (!dtmf_code_ok(code)) {
                log("⚠️ qiv/sip/door_unlock refused: DTMF code '" + printable(code) + "'");
                return;
            }
            auto c = client();
            if (!c) return;
            // Three outcomes: no value means that no device matched, false that sending failed,
            // true that the code was sent.
            const auto sent = doors->send_dtmf_open(ip, code, *c);
            if (!sent)
                log("⚠️ Fanvil device not found for DTMF");
            else
                log(std::string("🚪 DTMF door open: ") + (*sent ? "✅" : "❌"));
            return;
        }
        // "default" is only for the status and the log; open_door_async still receives the empty
        // address.
        const std::string shown = ip.empty() ? "default" : ip;
        auto publish = current_publish();
        // The callback owns copies of the publisher and the shown name, since it may run after
        // this handler has returned.
        doors->open_door_async(ip, door, [publish, shown](bool ok) {
            ordered_json status;
            status["ok"] = ok;
            status["ip"] = shown;
            publish("qiv/sip/door_status", common::dumps(status), 0, false);
            log(std::string("🚪 Door unlock result: ") + (ok ? "✅" : "❌") + " (" + shown + ")");
        });
    } catch (const std::exception& e) {
        log(std::string("Error handling qiv/sip/door_unlock: ") + e.what());
    }
}

std::optional<std::string> BackendSip::direct_uri(const char* what, const std::string& extension,
                                                  const std::string& target, long port) {
    std::string why;
    if (!sip_user_part_ok(extension))
        why = "extension '" + printable(extension) + "'";
    else if (!sip_host_ok(target))
        why = "target '" + printable(target) + "'";
    else if (!sip_port_ok(port))
        why = "port " + std::to_string(port);
    // `why` names the first part that failed, in the order extension, target, port; empty means
    // that all passed. Nothing is joined until then, so "101", "gate" and 5060 give
    // "sip:101@gate:5060".
    if (!why.empty()) {
        log(std::string("⚠️ ") + what + " refused: " + why + " cannot be part of a SIP address");
        return std::nullopt;
    }
    return "sip:" + extension + "@" + target + ":" + std::to_string(port);
}

std::optional<ordered_json> BackendSip::direct_command(const std::string& payload) {
    auto cmd = common::lenient_parse_object(payload);
    if (!cmd) return std::nullopt;
    // The final true selects the stricter match on "Console", unlike the call and music handlers.
    // An unreadable payload and a command for another console both give nullopt, and the callers
    // then return without logging.
    if (!console_filter(common::trim(text_member(*cmd, "console_name")), own_console_name(settings()), true))
        return std::nullopt;
    return cmd;
}

void BackendSip::handle_p2p_call(const std::string& payload) {
    try {
        const auto cmd = direct_command(payload);
        if (!cmd) return;
        const std::string target = common::trim(text_member(*cmd, "target_ip"));
        if (target.empty()) {
            log("⚠️ P2P call: no target_ip");
            return;
        }
        auto c = client();
        if (!c) {
            log("⚠️ P2P call: SIP not initialized");
            return;
        }
        long port = 5060;
        // A missing or null port means 5060, but one that is present and not numeric aborts the
        // command. The quick-open handler is more lenient and falls back to 5060.
        if (const auto* p = member(*cmd, "target_port"); p && !p->is_null()) {
            const auto n = integer_of(*p);
            if (!n) throw std::runtime_error("target_port is not a number");
            port = *n;
        }
        // A missing extension becomes "0", while a blank one becomes the target: for the target
        // "gate" that is sip:0@gate:5060 against sip:gate@gate:5060.
        std::string extension = common::trim(text_member(*cmd, "extension", "0"));
        if (extension.empty()) extension = target;
        const auto uri = direct_uri("P2P call", extension, target, port);
        if (!uri) return;
        log("📞 P2P call to " + *uri);
        c->_make_call(*uri);
    } catch (const std::exception& e) {
        log(std::string("Error handling qiv/sip/p2p_call: ") + e.what());
    }
}

void BackendSip::handle_door_quick_open(const std::string& payload) {
    try {
        const auto cmd = direct_command(payload);
        if (!cmd) return;
        const std::string target = common::trim(text_member(*cmd, "target_ip"));
        if (target.empty()) return;
        long port = 5060;
        // Null, non-numeric and 0 all keep 5060; any other number is left for direct_uri to judge.
        if (const auto* p = member(*cmd, "target_port"))
            if (auto n = integer_of(*p); n && *n != 0) port = *n;
        const std::string dtmf = text_member(*cmd, "dtmf", "#");
        // No "0" default here, unlike the P2P call: a missing extension and a blank one both end
        // up as the target.
        std::string extension = common::trim(text_member(*cmd, "extension"));
        if (extension.empty()) extension = target;
        auto c = client();
        if (!c) {
            log("⚠️ door quick open: SIP not initialized");
            return;
        }
        // Checked before the job is posted, so a code that cannot be sent does not first place a
        // call to the door.
        if (!dtmf_code_ok(dtmf)) {
            log("⚠️ door quick open refused: DTMF code '" + printable(dtmf) + "'");
            return;
        }
        const auto uri = direct_uri("door quick open", extension, target, port);
        if (!uri) return;
        auto clock = host_copy().clock;
        auto publish = current_publish();
        // The job captures copies and shared pointers, because it outlives this handler, and the
        // stop token lets stop() end it early. No value from run_quick_open means there is nothing
        // to report, so no status is published; otherwise "ok" tells whether the call connected.
        jobs_.quick_open.post([c, clock, uri = *uri, dtmf, target, publish](std::stop_token st) {
            const auto connected = run_quick_open(quick_open_call(c), *clock, uri, dtmf, st);
            if (!connected) return;
            ordered_json status;
            status["ok"] = *connected;
            status["ip"] = target;
            status["mode"] = "quick_open";
            publish("qiv/sip/door_status", common::dumps(status), 0, false);
        });
    } catch (const std::exception& e) {
        log(std::string("⚠️ door quick open error: ") + e.what());
    }
}

}  // namespace

// Either factory may be empty. Without the first, init_sip falls back to the own stack; without
// the second there is no door registry, and unlock requests are only logged.
std::unique_ptr<runtime::SipService> make_backend_sip(BaresipFactory baresip, DoorRegistryFactory doors) {
    return std::make_unique<BackendSip>(std::move(baresip), std::move(doors));
}

}  // namespace qiv::telephony
