#pragma once
// Which addresses a request whose URL came from outside may reach. A URL that a request or a
// user chose must never make the console call itself (its loopback services, its own web
// console, its other addresses) or the link-local neighbourhood; the framing proxy reaches
// public internet addresses only.
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace qiv::common {

enum class Reach {
    Anywhere,
    // Not loopback, unspecified, link-local, multicast or broadcast, and none of this machine's
    // own addresses.
    NotThisMachine,
    // The public internet: NotThisMachine, and no private, documentation or reserved ranges
    // either.
    PublicOnly,
};

// Why `address` may not be reached under `reach` ("127.0.0.1 is this machine"), nullopt when
// it may. IPv4-mapped IPv6 addresses count as their IPv4 address.
std::optional<std::string> refused_address(const sockaddr* address, Reach reach);
// The same for a numeric address text; nullopt also for text that is no address.
std::optional<std::string> refused_address_text(const std::string& address, Reach reach);

// The addresses `host` resolves to; `error` names the first refused one (or the lookup's
// failure) and `addresses` is then empty.
struct CheckedHost {
    std::vector<std::string> addresses;  // numeric
    std::string error;
};
CheckedHost check_host(const std::string& host, Reach reach);

}  // namespace qiv::common
