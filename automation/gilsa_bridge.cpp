/*
 * Translates between the JSON messages of touch keys and relay strings on MQTT topics, keeping the
 * known keys and their last strings in a JSON file. Status reports and responses enter through
 * handle_message, become one bit per gang, are recorded and saved, and then go out as retained
 * messages; handle_qiv_in takes the opposite path and publishes a request per addressed gang. The
 * device map, the last strings and the client source share mu_. Methods ending in _locked expect
 * it to be held, while publish takes it itself, so handlers collect their output under the lock
 * and publish after releasing it.
 */
#include "automation/gilsa_bridge.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/store_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

// Indexed by gangs - 1, so the order must follow the gang count.
const char* const GANG_NAMES_FA[4] = {"یک پل", "دو پل", "سه پل", "چهار پل"};

namespace {

std::string out_topic(const std::string& serial) {
    return "/QIV/relay" + serial + "/out/string";
}

// Integers and plain digit text only: a packid is never a fraction or signed.
std::optional<int> whole_number(const ordered_json& v) {
    // Integer JSON values are taken as they are, sign included; only text goes through the digit
    // check below.
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) {
        const std::string t = common::trim(v.get<std::string>());
        // Nine digits at most keeps std::stoi within int: 999999999 fits, while a ten-digit text
        // could overflow and throw. Leading zeros pass, so "007" gives 7.
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(t);
    }
    return std::nullopt;
}

// Text is matched exactly, without trimming or full case folding: "on" and "ON" count, "On" does
// not. Among numbers only 1 is on, so 2 reads as off, as do null, arrays and objects.
bool status_on(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() == 1.0;
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        return s == "1" || s == "ON" || s == "on";
    }
    return false;
}

// "Status" wins over "status" when a row has both, and a row with neither is off. The value is
// compared as trimmed upper-case text, so " On " counts here although status_on would reject it.
bool pin_on(const ordered_json& row) {
    const ordered_json* st = nullptr;
    if (auto it = row.find("Status"); it != row.end())
        st = &*it;
    else if (auto it2 = row.find("status"); it2 != row.end())
        st = &*it2;
    if (!st) return false;
    const std::string t = common::to_upper(common::trim(common::json_text(*st)));
    return t == "1" || t == "ON" || t == "TRUE";
}

// Turns one entry of "devices" into a device or throws, which makes the bridge's constructor fail.
// The packid must be readable as a whole number; the other fields have fallbacks when absent.
GilsaDevice device_from_json(const ordered_json& e) {
    if (!e.is_object()) throw std::runtime_error("device entry is not an object");
    GilsaDevice d;
    const auto packid = e.contains("packid") ? whole_number(e["packid"]) : std::nullopt;
    if (!packid) throw std::runtime_error("device entry without an integer packid");
    d.packid = *packid;
    // "gangs" is preferred and "mode" is read only in its absence. With neither key the device has
    // one gang, but a key that is present with an unusable value, null included, is an error and
    // does not fall back to 1.
    const ordered_json* g = e.contains("gangs") ? &e["gangs"] : e.contains("mode") ? &e["mode"] : nullptr;
    const auto gangs = g ? whole_number(*g) : std::optional<int>(1);
    if (!gangs || *gangs < 1 || *gangs > 4)
        throw std::runtime_error("packid " + std::to_string(d.packid) + ": gangs must be 1..4");
    d.gangs = *gangs;
    const auto serial = e.contains("relay_serial") ? common::trim(common::json_text(e["relay_serial"])) : "";
    // A missing or blank serial falls back to the packid, the same serial a discovered key gets in
    // handle_status.
    d.relay_serial = serial.empty() ? std::to_string(d.packid) : serial;
    if (e.contains("name"))
        d.name = common::json_text(e["name"]);
    else if (e.contains("packname"))
        d.name = common::json_text(e["packname"]);
    if (e.contains("input_default") && !e["input_default"].is_null()) {
        d.input_default = common::json_text(e["input_default"]);
        // The out string carries one input character per gang, so the widths must agree: with two
        // gangs "10" is accepted and "1" throws.
        if (d.input_default->size() != static_cast<std::size_t>(d.gangs))
            throw std::runtime_error("packid " + std::to_string(d.packid) + ": input_default must have " +
                                     std::to_string(d.gangs) + " characters");
    }
    return d;
}

