/*
 * Turns a disconnect code into a short word for log lines through a plain switch. A code without
 * its own case keeps its number, so 9 gives "rc=9" and stays traceable.
 */
#include "runtime/mqtt_disconnect.hpp"

namespace qiv::runtime {

std::string mqtt_disconnect_reason(int rc) {
    switch (rc) {
        case 0:
            return "normal";
        case 1:
            return "protocol";
        case 2:
            return "id";
        case 3:
            return "server_unavailable";
        case 4:
            return "bad_credentials";
        case 5:
            return "not_authorized";
        case 7:
            return "no_connection";
        case 14:
            return "keepalive_timeout";
        case 256:
            return "transport_error";
        default:
            return "rc=" + std::to_string(rc);
    }
}

}  // namespace qiv::runtime
