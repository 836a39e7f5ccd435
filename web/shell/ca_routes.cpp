/*
 * Mounts the routes of the console's certificate authority on the router. The `/api` routes pass
 * through a guard that may answer in place of the handler; the `/ca` routes have none, since a
 * device fetches the root before it has any reason to trust this console. The handlers keep
 * references to `ca` and `auth`, so both must outlive the router, while values from `hooks` are
 * copied. Certificate state and shipped files are looked up at each request, so a newly installed
 * root shows without a restart.
 */
#include "web/shell/ca_routes.hpp"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "maintenance/console_tls_ca.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/ca_basic_auth.hpp"
#include "web/shell/cross_origin.hpp"

namespace qiv::web::shell {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kMaxBundle = 262144;
const char* const kLangs[] = {"fa", "en", "ar", "zh"};

core::Response no_store(core::Response r) {
    r.headers.set("Cache-Control", "no-store");
    return r;
}

// Open to any page: the root and the answers the login and install pages read.
core::Response any_origin(core::Response r) {
    r.headers.set("Access-Control-Allow-Origin", "*");
    return no_store(std::move(r));
}

// The guarded routes answer without a wildcard origin: the console's own origins get their
// CORS answer from the response hook, other sites' pages none.
core::Response guarded_json(const ojson& body, int status = 200) {
    return no_store(core::Response::json(body, status));
}

// Joins system and machine name in lower case, so `Linux` on `aarch64` gives `linux-aarch64`.
std::string platform_tag() {
    utsname u{};
    if (::uname(&u) != 0) return "unknown";
    return common::to_lower(std::string(u.sysname) + "-" + u.machine);
}

}  // namespace

// `Panel.local:8443` gives `panel.local`, `[::1]:8443` gives `::1`, and a bare `fe80::1` stays
// whole because it has more than one colon. An opening bracket without its partner is just
// dropped.
std::string request_host_name(const std::string& host_header) {
    std::string h = common::trim(host_header);
    if (h.starts_with("[")) {
        const auto end = h.find(']');
        return end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
    }
    // One colon is a port; more is a bare IPv6 address.
    const auto colon = h.find(':');
    if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h = h.substr(0, colon);
    return common::to_lower(h);
}