// Byte length of the UTF-8 character that starts with `lead`.
std::size_t utf8_char_len(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

// Without a configured default every gang's input reads '1'.
std::string GilsaDevice::input_bits() const {
    return input_default ? *input_default : std::string(static_cast<std::size_t>(gangs), '1');
}

// For two gangs with no input default, relay bits "10" give "10:11:2".
std::string GilsaDevice::out_string(const std::string& relay_bits) const {
    return relay_bits + ":" + input_bits() + ":" + std::to_string(gangs);
}

std::string gilsa_default_name(int packid, int gangs) {
    // The clamp keeps the array index in range for any gang count. handle_status recognises
    // generated names by the " (packid)" ending, so the two must change together.
    return std::string(GANG_NAMES_FA[std::clamp(gangs, 1, 4) - 1]) + " (" + std::to_string(packid) + ")";
}

GilsaBridge::GilsaBridge(std::filesystem::path config_path, ClientSource client,
                         std::function<void()> on_devices_changed)
    : config_path_(std::move(config_path)),
      on_devices_changed_(std::move(on_devices_changed)),
      client_(std::move(client)) {
    // save_locked, called below, expects the lock to be held.
    std::lock_guard lk(mu_);
    const auto text = common::read_file(config_path_);
    // With no file to read, an empty configuration is written at once and the bridge starts
    // without devices.
    if (!text) {
        save_locked();
        return;
    }
    const auto doc = common::parse_json(*text);
    if (!doc || !doc->is_object()) throw std::runtime_error(config_path_.string() + " is not a JSON object");
    if (auto it = doc->find("devices"); it != doc->end() && it->is_array()) {
        for (const auto& e : *it) {
            auto d = device_from_json(e);
            // A later entry with the same packid replaces the earlier one.
            by_packid_[d.packid] = std::move(d);
        }
    }
    if (auto it = doc->find("last_out"); it != doc->end() && it->is_object()) {
        for (const auto& [serial, out] : it->items()) {
            // Empty or non-string values are dropped, so such a key counts as having no last
            // string and gets the default on the next connect.
            const std::string value = out.is_string() ? out.get<std::string>() : "";
            if (!serial.empty() && !value.empty()) last_out_[serial] = value;
        }
    }
}

void GilsaBridge::attach_client(std::shared_ptr<common::MqttClient> client) {
    std::lock_guard lk(mu_);
    // The lambda owns a shared_ptr, so the client stays alive until another source replaces this
    // one.
    client_ = [client] { return client; };
}

bool GilsaBridge::is_gilsa_topic(const std::string& topic) {
    return topic == TOPIC_GILSA_STATUS || topic.starts_with(kGilsaResponsePrefix);
}

bool GilsaBridge::is_gilsa_serial(const std::string& serial) const {
    const std::string s = common::trim(serial);
    std::lock_guard lk(mu_);
    return std::any_of(by_packid_.begin(), by_packid_.end(),
                       [&](const auto& kv) { return kv.second.relay_serial == s; });
}

std::vector<GilsaDevice> GilsaBridge::devices() const {
    std::lock_guard lk(mu_);
    std::vector<GilsaDevice> out;
    for (const auto& [id, d] : by_packid_) out.push_back(d);
    return out;
}

std::map<std::string, std::string> GilsaBridge::last_out() const {
    std::lock_guard lk(mu_);
    return last_out_;
}

std::vector<std::string> GilsaBridge::relay_serials() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [id, d] : by_packid_) out.push_back(d.relay_serial);
    return out;
}

// The pointer refers into by_packid_ and may be used only while mu_ stays held.
const GilsaDevice* GilsaBridge::find_packid_locked(int packid) const {
    auto it = by_packid_.find(packid);
    return it == by_packid_.end() ? nullptr : &it->second;
}

