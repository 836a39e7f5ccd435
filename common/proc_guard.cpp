// The guard on programs that change the machine (see common/proc.hpp). It looks at what a
// call would run: the program itself, the program behind a wrapper such as sudo or timeout,
// and the commands of a shell's -c text or script. A program of the table that would run from
// outside the test's own folders is refused.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace qiv::common {

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

bool any_of_words(const Args& args, std::initializer_list<std::string_view> words) {
    return std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) {
        return std::find(words.begin(), words.end(), a) != words.end();
    });
}

bool always(const Args&) {
    return true;
}

// ip [options] OBJECT [COMMAND ...]: no command, or one of the reading commands, only reads.
// ip takes any prefix of a command ("a" is add), so a word that could be both counts as a change.
bool ip_changes(const Args& a) {
    std::size_t i = 1;
    for (; i < a.size() && a[i].starts_with("-"); ++i) {
        const std::string& o = a[i];
        if (o == "-b" || o == "-batch" || o == "--batch" || o == "-force") return true;
        if (o == "-n" || o == "-netns" || o == "-f" || o == "-family" || o == "-rc" || o == "-rcvbuf" ||
            o == "-l" || o == "-loops")
            ++i;
    }
    if (i + 1 >= a.size()) return false;
    const std::string& cmd = a[i + 1];
    constexpr std::array kChanging = {"add",    "delete",  "del",  "change", "replace", "set",    "flush",
                                      "append", "prepend", "exec", "attach", "detach",  "restore"};
    for (std::string_view verb : kChanging)
        if (verb.starts_with(cmd)) return true;
    return false;
}

// date +FORMAT, date -d TEXT and the like read; -s TEXT or a bare MMDDhhmm sets the clock.
bool date_changes(const Args& a) {
    for (std::size_t i = 1; i < a.size(); ++i) {
        const std::string& w = a[i];
        if (w == "-s" || w == "--set" || w.starts_with("--set=")) return true;
        if (w == "-d" || w == "--date" || w == "-f" || w == "--file" || w == "-r" || w == "--reference") {
            ++i;
            continue;
        }
        if (!w.starts_with("-") && !w.starts_with("+")) return true;
    }
    return false;
}

// Unpacking or listing a package file reads; everything else installs or removes.
bool dpkg_changes(const Args& a) {
    return !any_of_words(a, {"-x",
                             "--extract",
                             "-X",
                             "--vextract",
                             "-c",
                             "--contents",
                             "-I",
                             "--info",
                             "-f",
                             "--field",
                             "--fsys-tarfile",
                             "-l",
                             "--list",
                             "-L",
                             "--listfiles",
                             "-s",
                             "--status",
                             "-S",
                             "--search",
                             "--print-architecture",
                             "--compare-versions",
                             "--get-selections",
                             "--version",
                             "--help"});
}

// -k ends the processes on a port or file; without it fuser only lists them.
bool fuser_changes(const Args& a) {
    return std::any_of(a.begin() + 1, a.end(), [](const std::string& w) {
        return w == "--kill" ||
               (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('k') != std::string::npos);
    });
}

// Reading a key is harmless; -w, -p, --system or key=value write.
bool sysctl_changes(const Args& a) {
    return std::any_of(a.begin() + 1, a.end(), [](const std::string& w) {
        return w == "-w" || w == "--write" || w == "-p" || w.starts_with("--load") || w == "--system" ||
               (!w.starts_with("-") && w.find('=') != std::string::npos);
    });
}

enum Reach {
    kMachine,  // changes the machine
    kNetwork,  // changes only the network namespace it runs in
    kTraffic,  // only sends on the network it runs in: harmless inside a private namespace
};

struct Guarded {
    std::string_view name;
    bool (*changes)(const Args&);
    Reach reach;
};

