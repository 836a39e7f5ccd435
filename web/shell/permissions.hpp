#pragma once
// Who may see what: the deny-list rule over dot-separated resource ids, the page table, the
// landing page after login and the `next` redirect (only ever to one of our own pages).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::web::shell {

struct UserPermissions {
    std::vector<std::string> deny;
    std::vector<std::string> allow;  // kept and shown, never overrides a deny
};

// "admin" is always allowed; a blank resource is allowed; otherwise denied when the id or any
// of its dot prefixes (card, card.music, ... for card.music.speakers.7) is in `deny`.
bool resource_allowed(std::string_view user_id, const std::vector<std::string>& deny,
                      std::string_view resource_id);

struct PageEntry {
    std::string_view resource;
    std::string_view path;                  // landing address
    std::vector<std::string_view> aliases;  // other paths of the page that `next` may name
};
// In landing order: home first, alert last.
const std::vector<PageEntry>& page_table();

using AllowedFn = std::function<bool(std::string_view resource_id)>;

// First page of the table the user may see; "/login" when none.
std::string first_allowed_page_url(const AllowedFn& allowed);

// Where to go after login: "/login" without a user; `next` as given when its path (before "?")
// is a page of the table that the user may see; else the landing page.
std::string redirect_after_login(bool has_user, std::optional<std::string_view> next_url,
                                 const AllowedFn& allowed);

}  // namespace qiv::web::shell
