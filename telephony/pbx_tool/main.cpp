// The PBX manager's command line: probe, status and endpoints of the installed PBX, import of its
// hand-written files, the generated files, and apply. QIV_BASE names the install root (default:
// this program's folder).
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/env.hpp"
#include "common/json.hpp"
#include "runtime/layout.hpp"
#include "telephony/asterisk_manager.hpp"

using qiv::telephony::AsteriskError;
using qiv::telephony::AsteriskManager;

// Runs one action, named by the first argument, and prints its result to stdout. The exit status
// is 0 when the action returned, 1 for an unknown argument and 2 for an AsteriskError, whose code
// and detail go to stderr.
int main(int argc, char** argv) {
    const std::string arg = argc > 1 ? argv[1] : "--probe";
    std::string base = qiv::common::env_str("QIV_BASE");
    if (base.empty()) base = qiv::runtime::executable_dir();
    AsteriskManager mgr(base);
    const auto print = [](const nlohmann::ordered_json& v) {
        std::cout << qiv::common::dumps(v, qiv::common::JsonStyle::Indent2) << std::endl;
    };
    try {
        if (arg == "--probe") {
            print(mgr.probe(true));
        } else if (arg == "--status") {
            print(mgr.live_status());
        } else if (arg == "--endpoints") {
            print(mgr.endpoints_status());
        } else if (arg == "--import") {
            print(mgr.import_from_etc());
        } else if (arg == "--generate") {
            auto cfg = mgr.load();
            // Without stored extensions, the output is generated from the hand-written files
            // instead. A missing key reads as null here, which is not an array, so it takes the
            // same path as an empty list. Nothing is saved on this way.
            if (!cfg["extensions"].is_array() || cfg["extensions"].empty()) cfg = mgr.import_from_etc();
            const std::string bar(30, '=');
            for (const auto& [name, text] : mgr.generate(cfg))
                std::cout << bar << " " << name << " " << bar << "\n" << text;
            std::cout.flush();
        } else if (arg == "--save-import") {
            const auto cfg = mgr.import_from_etc();
            // A save that returns false is reported as "saved=false" in the output; the exit
            // status stays 0.
            const bool saved = mgr.save(cfg);
            std::cout << "saved=" << (saved ? "true" : "false") << " ext=" << cfg["extensions"].size()
                      << " -> " << mgr.config_path().string() << std::endl;
        } else if (arg == "--apply") {
            // Unlike --generate, which only prints, this hands the work to the manager and prints
            // what it returns.
            print(mgr.apply());
        } else {
            std::cout
                << "usage: --probe | --status | --endpoints | --import | --generate | --save-import | --apply"
                << std::endl;
            return 1;
        }
    } catch (const AsteriskError& e) {
        std::cerr << "AsteriskError[" << e.code() << "]: " << e.detail() << std::endl;
        return 2;
    }
    return 0;
}
