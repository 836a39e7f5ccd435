#pragma once
// A bluetoothctl stand-in (no Bluetooth here): `list` names a controller; run interactively it
// records every input line, answers "pairable on" with a scanned device and a passkey prompt,
// the first "yes" with a service authorisation prompt, "scan on" with a scanned device and the
// paired-device listing with one paired phone.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "tests/support/test_paths.hpp"

namespace qiv::test {

inline constexpr const char* kPairedPhone = "AA:BB:CC:DD:EE:FF";
inline constexpr const char* kScannedPhone = "11:22:33:44:55:66";

class FakeBluetoothctl {
public:
    FakeBluetoothctl() {
        std::filesystem::create_directories(bin());
        const auto script = bin() / "bluetoothctl";
        common::write_file(script, R"(#!/bin/bash
d=${0%/*}/..
printf '%s\n' "$*" >> "$d/args"
if [[ $1 == list ]]; then echo "Controller 00:11:22:33:44:55 console [default]"; exit 0; fi
[[ $# -gt 0 ]] && exit 0
yes_seen=0
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$d/stdin"
  case $line in
    "pairable on") echo "Changing pairable on succeeded"
                   echo "[NEW] Device 11:22:33:44:55:66 Scanned-Phone"
                   echo "[agent] Confirm passkey 123456 (yes/no): " ;;
    yes) if [[ $yes_seen == 0 ]]; then
           yes_seen=1
           echo "[agent] Authorize service 0000110d-0000-1000-8000-00805f9b34fb (yes/no): "
         fi ;;
    "paired-devices"|"devices Paired") echo "Device AA:BB:CC:DD:EE:FF Phone" ;;
    "scan on") echo "[NEW] Device 11:22:33:44:55:66 Scanned-Phone" ;;
    exit) exit 0 ;;
  esac
done
)");
        ::chmod(script.c_str(), 0755);
    }
    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::string path() const {
        return bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    }
    // Input lines of every interactive run so far.
    std::vector<std::string> input() const { return lines("stdin"); }
    std::vector<std::string> args() const { return lines("args"); }

private:
    std::vector<std::string> lines(const char* name) const {
        std::vector<std::string> out;
        if (auto text = common::read_file(dir_.path() / name))
            for (auto& l : common::split(*text, '\n'))
                if (!l.empty()) out.push_back(l);
        return out;
    }
    TempDir dir_{"qiv-fake-btctl"};
};

}  // namespace qiv::test
