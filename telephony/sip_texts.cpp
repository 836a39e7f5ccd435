/*
 * Carries text messages between the PBX's manager interface and the message bus, and keeps a
 * history of them. start() reads the PBX configuration and sets up the bridge, whose callback
 * leads to received(); send() checks a JSON command and passes it to the same bridge. Both
 * directions end in record(), which appends to the file and then publishes. Incoming texts arrive
 * on the bridge's thread, so the bridge pointer, the file update and start/stop each have their
 * own mutex.
 */
#include "telephony/sip_texts.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/store_file.hpp"
#include "common/text.hpp"
#include "telephony/asterisk_ami.hpp"
#include "telephony/asterisk_manager.hpp"
#include "telephony/sip_commands.hpp"

namespace qiv::telephony {

namespace {

using common::log;
using common::trim;
using nlohmann::ordered_json;

constexpr std::size_t kKeptTexts = 100;
// The PBX's messaging extension of the console: texts to it are always for us.
constexpr const char* kConsoleMessagingExtension = "199";

// ASCII digits only, and at least one, so an empty text is refused.
bool is_extension(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string trimmed_field(const ordered_json& obj, const char* key) {
    return trim(common::field_text(obj, key));
}

}  // namespace

// The console's name falls back from extension to sp_name to "Console", while sip_ext stays empty
// when there is no extension.
ordered_json sip_message_envelope(const TextIdentity& me, const std::string& from, const std::string& to,
                                  const std::string& body, const std::string& epoch, const std::string& direction) {
    std::string name = me.extension;
    if (name.empty()) name = me.sp_name;
    if (name.empty()) name = "Console";
    return ordered_json{{"console_name", name}, {"sip_ext", me.extension}, {"from", from}, {"to", to},
                        {"body", body},         {"epoch", epoch},          {"direction", direction}};
}

SipTexts::SipTexts(Options o) : o_(std::move(o)) {
    if (!o_.clock) o_.clock = common::system_clock();
}

SipTexts::~SipTexts() {
    stop();
}

std::filesystem::path SipTexts::messages_file() const {
    const std::filesystem::path root =
        o_.install_root.empty() ? std::filesystem::current_path() : std::filesystem::path(o_.install_root);
    return root / "Support" / "sip_messages.json";
}

// Leaves without a bridge when the configuration is unreadable, messaging is off or the secret is
// missing. life_mu_ is held throughout, so a stop() from another thread waits until the start has
// finished or failed.
void SipTexts::start() {
    std::lock_guard life(life_mu_);
    ordered_json cfg;
    try {
        const std::filesystem::path root =
            o_.install_root.empty() ? std::filesystem::current_path() : std::filesystem::path(o_.install_root);
        cfg = AsteriskManager(root).load();
    } catch (const std::exception& e) {
        log(std::string("AMI bridge: asterisk config unreadable: ") + e.what());
        return;
    }
    const ordered_json empty = ordered_json::object();
    const ordered_json& msg = cfg.contains("messaging") && cfg["messaging"].is_object() ? cfg["messaging"] : empty;
    const ordered_json& ami = cfg.contains("ami") && cfg["ami"].is_object() ? cfg["ami"] : empty;
    // The two switches differ when absent: messaging must be enabled explicitly, while a missing
    // ami switch counts as on.
    const auto* on = common::json_field(msg, "enabled");
    if (!on || !common::flag_value(*on)) return;
    if (const auto* ami_on = common::json_field(ami, "enabled"); ami_on && !common::flag_value(*ami_on)) return;

    AsteriskAMI::Options a;
    a.secret = trimmed_field(ami, "secret");
    if (a.secret.empty()) {
        log("AMI bridge: no secret yet - waiting for qiv/asterisk/reload");
        return;
    }
    if (auto host = trimmed_field(ami, "host"); !host.empty()) a.host = host;
    // A port outside 1 to 65535, such as 0 or 70000, is ignored and the default in the options
    // stays.
    if (const auto* port = common::json_field(ami, "port"))
        if (const auto n = common::number_value(*port); n && *n >= 1 && *n <= 65535) a.port = static_cast<int>(*n);
    if (auto user = trimmed_field(ami, "username"); !user.empty()) a.username = user;
    a.clock = o_.clock;
    a.on_message = [this](const AmiMessage& m) { received(m); };
    auto bridge = std::make_shared<AsteriskAMI>(std::move(a));
    if (!bridge->start()) {
        log("AMI bridge start failed: " + bridge->last_error());
        return;
    }
    log("AMI text-message bridge started");
    // The pointer is stored only after a successful start, so send() cannot pick up a bridge that
    // failed to start.
    std::lock_guard lk(mu_);
    ami_ = std::move(bridge);
}

void SipTexts::stop() {
    std::lock_guard life(life_mu_);
    std::shared_ptr<AsteriskAMI> bridge;
    {
        std::lock_guard lk(mu_);
        // Taken out under mu_ but stopped after releasing it, so send() is not blocked meanwhile.
        // A send already under way holds its own shared pointer, which keeps the object alive.
        bridge = std::move(ami_);
    }
    if (bridge) bridge->stop();
}

// On the bridge's reader thread.
void SipTexts::received(const AmiMessage& m) {
    const TextIdentity me = o_.identity ? o_.identity() : TextIdentity{};
    // Drops texts for other extensions. With own extension 101, texts to 101 and 199 pass and one
    // to 102 does not; if either side is empty, the text is kept.
    if (!me.extension.empty() && !m.to.empty() && m.to != me.extension && m.to != kConsoleMessagingExtension)
        return;
    record(sip_message_envelope(me, m.from, m.to, m.body, m.epoch, "in"), "sip message publish error: ");
}

// Returns silently on an unreadable command, a missing recipient or body, or a command meant for
// another console. Later refusals are logged, and only a text handed to the bridge is recorded.
void SipTexts::send(const std::string& payload) {
    const auto cmd = common::lenient_parse_object(payload);
    if (!cmd) return;
    const std::string to = trimmed_field(*cmd, "to");
    const std::string body = trimmed_field(*cmd, "body");
    if (to.empty() || body.empty()) return;
    const TextIdentity me = o_.identity ? o_.identity() : TextIdentity{};
    if (!console_filter(trimmed_field(*cmd, "console_name"), me.sp_name)) return;
    std::string from = trimmed_field(*cmd, "from");
    if (from.empty()) from = trim(me.extension);
    // Both end up in the manager packet and in SIP headers: an extension, and a user part.
    if (!is_extension(to)) {
        log("⚠️ sip message send refused: to '" + printable(to) + "' is not an extension");
        return;
    }
    if (!from.empty() && !sip_user_part_ok(from)) {
        log("⚠️ sip message send refused: from '" + printable(from) + "' cannot be a SIP user");
        return;
    }
    std::shared_ptr<AsteriskAMI> bridge;
    {
        std::lock_guard lk(mu_);
        // The copy keeps the bridge alive during send_message without holding mu_ for that time.
        bridge = ami_;
    }
    if (!bridge) {
        log("sip message send: AMI bridge not running");
        return;
    }
    const auto [ok, detail] = bridge->send_message(to, body, from);
    const auto now = static_cast<long long>(std::floor(o_.clock->wall_seconds()));
    ordered_json entry = sip_message_envelope(me, from, to, body, std::to_string(now), "out");
    // A failed send is recorded and published too, with sent_ok false and the bridge's error text.
    entry["sent_ok"] = ok;
    if (!ok) entry["error"] = detail;
    record(entry, "sip message echo error: ");
}

// Saving and publishing are tried separately, so a text that could not be stored is still
// published. Errors are logged with `what` as the prefix for publishing.
void SipTexts::record(const ordered_json& entry, const char* what) {
    try {
        // Received and sent texts can come from different threads; the lock keeps one
        // read-append-write from overwriting the other's entry.
        std::lock_guard lk(append_mu_);
        std::string error;
        const bool saved = common::update_store(
            messages_file(),
            [&](const std::optional<std::string>& text) {
                // A missing file, or content that is not a JSON array, starts a new list.
                ordered_json list = ordered_json::array();
                if (text)
                    if (auto parsed = common::parse_json(*text); parsed && parsed->is_array()) list = std::move(*parsed);
                list.push_back(entry);
                // Drops the oldest from the front: with 101 entries the first one goes and 100
                // remain.
                if (list.size() > kKeptTexts) list.erase(list.begin(), list.end() - kKeptTexts);
                return std::optional<std::string>(common::dumps(list, common::JsonStyle::Indent2));
            },
            &error);
        if (!saved) throw std::runtime_error(error);
    } catch (const std::exception& e) {
        log(std::string("sip message persist error: ") + e.what());
    }
    try {
        if (!o_.publish || !o_.publish("qiv/sip/message", common::dumps(entry)))
            throw std::runtime_error("not published");
    } catch (const std::exception& e) {
        log(std::string(what) + e.what());
    }
}

}  // namespace qiv::telephony
