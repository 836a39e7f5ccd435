#pragma once
// IR/RF blasters announced on /QIV/remote (and other ".../remote" topics), kept for 300 s and
// published as the retained list on smartpanel/ir_remote_discovered.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::automation {

inline constexpr const char* kIrRemoteListTopic = "smartpanel/ir_remote_discovered";

class IrRemoteRegistry {
public:
    // Takes one announce; returns the list payload to publish, or nullopt when the announce
    // is not an object with a non-empty id.
    std::optional<std::string> ingest(std::string_view text, long long now_ms);

private:
    struct Entry {
        std::string id, model, ip, topic;
        long long ts = 0;
    };
    std::mutex mu_;
    std::map<std::string, Entry> devices_;  // sorted by id
};

}  // namespace qiv::automation
