/*
 * Manages this console's own certificate authority and the web certificate signed by it. csr()
 * keeps a pending key and writes a request for it, install() accepts the answering bundle, and
 * ensure_web_cert() issues the web certificate, which reload_contexts() passes on to the TLS
 * listeners. The state lives in files below the support directory and is read again on each call,
 * with mu_ keeping a reader from seeing half an installation. A periodic thread repeats the
 * certificate check, and reset() goes back to a self-signed certificate.
 */
#include "maintenance/console_tls_ca.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "common/store_file.hpp"
#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_util.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr const char* kProvisionHint =
    " - provision it again with the installer's tool (provision <console address>)";
// What reset() deletes. The pending key is among them, so a bundle answering a request made before
// the reset no longer matches any key and is refused.
const char* const kCaFiles[] = {"device-ca.crt", "device-ca.key", "device-ca.key.pending", "chain.pem",
                                "root.crt"};

void ca_log(const std::string& text) {
    common::log("🔐 tls-ca: " + text);
}

std::string day_of(std::int64_t t) {
    return common::format_utc(std::chrono::system_clock::time_point(std::chrono::seconds(t)), "%Y-%m-%d");
}

std::string seconds_text(std::chrono::steady_clock::time_point since) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    return buf;
}

bool blank(const std::string& s) {
    return common::trim(s).empty();
}

