/*
 * Turns one blaster announce into a refreshed list: the text is parsed and normalised before the
 * lock is taken, then stored, pruned and copied to JSON under mu_, and serialised after release.
 */
#include "automation/ir_remotes.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"

namespace qiv::automation {

using nlohmann::ordered_json;

std::optional<std::string> IrRemoteRegistry::ingest(std::string_view text, long long now_ms) {
    auto parsed = common::parse_json(common::trim(text));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto field = [&](const char* key) {
        auto it = parsed->find(key);
        if (it == parsed->end() || it->is_null()) return std::string();
        return common::trim(it->is_string() ? it->get<std::string>() : it->dump());
    };
    Entry e;
    // Upper case makes ids that differ only in case share one map entry, the later announce
    // replacing the earlier.
    e.id = common::to_upper(field("id"));
    if (e.id.empty()) return std::nullopt;
    e.model = common::to_lower(field("model"));
    if (e.model != "irtemp" && e.model != "irrf") e.model = "irtemp";
    e.ip = field("ip");
    e.topic = field("topic");
    e.ts = now_ms;

    ordered_json devices = ordered_json::array();
    {
        std::lock_guard lk(mu_);
        devices_[e.id] = e;
        // Runs after the insert, whose own age is 0; an entry aged exactly 300000 ms stays, one of
        // 300001 ms goes.
        std::erase_if(devices_, [&](const auto& kv) { return now_ms - kv.second.ts > 300000; });
        for (const auto& [id, d] : devices_)
            devices.push_back(
                {{"id", d.id}, {"model", d.model}, {"ip", d.ip}, {"topic", d.topic}, {"ts", d.ts}});
    }
    ordered_json out = ordered_json::object();
    out["rev"] = now_ms;
    out["devices"] = std::move(devices);
    return common::dumps(out, common::JsonStyle::Spaced);
}

}  // namespace qiv::automation
