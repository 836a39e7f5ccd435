#pragma once
// The retained speaker command on `call_topic` and the group expansion from Group.txt.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::audio {

inline constexpr const char* CALL_TOPIC = "call_topic";

struct GroupLookup {
    // Looked at in order when `group_file` does not exist.
    std::vector<std::filesystem::path> fallback_files{};
    // Matching records without members are passed over (else the first match decides).
    bool first_with_members = false;
};

// Member speaker numbers of `group` in the Group.txt at `group_file` (empty when not found).
std::vector<std::string> _get_group_members(const std::filesystem::path& group_file, std::string_view group,
                                            const GroupLookup& lookup = {});

// Whether a Group.txt entry carries the deleted mark ("Del" true, "1" or "yes" in any case).
bool group_entry_deleted(const nlohmann::ordered_json& entry);

// Whether a port text names a group (all digits and at least 600).
bool is_group_port(std::string_view port);

// Targets inside the brackets: joined by ", ", double quotes removed.
std::string call_topic_targets(const std::vector<std::string>& speakers);

// "<head>#<verb>#[<targets>]#<console>"
std::string call_topic_command(std::string_view head, std::string_view verb, std::string_view targets,
                               std::string_view console_name);

}  // namespace qiv::audio
