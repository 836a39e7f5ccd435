#pragma once
// Functions an older console generation offered to its tools, kept for them: nothing in the
// console calls them. A client of an outside PBX's REST interface, a LAN scan for
// first-generation speakers, editors of Support/Group.txt, and reboot, halt and the legacy
// factory reset. Every function takes the settings base it works on (default_settings_base()
// in the field), and none throws.
//
// The PBX is always spoken to over verified TLS; its password and token are never logged.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony::legacy {

// ---- Outside PBX REST client --------------------------------------------------------------

// [host, user, password] of the `sip_account` setting; the host may carry a port.
struct PbxServer {
    std::string host;
    std::string user;
    std::string password;
};
// Missing members stay empty.
PbxServer pbx_server(const nlohmann::ordered_json& sip_account);

struct PbxExtension {
    std::string number;  // `SIP.No`
    std::string name;
    std::string secret;
};

// {extension: [name, secret]}; empty on any error.
nlohmann::ordered_json Get_SiP_Extensions(const PbxServer& server);
// The HTTP status (201 when created); 0 when nothing answered.
int Add_SiP_Extensions(const PbxServer& server, const PbxExtension& ext);
// The answer's text; empty when nothing answered.
std::string Edit_SiP_Extensions(const PbxServer& server, const PbxExtension& ext);
std::string Del_Extensions(const PbxServer& server, std::string_view number);

struct PagingGroups {
    // {group number: [name, members, busy mode text, duplex text]}
    nlohmann::ordered_json by_number;
    // The same groups as Group.txt entries: G.Name, G.No (integer), Busy.Extensions (0 skip,
    // 1 force, 2 whisper), Duplex (0 no, 1 yes), Extension.List ("a,b"), Del false.
    nlohmann::ordered_json entries;
};
// Both empty on any error.
PagingGroups Get_SiP_Group(const PbxServer& server);
// Each Group.txt entry: PUT /paging/<G.No> unless it is marked deleted, else DELETE. The
// statuses as a list text, "[200, 204]" (0 for no answer); "[]" when the login failed.
std::string Edit_SiP_Group(const PbxServer& server, const nlohmann::ordered_json& groups);
// The same from table rows [name, number, busy "0"/"1"/"2", duplex "0"/"1", members, deleted].
std::string Edit_SiP_Group_UI(const PbxServer& server, const std::vector<std::vector<std::string>>& rows);
// The HTTP status as text ("201"; "0" when nothing answered).
std::string Add_SiP_Group(const PbxServer& server, std::string_view number);

// Group.txt entry <-> the PBX's paging words.
std::string busy_mode_text(int busy);         // 0 skip, 1 force, 2 whisper
int busy_mode_number(std::string_view mode);  // unknown: 0
std::string duplex_text(int duplex);          // 0 no, 1 yes
int duplex_number(std::string_view duplex);   // unknown: 0

// ---- First-generation speakers on the LAN ---------------------------------------------------

inline constexpr const char* GEN1_MAC_PREFIX = "02:7a:c3";

struct SipInfo {
    std::vector<std::string> account = {"", "", ""};  // [host, extension, password]
    nlohmann::ordered_json info;                      // the whole answer; "" on failure
};
// The speaker's settings from /QIV/info/get (factory login, 2 s time-out).
SipInfo get_SIP_Info(const std::string& ip);

// "a.b.c.d/n": the only masks handed to arp-scan.
bool is_ipv4_network(std::string_view mask);
// [ip, mac] of each answer line of three tab-separated fields whose MAC has the prefix.
std::vector<std::pair<std::string, std::string>> gen1_speakers_in(std::string_view arp_scan_output);

struct SpeakerScan {
    bool done = false;                  // the scan ran
    nlohmann::ordered_json rows;        // IP, Name, Mac, SIP.No, SIP.Pass, Group.Name, Group.No, Reg, info
    nlohmann::ordered_json extensions;  // find_speakers: {extension: ["test", password]};
                                        // Device_List_Info: the PBX's {extension: [name, secret]}
};
SpeakerScan find_speakers(std::string_view mask);
// As find_speakers, matched with the PBX: extensions it knows are registered, others added as
// "QIV<extension>"; the group that lists the extension names the row's group.
SpeakerScan Device_List_Info(std::string_view mask, const PbxServer& server);

// ---- Support/Group.txt ----------------------------------------------------------------------

// The entries; a missing or unreadable file gives an empty list.
nlohmann::ordered_json Get_console_Group(std::string_view base);
// The first row [name, number, busy, duplex, members, deleted] replaces the entry with its number
// (or is added), or drops it when the row is marked deleted. "Ok", else why nothing was written.
std::string Edit_console_Group_UI(const std::vector<std::vector<std::string>>& rows, std::string_view base);
// Appends {"G.Name": "Q_<n>", "G.No": n, 0, 1, "", false}. "Ok", else why nothing was written.
std::string Add_console_Group(int number, std::string_view base);

// ---- System ---------------------------------------------------------------------------------

// "Ok" once the command ran, else why not.
std::string reboot();
std::string halt();

// The public resolver the factory reset sets: QIV_FACTORY_RESET_DNS, else 8.8.8.8.
std::string factory_reset_dns();

// On the first active wired connection: address 192.168.226.203/24, gateway 192.168.226.1 and
// the public resolver; then the legacy login (user "admin", `pass` the factory web password's
// hash) and an empty SIP account are written into `settings` and its file, and the machine
// reboots. False when the settings could not be written (then nothing reboots).
bool factory_reset(nlohmann::ordered_json& settings, std::string_view base);

}  // namespace qiv::telephony::legacy
