/*
 * Builds the socket table by joining two views of /proc on the inode number: the rows of /proc/net
 * give port, state and inode, and the descriptor links of the processes give inode and pid.
 * socket_owners() parses the tables first, then walks the descriptors, then fills in name and
 * command line per pid. is_own_instance() works on those two texts alone and reads nothing itself.
 */
#include "runtime/port_owners.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace qiv::runtime {

namespace {

// Kernel TCP state numbers, named as the usual tools name them.
std::string tcp_state_name(unsigned st) {
    // The index is the kernel's number: a row with state 0A is 10 and reads "LISTEN".
    static const char* const names[] = {"NONE",       "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    return st < std::size(names) ? names[st] : "UNKNOWN";
}

// Compares prefixes so that versioned names such as "python3.11" match.
bool is_interpreter(std::string_view name) {
    const std::string n = common::to_lower(name);
    return n.starts_with("python") || n.starts_with("pypy");
}

}  // namespace

std::vector<SocketEntry> parse_proc_net(std::string_view text, std::string_view proto) {
    std::vector<SocketEntry> out;
    bool header = true;
    for (const auto& line : common::split(text, '\n')) {
        if (header) {  // column titles
            header = false;
            continue;
        }
        // The %127s widths in the scan below leave room for the NUL in these 128 bytes; change
        // both together. Suppressed fields (%*) are not counted, so a full row yields 4 and
        // anything shorter is skipped.
        char local[128] = {}, remote[128] = {};
        unsigned st = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %127s %127s %x %*s %*s %*s %*u %*u %lu", local, remote, &st,
                        &inode) != 4) {
            continue;
        }
        const std::string_view l(local);
        // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives "1F90",
        // which is 8080.
        const auto colon = l.rfind(':');
        if (colon == std::string_view::npos) continue;
        SocketEntry e;
        e.proto = std::string(proto);
        e.port = static_cast<int>(std::strtol(std::string(l.substr(colon + 1)).c_str(), nullptr, 16));
        // UDP rows have a number in the state column too, but it is not a TCP state to be named.
        e.status = proto == "udp" ? "NONE" : tcp_state_name(st);
        e.inode = inode;
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::vector<SocketOwner>> socket_owners(std::string* error) {
    std::vector<SocketEntry> sockets;
    bool any = false;
    for (const auto& [file, proto] :
         {std::pair{"tcp", "tcp"}, {"tcp6", "tcp"}, {"udp", "udp"}, {"udp6", "udp"}}) {
        const auto text = common::read_file(std::string("/proc/net/") + file);
        // One readable table is enough. A kernel without IPv6, for example, has no tcp6 or udp6.
        if (!text) continue;
        any = true;
        for (auto& e : parse_proc_net(*text, proto)) sockets.push_back(std::move(e));
    }
    if (!any) {
        if (error) *error = "/proc/net is not readable";
        return std::nullopt;
    }

    // inode -> owning process, from the "socket:[inode]" links of every process's descriptors.
    std::map<unsigned long, pid_t> owner_of;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid_text = proc.path().filename().string();
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        // Descriptors of other users' processes may be unreadable. `fd_ec` then leaves this loop
        // empty, and their sockets end up with pid 0.
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
            if (link_ec || !target.starts_with("socket:[")) continue;
            // The 8 skips "socket:[", and strtoul stops at the closing bracket. emplace keeps the
            // first entry, so a socket shared by several processes after a fork is credited to the
            // one listed first.
            owner_of.emplace(std::strtoul(target.c_str() + 8, nullptr, 10),
                             static_cast<pid_t>(std::stol(pid_text)));
        }
    }
    if (ec) {
        if (error) *error = ec.message();
        return std::nullopt;
    }

    std::vector<SocketOwner> out;
    // Name and command line by pid, so a process with many sockets has its files read once.
    std::map<pid_t, std::pair<std::string, std::string>> info;
    for (auto& s : sockets) {
        SocketOwner o;
        o.socket = std::move(s);
        // Sockets without a holder, such as those in TIME_WAIT, match no descriptor and keep pid 0
        // and empty texts.
        if (const auto it = owner_of.find(o.socket.inode); it != owner_of.end()) {
            o.pid = it->second;
            auto [pos, fresh] = info.try_emplace(o.pid);
            if (fresh) {
                const std::string dir = "/proc/" + std::to_string(o.pid);
                pos->second.first = common::trim(common::read_file(dir + "/comm").value_or(""));
                // Trailing NULs are dropped before the rest become blanks; otherwise the text
                // would end in a blank.
                std::string cmd = common::read_file(dir + "/cmdline").value_or("");
                while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
                for (auto& c : cmd) {
                    if (c == '\0') c = ' ';
                }
                pos->second.second = std::move(cmd);
            }
            o.name = pos->second.first;
            o.cmdline = pos->second.second;
        }
        out.push_back(std::move(o));
    }
    return out;
}

bool is_own_instance(std::string_view name, std::string_view cmdline) {
    const std::string n = common::to_lower(name);
    const std::string cmd = common::to_lower(cmdline);
    if (n.find("qiv_ui") != std::string::npos) return true;
    if (cmd.find("qiv_console_web") != std::string::npos) return true;
    // An interpreter's name says nothing about the script it runs, so the command line has to
    // match as well.
    return is_interpreter(name) && cmd.find("rezaze") != std::string::npos;
}

}  // namespace qiv::runtime