void GilsaBridge::save_locked() {
    ordered_json doc = ordered_json::object();
    // Starts from the document on disk so that top-level keys other than "devices" and "last_out"
    // survive the rewrite. Those two are replaced whole, so extra fields inside a device entry are
    // not kept, and "mode" or "packname" comes back as "gangs" or "name".
    if (auto text = common::read_file(config_path_))
        if (auto old = common::parse_json(*text); old && old->is_object()) doc = std::move(*old);
    auto devices = ordered_json::array();
    for (const auto& [id, d] : by_packid_) {
        ordered_json e;
        e["packid"] = d.packid;
        e["gangs"] = d.gangs;
        e["relay_serial"] = d.relay_serial;
        if (!d.name.empty()) e["name"] = d.name;
        if (d.input_default) e["input_default"] = *d.input_default;
        devices.push_back(std::move(e));
    }
    doc["devices"] = std::move(devices);
    auto last = ordered_json::object();
    for (const auto& [serial, out] : last_out_) last[serial] = out;
    doc["last_out"] = std::move(last);
    std::string error;
    // The install root may be read-only: the state still goes out, only the restart memory is lost.
    if (!common::write_store(config_path_, common::dumps(doc, common::JsonStyle::Indent2) + "\n", &error))
        common::log("⚠️ Gilsa config save failed: " + error);
}

void GilsaBridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    // The source is copied under the lock and called after it is released, so it may call back
    // into the bridge without deadlocking. For the same reason publish must not be called with mu_
    // held.
    ClientSource source;
    {
        std::lock_guard lk(mu_);
        source = client_;
    }
    const auto client = source ? source() : nullptr;
    if (!client) {
        common::log("Gilsa publish skipped (no MQTT client): " + topic);
        return;
    }
    client->publish(topic, payload, qos, retain);
}

GilsaBridge::Out GilsaBridge::record_out_locked(const GilsaDevice& dev, const std::string& relay_bits,
                                                const std::string& source) {
    Out out{dev.relay_serial, dev.out_string(relay_bits), source};
    // Memory and file are updated before the caller publishes, so a string that could not be sent
    // for lack of a client is still republished on the next connect.
    last_out_[out.serial] = out.text;
    save_locked();
    return out;
}

void GilsaBridge::publish_out(const Out& out) {
    const std::string topic = out_topic(out.serial);
    common::log("Gilsa OUT [" + out.source + "] " + topic + " -> " + out.text);
    // Sent retained, so a subscriber that joins later receives the latest state at once.
    publish(topic, out.text, 1, true);
}

void GilsaBridge::devices_changed() {
    // Called without the lock, so the callback may use devices() and the other locking readers. A
    // standard exception is logged and swallowed, and the caller goes on to publish its out
    // string.
    if (!on_devices_changed_) return;
    try {
        on_devices_changed_();
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Gilsa devices-changed callback failed: ") + e.what());
    }
}

bool GilsaBridge::handle_message(const std::string& topic, const std::string& payload) {
    if (topic == TOPIC_GILSA_STATUS) {
        handle_status(payload);
        return true;
    }
    if (topic.starts_with(kGilsaResponsePrefix)) {
        handle_response(topic, payload);
        return true;
    }
    return false;
}

