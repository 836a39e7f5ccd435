#pragma once
// The table of internet sockets with their owning processes, read from /proc (this network
// namespace's /proc/net/{tcp,tcp6,udp,udp6} and every process's socket descriptors).
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {

struct SocketEntry {
    std::string proto;   // "tcp" or "udp"
    int port = 0;        // local port
    std::string status;  // "LISTEN", "ESTABLISHED", ...; "NONE" for UDP
    unsigned long inode = 0;
};

struct SocketOwner {
    SocketEntry socket;
    pid_t pid = 0;        // 0 when the owner is unknown
    std::string name;     // process name
    std::string cmdline;  // arguments joined by blanks
};

// Rows of one /proc/net table text.
std::vector<SocketEntry> parse_proc_net(std::string_view text, std::string_view proto);

// Every socket with its owner; nullopt (and the reason) when the tables cannot be read.
std::optional<std::vector<SocketOwner>> socket_owners(std::string* error = nullptr);

// Whether a process is one of the console's programs: its name holds "qiv_ui", its command line
// the web console module, or it is an interpreter running from the install tree. Whether it is
// this console's (and not another install's on the same machine) is is_own_process().
bool is_own_instance(std::string_view name, std::string_view cmdline);

}  // namespace qiv::runtime
