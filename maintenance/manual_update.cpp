/*
 * Installs a manually uploaded RAR package over the console program. The first two functions
 * prepare the folder by giving the upload a plain ".rar" name and clearing out earlier packages.
 * find_manual_package then picks one package, and start_manual_apply writes a bash script for it
 * and launches that detached, because the script must outlive the console it stops. The script
 * sets the current program aside in dist.previous, unpacks, and then either starts the new program
 * or puts the old one back.
 */
#include "maintenance/manual_update.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/fs_modes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "maintenance/self_update.hpp"

namespace qiv::maintenance {

namespace fs = std::filesystem;

namespace {

// The script echoes this text as its first output and DetachedScript carries the same constant, so
// both sides agree on it.
constexpr const char* kManualBanner = "=== manual update ";

bool ends_with_rar(std::string_view name) {
    // The length test comes first because size() - 4 would wrap around for shorter names.
    return name.size() >= 4 && common::to_lower(std::string(name.substr(name.size() - 4))) == ".rar";
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again. `from`
    // must not be empty.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

std::string manual_package_name(std::string_view uploaded) {
    std::string name(uploaded);
    // Both separators count, so "C:\pkg\my pack.bin" is cut to "my pack.bin" and ends up as
    // "my_pack.rar".
    if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    std::string safe;
    for (char c : name) {
        // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_')
            safe += c;
        else if (c == ' ')
            safe += '_';
    }
    // No hidden or dot-only names.
    safe.erase(0, safe.find_first_not_of("._"));
    replace_all(safe, ".bin", ".rar");
    replace_all(safe, ".BIN", ".rar");
    if (!ends_with_rar(safe)) safe += ".rar";
    return safe;
}

void clear_manual_packages(const fs::path& dir) {
    std::error_code ec;
    // Matches are collected first and removed after the walk, so the directory does not change
    // under its iterator.
    std::vector<fs::path> doomed;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name == kManualScriptName || (ends_with_rar(name) && !e.is_directory(ec)))
            doomed.push_back(e.path());
    }
    for (const auto& p : doomed) fs::remove(p, ec);
}

std::optional<fs::path> find_manual_package(const fs::path& install_root, const fs::path& dir) {
    std::error_code ec;
    const fs::path legacy = install_root / "update";
    // The equivalence test avoids moving a folder's packages onto themselves. A staging folder
    // marks a legacy folder that the cloud pipeline uses, so it is left alone.
    if (fs::is_directory(legacy, ec) && !fs::equivalent(legacy, dir, ec) &&
        !fs::exists(legacy / "staging", ec)) {
        for (const auto& e : fs::directory_iterator(legacy, ec)) {
            const fs::path target = dir / e.path().filename();
            // A package of the same name already in `dir` wins, and the legacy one stays where it
            // is.
            if (!ends_with_rar(e.path().filename().string()) || fs::exists(target, ec)) continue;
            std::error_code move_ec;
            fs::create_directories(dir, move_ec);
            fs::rename(e.path(), target, move_ec);
            // A rename cannot cross file systems, so a copy is tried next. The source goes only
            // after the copy succeeded.
            if (move_ec) {
                fs::copy_file(e.path(), target, move_ec);
                if (!move_ec) fs::remove(e.path(), move_ec);
            }
            if (move_ec)
                common::log("⚠️ manual update: could not move " + e.path().string() + ": " +
                            move_ec.message());
        }
        if (fs::is_empty(legacy, ec)) fs::remove(legacy, ec);
    }
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec) && ends_with_rar(e.path().filename().string())) found.push_back(e.path());
    if (found.empty()) return std::nullopt;
    // All paths share the parent `dir`, so the file name decides: "a1.rar" is taken before
    // "a2.rar".
    return *std::min_element(found.begin(), found.end());
}

