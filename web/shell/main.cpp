// qiv_console_web: the web console on its own, without the backend.
#include <csignal>

#include "web/shell/web_app.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    return qiv::web::shell::web_standalone_main();
}
