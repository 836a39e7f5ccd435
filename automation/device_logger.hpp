#pragma once
// Daily device logs: one JSON file per local day ("sensors_relays_YYYY-MM-DD.json") with every
// relay change and a sample of each air sensor; files two or more days old are gzipped and the
// directory is kept under a size cap.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace qiv::automation {

class DeviceLogger {
public:
    // `log_path` empty: the installation's device log directory. Throws only when the
    // directory cannot be created.
    explicit DeviceLogger(std::string log_path = "", double max_size_gb = 1.0,
                          std::shared_ptr<common::Clock> clock = nullptr);
    ~DeviceLogger();  // writes what is still queued
    DeviceLogger(const DeviceLogger&) = delete;
    DeviceLogger& operator=(const DeviceLogger&) = delete;

    // From now on entries are queued and a thread of the logger's own writes them, as many as
    // have come at each rewrite of the day file: a caller on the broker client's network thread
    // never waits on the file, and a burst of relay changes costs one rewrite, not one each.
    // Reads through this object see every entry logged before them.
    void write_in_background();

    const std::string& log_dir() const { return log_dir_; }

    // `timestamp` empty: now, local ISO 8601.
    void log_relay_change(const std::string& serial, int number, const std::string& state,
                          const std::string& timestamp = "");
    // `data` is a JSON object of values; see the file's format for what is kept.
    void log_sensor_data(const std::string& serial, const nlohmann::ordered_json& data,
                         const std::string& timestamp = "");

    // The entries of one day ("YYYY-MM-DD", empty: today) of a kind ("relay", "sensor", empty:
    // both; another kind gives {}), optionally of one serial.
    nlohmann::ordered_json get_logs(const std::string& date_str = "",
                                    const std::optional<std::string>& log_type = std::nullopt,
                                    const std::string& serial = "") const;

    std::string today() const;
    std::filesystem::path day_file(const std::string& date) const;

    // Size cap and compression, as run at construction.
    void check_disk_space();
    void compress_old_files();

private:
    void load_today_locked();
    nlohmann::ordered_json parse_day(const std::optional<std::string>& text, const std::string& date,
                                     const std::filesystem::path& path) const;
    struct Entry;
    struct Writer;
    void add(const char* list, nlohmann::ordered_json entry);
    void append_locked(std::vector<Entry> entries);
    // Writes what the background writer has queued; mu_ held.
    void write_queued_locked() const;
    std::string now_iso() const;

    std::string log_dir_;
    std::uint64_t max_bytes_;
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;
    std::unique_ptr<nlohmann::ordered_json> day_;  // the day held in memory
    // The file's text after our last save, to notice another writer.
    std::optional<std::string> written_text_;
    std::unique_ptr<Writer> writer_;  // set by write_in_background()
};

// "YYYY-MM-DD" with a real calendar date.
bool valid_log_date(std::string_view date);

// The installation's device log directory with a trailing separator (created).
std::string resolve_device_log_path(std::string_view base_hint = "");

// gzip in memory (zlib); nullopt on failure.
std::optional<std::string> gzip_compress(std::string_view data);
std::optional<std::string> gzip_decompress(std::string_view data);

}  // namespace qiv::automation
