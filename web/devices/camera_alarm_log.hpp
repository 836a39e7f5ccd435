#pragma once
// Where camera alarm records go: the in-memory log (newest first, 1000 at most) and the open
// event streams, both under one lock, and the day files of <install root>/alarm_log: pushed
// events appended to alarms_<date>.jsonl, polled ones rewritten into alarms_<date>.json. The
// listing merges memory and the day files.
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::web::core {
class SseStream;
}

namespace qiv::web::devices {

struct CameraAlarmQuery {
    int limit = 50;
    int days = 30;
    std::optional<std::string> event_type, camera_ip, date_from, date_to, time_from, time_to;
};

struct CameraAlarmListing {
    std::vector<nlohmann::ordered_json> alarms;  // the first `limit`
    std::size_t total = 0;                       // after filtering
};

class CameraAlarmLog {
public:
    static constexpr std::size_t _max_alarms_log = 1000;
    static constexpr std::size_t kStreamQueue = 100;

    explicit CameraAlarmLog(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // At the head of the in-memory log, the oldest beyond 1000 dropped.
    void add(nlohmann::ordered_json record);
    // To every open stream; a stream that refuses it is dropped.
    void broadcast(const nlohmann::ordered_json& record);
    void subscribe(std::shared_ptr<core::SseStream> stream);
    void unsubscribe(const core::SseStream* stream);
    std::size_t subscribers() const;

    // alarms_<date>.jsonl gains the record as one line.
    bool append_pushed(const nlohmann::ordered_json& record, const std::string& date, std::string* error);
    // The record at the head of alarms_<date>.json, cut to 1000 entries.
    bool insert_polled(const nlohmann::ordered_json& record, const std::string& date, std::string* error);

    // Memory, then the day files of the last `days` days (today's first), one record per
    // camera, time stamp and type, newest first, filtered. `today` is "YYYY-MM-DD".
    CameraAlarmListing list(const CameraAlarmQuery& query, const std::string& today) const;

private:
    std::filesystem::path dir_;
    mutable std::mutex mu_;  // the log and the subscribers
    std::deque<nlohmann::ordered_json> log_;
    std::vector<std::shared_ptr<core::SseStream>> streams_;
    std::mutex files_mu_;  // read-modify-write of the .json day files
};

}  // namespace qiv::web::devices
