// Names under which an uploaded update package is kept.
#include <gtest/gtest.h>

#include "maintenance/manual_update.hpp"

namespace {

// Checks that an uploaded name loses its folders, whether split by slashes or backslashes, turns
// blanks into underscores, drops shell characters and swaps a final .bin of either case for .rar.
TEST(ManualUpdate, StoredNamesStayInTheFolderAndEndInRar) {
    const std::pair<const char*, const char*> cases[] = {
        {"Update_9.9.bin", "Update_9.9.rar"},
        {"pkg.zip.bin", "pkg.zip.rar"},
        {"UPDATE.BIN", "UPDATE.rar"},
        {"../../etc/cron.d/x.bin", "x.rar"},
        {"C:\\temp\\new pkg.bin", "new_pkg.rar"},
        {"..bin", "bin.rar"},
        {"a;rm -rf $(x).bin", "arm_-rf_x.rar"},
    };
    for (const auto& [sent, stored] : cases)
        EXPECT_EQ(qiv::maintenance::manual_package_name(sent), stored) << sent;
}

}  // namespace
