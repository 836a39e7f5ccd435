// gilsa_bridge: the touch-key bridge on its own broker connection.
#include "automation/gilsa_bridge.hpp"

int main(int argc, char** argv) {
    return qiv::automation::gilsa_main(argc, argv);
}
