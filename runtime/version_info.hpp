#pragma once
// The version record version_info.json in the install root and its display forms.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}

namespace qiv::runtime {

class VersionInfo {
public:
    // The record is looked up beside the executable until set_base_path is called.
    explicit VersionInfo(std::shared_ptr<common::Clock> clock = nullptr);

    // Directory of the record: the resolved install root, or the working directory for "".
    void set_base_path(std::string_view path);
    std::string record_path() const;

    // The record, completed (and saved) as needed; an unreadable record reads as empty.
    nlohmann::ordered_json get_version_info();
    std::string get_app_version();
    std::string get_runtime_version();
    std::string get_release_date(std::string_view lang_code);
    static std::string get_series_name(std::string_view lang_code);
    std::string get_display_version(std::string_view lang_code);
    std::string get_version();  // display version for "fa"

private:
    std::shared_ptr<common::Clock> clock_;
    mutable std::mutex mu_;  // guards dir_ and serialises read-then-rewrite
    std::string dir_;
};

}  // namespace qiv::runtime
