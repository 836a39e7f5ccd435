/*
 * Serves the Wi-Fi and access-point requests as guarded calls on one lazily built Wi-Fi manager.
 * Requests that change the network claim the busy flag first; quick ones run inside the request,
 * while others go to a worker thread that lets the answer leave, runs the change, records its
 * result and clears the flag. The status answer carries that result, so a client learns the
 * outcome by asking again. The mutex guards the state shared with the workers and is not
 * recursive: helpers that take it must not be called with it held.
 */
#include "web/shell/wifi_routes.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "maintenance/wifi_manager.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/shell/auth_http.hpp"
#include "web/shell/route_guards.hpp"
#include "web/shell/set_console.hpp"

namespace qiv::web::shell {

namespace {

using core::Request;
using core::Response;

constexpr const char* kBusy = "یک عملیات شبکه در حال انجام است";

long long epoch_ms(const common::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
        .count();
}

// Gives the status answer a full set of empty or off fields when the manager raises, with `reason`
// telling why.
ordered_json unsupported_record(const std::string& reason) {
    return ordered_json{{"supported", false},
                        {"reason", reason},
                        {"device", ""},
                        {"ssid", ""},
                        {"ip", ""},
                        {"security", ""},
                        {"has_ap", false},
                        {"ap_permitted", false},
                        {"bands", ordered_json::array()},
                        {"radio_on", false},
                        {"rfkill_blocked", false},
                        {"mode", "off"},
                        {"signal", 0},
                        {"saved", ordered_json::array()},
                        {"ap", {{"active", false}, {"ssid", ""}, {"channel", ""}, {"clients", 0}}},
                        {"internet_priority", "auto"},
                        {"scan_available", false}};
}

ordered_json body_of(const Request& req) {
    // A request without JSON, or with JSON that is not an object, becomes {}, so the field readers
    // below can look up keys without a type error; absent fields then read as false or empty.
    auto body = req.json_body().value_or(ordered_json::object());
    return body.is_object() ? body : ordered_json::object();
}

bool flag(const ordered_json& body, const char* key) {
    // The key must be tested first: indexing a const JSON object with an absent key is undefined
    // behaviour.
    return body.contains(key) && parse_console_account_bool(body[key], false);
}

std::string text(const ordered_json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return "";
    // A non-string value is passed on as its JSON text, so a channel sent as 6 or as "6" gives the
    // same "6".
    return body[key].is_string() ? body[key].get<std::string>() : body[key].dump();
}

// Answered when try_lock() fails. The refused change is not queued, so the client has to send it
// again.
Response busy_answer() {
    return Response::json(ordered_json{{"success", false}, {"code", "busy"}, {"error", kBusy}}, 409);
}

}  // namespace

WifiRoutes::Guard WifiRoutes::wifi_guard(RouteGuards& guards) {
    // The guards are captured by reference and must outlive the returned function. The local
    // auto-login has to come before the login test, or a local caller without a session would be
    // refused.
    return [&guards](Request& req) -> std::optional<Response> {
        auto g = guard_request(req);
        guards.ensure_localhost_session(g);
        if (!guards.logged_in(g)) return to_response(not_logged_in());
        if (!guards.require_permission(g, "card.settings.wifi")) return to_response(abort_forbidden());
        return std::nullopt;
    };
}

// The last result starts with a null `ok`, which a client can tell from false: no change has
// finished yet, as against one that failed.
WifiRoutes::WifiRoutes(Guard guard, Options opts)
    : guard_(std::move(guard)), opts_(std::move(opts)), last_(std::make_unique<ordered_json>()) {
    if (!opts_.clock) opts_.clock = common::system_clock();
    *last_ = ordered_json{{"op", ""}, {"ok", nullptr}, {"code", ""}, {"message", ""}, {"ts", 0}};
}

WifiRoutes::~WifiRoutes() {
    // The workers capture `this`, so they must be joined before the members they use are
    // destroyed.
    stop();
}

void WifiRoutes::stop() {
    std::list<Worker> threads;
    {
        // The list is taken out under the lock but joined after the lock is dropped: a worker may
        // still need `mu_` in record() or wifi(), and joining it with the lock held would
        // deadlock. `stopped_` is set in the same step, so no worker can be added after the swap.
        std::lock_guard lk(mu_);
        stopped_ = true;
        threads.swap(threads_);
    }
    // All workers are told to stop before the first join, so they wind down together and not one
    // after another. A change already inside `op` does not see the token and is waited for.
    for (auto& w : threads) w.thread.request_stop();
    threads.clear();  // joins
}

// Needs `mu_` held by the caller. Dropping a finished Worker joins its thread, which cannot wait
// for `mu_` any more because `done` is set only after `work` has returned. An exception leaving
// `work` would end the process, so both callers catch std::exception around the manager call.
void WifiRoutes::add_worker(std::function<void(std::stop_token)> work) {
    threads_.remove_if([](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({done, std::jthread([done, work = std::move(work)](std::stop_token st) {
                            common::name_this_thread("wifi-work");
                            work(st);
                            *done = true;
                        })});
}

maintenance::WifiManager& WifiRoutes::wifi() {
    // Built on first use under the lock, so two early requests cannot build two managers. The
    // pointer is set only once, so the reference stays valid after the lock is dropped, and calls
    // on the manager run outside `mu_`.
    std::lock_guard lk(mu_);
    if (!wifi_)
        wifi_ = std::make_unique<maintenance::WifiManager>(maintenance::WifiOptions{opts_.clock, {}, "/"});
    return *wifi_;
}

// The caller that flips false to true owns the change and must see to the release, either itself
// or through in_background(). An atomic flag serves here where a mutex could not, since the thread
// that releases it can differ from the one that took it.
bool WifiRoutes::try_lock() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true);
}

void WifiRoutes::release() {
    busy_ = false;
}

// Keeps only the outcome fields of the result; one without `ok` is recorded as failed.
void WifiRoutes::record(const std::string& op, const ordered_json& result) {
    std::lock_guard lk(mu_);
    *last_ = ordered_json{{"op", op},
                          {"ok", result.value("ok", false)},
                          {"code", result.value("code", "")},
                          {"message", result.value("message", "")},
                          {"ts", epoch_ms(*opts_.clock)}};
}

ordered_json WifiRoutes::last_result() const {
    std::lock_guard lk(mu_);
    return *last_;
}

// Call only after try_lock() succeeded, as the duty to release passes to this function. The
// release happens whether the change runs, raises, is skipped because the sleep returned false, or
// finds the object already stopped; otherwise later changes would keep getting the busy answer.
void WifiRoutes::in_background(const std::string& name, std::function<ordered_json()> op) {
    std::lock_guard lk(mu_);
    if (stopped_) {
        release();
        return;
    }
    add_worker([this, name, op = std::move(op)](std::stop_token st) {
        // The answer leaves first: the change may cut this very connection.
        if (opts_.clock->sleep_for(opts_.answer_first, st)) {
            // record() is inside the try as well, so a result with a field of an unexpected type
            // is recorded as an exception and does not end the worker with one.
            try {
                record(name, op());
            } catch (const std::exception& e) {
                record(name, ordered_json{{"ok", false}, {"code", "exception"}, {"message", e.what()}});
            }
        }
        release();
    });
}

// Starts the timer that undoes a forced access-point start. The newest token replaces the older
// one: after starts A and B, the timer of A wakes, finds B and leaves, so only the timer of B can
// stop the access point.
void WifiRoutes::arm_roll_back(const std::string& token) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    pending_ = token;
    add_worker([this, token](std::stop_token st) {
        if (!opts_.clock->sleep_for(opts_.roll_back_after, st)) return;
        {
            // Comparing and clearing under one lock settles the race with a confirm: whichever
            // takes the lock first wins. The lock must be dropped before wifi(), which takes it
            // again.
            std::lock_guard lk(mu_);
            if (pending_ != token) return;  // confirmed, or replaced by a newer start
            pending_.reset();
        }
        common::log("⚠️ Access point not confirmed in time: stopping it again");
        try {
            const auto r = wifi().stop_ap();
            if (!r.value("ok", false))
                common::log("⚠️ Access point roll-back failed: " + r.value("message", ""));
        } catch (const std::exception& e) {
            common::log(std::string("⚠️ Access point roll-back failed: ") + e.what());
        }
    });
}

