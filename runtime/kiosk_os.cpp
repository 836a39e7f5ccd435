/*
 * Sends keys and text to the console's graphical session and finds, hides or restores the browser
 * window there, by running desktop tools such as xdotool, ydotool and wmctrl. An action first
 * detects the active session, then builds a runner that gives each command that session's
 * environment and, where needed, its user. Missing tools and failed runs come back as plain
 * values, so the code can try another tool or report failure. A window saved by
 * save_active_x11_window() is kept for the whole process, and later injection through xdotool
 * focuses it before typing.
 */
#include "runtime/kiosk_os.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "runtime/kiosk_paths.hpp"

namespace qiv::runtime::kiosk {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards bin_dirs, the directories searched in this order once PATH has no match.
std::mutex bin_dirs_mu;
std::vector<std::string> bin_dirs{"/usr/bin", "/usr/local/bin", "/bin", "/snap/bin"};

// Guards focus_window, which is empty until a window has been saved and then keeps the latest id.
std::mutex focus_mu;
std::optional<std::string> focus_window;

// The passwd entry of the real uid comes before USER, because the environment may be inherited
// from another account.
std::string own_user() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    return common::env_get("USER").value_or("");
}

// Here the environment comes first, and the passwd entry only fills in for a missing or empty
// HOME.
std::string own_home() {
    if (auto h = common::env_get("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// The value in `env`, else the process's.
std::string env_value(const std::map<std::string, std::string>& env, const std::string& name) {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return common::env_get(name.c_str()).value_or("");
}

// "en_US.UTF-8" stays, while "C" or an empty value becomes "C.UTF-8". All three variables are
// checked because LC_ALL overrides LC_CTYPE, which overrides LANG; one without UTF-8 could spoil
// text beyond ASCII.
void ensure_utf8_env(std::map<std::string, std::string>& env) {
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
        const std::string v = env_value(env, name);
        if (v.empty() || common::to_upper(v).find("UTF") == std::string::npos) env[name] = "C.UTF-8";
    }
}

bool ascii_only(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The ydotool path looks up the second number here; xdotool takes the key name as it is.
const std::map<std::string, std::pair<int, int>>& key_codes() {
    // name -> (Windows virtual key, Linux input event code)
    static const std::map<std::string, std::pair<int, int>> codes{
        {"Return", {13, 28}}, {"BackSpace", {8, 14}}, {"Delete", {46, 111}}, {"Tab", {9, 15}},
        {"Escape", {27, 1}},  {"space", {32, 57}},    {"Up", {38, 103}},     {"Down", {40, 108}},
        {"Left", {37, 105}},  {"Right", {39, 106}}};
    return codes;
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    // The added newline ends the last word. Runs of blanks yield no empty words.
    for (char c : s + "\n") {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// The code points of a UTF-8 string; a malformed byte is skipped.
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the length: 0xD8 shifted right by 5 is 0x6, so two
        // bytes. A continuation byte fits no pattern and gets 0.
        const std::size_t n = b < 0x80           ? 1
                              : (b >> 5) == 0x6  ? 2
                              : (b >> 4) == 0xe  ? 3
                              : (b >> 3) == 0x1e ? 4
                                                 : 0;
        // The length test also catches a sequence cut off at the end of the string, which the loop
        // below would read past.
        if (n == 0 || i + n > s.size()) {
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the first byte, five of them for n = 2. For the bytes
        // D8 B3, 0xD8 & 0x1f is 0x18, and (0x18 << 6) | 0x33 gives U+0633.
        char32_t c = n == 1 ? b : b & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(c);
        i += n;
    }
    return out;
}

// xdotool rebinds one spare keycode for each character the keymap lacks and clears it again some
// 40 ms after the key press. A window reads the new binding only when it handles the press, so on
// a loaded panel it finds the keycode already empty and the letter is lost. Such characters get a
// spare keycode of their own before typing instead, and keep it: clearing it afterwards would race
// the window the same way. The lowest spare keycodes stay free for xdotool's own rebinding.
void bind_missing_chars(const GuiRunner& run, const std::string& text) {
    constexpr std::size_t kLeaveFree = 4;
    if (!resolve_system_binary("xmodmap")) return;
    std::set<unsigned long> bound;
    std::vector<std::string> spare;
    for (const auto& line : common::split(run.output({"xmodmap", "-pk"}, 3s), '\n')) {
        // A keymap row starts with a decimal keycode followed by its keysyms, as in "38 0x0061 (a)
        // 0x0041 (A)". Rows whose first word is not a number are headings.
        const auto w = words(line);
        if (w.empty() || !std::all_of(w[0].begin(), w[0].end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        bool empty = true;
        for (std::size_t i = 1; i < w.size(); ++i)
            if (w[i].starts_with("0x"))
                if (const unsigned long sym = std::strtoul(w[i].c_str(), nullptr, 16); sym != 0) {
                    bound.insert(sym);
                    empty = false;
                }
        // A keycode without a nonzero keysym is spare. The list keeps the order of the output.
        if (empty) spare.push_back(w[0]);
    }
    std::vector<std::string> args{"xmodmap"};
    for (const char32_t c : code_points(text)) {
        // ASCII and the control codes up to 0x9f are never given a keycode here.
        if (c < 0xa0) continue;
        // The keysym xdotool looks for when no key gives the character.
        const unsigned long sym = c < 0x100 ? c : 0x1000000UL + c;
        // The insertion fails for a symbol that a key already has or that came earlier in the
        // text, so a repeated letter takes one keycode. For U+0633 the symbol is 0x1000633.
        if (!bound.insert(sym).second) continue;
        // Keycodes are taken from the back, which leaves the first four alone. With six spare
        // ones, two characters get their own and the rest are left to xdotool.
        if (spare.size() <= kLeaveFree) break;
        char expr[48];
        std::snprintf(expr, sizeof expr, "keycode %s = U%04X", spare.back().c_str(),
                      static_cast<unsigned>(c));
        spare.pop_back();
        args.insert(args.end(), {"-e", expr});
    }
    // All bindings go into one xmodmap call, made only if there is something to bind, and it has
    // to finish before typing starts.
    if (args.size() > 1) run.run(args, 3s);
}

bool xdotool_type_text(const GuiRunner& run, const std::string& text) {
    // Text beyond ASCII goes slower, since some of it may still be left to xdotool's rebinding (no
    // xmodmap, no spare keycode), with time for all of it (a run cut off would be pasted twice).
    const bool ascii = ascii_only(text);
    if (!ascii) bind_missing_chars(run, text);
    // Characters are counted, not bytes, because the delay applies to each character. Ten of them
    // need 4 s by the formula and get the minimum of 5 s; a hundred get 22 s.
    const auto chars = static_cast<long>(common::utf8_length(text));
    const std::chrono::milliseconds limit =
        ascii ? std::chrono::milliseconds(5s) : std::max<std::chrono::milliseconds>(5s, chars * 200ms + 2s);
    if (run.run({"xdotool", "type", "--clearmodifiers", "--delay", ascii ? "12" : "150", "--file", "-"},
                limit, text)
            .status == 0)
        return true;
    // The second try passes the text as an argument instead of on stdin; "--" keeps a text that
    // starts with '-' from being read as an option.
    if (ascii) return run.run({"xdotool", "type", "--clearmodifiers", "--", text}, 5s).status == 0;
    // Characters the keymap lacks: paste them through the clipboard instead.
    bool copied = false;
    if (resolve_system_binary("xclip"))
        copied = run.run({"xclip", "-selection", "clipboard"}, 3s, text).status == 0;
    else if (resolve_system_binary("xsel"))
        copied = run.run({"xsel", "--clipboard", "--input"}, 3s, text).status == 0;
    // The paste key is sent only after a successful copy, since it would otherwise insert whatever
    // the clipboard held before.
    return copied && run.run({"xdotool", "key", "--clearmodifiers", "ctrl+v"}, 3s).status == 0;
}

bool ydotool_type_text(const GuiRunner& run, const std::string& text) {
    const GuiResult r = run.run({"ydotool", "type", "--", text}, 5s);
    // An exit code from a finished run is final, even a failing one. Only a run that did not start
    // or timed out leads to the second form, with the text on stdin.
    if (r.ran) return r.status == 0;
    return run.run({"ydotool", "type", "--"}, 5s, text).status == 0;
}

const std::vector<std::string>& browser_classes() {
    static const std::vector<std::string> classes{"chromium", "Chromium", "chrome", "Google-chrome"};
    return classes;
}

// The kiosk window is the first browser window whose state says fullscreen. Without xprop the
// state can't be read, so the first match of the class search is taken. An empty string means none
// was found.
std::string find_kiosk_window(const GuiRunner& run) {
    if (!resolve_system_binary("xdotool")) return "";
    const bool xprop = resolve_system_binary("xprop").has_value();
    for (const auto& cls : browser_classes())
        for (const auto& id : words(run.output({"xdotool", "search", "--class", cls}))) {
            if (!xprop) return id;
            if (run.output({"xprop", "-id", id, "_NET_WM_STATE"}).find("FULLSCREEN") != std::string::npos)
                return id;
        }
    return "";
}

// The session is detected anew at each call, so a login or logout in between is noticed, at the
// price of running loginctl again.
GuiRunner session_runner() {
    XSession s = detect_x_session_env();
    return build_gui_runner(s.env, s.user);
}

}  // namespace

void set_fallback_bin_dirs(std::vector<std::string> dirs) {
    std::lock_guard lk(bin_dirs_mu);
    bin_dirs = std::move(dirs);
}

// PATH is searched before the fallback directories, which helps a process started with a short
// PATH.
std::optional<std::string> resolve_system_binary(const std::string& name) {
    if (auto p = common::which(name)) return p;
    std::lock_guard lk(bin_dirs_mu);
    for (const auto& d : bin_dirs) {
        const fs::path p = fs::path(d) / name;
        // The file type is tested as well because access() with X_OK also succeeds for a directory
        // that may be entered.
        if (::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p)) return p.string();
    }
    return std::nullopt;
}

// Takes the first active session that is not a text console and fills the gaps from this process's
// own environment. If there is none, `user` and `type` stay empty; build_gui_runner() then
// switches to no other user.
XSession detect_x_session_env() {
    XSession s;
    if (resolve_system_binary("loginctl")) {
        auto list = common::run({"loginctl", "list-sessions", "--no-legend"}, within(5s));
        if (list.ok())
            for (const auto& line : common::split(list.out, '\n')) {
                const auto w = words(line);
                if (w.empty()) continue;
                auto props = common::run({"loginctl", "show-session", w[0], "-p", "Name", "-p", "User", "-p",
                                          "Type", "-p", "Active", "-p", "Display"},
                                         within(5s));
                if (!props.ok()) continue;
                std::map<std::string, std::string> p;
                // Each property is a "Name=value" line, split at its first '=', so a value may
                // contain more of them and the order of the lines doesn't matter. A property that
                // is absent reads as empty below.
                for (const auto& pl : common::split(props.out, '\n'))
                    if (auto eq = pl.find('='); eq != std::string::npos)
                        p[common::trim(pl.substr(0, eq))] = common::trim(pl.substr(eq + 1));
                const std::string type = common::to_lower(p["Type"]);
                if (p["Active"] != "yes" || type.empty() || type == "tty" || type == "unspecified") continue;
                s.user = p["Name"];
                s.uid = p["User"];
                s.type = type;
                // A graphical session may report no display, as Wayland ones often do; ":0" stands
                // in.
                s.display = p["Display"].empty() ? ":0" : p["Display"];
                s.env["DISPLAY"] = s.display;
                if (!s.uid.empty()) {
                    // For uid 1000 this gives "/run/user/1000", with the session bus socket at
                    // "/run/user/1000/bus".
                    s.env["XDG_RUNTIME_DIR"] = "/run/user/" + s.uid;
                    s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/" + s.uid + "/bus";
                }
                if (!s.user.empty()) s.env["XAUTHORITY"] = "/home/" + s.user + "/.Xauthority";
                break;
            }
    }
    // env_value() looks in the session first and then in the process, so these defaults apply only
    // where neither has a value.
    if (env_value(s.env, "DISPLAY").empty()) s.env["DISPLAY"] = ":0";
    if (env_value(s.env, "XAUTHORITY").empty())
        s.env["XAUTHORITY"] = (fs::path(own_home()) / ".Xauthority").string();
    if (s.display.empty()) s.display = env_value(s.env, "DISPLAY");
    ensure_utf8_env(s.env);
    return s;
}

common::RunResult GuiRunner::exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  const std::optional<std::string>& input) const {
    std::vector<std::string> cmd = prefix_;
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    // The tool's name sits right behind the prefix, hence the index prefix_.size(). The full path
    // lets a tool from the fallback directories start; a name that can't be resolved is passed on
    // as it is.
    if (!argv.empty() && argv[0].find('/') == std::string::npos)
        if (auto full = resolve_system_binary(argv[0])) cmd[prefix_.size()] = *full;
    common::RunOptions o;
    o.timeout = timeout;
    o.extra_env = env_;
    o.stdin_data = input;
    o.capture_stderr = false;
    return common::run(cmd, o);
}

// `ran` tells a finished command from one that never started or was cut off by the timeout. A
// negative exit code is turned into 1, so status 0 is left to mean success.
GuiResult GuiRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::optional<std::string>& input) const {
    const auto r = exec(argv, timeout, input);
    if (!r.started || r.timed_out) return {1, false};
    return {r.exit_code < 0 ? 1 : r.exit_code, true};
}

// A failed command and one that printed nothing both give an empty string, so callers treat either
// as "nothing found".
std::string GuiRunner::output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    const auto r = exec(argv, timeout, std::nullopt);
    return r.ok() ? r.out : "";
}

GuiRunner build_gui_runner(const std::map<std::string, std::string>& env, const std::string& user) {
    std::map<std::string, std::string> e = env;
    ensure_utf8_env(e);
    std::vector<std::string> prefix;
    // Commands get the runuser prefix only when the session belongs to someone else. If runuser
    // can't be found, the prefix stays empty and they run as the current user.
    if (!user.empty() && user != own_user())
        if (auto runuser = resolve_system_binary("runuser")) prefix = {*runuser, "-u", user, "--"};
    return GuiRunner(std::move(e), std::move(prefix));
}

bool save_active_x11_window(const std::map<std::string, std::string>& env, const std::string& user) {
    if (!resolve_system_binary("xdotool")) return false;
    const std::string id =
        common::trim(build_gui_runner(env, user).output({"xdotool", "getactivewindow"}, 3s));
    // A failed query returns before the assignment, so an earlier saved window stays in place.
    if (id.empty()) return false;
    std::lock_guard lk(focus_mu);
    focus_window = id;
    return true;
}

bool save_active_x11_window() {
    const XSession s = detect_x_session_env();
    return save_active_x11_window(s.env, s.user);
}

// On Wayland ydotool goes first because it feeds a kernel input device, while xdotool speaks only
// X11. If Wayland has only xdotool, that is still chosen.
std::string pick_inject_backend(const std::string& session_type, bool xdotool, bool ydotool) {
    if (session_type == "wayland" && ydotool) return "ydotool";
    if (xdotool) return "xdotool";
    if (ydotool) return "ydotool";
    return "";
}

// A key takes precedence when both arguments are given, and the text is then not typed. The second
// member of the result is an error code, empty on success.
std::pair<bool, std::string> linux_console_inject(const std::string& key, const std::string& text) {
    if (key.empty() && text.empty()) return {false, "no_input"};
    const XSession s = detect_x_session_env();
    const std::string tool = pick_inject_backend(s.type, resolve_system_binary("xdotool").has_value(),
                                                 resolve_system_binary("ydotool").has_value());
    if (tool.empty()) return {false, "no_inject_tool"};
    const GuiRunner run = build_gui_runner(s.env, s.user);
    const std::string failed_text = ascii_only(text) ? "run_failed" : "unicode_type_failed";
    if (tool == "xdotool") {
        std::optional<std::string> focus;
        {
            // The id is copied so that the lock is released before any child process runs.
            std::lock_guard lk(focus_mu);
            focus = focus_window;
        }
        // The result is ignored: if the saved window is gone, typing still goes to the window that
        // has the focus.
        if (focus) run({"xdotool", "windowfocus", "--sync", *focus});
        if (!key.empty()) {
            if (run({"xdotool", "key", "--clearmodifiers", key}) != 0) return {false, "run_failed"};
        } else if (!xdotool_type_text(run, text)) {
            return {false, failed_text};
        }
        return {true, ""};
    }
    if (!key.empty()) {
        auto it = key_codes().find(key);
        // Only the ydotool path is bound to the table; xdotool gets any key name and judges it
        // itself.
        if (it == key_codes().end()) return {false, "unmapped_key"};
        const std::string code = std::to_string(it->second.second);
        // ":1" presses and ":0" releases, so "Return" is sent as "28:1" and "28:0".
        if (run({"ydotool", "key", code + ":1", code + ":0"}) != 0) return {false, "run_failed"};
    } else if (!ydotool_type_text(run, text)) {
        return {false, failed_text};
    }
    return {true, ""};
}

// False also covers the unknown cases, with no browser window found or no xprop to ask.
bool linux_kiosk_browser_is_minimized() {
    const GuiRunner run = session_runner();
    const std::string id = find_kiosk_window(run);
    if (id.empty() || !resolve_system_binary("xprop")) return false;
    return run.output({"xprop", "-id", id, "WM_STATE"}).find("Iconic") != std::string::npos;
}

bool linux_restore_kiosk_browser() {
    const GuiRunner run = session_runner();
    const std::string id = find_kiosk_window(run);
    if (id.empty()) return false;
    // Success means that the window was mapped again. Bringing it to the front is attempted either
    // way, and its result doesn't count.
    const bool ok = run({"xdotool", "windowmap", id}) == 0;
    run({"xdotool", "windowactivate", id});
    return ok;
}

// Works in stages, each tried only if the one before changed no window: wmctrl on browser windows,
// xdotool on visible ones, and at last the active window, whatever it belongs to.
bool linux_minimize_kiosk_browser() {
    const GuiRunner run = session_runner();
    const bool wmctrl = resolve_system_binary("wmctrl").has_value();
    const bool xdotool = resolve_system_binary("xdotool").has_value();
    if (wmctrl) {
        bool any = false;
        for (const auto& line : common::split(run.output({"wmctrl", "-lx"}), '\n')) {
            const std::string l = common::to_lower(line);
            if (l.find("chromium") == std::string::npos && l.find("chrome.google") == std::string::npos &&
                l.find("google-chrome") == std::string::npos && l.find("navigator") == std::string::npos)
                continue;
            // Split from the original line, since the lower-cased copy serves only the match. The
            // first word is the window id.
            const auto w = words(line);
            if (!w.empty() && run({"wmctrl", "-ir", w[0], "-b", "add,hidden"}) == 0) any = true;
        }
        if (any) return true;
    }
    if (xdotool) {
        bool any = false;
        // One window can match several class names; the set keeps it from being minimized twice.
        std::set<std::string> seen;
        for (const auto& cls : browser_classes())
            for (const auto& id : words(run.output({"xdotool", "search", "--onlyvisible", "--class", cls})))
                if (seen.insert(id).second && run({"xdotool", "windowminimize", id}) == 0) any = true;
        if (any) return true;
    }
    if (wmctrl && run({"wmctrl", "-r", ":ACTIVE:", "-b", "add,hidden"}) == 0) return true;
    if (xdotool) {
        const std::string id = common::trim(run.output({"xdotool", "getactivewindow"}));
        if (!id.empty() && run({"xdotool", "windowminimize", id}) == 0) return true;
    }
    return false;
}

// Looks only at which tools are present and types nothing, so inject_ok means that a backend was
// found, by the same choice linux_console_inject() makes. The clipboard flag is also true when
// only xsel is there.
SelfTest inject_selftest() {
    const XSession s = detect_x_session_env();
    SelfTest t;
    t.session_type = s.type.empty() ? "unknown" : s.type;
    t.xdotool = resolve_system_binary("xdotool").has_value();
    t.ydotool = resolve_system_binary("ydotool").has_value();
    t.xclip = resolve_system_binary("xclip").has_value() || resolve_system_binary("xsel").has_value();
    t.backend = pick_inject_backend(s.type, t.xdotool, t.ydotool);
    t.inject_ok = !t.backend.empty();
    t.display = s.display;
    t.user = s.user;
    // A hint is set when no backend exists, or when a Wayland session has only xdotool; otherwise
    // this code leaves it untouched.
    if (t.backend.empty())
        t.hint = s.type == "wayland"
                     ? "Wayland بدون ydotool: ydotool + ydotoold نصب کنید یا نشست را به Xorg ببرید."
                     : "نه xdotool نه ydotool نصب نیست: xdotool (X11) یا ydotool (Wayland) نصب کنید.";
    else if (s.type == "wayland" && !t.ydotool)
        t.hint = "نشست Wayland است ولی فقط xdotool هست؛ ydotool نصب کنید یا به Xorg بروید.";
    return t;
}

}  // namespace qiv::runtime::kiosk
