// legacy_updater: the update check and apply of consoles on the legacy runtime.
#include "maintenance/legacy_updater.hpp"

int main(int argc, char** argv) {
    return qiv::maintenance::legacy_updater_main(argc, argv);
}
