#pragma once
// The local PBX's one document (`pbx_config`, Support/asterisk_config.json) and the five PBX
// files generated from it whole. Pure functions: nothing here touches the installed PBX.
//
// Values that end up in the generated files are checked twice: the web routes refuse a document
// with a bad value (pbx_invalid_field), and generation skips a bad record with a log line, so a
// hand-edited document never puts a dialplan function or a line break into a file the PBX runs
// as root. Only `custom_dialplan` is written verbatim (its editors must be administrators).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::telephony {

using ordered_json = nlohmann::ordered_json;

// The generated files, in the order they are written and installed.
inline const std::vector<std::string> kPbxFiles = {"pjsip.conf", "extensions.conf", "voicemail.conf",
                                                   "rtp.conf", "manager.conf"};
inline constexpr std::string_view kPbxHeader =
    "; ==== QIV MANAGED FILE — generated, do not edit by hand ====";

// The document with every default.
ordered_json pbx_default_config();
// `doc` completed one level deep with the defaults (a non-object gives the defaults).
ordered_json pbx_with_defaults(const ordered_json& doc);

std::string encode_secret(std::string_view plain);
std::string decode_secret(std::string_view stored);

// An Asterisk configuration text as sections of key and value pairs, in order, repeats kept.
struct ConfSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;
};
std::vector<ConfSection> parse_conf(std::string_view text);

// A document built from hand-written pjsip.conf and extensions.conf texts.
ordered_json pbx_import(std::string_view pjsip_conf, std::string_view extensions_conf);

// The applications the dialplan may use (from the PBX's probe); absent ones count as missing.
using PbxApps = std::map<std::string, bool>;

// File name -> text, in kPbxFiles order. The manager secret must already be in the document.
std::vector<std::pair<std::string, std::string>> pbx_generate(const ordered_json& cfg, const PbxApps& apps);

// The first value of the document that may not reach the generated files, as the route error's
// suffix ("number", "members", "localnet", ...); empty when every value is sound.
std::string pbx_invalid_field(const ordered_json& cfg);

// 12 characters of A-Z, a-z and 0-9 from a secure random source.
std::string pbx_random_password();
// 20 random bytes in Base32 without padding (32 characters).
std::string pbx_new_secret();

// The secret of the account section [username] of a manager.conf text; empty when none.
std::string secret_from_manager_conf_text(std::string_view text, std::string_view username);

}  // namespace qiv::telephony