// Discovers keys, follows changes of their gang count and publishes the state when it differs from
// the last one. A report with id 57 and status [1, 0, "on"] from an unknown key creates a
// three-gang device with serial "57" and sends "101:111:3". Reports that fail the checks on
// command, id or status are ignored silently.
void GilsaBridge::handle_status(const std::string& payload) {
    const auto doc = common::parse_json(payload);
    if (!doc || !doc->is_object()) return;
    const auto cmd = doc->find("command");
    const auto id = doc->find("id");
    const auto status = doc->find("status");
    if (cmd == doc->end() || !cmd->is_string() || cmd->get<std::string>() != "status") return;
    if (id == doc->end() || !id->is_number_integer()) return;
    if (status == doc->end() || !status->is_array() || status->empty()) return;
    const int packid = id->get<int>();
    // The length of the status array defines the gang count, capped at four: six values give 4 and
    // the last two are ignored.
    const int gangs = static_cast<int>(std::min<std::size_t>(status->size(), 4));

    bool changed = false;
    std::optional<Out> out;
    {
        std::lock_guard lk(mu_);
        auto it = by_packid_.find(packid);
        if (it == by_packid_.end()) {
            GilsaDevice d{packid, gangs, std::to_string(packid), gilsa_default_name(packid, gangs),
                          std::nullopt};
            // emplace returns the iterator of the new entry, so the code after the branches
            // handles new and known keys alike.
            it = by_packid_.emplace(packid, std::move(d)).first;
            save_locked();
            common::log("Gilsa discovered packid=" + std::to_string(packid) +
                        " gangs=" + std::to_string(gangs) + " -> " + out_topic(it->second.relay_serial) +
                        " (saved " + config_path_.string() + ")");
            changed = true;
        } else if (it->second.gangs != gangs) {
            auto& d = it->second;
            const std::string suffix = " (" + std::to_string(packid) + ")";
            // Only an empty or generated-looking name is renewed: for packid 57 a name ending in "
            // (57)" is rebuilt for the new count, while "Hall" is kept.
            if (d.name.empty() || d.name.ends_with(suffix)) d.name = gilsa_default_name(packid, gangs);
            d.gangs = gangs;
            // A default input string of the old width no longer fits.
            if (d.input_default && d.input_default->size() != static_cast<std::size_t>(gangs))
                d.input_default.reset();
            save_locked();
            common::log("Gilsa updated packid=" + std::to_string(packid) + " gangs=" + std::to_string(gangs) +
                        " in " + config_path_.string());
            changed = true;
        }
        const auto& d = it->second;
        std::string bits;
        for (int p = 0; p < d.gangs; ++p)
            bits += p < static_cast<int>(status->size()) && status_on((*status)[p]) ? '1' : '0';
        // The whole string is compared, not just the relay bits, so a changed gang count or input
        // part is also published. A repeated identical report causes neither a save nor a message.
        auto last = last_out_.find(d.relay_serial);
        if (last == last_out_.end() || last->second != d.out_string(bits))
            out = record_out_locked(d, bits, "status");
    }
    // Runs after the lock is released and before the out string is sent.
    if (changed) devices_changed();
    if (out) publish_out(*out);
}

// Accepts one object or an array of them and sends an out string per usable row. Unlike status
// reports, responses never create a device or change its gang count.
void GilsaBridge::handle_response(const std::string& topic, const std::string& payload) {
    // The rest of the topic is wrapped as JSON text so that whole_number can apply its digit rule;
    // a topic whose ending is not a plain number is dropped.
    const auto topic_packid =
        whole_number(ordered_json(topic.substr(std::string(kGilsaResponsePrefix).size())));
    if (!topic_packid) return;
    const auto doc = common::parse_json(payload);
    if (!doc) return;
    std::vector<ordered_json> rows;
    if (doc->is_object())
        rows.push_back(*doc);
    else if (doc->is_array())
        for (const auto& r : *doc)
            if (r.is_object()) rows.push_back(r);

    std::vector<Out> outs;
    {
        std::lock_guard lk(mu_);
        for (const auto& row : rows) {
            std::optional<int> packid;
            if (auto it = row.find("packid"); it != row.end()) packid = whole_number(*it);
            // A row's own packid takes precedence over the one in the topic, which serves rows
            // without a readable packid.
            const GilsaDevice* d = find_packid_locked(packid.value_or(*topic_packid));
            if (!d) continue;
            const auto pins_it = row.find("tblPackage_pin");
            if (pins_it == row.end() || !pins_it->is_array() || pins_it->empty()) continue;
            std::vector<ordered_json> pins;
            for (const auto& p : *pins_it)
                if (p.is_object()) pins.push_back(p);
            const auto pin_no = [](const ordered_json& p) {
                const auto it = p.find("pin");
                const auto n = it == p.end() ? std::nullopt : common::number_value(*it);
                // A pin without a usable number sorts behind the numbered ones, and the stable
                // sort keeps such pins in their order of arrival.
                return n.value_or(1e18);
            };
            std::stable_sort(pins.begin(), pins.end(),
                             [&](const auto& a, const auto& b) { return pin_no(a) < pin_no(b); });
            // Position in the sorted list decides the gang, not the pin number itself. With three
            // gangs, pin 2 on and pin 1 off, the bits are "010": the missing third pin counts as
            // off.
            std::string bits;
            for (int p = 0; p < d->gangs; ++p)
                bits += p < static_cast<int>(pins.size()) && pin_on(pins[p]) ? '1' : '0';
            // No comparison with the last string here: a response is recorded and republished even
            // if nothing changed.
            outs.push_back(record_out_locked(*d, bits, "response"));
        }
    }
    for (const auto& out : outs) publish_out(out);
}

