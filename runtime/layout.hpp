#pragma once
// Where the console keeps its files: the install root, its Support directory, the data
// directories (on the /userdata partition of Linux consoles), the terminal log, and the
// machine's own fixed files.
//
// QIV_BASE_PATH moves the install root; QIV_USERDATA_ROOT moves the "/userdata" root for tests
// and trial runs (and then no elevated rights are used to create it).
//
// The system root. Every fixed path of the machine (/etc/..., /sys/..., /proc/sys/..., /var/...,
// /usr/local/..., /userdata) is resolved through system_path(), never written literally:
//
//     const auto file = runtime::system_path("/etc/network/interfaces");
//
// It gives the path itself on a console, and <QIV_SYSTEM_ROOT>/etc/network/interfaces when
// QIV_SYSTEM_ROOT (default "/") names a folder, so a test or a trial run that sets it reads and
// writes only that folder. Paths that describe live processes (/proc/<pid>, /proc/net) stay
// where they are. Programs are found on PATH as before, not through the root: a test puts fakes
// first on PATH, and the guard in common/proc.hpp refuses real tools that change the machine.
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {

// Directory of the running executable, with a trailing separator ("" when unknown).
std::string executable_dir();

// True on Linux builds running under Android.
bool is_android();

// The install root with a trailing separator: QIV_BASE_PATH, else the hint, else (packaged) the
// executable's directory, else the fixed Linux directory. Steps out of "_internal" and "dist".
std::string resolve_qiv_install_root(std::string_view path_hint = "");

// <install root>Support, created when missing, without a trailing separator.
std::string resolve_support_dir(std::string_view path_hint = "");

// "/", or QIV_SYSTEM_ROOT when set (absolute, no trailing separator).
std::string system_root();
bool system_root_moved();
// `absolute` ("/etc/os-release") below the system root; the path itself when the root is "/".
std::string system_path(std::string_view absolute);

// system_path("/userdata"), or QIV_USERDATA_ROOT when set (no trailing separator).
std::string userdata_root();
// True when either variable moved it.
bool userdata_root_overridden();

// <userdata>/log/ when QIV_USERDATA is set or the userdata root is a directory, else
// <install root>logs/. Created; trailing separator.
std::string resolve_userdata_log_dir(std::string_view path_hint = "");
std::string resolve_terminal_log_file(std::string_view path_hint = "");
// The terminal log when it exists, else the first existing older copy, else the terminal log.
std::string resolve_terminal_log_file_for_read(std::string_view path_hint = "");

// Moves the files of dist/_internal/Support into Support (an existing target wins) and removes
// the old tree. Returns the moved names.
std::vector<std::string> cleanup_legacy_internal_support_dir(const std::string& install_root);
// The move above, then deletes the two older terminal log copies.
void cleanup_legacy_terminal_log_files(const std::string& install_root);

// Data directories of QIVApp, each with a trailing separator.
struct DataDirs {
    std::string music_path;
    std::string alarm_path;
    std::string azan_path;
    std::string log_path;
    std::string icon_path;
};

// `winos` (Windows or Android) selects directories in the install root.
DataDirs resolve_data_dirs(const std::string& install_root, bool winos);

// Creates the data directories. On Linux the userdata root is created with "sudo -n" and given
// to the user "qiv", unless QIV_USERDATA_ROOT or QIV_SYSTEM_ROOT moved it.
void prepare_data_dirs(const DataDirs& dirs, bool winos);

// Opens the terminal log of this install root (emptied, start line written).
bool open_terminal_log(std::string_view path_hint, bool echo_to_terminal);

}  // namespace qiv::runtime
