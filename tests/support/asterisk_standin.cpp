/*
 * Writes a bash script named asterisk into a temporary folder and steers it through small files in
 * a state folder beside it. The script reads those files afresh on each run, so a setter takes
 * effect with the next command and nothing has to be restarted. Endpoints come from a copy of
 * pjsip.conf made by "module reload res_pjsip.so", so an edit to the installed file shows only
 * after that reload. The script logs each command it is given, and commands() and count() read
 * that log.
 */
#include "tests/support/asterisk_standin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace qiv::test {

namespace fs = std::filesystem;

namespace {

// The daemon's answers, by command. Paths are filled in at creation.
constexpr const char* kScript = R"SH(#!/bin/bash
STATE='@STATE@'
ETC='@ETC@'
if [ "$1" != "-rx" ]; then echo "stand-in: only -rx" >&2; exit 64; fi
cmd="$2"
printf '%s\n' "$cmd" >> "$STATE/commands.log"
if [ -e "$STATE/stopped" ]; then
  echo "Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?)" >&2
  exit 1
fi
case "$cmd" in
  "core show version")
    echo "Asterisk 20.5.2 built by pbuilder @ stand-in on a x86_64 running Linux on 2024-01-10 10:00:00 UTC" ;;
  "core show applications")
    echo "    -= Registered Asterisk Applications =-"
    while read -r app; do
      [ -n "$app" ] && printf '%20s: Application %s\n' "$app" "$app"
    done < "$STATE/apps"
    echo "    -= $(grep -c . "$STATE/apps") Applications Registered =-" ;;
  "module reload res_pjsip.so")
    cp "$ETC/pjsip.conf" "$STATE/loaded-pjsip.conf" 2>/dev/null || : > "$STATE/loaded-pjsip.conf"
    echo "Module 'res_pjsip.so' reloaded successfully." ;;
  "dialplan reload")
    echo "Dialplan reloaded." ;;
  "module reload manager")
    echo "Module 'manager' reloaded successfully." ;;
  "core show uptime")
    echo "System uptime: 2 hours, 5 minutes, 1 second"
    echo "Last reload: 3 minutes, 12 seconds" ;;
  "core show channels")
    echo "Channel              Location             State   Application(Data)"
    echo "0 active channels"
    echo "0 active calls"
    echo "7 calls processed" ;;
  "pjsip show endpoints")
    echo ""
    echo " Endpoint:  <Endpoint/CID.....................................>  <State.....>  <Channels.>"
    echo "      Contact:  <Aor/ContactUri..........................> <Hash....> <Status> <RTT(ms)..>"
    echo "=========================================================================================="
    echo ""
    # One pass: hundreds of endpoints must list within the console's time-out on a loaded machine.
    cat "$STATE/loaded-pjsip.conf" 2>/dev/null | awk -v refused="$STATE/refused" -v contacts="$STATE/contacts" '
      BEGIN {
        while ((getline l < refused) > 0) bad[l] = 1
        while ((getline l < contacts) > 0) { split(l, f, " "); if (!(f[1] in at)) at[f[1]] = f[2] }
      }
      /^\[/ { name = substr($0, 2, index($0, "]") - 2) }
      /^type=endpoint/ {
        if (name in bad) next
        n++
        if (name in at) {
          printf " Endpoint:  %-52s Not in use    0 of inf\n", name
          printf "      Contact:  %-42s 3f6a2b1c9d Avail        12.345\n", name "/sip:" name "@" at[name]
        } else printf " Endpoint:  %-52s Unavailable   0 of inf\n", name
        print ""
      }
      END { if (n == 0) print "No objects found."; else print "Objects found: " n }' ;;
  *)
    echo "No such command '$cmd' (type 'core show help $cmd' for other possible commands)" ;;
esac
exit 0
)SH";

// Goes on searching behind the inserted text, so a replacement that contains the search text is
// not replaced again without end. The search text must not be empty.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

AsteriskStandIn::AsteriskStandIn(fs::path etc_dir) {
    bin_ = dir_.path() / "bin";
    state_ = dir_.path() / "state";
    // Both folders must exist before the script and the state files are written into them.
    fs::create_directories(bin_);
    fs::create_directories(state_);
    std::string script = kScript;
    // The paths land between single quotes in the script, so they may hold spaces but no single
    // quote.
    replace_all(script, "@STATE@", state_.string());
    replace_all(script, "@ETC@", etc_dir.string());
    common::write_file(bin_ / "asterisk", script);
    ::chmod((bin_ / "asterisk").c_str(), 0755);
    common::write_file(state_ / "refused", "");
    common::write_file(state_ / "contacts", "");
    common::write_file(state_ / "commands.log", "");
    set_applications(
        {"Answer", "Dial", "Echo", "Hangup", "MixMonitor", "Playback", "VoiceMail", "VoiceMailMain"});
}

std::string AsteriskStandIn::path() const {
    const char* p = std::getenv("PATH");
    return bin_.string() + ":" + (p ? p : "/usr/bin:/bin");
}

// The mere existence of the "stopped" file is the switch. The script logs the command before
// testing for it, so commands sent while stopped are still counted. Removing a file that is not
// there is no error, so repeated calls do no harm.
void AsteriskStandIn::set_running(bool running) {
    if (running)
        fs::remove(state_ / "stopped");
    else
        common::write_file(state_ / "stopped", "");
}

// Replaces the earlier list; an empty one refuses nobody. Names are compared whole, so refusing
// "101" leaves "1012" alone. The script applies the list when it prints the endpoints, so no
// reload is needed.
void AsteriskStandIn::refuse(const std::vector<std::string>& numbers) {
    common::write_file(state_ / "refused", common::join(numbers, "\n") + "\n");
}

// Adds one "number address" line, which the script splits at the space. The first line for a
// number wins, so a second address for the same number does not change the listing.
void AsteriskStandIn::add_contact(const std::string& number, const std::string& address) {
    common::append_file(state_ / "contacts", number + " " + address + "\n");
}

// Replaces the whole list, one name per line; the total the script prints is counted from the
// non-empty lines.
void AsteriskStandIn::set_applications(const std::vector<std::string>& apps) {
    common::write_file(state_ / "apps", common::join(apps, "\n") + "\n");
}

std::vector<std::string> AsteriskStandIn::commands() const {
    std::vector<std::string> out;
    // Each logged command ends in a newline, so the split leaves an empty last piece that must not
    // count as a command.
    for (auto& line : common::split(common::read_file(state_ / "commands.log").value_or(""), '\n'))
        if (!line.empty()) out.push_back(line);
    return out;
}

// Counts exact matches of the whole command: "core show" does not count "core show version".
int AsteriskStandIn::count(const std::string& command) const {
    const auto all = commands();
    return static_cast<int>(std::count(all.begin(), all.end(), command));
}

}  // namespace qiv::test