// Programs that change the machine, or the changing uses of them.
constexpr Guarded kGuarded[] = {
    {"systemctl", always, kMachine},
    {"systemd-run", always, kMachine},
    {"service", always, kMachine},
    {"nmcli", always, kMachine},
    {"ip", ip_changes, kNetwork},
    {"ifconfig", always, kNetwork},
    {"ifup", always, kMachine},
    {"ifdown", always, kMachine},
    {"iw", always, kMachine},
    {"rfkill", always, kMachine},
    {"iptables", always, kNetwork},
    {"ip6tables", always, kNetwork},
    {"nft", always, kNetwork},
    {"timedatectl", always, kMachine},
    {"hwclock", always, kMachine},
    {"date", date_changes, kMachine},
    {"ntpdate", always, kMachine},
    {"hostnamectl", always, kMachine},
    {"apt-get", always, kMachine},
    {"apt", always, kMachine},
    {"dpkg", dpkg_changes, kMachine},
    {"reboot", always, kMachine},
    {"shutdown", always, kMachine},
    {"poweroff", always, kMachine},
    {"halt", always, kMachine},
    {"pkill", always, kMachine},
    {"killall", always, kMachine},
    {"fuser", fuser_changes, kMachine},
    {"sysctl", sysctl_changes, kNetwork},
    {"mount", always, kMachine},
    {"umount", always, kMachine},
    {"modprobe", always, kMachine},
    {"asterisk", always, kMachine},
    {"arp-scan", always, kTraffic},
    {"chpasswd", always, kMachine},
};

// A service's start script (/etc/init.d/<name>) changes the machine whatever its name.
constexpr Guarded kInitScript = {"init.d", always, kMachine};

// Programs that run the command given after their own options.
constexpr std::array kWrappers = {"sudo",    "doas",    "env",    "nice",    "ionice", "nohup",  "setsid",
                                  "timeout", "stdbuf",  "chrt",   "taskset", "flock",  "xargs",  "runuser",
                                  "nsenter", "unshare", "chroot", "busybox", "exec",   "command"};
constexpr std::array kShells = {"sh", "bash", "dash", "ash", "ksh", "zsh", "su"};
// Words a shell command may begin with before the program itself.
constexpr std::array kShellKeywords = {"if", "then", "else", "elif", "do", "while", "until",
                                       "!",  "time", "{",    "}",    "fi", "done",  "esac"};

constexpr std::size_t kScriptReadMax = 1 << 20;
constexpr std::size_t kShownMax = 400;
constexpr int kDepthMax = 6;

