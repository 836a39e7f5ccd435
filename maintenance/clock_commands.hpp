#pragma once
// Setting and synchronising the system clock on request of the web console or the cloud app:
// `qiv/datetime/set` with [console name, date-time text] and `qiv/datetime/sync` with
// [console name, anything]. The programs run as argument lists, never through a shell.
#include <functional>
#include <string>
#include <string_view>

namespace qiv::maintenance {

// A date and time: four-digit year, month and day separated by "-" or "/", a blank or "T",
// hours and minutes and optional seconds separated by ":". Nothing else.
bool valid_datetime_text(std::string_view text);

// The message names this console: its `Sp_Name`, "Console" or empty.
bool clock_message_for_us(std::string_view name, std::string_view own_name);

// Both return whether the message was acted on; `after` (the prayer times) runs then.
bool handle_datetime_set(const std::string& payload, const std::string& own_name,
                         const std::function<void()>& after);
bool handle_datetime_sync(const std::string& payload, const std::string& own_name,
                          const std::function<void()>& after);

// QIV_NTP_SERVER, else the public pool.
std::string ntp_server();

}  // namespace qiv::maintenance