bool GilsaBridge::handle_qiv_in(const std::string& relay_serial, const std::string& payload) {
    const std::string serial = common::trim(relay_serial);
    // A copy, because the device is used after the lock is released for publishing. If several
    // devices share a serial, the one with the highest packid is taken.
    std::optional<GilsaDevice> dev;
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, d] : by_packid_)
            if (d.relay_serial == serial) dev = d;
    }
    if (!dev) return false;
    const std::string cmd = common::trim(payload);
    std::size_t at = 0;
    // Walks the command one character per gang, stopping at the shorter of the two. For packid 100
    // with three gangs, "1X0" sends status "1" to id "100", leaves the second gang alone and sends
    // "0" to id "102".
    for (int p = 0; p < dev->gangs && at < cmd.size(); ++p) {
        // Taking whole UTF-8 characters keeps a multi-byte one from using up several gangs, and
        // the min guards against a sequence cut off at the end of the text.
        const std::size_t len = std::min(utf8_char_len(static_cast<unsigned char>(cmd[at])), cmd.size() - at);
        const std::string ch = cmd.substr(at, len);
        at += len;
        if (ch == "X" || ch == "x") continue;
        if (ch != "0" && ch != "1") {
            common::log("⚠️ Gilsa in/string " + serial + ": ignoring '" + common::utf8_sanitize(ch) +
                        "' for gang " + std::to_string(p + 1) + " (use 0, 1 or X)");
            // An unsupported character still uses up its gang, so the characters after it keep
            // their positions.
            continue;
        }
        ordered_json params;
        params["command"] = "control";
        // Gangs are addressed by consecutive ids starting at the packid, while "packid" and the
        // request topic stay those of the key.
        params["id"] = std::to_string(dev->packid + p);
        params["packid"] = std::to_string(dev->packid);
        params["result"] = "Device";
        params["status"] = ch;
        ordered_json req;
        req["method"] = "Light/api/changerele";
        req["params"] = std::move(params);
        publish(kGilsaRequestPrefix + std::to_string(dev->packid),
                common::dumps(req, common::JsonStyle::Compact), 1, false);
    }
    // Means that the serial belongs to a key, not that a request went out: an empty command or one
    // made of X also returns true.
    return true;
}

void GilsaBridge::subscribe_topics(common::MqttClient& client) {
    client.subscribe(TOPIC_GILSA_STATUS, 1);
    // "+" matches exactly one topic level, which is where the packid stands.
    client.subscribe(std::string(kGilsaResponsePrefix) + "+", 1);
}

// A null client skips only the subscription; the strings are still offered to whatever client_
// supplies.
void GilsaBridge::on_mqtt_connected(const std::shared_ptr<common::MqttClient>& client) {
    if (client) subscribe_topics(*client);
    std::vector<Out> outs;
    {
        std::lock_guard lk(mu_);
        bool defaults = false;
        for (const auto& [id, d] : by_packid_) {
            auto it = last_out_.find(d.relay_serial);
            if (it == last_out_.end()) {
                // A key with no recorded state is announced with all gangs off, so three gangs
                // without an input default give "000:111:3".
                it = last_out_.emplace(d.relay_serial, d.out_string(std::string(d.gangs, '0'))).first;
                defaults = true;
            }
            outs.push_back({d.relay_serial, it->second, "connect"});
        }
        // One save after the loop covers all the defaults added, and none is made when every key
        // already had a string.
        if (defaults) save_locked();
    }
    for (const auto& out : outs) publish_out(out);
}

}  // namespace qiv::automation