std::string base_name(std::string_view p) {
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

template <class List>
bool listed(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

const Guarded* guarded(std::string_view name) {
    for (const auto& g : kGuarded)
        if (g.name == name) return &g;
    return nullptr;
}

fs::path canonical_dir(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path c = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : c;
}

bool inside(const fs::path& p, const fs::path& folder) {
    if (folder.empty() || folder == folder.root_path()) return false;
    const auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

std::optional<std::string> link_of(const std::string& path) {
    std::error_code ec;
    const auto target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return target.string();
}

pid_t parent_of(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    int ppid = 0;
    char state = 0;
    return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

// The machine's network namespace: pid 1's, or where pid 1 is hidden from us (a sandbox), the
// one of the topmost ancestor we can see.
std::optional<std::string> machine_namespace() {
    if (auto init = link_of("/proc/1/ns/net")) return init;
    std::optional<std::string> top;
    pid_t pid = ::getppid();
    for (int hops = 0; pid > 1 && hops < 256; ++hops) {
        auto ns = link_of("/proc/" + std::to_string(pid) + "/ns/net");
        if (!ns) break;
        top = std::move(ns);
        pid = parent_of(pid);
    }
    return top;
}

// Whether the network namespace at `ns_file` is one of our own, not the machine's.
bool private_namespace(const std::string& ns_file) {
    const auto ours = link_of(ns_file);
    const auto machine = machine_namespace();
    return ours && machine && *ours != *machine;
}

// The network namespace file an nsenter call enters, or empty when it keeps ours.
std::string nsenter_target(const Args& a, std::size_t end) {
    std::string pid, file;
    bool net = false;
    for (std::size_t i = 1; i < end; ++i) {
        const std::string& w = a[i];
        if ((w == "-t" || w == "--target") && i + 1 < end) {
            pid = a[++i];
        } else if (w.starts_with("--target=")) {
            pid = w.substr(9);
        } else if (w == "-n" || w == "--net") {
            net = true;
        } else if (w.starts_with("--net=")) {
            net = true;
            file = w.substr(6);
        } else if (w.starts_with("-") && !w.starts_with("--") && w.find('n') != std::string::npos) {
            net = true;  // combined short options such as -mn
        }
    }
    if (!net) return {};
    if (!file.empty()) return file;
    return pid.empty() ? std::string("/proc/1/ns/net") : "/proc/" + pid + "/ns/net";
}

// Shell text cut into simple commands (words with quotes removed). Pipes, lists, subshells and
// command substitutions outside double quotes start a new command; comments are dropped.
std::vector<Args> shell_commands(std::string_view t) {
    std::vector<Args> cmds;
    Args cur;
    std::string word;
    bool in_word = false;
    const auto end_word = [&] {
        if (in_word) cur.push_back(std::move(word));
        word.clear();
        in_word = false;
    };
    const auto end_cmd = [&] {
        end_word();
        if (!cur.empty()) cmds.push_back(std::move(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\\' && i + 1 < t.size()) {
            if (t[i + 1] != '\n') word += t[i + 1];
            in_word = t[i + 1] != '\n' || in_word;
            ++i;
        } else if (c == '\'') {
            const auto close = t.find('\'', i + 1);
            word += t.substr(i + 1, (close == std::string_view::npos ? t.size() : close) - i - 1);
            in_word = true;
            i = close == std::string_view::npos ? t.size() : close;
        } else if (c == '"') {
            in_word = true;
            for (++i; i < t.size() && t[i] != '"'; ++i) {
                if (t[i] == '\\' && i + 1 < t.size()) ++i;
                word += t[i];
            }
        } else if (c == '#' && !in_word) {
            while (i < t.size() && t[i] != '\n') ++i;
            end_cmd();
        } else if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`') {
            end_cmd();
        } else if (c == '$' && i + 1 < t.size() && t[i + 1] == '(') {
            end_cmd();
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '>') {
            end_word();
        } else {
            word += c;
            in_word = true;
        }
    }
    end_cmd();
    return cmds;
}

std::string shown(const Args& a) {
    std::vector<std::string> parts;
    for (const auto& w : a)
        parts.push_back(w.find_first_of(" \t\n'\"") == std::string::npos && !w.empty() ? w : "'" + w + "'");
    return utf8_cut(join(parts, " "), kShownMax);
}

struct Refusal {
    Args call;         // what would run
    std::string path;  // where it was found
    std::string why;
};

class Check {
public:
    Check(std::string path_value, bool private_netns)
        : path_(std::move(path_value)), private_netns_(private_netns) {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (!ec) folders_.push_back(canonical_dir(tmp));
        const std::string root = env_str("QIV_SYSTEM_ROOT");
        if (!root.empty()) folders_.push_back(canonical_dir(root));
    }

    // What of `a` may not run; nullopt when all of it may.
    std::optional<Refusal> call(const Args& a, int depth,
                                const std::string& netns_file = "/proc/thread-self/ns/net") {
        if (a.empty() || depth > kDepthMax) return std::nullopt;
        const std::string name = base_name(a[0]);
        if (listed(kShells, name)) return shell(a, depth, netns_file);
        if (listed(kWrappers, name)) {
            for (std::size_t i = 1; i < a.size(); ++i) {
                const std::string inner = base_name(a[i]);
                if (!guarded(inner) && !listed(kShells, inner) && !listed(kWrappers, inner)) continue;
                const std::string ns = name == "nsenter" ? nsenter_target(a, i) : std::string();
                return call(Args(a.begin() + static_cast<long>(i), a.end()), depth + 1,
                            ns.empty() ? netns_file : ns);
            }
            return std::nullopt;
        }
        const Guarded* g = a[0].find("/init.d/") != std::string::npos ? &kInitScript : guarded(name);
        if (!g || !g->changes(a)) return std::nullopt;
        const auto found = which(a[0], path_);
        if (!found || in_test_folder(*found)) return std::nullopt;
        if (g->reach == kTraffic) {
            if (private_namespace(netns_file)) return std::nullopt;
            return Refusal{a, *found, "sends on the machine's network"};
        }
        if (g->reach == kNetwork && private_netns_ && private_namespace(netns_file)) return std::nullopt;
        if (g->reach == kMachine) return Refusal{a, *found, "changes the machine"};
        return Refusal{a, *found,
                       private_netns_ ? "changes the network outside a private namespace"
                                      : "changes the machine's network"};
    }

private:
    // sh -c TEXT, sh FILE (read), sh -n FILE (only parsed: nothing runs), su ... -c TEXT.
    std::optional<Refusal> shell(const Args& a, int depth, const std::string& netns_file) {
        if (base_name(a[0]) == "su") {
            for (std::size_t i = 1; i < a.size(); ++i) {
                if (a[i].starts_with("--command=")) return text(a[i].substr(10), depth, netns_file);
                if ((a[i] == "-c" || a[i] == "--command") && i + 1 < a.size())
                    return text(a[i + 1], depth, netns_file);
            }
            return std::nullopt;
        }
        bool dash_c = false;
        std::size_t i = 1;
        for (; i < a.size() && a[i].size() > 1 && (a[i][0] == '-' || a[i][0] == '+') && a[i] != "--"; ++i) {
            const std::string& o = a[i];
            if (o == "-o" || o == "+o") {
                ++i;
                continue;
            }
            if (o.starts_with("--")) continue;
            if (o[0] == '-' && o.find('n') != std::string::npos) return std::nullopt;
            if (o.find('c') != std::string::npos) dash_c = true;
        }
        if (i < a.size() && a[i] == "--") ++i;
        if (i >= a.size()) return std::nullopt;
        if (dash_c) return text(a[i], depth, netns_file);
        const auto script = read_file_limited(a[i]);
        return script ? text(*script, depth, netns_file) : std::nullopt;
    }

    std::optional<Refusal> text(std::string_view script, int depth, const std::string& netns_file) {
        for (auto& cmd : shell_commands(script)) {
            std::size_t i = 0;
            while (i < cmd.size() && (listed(kShellKeywords, cmd[i]) ||
                                      (cmd[i].find('=') != std::string::npos && cmd[i].find('=') > 0 &&
                                       cmd[i].find('/') > cmd[i].find('='))))
                ++i;
            if (i >= cmd.size()) continue;
            if (auto r = call(Args(cmd.begin() + static_cast<long>(i), cmd.end()), depth + 1, netns_file))
                return r;
        }
        return std::nullopt;
    }

    std::optional<std::string> read_file_limited(const std::string& p) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (ec || size > kScriptReadMax) return std::nullopt;
        return read_file(p);
    }

    // The fake's own folder counts, not where a link points; but a link to a real tool of the
    // table outside the test folders is that tool.
    bool in_test_folder(const std::string& program) {
        const fs::path dir = canonical_dir(fs::path(program).parent_path());
        const auto is_test = [&](const fs::path& d) {
            return std::any_of(folders_.begin(), folders_.end(),
                               [&](const fs::path& f) { return inside(d, f); });
        };
        if (!is_test(dir)) return false;
        std::error_code ec;
        const fs::path target = fs::canonical(program, ec);
        return ec || !guarded(target.filename().string()) || is_test(target.parent_path());
    }

    std::string path_;
    bool private_netns_;
    std::vector<fs::path> folders_;
};

}  // namespace

bool system_changes_blocked() {
    const auto v = env_get("QIV_NO_SYSTEM_CHANGES");
    if (!v || trim(*v).empty()) return false;
    return parse_flag(*v).value_or(true);
}

std::string system_change_refusal(const std::vector<std::string>& argv, const std::string& path_value,
                                  bool private_netns) {
    const auto r = Check(path_value, private_netns).call(argv, 0);
    if (!r) return {};
    const std::string what = shown(r->call) + " (" + r->path + "): " + r->why;
    return r->call == argv ? what : shown(argv) + " runs " + what;
}

}  // namespace qiv::common