std::string WifiRoutes::caller_interface(const std::string& peer_address) {
    // A loopback caller has no link to lose, and the empty result lets self_disconnect() pass it.
    if (peer_address.empty() || peer_address.rfind("127.", 0) == 0 || peer_address == "::1") return "";
    // One parsed address reaches `ip`, in its canonical form.
    std::string address = peer_address;
    if (address.rfind("::ffff:", 0) == 0) address = address.substr(7);
    char canonical[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, canonical, sizeof(canonical));
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        ::inet_ntop(AF_INET6, &v6, canonical, sizeof(canonical));
    } else {
        return "";
    }
    common::RunOptions o;
    o.timeout = std::chrono::seconds(5);
    const auto r = common::run({"ip", "route", "get", canonical}, o);
    if (!r.ok()) return "";
    const auto words = common::split(common::trim(r.out), ' ');
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "dev") return common::trim(words[i + 1]);
    return "";
}

// The socket peer only: a header never decides whose link a change may cut.
std::optional<ordered_json> WifiRoutes::self_disconnect(const Request& req, bool force) {
    if (force) return std::nullopt;
    const auto device = wifi().capabilities().value("device", "");
    const auto over = caller_interface(req.peer_address);
    // Only an exact match of two known device names asks for confirmation; if either is unknown
    // the change goes on.
    if (over.empty() || device.empty() || over != device) return std::nullopt;
    return ordered_json{
        {"ok", false}, {"code", "needs_confirm"}, {"reason", "self_disconnect"}, {"interface", device}};
}

