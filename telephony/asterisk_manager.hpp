#pragma once
// The local PBX as the console manages it: its document (telephony/asterisk_config.hpp), the
// installed program found and probed through its command line, the generated files installed
// with a backup, reloaded, verified and rolled back, and its live state read.
//
// The PBX runs as root: its command line, file copies and service actions run under "sudo -n"
// (skipped when the console runs as root). Its fixed paths (/etc/asterisk, the call records,
// the modules folder, the recordings) are read below the system root (runtime/layout.hpp).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "telephony/asterisk_config.hpp"

namespace qiv::telephony {

class AsteriskError : public std::runtime_error {
public:
    AsteriskError(std::string code, std::string detail = {});
    const std::string& code() const { return code_; }
    const std::string& detail() const { return detail_; }

private:
    std::string code_;
    std::string detail_;
};

// The executable on PATH, else the first of the fixed install paths; nullopt when none.
std::optional<std::string> find_asterisk();
// Standard output of `asterisk -rx <command>`; throws AsteriskError.
std::string asterisk_cli(const std::string& command, int timeout_s = 10);
// The secret of [username] in manager.conf (default: /etc/asterisk/manager.conf); empty when none.
std::string read_secret_from_manager_conf(const std::filesystem::path& path = {},
                                          const std::string& username = "qivconsole");

class AsteriskManager {
public:
    // Saves a document (the web console passes its locked JSON writer).
    using Writer = std::function<bool(const std::filesystem::path&, const ordered_json&)>;

    explicit AsteriskManager(std::filesystem::path base_path);

    std::filesystem::path config_path() const;
    std::filesystem::path generated_dir() const;
    std::filesystem::path backup_dir() const;

    static ordered_json default_config() { return pbx_default_config(); }
    ordered_json load() const;
    bool save(const ordered_json& cfg, const Writer& writer = {}) const;
    ordered_json import_from_etc() const;
    // The files for `cfg` (or the stored document). A missing manager secret is found or minted
    // and saved through `writer` first.
    std::vector<std::pair<std::string, std::string>> generate(std::optional<ordered_json> cfg = std::nullopt,
                                                              const Writer& writer = {});

    ordered_json probe(bool force = false);
    void invalidate_probe();
    std::string backup_etc();
    // {success, backup, reloaded[, endpoints]}; throws AsteriskError.
    ordered_json apply(std::optional<ordered_json> cfg = std::nullopt, bool reload_after = true,
                       const Writer& writer = {});
    bool reload();
    ordered_json endpoints_status();
    ordered_json live_status();
    // `limit` and `offset` as given by a caller (numbers or text).
    ordered_json read_cdr(const ordered_json& limit, const ordered_json& offset, const std::string& date = "",
                          const std::string& number = "", const std::filesystem::path& path = {});
    ordered_json list_recordings(std::optional<ordered_json> cfg = std::nullopt);
    bool service(const std::string& action);

private:
    std::string ensure_secret(ordered_json& cfg, const Writer& writer);
    void restore(const std::string& backup, const std::vector<std::string>& installed);

    std::filesystem::path base_;
    mutable std::mutex probe_mu_;
    std::optional<ordered_json> probe_cache_;
    double probe_time_ = 0;
};

// A file of /etc/asterisk (below the system root): read directly, else through "sudo -n cat".
std::string read_etc_asterisk(const std::string& name);
// Recent ERROR and WARNING lines of the PBX's journal and log, joined (at most 300 characters).
std::string recent_config_errors();

}  // namespace qiv::telephony
