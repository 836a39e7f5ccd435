/*
 * Applies the deny list to resource ids and picks the page a user lands on. redirect_after_login()
 * looks the wanted address up in the page table and otherwise falls back to
 * first_allowed_page_url(), which walks the same table in order. Both ask the caller's AllowedFn
 * rather than calling resource_allowed() themselves.
 */
#include "web/shell/permissions.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace qiv::web::shell {

bool resource_allowed(std::string_view user_id, const std::vector<std::string>& deny,
                      std::string_view resource_id) {
    if (user_id == "admin") return true;
    std::string id = common::trim(resource_id);
    if (id.empty()) return true;
    auto denied = [&](std::string_view candidate) {
        return std::find(deny.begin(), deny.end(), candidate) != deny.end();
    };
    // Prefixes end at a dot and are compared whole, so denying "card.mus" does not touch
    // "card.music". The full id is tested after the loop.
    for (std::size_t dot = id.find('.'); dot != std::string::npos; dot = id.find('.', dot + 1)) {
        if (denied(std::string_view(id).substr(0, dot))) return false;
    }
    return !denied(id);
}

const std::vector<PageEntry>& page_table() {
    static const std::vector<PageEntry> table = {
        {"page.home", "/", {}},
        {"page.music", "/music_direct", {"/music", "/music_online"}},
        {"page.smart_home", "/smart_home_direct", {"/smart_home"}},
        {"page.sip", "/sip_paging", {}},
        {"page.camera", "/camera_view", {}},
        {"page.camera_alarms", "/camera_alarms", {}},
        {"page.settings", "/settings_direct", {}},
        {"page.system_logs", "/system_logs", {}},
        {"page.burglar", "/burglar_alarm", {}},
        {"page.air_quality", "/air_quality", {}},
        {"page.alert", "/alert_playback", {}},
    };
    return table;
}

std::string first_allowed_page_url(const AllowedFn& allowed) {
    for (const auto& page : page_table()) {
        if (allowed(page.resource)) return std::string(page.path);
    }
    return "/login";
}

std::string redirect_after_login(bool has_user, std::optional<std::string_view> next_url,
                                 const AllowedFn& allowed) {
    if (!has_user) return "/login";
    // A control character could split the Location header; such a `next` is not ours.
    if (next_url && !next_url->empty() && !common::contains_control(*next_url)) {
        // For "/music?x=1" the path is "/music", an alias of page.music, and the whole address
        // with its query is returned. Only exact matches count, so an address on another host
        // never passes.
        std::string_view path = next_url->substr(0, next_url->find('?'));
        for (const auto& page : page_table()) {
            bool named = page.path == path ||
                         std::find(page.aliases.begin(), page.aliases.end(), path) != page.aliases.end();
            if (named) {
                if (allowed(page.resource)) return std::string(*next_url);
                // The page is known but denied, so the search stops and the landing page is used.
                break;
            }
        }
    }
    return first_allowed_page_url(allowed);
}

}  // namespace qiv::web::shell