// The handlers capture `this`, so this object must outlive the router's use of them.
void WifiRoutes::register_routes(core::Router& router) {
    // Every route runs the Wi-Fi guard first.
    auto guarded = [this](std::function<Response(Request&)> handler) {
        return [this, handler = std::move(handler)](Request& req) {
            if (auto refused = guard_(req)) return std::move(*refused);
            return handler(req);
        };
    };
    // A change answered at once; a failure that raised is answered but not recorded.
    auto at_once = [this](const std::string& name, const std::string& failed,
                          std::function<ordered_json()> op) {
        // `op` runs on the request thread, so the answer carries the real result and not just
        // "applying". The flag is released after a normal and a raising run alike.
        if (!try_lock()) return busy_answer();
        ordered_json out;
        try {
            out = op();
            record(name, out);
        } catch (const std::exception& e) {
            out = ordered_json{{"ok", false}, {"code", failed}, {"message", e.what()}};
        }
        release();
        return Response::json(out);
    };

    router.get("/api/network/wifi/status", guarded([this](Request&) {
                   ordered_json rec;
                   try {
                       rec = wifi().status();
                   } catch (const std::exception&) {
                       // A failing manager does not hide the fields added below, which come from
                       // this object, so a client waiting for a background change still gets its
                       // result.
                       rec = unsupported_record("error");
                   }
                   bool pending;
                   {
                       // The scope must end before last_result(), which locks `mu_` itself.
                       std::lock_guard lk(mu_);
                       pending = pending_.has_value();
                   }
                   rec["busy"] = busy_.load();
                   rec["last_result"] = last_result();
                   rec["pending_confirm"] = pending;
                   auto r = Response::json(rec);
                   // A cached copy would show an outdated `busy` or result while a change runs.
                   r.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
                   return r;
               }));
    router.get("/api/network/wifi/scan", guarded([this](Request& req) {
                   const auto f = common::to_lower(common::trim(req.query_param("force").value_or("")));
                   try {
                       return Response::json(wifi().scan(true, f == "1" || f == "true" || f == "yes"));
                   } catch (const std::exception& e) {
                       return Response::json(ordered_json{{"ok", false},
                                                          {"code", "scan_failed"},
                                                          {"message", e.what()},
                                                          {"networks", ordered_json::array()}});
                   }
               }));
    router.post("/api/network/wifi/connect", guarded([this](Request& req) {
                    const auto body = body_of(req);
                    // The checks that can refuse come before try_lock(), so their early returns
                    // have no flag to release.
                    const auto cap = wifi().capabilities();
                    if (!cap.value("supported", false))
                        return Response::json(
                            ordered_json{{"ok", false}, {"code", cap.value("reason", "unsupported")}});
                    if (auto refused = self_disconnect(req, flag(body, "force")))
                        return Response::json(*refused);
                    if (!try_lock()) return busy_answer();
                    const std::string ssid = text(body, "ssid"), password = text(body, "password");
                    const bool hidden = flag(body, "hidden");
                    // The fields are captured by value because the worker runs after this handler
                    // has returned. The answer says only that the change was accepted; its outcome
                    // appears later in `last_result`.
                    in_background("connect", [this, ssid, password, hidden] {
                        return wifi().connect(ssid, password.empty() ? std::nullopt : std::optional(password),
                                              hidden);
                    });
                    return Response::json(ordered_json{{"ok", true}, {"code", "applying"}});
                }));
    router.post("/api/network/wifi/disconnect", guarded([this](Request&) {
                    if (!try_lock()) return busy_answer();
                    in_background("disconnect", [this] { return wifi().disconnect(); });
                    return Response::json(ordered_json{{"ok", true}, {"code", "applying"}});
                }));
    // `at_once` is copied into the handler because it is a local of register_routes(), which has
    // returned by the time a request arrives.
    router.post("/api/network/wifi/forget", guarded([this, at_once](Request& req) {
                    const auto ssid = text(body_of(req), "ssid");
                    return at_once("forget", "forget_failed", [this, ssid] { return wifi().forget(ssid); });
                }));
    router.post("/api/network/wifi/radio", guarded([this, at_once](Request& req) {
                    const bool on = flag(body_of(req), "on");
                    return at_once("radio", "radio_failed", [this, on] { return wifi().set_radio(on); });
                }));
    router.post("/api/network/wifi/confirm", guarded([this](Request&) {
                    {
                        std::lock_guard lk(mu_);
                        // Clearing the token is enough: the timer still wakes, finds no match and
                        // leaves the access point running.
                        pending_.reset();
                    }
                    return Response::json(ordered_json{{"ok", true}, {"code", "confirmed"}});
                }));
    router.get("/api/network/ap", guarded([this](Request&) {
                   try {
                       const auto st = wifi().status();
                       return Response::json(ordered_json{{"ok", true},
                                                          {"ap", st.value("ap", ordered_json::object())},
                                                          {"has_ap", st.value("has_ap", false)},
                                                          {"ap_permitted", st.value("ap_permitted", false)},
                                                          {"subnet", st.value("ap_subnet", "")},
                                                          {"address", st.value("ap_address", "")}});
                   } catch (const std::exception& e) {
                       return Response::json(
                           ordered_json{{"ok", false}, {"code", "status_failed"}, {"message", e.what()}});
                   }
               }));
    router.post(
        "/api/network/ap", guarded([this](Request& req) {
            const auto body = body_of(req);
            const auto cap = wifi().capabilities();
            if (!cap.value("supported", false))
                return Response::json(
                    ordered_json{{"ok", false}, {"code", cap.value("reason", "unsupported")}});
            const bool force = flag(body, "force");
            if (auto refused = self_disconnect(req, force)) return Response::json(*refused);
            if (!try_lock()) return busy_answer();
            const bool enable = flag(body, "enabled");
            ordered_json token = nullptr;
            // Without `force`, self_disconnect() has already turned away a caller known to be on
            // the Wi-Fi device, so only a forced start gets a roll-back; other requests answer a
            // null `confirm_token`.
            if (enable && force) {
                const auto t = common::random_hex(6);
                // Armed before the start is queued, so the time counts from the request: with the
                // defaults the start waits 600 ms, and the roll-back is due 90 s after arming.
                arm_roll_back(t);
                token = t;
            }
            if (enable) {
                const std::string ssid = text(body, "ssid"), password = text(body, "password");
                const std::string channel = text(body, "channel");
                in_background("ap_start", [this, ssid, password, channel] {
                    return wifi().start_ap(ssid, password,
                                           channel.empty() ? std::nullopt : std::optional(channel));
                });
            } else {
                in_background("ap_stop", [this] { return wifi().stop_ap(); });
            }
            return Response::json(ordered_json{{"ok", true}, {"code", "applying"}, {"confirm_token", token}});
        }));
    router.post("/api/network/internet_priority", guarded([this, at_once](Request& req) {
                    const auto priority = text(body_of(req), "priority");
                    return at_once("internet_priority", "priority_failed",
                                   [this, priority] { return wifi().set_internet_priority(priority); });
                }));
}

}  // namespace qiv::web::shell
