#pragma once
// The console's settings record (Set_Console.txt) as the web console reads and writes it, and
// the effective broker and cloud settings derived from it (`mqtt_config`).
#include "common/broker_address.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace qiv::web::core {
class Request;
}

namespace qiv::web::shell {

using ordered_json = nlohmann::ordered_json;

// The record through the parse cache, or {"error": ...} when missing or unreadable.
ordered_json read_set_console();
// Writes the whole record (indent 4) atomically under the JSON store's locks. False (logged,
// with `error` set) on failure: callers turn that into their own error answer.
[[nodiscard]] bool save_set_console(const ordered_json& record, std::string* error = nullptr);
// Edits the record as it is on disk now (null when missing or empty), under the same locks:
// for a change of a few keys that must not undo another writer's save made since it last read.
// `change` returns false to write nothing. False (logged, with `error` set) when the file does
// not parse or cannot be written.
[[nodiscard]] bool update_set_console(const std::function<bool(ordered_json& record)>& change,
                                      std::string* error = nullptr);

// Boolean setting: a boolean as it is, a number as non-zero, text true for "1", "true", "yes",
// "on" (trimmed, any case) and false otherwise; any other value gives `fallback`.
bool parse_console_account_bool(const ordered_json& value, bool fallback);

// (cloud link enabled, cloud auto-update enabled); the file is read when no record is given.
std::pair<bool, bool> get_cloud_account_flags(const ordered_json* record = nullptr);

ordered_json read_runtime_capabilities();

// Port rules of the local broker and the cloud broker.
int normalize_local_mqtt_port(const ordered_json& port);
int normalize_cloud_mqtt_port(const std::string& host, const ordered_json& port);

// The `mqtt_config` record; never fails.
ordered_json get_mqtt_config();
// The local broker of `get_mqtt_config()` (its host may be empty), and the same as nullopt
// when it names no host.
common::BrokerAddress mqtt_config_broker();
std::optional<common::BrokerAddress> configured_broker();
// The console's name as the broker settings give it (`sp_name`); "" when unset.
std::string configured_console_name();
// The browser view: never carries the local broker's password or the cloud token.
ordered_json enrich_mqtt_config_for_browser(const ordered_json& record, const core::Request* request);

// (record, device id, false); writes nothing.
std::tuple<ordered_json, std::string, bool> sync_cloud_device_uuid_in_set_console(
    const ordered_json* record = nullptr);

}  // namespace qiv::web::shell
