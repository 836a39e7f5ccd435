#pragma once
// Internet radio discovery: turns station pages, server addresses and directory searches into
// playable stream addresses. Four kinds of outside source, each over HTTP(S) from the console:
// AzuraCast servers' now-playing API, the IranSeda portal's pages, the Zeno directory's API and
// the Radio Browser directory (through its mirrors). Nothing is written to disk; the caches
// live in this object, each behind its own lock.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qiv::common {
class Clock;
}
namespace qiv::web::core {
class Router;
}

namespace qiv::web::media {

using ordered_json = nlohmann::ordered_json;

// The outside services' addresses (origins without a trailing "/"), from the environment.
struct RadioHosts {
    std::vector<std::string> radio_browser_mirrors;  // tried in this order
    std::string iranseda_portal;                     // the portal's root
    std::string iranseda_player;                     // the live player's host
    std::string iranseda_domain;                     // hosts on it go to IranSeda
    std::string zeno_site;
    std::string zeno_stream;  // stream host for stations that name only their stream
    std::string zeno_domain;

    // QIV_RADIO_BROWSER_MIRRORS (comma-separated), QIV_IRANSEDA_PORTAL, QIV_IRANSEDA_PLAYER,
    // QIV_IRANSEDA_DOMAIN, QIV_ZENO_SITE, QIV_ZENO_STREAM, QIV_ZENO_DOMAIN.
    static RadioHosts from_env();
};

// True only for an http or https address (any case) with a host.
bool _is_playable_stream_url(const std::string& url);

// The API addresses tried, in order, to resolve any AzuraCast page or API address.
std::vector<std::string> radio_api_candidates(const std::string& url);

class RadioDiscovery {
public:
    // `version` gives the console's version for the Radio Browser user agent (empty: "9.x").
    RadioDiscovery(RadioHosts hosts, std::function<std::string()> version,
                   std::shared_ptr<common::Clock> clock = nullptr);
    ~RadioDiscovery();

    // The six routes; they have no guard and wait on the slow pool.
    void register_routes(core::Router& router);

    // {success, payload} or {success false, error_key, detail?}.
    ordered_json _fetch_nowplaying_radio_payload(const std::string& url) const;
    // One API address to {success, listen_url, station_name, ...metadata} or an error key.
    ordered_json _resolve_nowplaying_radio_url(const std::string& api_url) const;
    // Any page or API address: {success, listen_url, station_name, api_url} or the last error.
    ordered_json _resolve_radio_from_any_url(const std::string& url) const;

    // The listen-address cache, fresh for 120 s.
    std::optional<std::string> cached_listen_url(const std::string& api_url) const;
    void store_listen_url(const std::string& api_url, const std::string& listen_url);

    // The discovery router and its three sources: the discover route's answer.
    ordered_json discover(const std::string& url) const;
    ordered_json discover_azuracast(const std::string& url) const;
    ordered_json discover_iranseda(const std::string& url) const;
    ordered_json discover_zeno(const std::string& url) const;

    // (status, answer) of the routes that keep a cache.
    std::pair<int, ordered_json> zeno_facets(bool force);
    std::pair<int, ordered_json> radio_browser_search(const std::string& q, const std::string& country,
                                                      const std::string& tag, const std::string& limit);
    std::pair<int, ordered_json> radio_browser_countries();

    static constexpr double _LISTEN_URL_CACHE_TTL = 120;
    static constexpr double _RADIO_BROWSER_TTL = 300;

private:
    struct State;  // the caches, each with its own lock
    double now() const;
    std::string radio_browser_agent();
    // mirror + path from the first mirror that answers JSON; `error` the last failure.
    std::optional<ordered_json> radio_browser_get(const std::string& path, std::string& error);

    const RadioHosts hosts_;
    const std::function<std::string()> version_;
    std::shared_ptr<common::Clock> clock_;
    std::unique_ptr<State> state_;
};

}  // namespace qiv::web::media