std::string manual_apply_script(const fs::path& install_root, const fs::path& package, const fs::path& dir) {
    std::string root = install_root.string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string exe = root + "/dist/QIV_UI";
    std::string t = "#!/bin/bash\nset -u\n";
    t += "ROOT=" + sh_quote(root) + "\n";
    t += "RAR=" + sh_quote(package.string()) + "\n";
    t += "UPD=" + sh_quote(dir.string()) + "\n";
    t += "SCRIPT=" + sh_quote((dir / kManualScriptName).string()) + "\n";
    t += "EXE=" + sh_quote(exe) + "\n";
    // Escaping makes characters such as the dots in the path literal when it is used as a regular
    // expression.
    t += "EXE_PATTERN=" + sh_quote(ere_escape(exe)) + "\n";
    // The program in use is moved aside, not deleted: a package that does not unpack must not
    // leave the console without one.
    t += "OLD=\"$ROOT/dist.previous\"\n";
    t += "echo \"" + std::string(kManualBanner) + "$(date) ===\"\n";
    t += "echo \"install=$ROOT rar=$RAR\"\n";
    t += sh_start_console_function();
    // Whatever a failed unpack left is deleted before the saved copy moves back, since mv would
    // put _internal inside an existing directory of that name.
    t += "restore_previous() {\n"
         "  rm -rf -- \"$ROOT/dist/QIV_UI\" \"$ROOT/dist/_internal\"\n"
         "  if [ -e \"$OLD/QIV_UI\" ]; then mv -f -- \"$OLD/QIV_UI\" \"$ROOT/dist/QIV_UI\"; fi\n"
         "  if [ -e \"$OLD/_internal\" ]; then mv -f -- \"$OLD/_internal\" \"$ROOT/dist/_internal\"; fi\n"
         "  rm -rf -- \"$OLD\"\n"
         "  echo \"restored the previous dist/QIV_UI\"\n"
         "  start_console\n"
         "}\n";
    t += sh_stop_console();
    t +=
        "rm -rf -- \"$OLD\"\n"
        "mkdir -p -- \"$OLD\" \"$ROOT/dist\"\n"
        "if [ -e \"$ROOT/dist/QIV_UI\" ]; then mv -f -- \"$ROOT/dist/QIV_UI\" \"$OLD/QIV_UI\"; fi\n"
        "if [ -e \"$ROOT/dist/_internal\" ]; then mv -f -- \"$ROOT/dist/_internal\" \"$OLD/_internal\"; fi\n";
    // An unset or empty password turns the switch into "-p-", which makes unrar fail instead of
    // waiting for input nobody can give.
    t += "if ! unrar x -y -o+ \"-p${QIV_UPDATE_ARCHIVE_PASSWORD:--}\" \"$RAR\" \"$ROOT/\"; then\n"
         "  echo \"ERROR: unrar extract failed\"\n"
         "  restore_previous\n"
         "  exit 1\n"
         "fi\n";
    // The old program was moved away above, so a missing EXE here means the package has its own
    // top folder. With "pkg/dist/QIV_UI", the contents of pkg move up one level.
    t += "if [ ! -f \"$EXE\" ]; then\n"
         "  for d in \"$ROOT\"/*/; do\n"
         "    d=\"${d%/}\"\n"
         "    if [ -f \"$d/dist/QIV_UI\" ]; then\n"
         "      echo \"Normalizing nested package root: $d\"\n"
         "      cp -a -- \"$d/.\" \"$ROOT/\" && rm -rf -- \"$d\"\n"
         "      break\n"
         "    fi\n"
         "  done\n"
         "fi\n";
    t += "if [ ! -f \"$EXE\" ]; then\n"
         "  echo \"ERROR: dist/QIV_UI missing after extract\"\n"
         "  restore_previous\n"
         "  exit 1\n"
         "fi\n";
    // The saved program is dropped only now that the new one is known to exist. Deleting the RAR
    // keeps find_manual_package from offering it again.
    t += "rm -rf -- \"$OLD\"\n"
         "chmod +x -- \"$EXE\"\n"
         "start_console\n"
         "rm -rf -- \"$UPD/staging\"\n"
         "rm -f -- \"$RAR\" \"$SCRIPT\"\n"
         "echo \"=== manual update done $(date) ===\"\n";
    return t;
}

bool start_manual_apply(const fs::path& install_root, const fs::path& package, const fs::path& dir,
                        std::string* error) {
    const fs::path script = dir / kManualScriptName;
    if (!common::atomic_write_mode(script, manual_apply_script(install_root, package, dir), 0750)) {
        if (error) *error = "cannot write " + script.string();
        return false;
    }
    DetachedScript how;
    how.banner = kManualBanner;
    how.env["QIV_UPDATE_ARCHIVE_PASSWORD"] = common::env_str("QIV_UPDATE_ARCHIVE_PASSWORD");
    return launch_linux_detached_script(script, dir / "apply.log", "qiv-manual-update", error, how);
}

}  // namespace qiv::maintenance