// Certificates are joined into one file, where a missing line end would run one block's END line
// into the next BEGIN line. Empty text stays empty.
std::string with_newline(const std::string& s) {
    return s.empty() || s.back() == '\n' ? s : s + "\n";
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// clock_ is initialised from opts_, so opts_ has to be declared before it in the class. With
// no_backend set, backend_ stays null and the methods answer that there is no crypto backend or
// give nothing.
ConsoleTlsCa::ConsoleTlsCa(ConsoleTlsCaOptions options)
    : opts_(std::move(options)), clock_(opts_.clock ? opts_.clock : common::system_clock()) {
    if (opts_.no_backend) return;
    backend_ =
        opts_.backend ? opts_.backend : std::shared_ptr<TlsBackend>(make_backend(tls_dir() / "tmp", clock_));
}

// The periodic thread works on this object, so it has to end before the members are destroyed.
ConsoleTlsCa::~ConsoleTlsCa() {
    stop_periodic();
}

fs::path ConsoleTlsCa::tls_dir() const {
    return opts_.support_dir / "tls";
}
fs::path ConsoleTlsCa::cert_path() const {
    return opts_.support_dir / "https" / "qiv_cert.pem";
}
fs::path ConsoleTlsCa::key_path() const {
    return opts_.support_dir / "https" / "qiv_key.pem";
}

std::string ConsoleTlsCa::backend_name() const {
    return backend_ ? backend_->name() : "";
}

// A missing or unreadable file and an empty one look the same to the callers: both give empty
// text.
std::string ConsoleTlsCa::read_text(const fs::path& p) const {
    return common::read_file(p).value_or("");
}

// Only the first letter counts, after trimming and upper-casing: " pux" gives PUX. An empty name,
// a missing callback or one that throws gives QIV.
std::string ConsoleTlsCa::brand() const {
    std::string b;
    try {
        b = opts_.brand_fn ? common::to_upper(common::trim(opts_.brand_fn())) : "";
    } catch (const std::exception&) {
    }
    return !b.empty() && b[0] == 'P' ? "PUX" : "QIV";
}

std::string ConsoleTlsCa::configured_ip() const {
    try {
        return opts_.configured_ip_fn ? common::trim(opts_.configured_ip_fn()) : "";
    } catch (const std::exception&) {
        return "";
    }
}

// The configured address moves to the front and the others keep their order: with c configured, a,
// b, c becomes c, a, b. A configured address that is not in the list is not added.
std::vector<std::string> ConsoleTlsCa::addresses() const {
    auto list = nameable_addresses(opts_.addresses);
    const std::string configured = configured_ip();
    const auto it = std::find(list.begin(), list.end(), configured);
    if (!configured.empty() && it != list.end()) std::rotate(list.begin(), it, it + 1);
    return list;
}

std::string ConsoleTlsCa::primary_ip() const {
    // The namespace is spelled out because the plain name would find this member function instead
    // of the free one.
    return maintenance::primary_ip(configured_ip(), nameable_addresses(opts_.addresses),
                                   default_route_address(opts_.addresses));
}

std::string ConsoleTlsCa::mac() const {
    return mac_for_ip(primary_ip(), opts_.addresses);
}

std::string ConsoleTlsCa::root_pem() const {
    return read_text(tls_dir() / "root.crt");
}

std::optional<CertInfo> ConsoleTlsCa::root_info() {
    const std::string pem = root_pem();
    if (!backend_ || blank(pem)) return std::nullopt;
    return backend_->cert_info(pem);
}

// The installed root decides before the configured brand, so web certificates carry the brand of
// the root they lead up to.
std::string ConsoleTlsCa::brand_of_root() {
    const auto root = root_info();
    if (root && root->subject.find("PUX") != std::string::npos) return "PUX";
    if (root && root->subject.find("QIV") != std::string::npos) return "QIV";
    return brand();
}

// The lock covers only the set of keys, not the logging. A key stays silent until install() or
// reset() clears the set, so the regular checks do not repeat the same line.
void ConsoleTlsCa::log_once(const std::string& key, const std::string& text) {
    {
        std::lock_guard lk(logged_mu_);
        if (!logged_.insert(key).second) return;
    }
    ca_log(text);
}

void ConsoleTlsCa::forget_logged() {
    std::lock_guard lk(logged_mu_);
    logged_.clear();
}

// The directory is created and limited to its owner before each write. Errors of these two steps
// are ignored here; the result is that of the write itself.
bool ConsoleTlsCa::write_tls_file(const std::string& name, const std::string& content, unsigned mode,
                                  std::string* error) {
    std::error_code ec;
    fs::create_directories(tls_dir(), ec);
    fs::permissions(tls_dir(), fs::perms::owner_all, ec);
    return common::write_store(tls_dir() / name, content, error, mode);
}

// Gives the CA only when certificate and key exist, belong together and the CA has more than two
// days left. The callers hold mu_, so both files come from the same installation.
std::optional<ConsoleTlsCa::Usable> ConsoleTlsCa::usable_ca() {
    if (!backend_) return std::nullopt;
    const fs::path crt = tls_dir() / "device-ca.crt";
    const fs::path key = tls_dir() / "device-ca.key";
    if (!file_exists(crt) || !file_exists(key)) return std::nullopt;
    auto cert = backend_->cert_info(read_text(crt));
    if (!cert || !cert->is_ca) return std::nullopt;
    Usable u{*cert, read_text(key)};
    if (!backend_->key_matches_cert(u.key_pem, cert->pem)) {
        log_once("key-mismatch", "the device CA's key does not match its certificate - not used");
        return std::nullopt;
    }
    // Without a set clock the end date cannot be judged, so the CA is then accepted. The two days
    // matter to ensure_web_cert(), which ends a web certificate one day before its CA and so still
    // has more than a day to give.
    if (clock_is_set(*clock_) &&
        cert->not_after <= static_cast<std::int64_t>(clock_->wall_seconds()) + 2 * kDay) {
        log_once("ca-ends", "this console's CA ends " + day_of(cert->not_after) + " - not used; renew it" +
                                kProvisionHint);
        return std::nullopt;
    }
    return u;
}

CsrResult ConsoleTlsCa::csr() {
    CsrResult out;
    if (!backend_) {
        out.err = "no crypto backend on this console";
        return out;
    }
    std::lock_guard lk(mu_);
    const fs::path pending = tls_dir() / "device-ca.key.pending";
    std::string key = read_text(pending);
    // A usable pending key is kept, so repeated requests are for the same key and a bundle issued
    // for an earlier one still installs.
    if (key.empty() || !backend_->key_is_rsa2048(key)) {
        const auto started = std::chrono::steady_clock::now();
        auto made = backend_->gen_rsa_key_pem(2048);
        if (!made.ok()) {
            out.err = "key generation failed: " + made.error;
            return out;
        }
        std::string err;
        // The key is stored before any request is handed out. Otherwise a restart could leave a
        // signed CA whose key is gone.
        if (!write_tls_file("device-ca.key.pending", made.pem, 0600, &err)) {
            out.err = "could not keep the key: " + err;
            return out;
        }
        key = made.pem;
        ca_log("a new key for this console's CA (RSA-2048, " + seconds_text(started) + " s)");
    }
    const std::string b = brand();
    const std::string cn = b + " Console CA " + mac();
    auto req = backend_->make_csr_pem(key, cn, b);
    if (!req.ok()) {
        out.err = "could not write the request: " + req.error;
        return out;
    }
    out.ok = true;
    out.pem = req.pem;
    out.subject = "CN=" + cn + ",O=" + b;
    return out;
}

// Checks the whole bundle before the first file is written, so a refused bundle leaves the present
// CA as it was. The expected order is device CA first, root last and anything between them as
// intermediates.
nlohmann::ordered_json ConsoleTlsCa::install(const std::string& bundle) {
    const auto refuse = [](const std::string& err) {
        return nlohmann::ordered_json{{"ok", 0}, {"err", err}};
    };
    if (!backend_) return refuse("no crypto backend on this console");
    const auto blocks = split_pem_certificates(bundle);
    if (blocks.size() < 2) return refuse("not a certificate bundle (device CA, provisioning CA, root)");

    std::lock_guard lk(mu_);
    std::vector<CertInfo> infos;
    for (const auto& b : blocks) {
        auto info = backend_->cert_info(b);
        if (!info) return refuse("a certificate in the bundle does not parse");
        infos.push_back(std::move(*info));
    }
    const CertInfo& first = infos.front();
    const CertInfo& root = infos.back();
    if (!root.self_signed || !root.is_ca)
        return refuse("the last certificate is not a root (self-signed CA) - the bundle is incomplete");
    if (!first.is_ca) return refuse("the first certificate is not a CA");

    const std::string pending = read_text(tls_dir() / "device-ca.key.pending");
    const std::string current = read_text(tls_dir() / "device-ca.key");
    // The pending key belongs to a new request. The current key is tried next, which lets a
    // renewed certificate for the same key be installed without a new request.
    const bool from_pending = !pending.empty() && backend_->key_matches_cert(pending, first.pem);
    if (!from_pending && (current.empty() || !backend_->key_matches_cert(current, first.pem)))
        return refuse("the CA is not for this console's key - ask for a new request (tls_csr)");

    std::vector<std::string> middle;
    // Leaves out the first and the last entry: of three certificates only the second is taken, of
    // two none, and chain.pem is then empty.
    for (std::size_t i = 1; i + 1 < infos.size(); ++i) middle.push_back(infos[i].pem);
    const auto [verified, reason] = backend_->verify_chain(first.pem, middle, root.pem);
    if (!verified) return refuse("the chain does not verify against the root: " + reason);

    std::string chain;
    for (const auto& m : middle) chain += m;
    std::string err;
    // The writes stop at the first failure, and the device certificate comes last. If it cannot be
    // written after a new key was, an old certificate no longer matches that key and usable_ca()
    // refuses the pair.
    const bool saved = write_tls_file("chain.pem", chain, 0644, &err) &&
                       write_tls_file("root.crt", root.pem, 0644, &err) &&
                       (!from_pending || write_tls_file("device-ca.key", pending, 0600, &err)) &&
                       write_tls_file("device-ca.crt", first.pem, 0644, &err);
    if (!saved) return refuse("could not save the certificates: " + err);
    // The pending key goes only after all files are saved, so the same bundle can be installed
    // again after a failed write.
    if (from_pending) {
        std::error_code ec;
        fs::remove(tls_dir() / "device-ca.key.pending", ec);
    }

    // The messages already given were about the former CA; the new one may need them again.
    forget_logged();
    ca_log("this console's CA is installed (" + first.subject + ")");
    // Forced, because the web certificate must be signed anew even if its names and dates still
    // fit. ensure_web_cert() locks mu_ again, so the mutex has to be a recursive one.
    const auto [state, message] = ensure_web_cert(true);
    const bool issued = state == "issued";
    const bool reloaded = issued && reload_contexts();
    // ok speaks for the web certificate. The new CA stays installed even when this is 0, for
    // instance because there is no LAN address yet.
    return {{"ok", issued ? 1 : 0},
            {"device_ca", first.subject},
            {"web_cert", message},
            {"reloaded", reloaded ? 1 : 0}};
}

// Removes the CA and the web certificate, then asks the hook for a self-signed one. A missing,
// failing or throwing hook changes only the message; ok is 1 in each case.
nlohmann::ordered_json ConsoleTlsCa::reset() {
    {
        std::lock_guard lk(mu_);
        std::error_code ec;
        for (const char* name : kCaFiles) fs::remove(tls_dir() / name, ec);
        fs::remove(cert_path(), ec);
        fs::remove(key_path(), ec);
        forget_logged();
    }
    // Outside our lock: the hook takes the web console's certificate lock, whose holder may be
    // waiting on ours.
    std::string message;
    if (!opts_.self_signed_fn) {
        message = "no self-signed generator - the web certificate is gone until restart";
    } else {
        try {
            message = opts_.self_signed_fn(cert_path(), key_path())
                          ? "self-signed certificate regenerated"
                          : "self-signed regeneration reported failure";
        } catch (const std::exception& e) {
            message = std::string("self-signed regeneration failed: ") + e.what();
        }
    }
    ca_log("this console's CA was removed (" + message + ")");
    reload_contexts();
    return {{"ok", 1}, {"web_cert", message}};
}

std::optional<CertInfo> ConsoleTlsCa::web_cert_info() {
    const std::string pem = read_text(cert_path());
    if (!backend_ || blank(pem)) return std::nullopt;
    return backend_->cert_info(pem);
}

// True when the certificate names this CA as its issuer and lists the address. Without a usable CA
// it is false, whatever the certificate says.
bool ConsoleTlsCa::leaf_names(const CertInfo& leaf, const std::optional<Usable>& ca,
                              const std::string& ip) const {
    return ca && leaf.issuer == ca->cert.subject &&
           std::find(leaf.san_ips.begin(), leaf.san_ips.end(), ip) != leaf.san_ips.end();
}

bool ConsoleTlsCa::leaf_is_ours(const std::string& ip) {
    std::lock_guard lk(mu_);
    const auto ca = usable_ca();
    const auto leaf = web_cert_info();
    return leaf && leaf_names(*leaf, ca, ip);
}

// Finds the first reason why the web certificate no longer serves and issues a new one for it;
// with force it issues even without a reason. The first part of the result is the state: no_ca,
// no_ip, ok, error or issued. Callers reload the listeners only on issued.
std::pair<std::string, std::string> ConsoleTlsCa::ensure_web_cert(bool force) {
    if (!backend_) return {"no_ca", "no crypto backend"};
    std::lock_guard lk(mu_);
    const auto ca = usable_ca();
    if (!ca) return {"no_ca", std::string("this console has no CA of its own") + kProvisionHint};
    const auto addrs = addresses();
    if (addrs.empty()) return {"no_ip", "no LAN address yet"};
    const std::string names = common::join(addrs, ", ");

    const auto leaf = web_cert_info();
    std::string key = read_text(key_path());
    const bool key_ok = !key.empty() && backend_->key_is_rsa2048(key);
    const bool clock_set = clock_is_set(*clock_);
    const std::int64_t now = static_cast<std::int64_t>(clock_->wall_seconds());
    std::string reason;
    // The order matters: the later tests read the certificate and rely on a usable key. A usable
    // key that merely does not match is kept, and only the certificate is made again.
    if (!leaf) {
        reason = "no certificate";
    } else if (!key_ok) {
        reason = "no usable key";
    } else if (!backend_->key_matches_cert(key, leaf->pem)) {
        reason = "key does not match the certificate";
    } else if (leaf->issuer != ca->cert.subject) {
        reason = "issued by another CA";
    } else if (leaf->has_cn) {
        reason = "has a CN (Windows refuses it)";
    } else {
        // Each present address has to be listed, so a console that gains an address gets a new
        // certificate. Listed addresses that are gone do not cause one.
        std::vector<std::string> missing;
        for (const auto& a : addrs)
            if (std::find(leaf->san_ips.begin(), leaf->san_ips.end(), a) == leaf->san_ips.end())
                missing.push_back(a);
        // Dates count only with a set clock. Near the CA's end a new certificate gains next to
        // nothing: for a CA ending on day 100 it would end on day 99, so one that runs to day 98
        // or later is kept. Otherwise each check would issue another.
        if (!missing.empty()) {
            reason = "certificate does not name " + common::join(missing, ", ");
        } else if (clock_set && leaf->not_after - now < 30 * kDay) {
            // A new certificate could not run longer than this one: only a new CA helps.
            if (leaf->not_after >= ca->cert.not_after - 2 * kDay)
                log_once(
                    "leaf-at-ca-end",
                    std::string("the web certificate runs to the end of this console's CA - renew the CA") +
                        kProvisionHint);
            else
                reason = "expires within 30 days";
        }
    }
    if (reason.empty() && !force) return {"ok", "certificate OK for " + names};
    if (reason.empty()) reason = "re-issue requested";

    bool new_key = false;
    if (!key_ok) {
        const auto started = std::chrono::steady_clock::now();
        auto made = backend_->gen_rsa_key_pem(2048);
        if (!made.ok()) return {"error", reason + "; RSA key generation failed: " + made.error};
        key = made.pem;
        new_key = true;
        ca_log("generated a new RSA-2048 web key in " + seconds_text(started) + " s");
    }

    // With an unset clock the time may lie before the CA's start. The base is then at least one
    // day after that start, so that the certificate, which begins a day before the base, does not
    // begin before its CA.
    const std::int64_t base = clock_set ? now : std::max(now, ca->cert.not_before + kDay);
    const std::int64_t not_before = base - kDay;
    // At most 397 days in all, from one day before the base to 396 days after it, and cut to end a
    // day before the CA does.
    const std::int64_t not_after = std::min(base + 396 * kDay, ca->cert.not_after - kDay);
    auto issued =
        backend_->issue_leaf(ca->cert.pem, ca->key_pem, key, brand_of_root(), addrs, not_before, not_after);
    if (!issued.ok()) return {"error", reason + "; signing failed: " + issued.error};

    // The web certificate comes first, then the CA that signed it, then the intermediates, the
    // order in which a TLS server sends its chain. The root is left out.
    std::string file = with_newline(issued.pem) + with_newline(ca->cert.pem);
    const std::string chain = read_text(tls_dir() / "chain.pem");
    if (!blank(chain)) file += with_newline(chain);
    std::string err;
    std::error_code ec;
    fs::create_directories(cert_path().parent_path(), ec);
    // Only a newly made key is written, and before the certificate. If the certificate then fails
    // to save, the next check finds a missing or mismatched one and issues again.
    if ((new_key && !common::write_store(key_path(), key, &err, 0600)) ||
        !common::write_store(cert_path(), file, &err, 0644))
        return {"error", reason + "; could not save: " + err};

    const auto info = backend_->cert_info(issued.pem);
    const std::string to = day_of(info ? info->not_after : not_after);
    ca_log("web certificate issued from this console's CA for " + names + " (" + reason + "), valid to " +
           to);
    return {"issued", "issued for " + names + " (" + reason + "), valid to " + to};
}

void ConsoleTlsCa::track_context(ContextReload reload) {
    std::lock_guard lk(contexts_mu_);
    contexts_.push_back(std::move(reload));
}

// Works on a copy, so callbacks run without contexts_mu_ and one of them may register another
// listener. A failure does not stop the rest. With no listeners registered the result is true.
bool ConsoleTlsCa::reload_contexts() {
    std::vector<ContextReload> copy;
    {
        std::lock_guard lk(contexts_mu_);
        copy = contexts_;
    }
    std::size_t good = 0;
    for (const auto& reload : copy) {
        std::string err;
        if (reload(&err)) {
            ++good;
        } else {
            ca_log("reload into a TLS context failed: " + err);
        }
    }
    if (!copy.empty())
        ca_log("web certificate reloaded into " + std::to_string(good) + "/" + std::to_string(copy.size()) +
               " TLS listener(s)");
    return good == copy.size();
}

void ConsoleTlsCa::set_https_state(bool bound, int port) {
    https_bound_ = bound;
    https_port_ = port;
}

void ConsoleTlsCa::start_periodic(std::chrono::seconds interval) {
    std::lock_guard lk(periodic_mu_);
    // A second start while the thread exists does nothing. After stop_periodic() the member is
    // empty and a new start works.
    if (periodic_.joinable()) return;
    periodic_ = std::jthread([this, interval](std::stop_token st) {
        common::name_this_thread("tls-ca-check");
        std::mutex m;
        std::condition_variable_any cv;
        std::set<std::string> reported;
        while (!st.stop_requested()) {
            {
                std::unique_lock lk(m);
                // The condition is constantly false, so the wait ends only when the interval is
                // over or a stop is requested. The first check therefore comes one full interval
                // after the start, and a stop does not wait out the interval.
                if (cv.wait_for(lk, st, interval, [] { return false; }) || st.stop_requested()) return;
            }
            try {
                const auto [state, message] = ensure_web_cert();
                // Errors are told apart by their first 40 characters. "expires within 30 days;
                // signing failed: " is exactly that long, so the same failure with another detail
                // after it is not logged again.
                if (state == "issued") {
                    reload_contexts();
                } else if (state == "error" && reported.insert(message.substr(0, 40)).second) {
                    ca_log("periodic check: " + message);
                }
            } catch (const std::exception& e) {
                ca_log(std::string("periodic check failed: ") + e.what());
            }
        }
    });
}

// The thread is moved out first, so periodic_mu_ is free while a running check ends. It must not
// be called from that thread, for example by a reload callback, since a thread cannot join itself.
void ConsoleTlsCa::stop_periodic() {
    std::jthread t;
    {
        std::lock_guard lk(periodic_mu_);
        t = std::move(periodic_);
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
}

nlohmann::ordered_json ConsoleTlsCa::status() {
    std::lock_guard lk(mu_);
    const auto ca = usable_ca();
    const auto leaf = web_cert_info();
    const auto root = root_info();
    // A usable CA decides the mode, even if the present web certificate came from elsewhere. A
    // certificate file that cannot be parsed, or is there without a backend, counts as other.
    std::string mode = "none";
    if (ca) {
        mode = "device_ca";
    } else if (leaf) {
        mode = leaf->self_signed ? "self_signed" : "other";
    } else if (file_exists(cert_path())) {
        mode = "other";
    }
    nlohmann::ordered_json out;
    out["ok"] = 1;
    out["enabled"] = enabled();
    out["backend"] = backend_name();
    out["mode"] = mode;
    out["device_ca"] = ca ? ca->cert.subject : "";
    out["device_ca_to"] = ca ? day_of(ca->cert.not_after) : "";
    out["root"] = root ? root->subject : "";
    out["root_sha256"] = root ? root->sha256 : "";
    out["pending"] = file_exists(tls_dir() / "device-ca.key.pending") ? 1 : 0;
    out["leaf_issuer"] = leaf ? leaf->issuer : "";
    out["leaf_subject"] = leaf ? leaf->subject : "";
    out["leaf_to"] = leaf ? day_of(leaf->not_after) : "";
    out["leaf_san"] = leaf ? leaf->san_ips : std::vector<std::string>{};
    out["ip"] = primary_ip();
    out["id"] = mac();
    out["https"] = https_bound_ ? 1 : 0;
    out["port"] = https_port_.load();
    out["clock"] = clock_is_set(*clock_) ? 1 : 0;
    return out;
}

nlohmann::ordered_json ConsoleTlsCa::ca_json(const std::string& request_host) {
    std::lock_guard lk(mu_);
    const auto ca = usable_ca();
    const auto leaf = web_cert_info();
    const auto root = root_info();
    // A console on a PC has several addresses: the one the customer typed, when ours names it.
    std::string reported = primary_ip();
    if (ca && leaf && address_nameable(request_host) && leaf_names(*leaf, ca, request_host))
        reported = request_host;
    // Judged for the reported address, which is the requested host only when the certificate lists
    // it. A request by an unlisted name is thus answered for the primary address.
    const bool ours = leaf && leaf_names(*leaf, ca, reported);
    nlohmann::ordered_json out;
    out["ok"] = 1;
    // Needs both a certificate of ours for the address and a bound HTTPS listener. device_ca below
    // asks only for a readable root and the certificate file, so it can be 1 while this is 0.
    out["have"] = ours && https_bound_ ? 1 : 0;
    out["ip"] = ours ? reported : "";
    out["id"] = mac();
    out["device_ca"] = root && file_exists(tls_dir() / "device-ca.crt") ? 1 : 0;
    out["https"] = https_bound_ ? 1 : 0;
    // Port 0 means that none was set; 443 is given in its place, whereas status() shows the stored
    // number.
    out["port"] = https_port_ ? https_port_.load() : 443;
    out["clock"] = clock_is_set(*clock_) ? 1 : 0;
    out["brand"] = root ? brand_of_root() : brand();
    out["root_sha256"] = root ? root->sha256 : "";
    return out;
}

}  // namespace qiv::maintenance