std::vector<std::string> register_ca_routes(core::Router& router, maintenance::ConsoleTlsCa& ca,
                                            TlsApiAuth& auth, CaRouteHooks hooks) {
    std::vector<std::string> mounted;
    // `_tls_api_auth` before the body is read; changes also refuse another site's page, since
    // a loopback caller needs no credentials, and a locked kiosk whatever the method.
    const auto guard = [&auth](bool changes) -> core::RouteGuard {
        // An empty result lets the request go on to its handler; a response ends it here.
        return [&auth, changes](core::Request& req) -> std::optional<core::Response> {
            // The origin is checked before the credentials, because a local caller would pass that
            // later step with none.
            if (changes && !same_origin_request(req))
                return guarded_json(
                    {{"ok", 0}, {"err", "refused: the request came from another site's page"}}, 403);
            GuardRequest g = guard_request(req);
            if (changes) {
                if (auto locked = auth.guards().change_refusal(g)) return to_response(*locked);
            }
            // Missing credentials are not refused yet: a local request or an administrator's
            // session passes without them.
            const auto creds = ca_credentials(req.query_param("user"), req.query_param("pass"),
                                              req.headers.get("Authorization"));
            if (auth._tls_api_auth(g, creds)) return std::nullopt;
            return guarded_json(
                {{"ok", 0}, {"err", "login required (admin user + password, e.g. ?user=admin&pass=...)"}},
                401);
        };
    };
    const auto add = [&](std::string_view methods, const std::string& path, core::Handler h,
                         core::RouteOptions o = {}) {
        // `path` is passed on without a move because the list of mounted paths still needs it on
        // the next line.
        router.add(methods, path, std::move(h), std::move(o));
        mounted.push_back(path);
    };

    add("GET", "/api/system/tls", [&ca](core::Request&) { return guarded_json(ca.status()); },
        {.guard = guard(false)});

    add("GET", "/api/system/tls_csr",
        [&ca](core::Request&) {
            const auto r = ca.csr();
            // Failure shows in `ok` and `err` while the HTTP status stays 200, so a client has to
            // read the body.
            if (!r.ok) return guarded_json({{"ok", 0}, {"err", r.err}});
            return no_store(core::Response::text(r.pem, 200, "text/plain"));
        },
        {.guard = guard(false)});

    add("POST", "/api/system/tls_install",
        [&ca](core::Request& req) {
            if (common::trim(req.body).empty())
                return guarded_json({{"ok", 0}, {"err", "POST the PEM bundle"}});
            // The route accepts bodies up to 4 * 262144 = 1048576 bytes, so a bundle between the
            // two limits still gets this readable answer.
            if (req.body.size() > kMaxBundle)
                return guarded_json({{"ok", 0}, {"err", "the bundle is too big"}});
            return guarded_json(ca.install(req.body));
        },
        {.max_body_bytes = 4 * kMaxBundle, .guard = guard(true)});

    add("GET,POST", "/api/system/tls_reset", [&ca](core::Request&) { return guarded_json(ca.reset()); },
        {.max_body_bytes = 4096, .guard = guard(true)});

    add("GET", "/api/status",
        [&ca, info = hooks.platform_info](core::Request&) {
            ojson out{{"ok", 1},
                      {"brand", ca.brand()},
                      {"mac", ca.mac()},
                      {"platform", platform_tag()},
                      {"ip", ca.primary_ip()}};
            // `st` is const, and `[]` on a const JSON object does not add a missing key, so
            // `status()` must always give `https` and `port`.
            const auto st = ca.status();
            out["https"] = st["https"];
            out["https_port"] = st["port"];
            ojson extra = info ? info() : ojson::object();
            // Copied last, so a key from the hook replaces the console's own value of that name,
            // `ok` and `ip` included.
            for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
            // A missing, null or empty `build` takes the value of `version`, or null if that is
            // missing too.
            if (!out.contains("build") || out["build"].is_null() ||
                (out["build"].is_string() && out["build"].get<std::string>().empty()))
                out["build"] = out.value("version", ojson());
            return guarded_json(out);
        },
        {.guard = guard(false)});

    add("GET,POST", "/api/time/set",
        [&ca](core::Request&) {
            // Nothing is set: the answer reports `applied` 0 and the current clock, which is why
            // the route uses the guard for reads.
            return guarded_json({{"ok", 1},
                                 {"applied", 0},
                                 {"clock", ca.status()["clock"]},
                                 {"note", "the console keeps its own clock"}});
        },
        {.max_body_bytes = 4096, .guard = guard(false)});

    add("GET", "/ca.json", [&ca](core::Request& req) {
        // The certificate data is made for the host name the client used; without a Host header
        // that name is empty.
        return any_origin(
            core::Response::json(ca.ca_json(request_host_name(req.headers.get("Host").value_or("")))));
    });

    add("GET", "/ca.crt", [&ca](core::Request&) {
        const std::string pem = ca.root_pem();
        // Without a root the answer is a plain 404, so a client does not save an empty file as a
        // certificate.
        if (common::trim(pem).empty())
            return any_origin(core::Response::text("no certificate on this console yet\n", 404));
        auto r = core::Response::text(pem, 200, "application/x-x509-ca-cert");
        r.headers.set("Content-Disposition",
                      "attachment; filename=\"" + ca.brand_of_root() + "-Local-Root-CA.crt\"");
        return any_origin(std::move(r));
    });

    // Makes one handler per language. They all serve the same file, and the language only changes
    // the download name: `fa` gives a name ending in `-Certificate-Setup-fa.exe`.
    const auto installer = [&ca, dir = hooks.static_dir / "ca"](const std::string& lang) {
        return [&ca, dir, lang](core::Request&) {
            if (common::trim(ca.root_pem()).empty())
                return any_origin(core::Response::text("no certificate on this console yet\n", 404));
            const std::string brand = ca.brand_of_root();
            fs::path file = dir / (brand + "-Certificate-Setup.bin");
            std::error_code ec;
            // The `.bin` file is preferred and the `.exe` is the fallback; both are sent under an
            // `.exe` name. The `error_code` overload keeps a failed lookup from throwing, so it
            // counts as not found.
            if (!fs::is_regular_file(file, ec)) file = dir / (brand + "-Certificate-Setup.exe");
            if (!fs::is_regular_file(file, ec))
                return any_origin(core::Response::text("installer not shipped with this build\n", 404));
            auto r = core::Response::file(
                file, "application/vnd.microsoft.portable-executable",
                brand + "-Certificate-Setup" + (lang.empty() ? "" : "-" + lang) + ".exe");
            r.headers.set("X-Content-Type-Options", "nosniff");
            return any_origin(std::move(r));
        };
    };
    add("GET", "/ca-setup.exe", installer(""));
    for (const char* lang : kLangs) {
        add("GET", std::string("/ca-setup-") + lang + ".exe", installer(lang));
        // The upper-case spelling, such as `/ca-setup-FA.exe`, is served too but goes straight to
        // the router, so it is not in the returned list.
        router.get(std::string("/ca-setup-") + common::to_upper(lang) + ".exe", installer(lang));
    }

    const auto page = [&ca, file = hooks.static_dir / "ca" / "ca.html"](core::Request&) {
        auto text = common::read_file(file);
        if (!text) return no_store(core::Response::text("install page not shipped with this build\n", 404));
        const auto root = ca.root_info();
        const auto replace_all = [&](const std::string& from, const std::string& to) {
            // The search goes on behind the inserted text, so a value that held its own
            // placeholder could not loop forever.
            for (std::size_t pos = 0; (pos = text->find(from, pos)) != std::string::npos; pos += to.size())
                text->replace(pos, from.size(), to);
        };
        // Without a root the page shows the console's own brand, `-` as fingerprint and `0` for
        // `%%HAVE%%`.
        replace_all("%%BRAND%%", root ? ca.brand_of_root() : ca.brand());
        replace_all("%%FP%%", root ? root->sha256 : "-");
        replace_all("%%HAVE%%", root ? "1" : "0");
        return no_store(core::Response::html(*text));
    };
    add("GET", "/ca", page);
    add("GET", "/ca/", page);
    return mounted;
}

}  // namespace qiv::web::shell
