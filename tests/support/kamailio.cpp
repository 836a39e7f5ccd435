#include "tests/support/kamailio.hpp"

#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/sipp.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

namespace {

std::string config(const std::string& ip, const std::map<std::string, std::string>& accounts) {
    std::string passwords;
    for (const auto& [user, password] : accounts)
        passwords += "        if ($au == \"" + user + "\") $var(pw) = \"" + password + "\";\n";
    return "#!KAMAILIO\n"
           "debug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
           "listen=udp:" +
           ip + ":5060\nalias=\"" + ip +
           "\"\n"
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"maxfwd.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
           "loadmodule \"textops.so\"\nloadmodule \"siputils.so\"\nloadmodule \"xlog.so\"\n"
           "loadmodule \"auth.so\"\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "request_route {\n"
           "    xlog(\"L_NOTICE\", \"kamailio: $rm $ru from $si:$sp\\n\");\n"
           "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "    if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "    if (has_totag()) {\n"
           "        if (!loose_route() && uri == myself && !lookup(\"location\")) {\n"
           "            sl_send_reply(\"404\", \"Not Found\"); exit;\n"
           "        }\n"
           "        if (is_method(\"ACK\") && !t_check_trans()) { forward(); exit; }\n"
           "        t_relay(); exit;\n"
           "    }\n"
           "    if (is_method(\"REGISTER\")) {\n"
           "        $var(pw) = \"\";\n" +
           passwords +
           "        if ($var(pw) == \"\" || !pv_www_authenticate(\"$td\", \"$var(pw)\", \"0\")) {\n"
           "            www_challenge(\"$td\", \"0\"); exit;\n"
           "        }\n"
           "        if (!save(\"location\")) sl_reply_error();\n"
           "        exit;\n"
           "    }\n"
           "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "    if (uri == myself && !lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; "
           "}\n"
           "    t_relay();\n"
           "}\n";
}

}  // namespace

Kamailio::Kamailio(const std::string& ip, const std::map<std::string, std::string>& accounts) {
    const auto cfg = dir_.path() / "kamailio.cfg";
    common::write_file(cfg, config(ip, accounts));
    common::Child::Options opts;
    opts.stderr_to_null = false;
    // -DD: stay in the foreground; -E: log to stderr; small shared memory.
    child_ = common::Child::spawn({"kamailio", "-f", cfg.string(), "-DD", "-E", "-m", "32", "-M", "8", "-Y",
                                   dir_.path().string(), "-w", dir_.path().string()},
                                  opts);
    if (!child_) {
        error_ = "kamailio could not be started";
        return;
    }
    for (int i = 0; i < 500; ++i) {
        if (!udp_port_unbound(ip, 5060)) return;
        if (child_->poll()) break;
        std::this_thread::sleep_for(10ms);
    }
    error_ = "kamailio did not listen on " + ip + ":5060";
}

Kamailio::~Kamailio() {
    if (child_ && !child_->poll()) {
        child_->terminate();
        child_->wait(3s);
    }
}

}  // namespace qiv::test
