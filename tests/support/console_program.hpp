#pragma once
// The standalone web console program on its own install root and free ports, with the built-in
// users seeded by cheap hashes (full-strength ones are slow to make; the program checks whatever
// is stored) and the admin password 907318.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/output_watch.hpp"
#include "web/shell/users_db.hpp"

namespace qiv::test {

struct ConsoleProgram {
    std::uint16_t http = 0;
    std::uint16_t https = 0;
    std::unique_ptr<common::Child> child;  // null when it could not be started
    std::unique_ptr<OutputWatch> out;
    bool serving = false;  // it logged that it serves
};

inline ConsoleProgram start_console_program(const std::filesystem::path& root,
                                            const std::filesystem::path& userdata,
                                            const std::map<std::string, std::string>& env = {}) {
    std::filesystem::create_directories(root / "Support");
    // The built-in admin takes the record's password.
    if (!std::filesystem::exists(root / "Support" / "Set_Console.txt"))
        common::write_file(root / "Support" / "Set_Console.txt", R"({"user": "admin", "pass": "907318"})");
    web::shell::UsersDbOptions users;
    users.support_dir = root / "Support";
    users.hash_iterations = 1000;
    web::shell::UsersDb(users)._ensure_default_users_and_perms();
    ConsoleProgram p;
    p.http = free_port();
    p.https = free_port();
    common::Child::Options opts;
    opts.pipe_stdout = true;
    opts.extra_env = {{"QIV_BASE_PATH", root.string()},
                      {"QIV_USERDATA_ROOT", userdata.string()},
                      {"QIV_HTTP_PORT", std::to_string(p.http)},
                      {"QIV_HTTPS_PORT", std::to_string(p.https)},
                      {"QIV_LEGACY_PORTS", "0"},
                      {"QIV_DEFAULT_WEB_PASSWORD", "907318"}};
    for (const auto& [k, v] : env) opts.extra_env[k] = v;
    p.child = common::Child::spawn({std::string(QIV_BINARY_DIR) + "/web/shell/qiv_console_web"}, opts);
    if (!p.child) return p;
    p.out = std::make_unique<OutputWatch>(*p.child);
    p.serving = p.out->wait_for("✅ Web console serving", std::chrono::seconds(60));
    return p;
}

}  // namespace qiv::test
