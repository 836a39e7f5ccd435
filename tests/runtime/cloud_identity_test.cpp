/*
 * Checks how a hardware serial becomes a cloud id and how the password comes from that id through
 * a keyed hash, with fixed pairs for each step and then the values of the machine that runs the
 * test.
 */
#include "runtime/cloud_identity.hpp"

#include <gtest/gtest.h>

using namespace qiv::runtime;

TEST(CloudIdentity, SerialNormalisationAndToken) {
    const std::pair<const char*, const char*> cases[] = {
        {"AB 12:cd", "AB_12cd"},
        {" ::: ", ":::"},  // nothing kept: the trimmed input
        {"b8:27:eb:12:34:56", "b827eb123456"},
        {"00000000a1b2-c3_d4", "00000000a1b2-c3_d4"},
        {"", ""},
        {"  ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_serial_for_cloud(in), out) << in;
    EXPECT_EQ(serial_from_cpuinfo(
                  "processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 10000000abcd1234\nModel\t: Pi\n"),
              "10000000abcd1234");
    EXPECT_EQ(serial_from_cpuinfo("processor : 0\n"), "");

    EXPECT_EQ(derive_cloud_password("", "secret"), "");
    // HMAC-SHA256(key "key", "The quick brown fox jumps over the lazy dog"), first 48 hex characters.
    EXPECT_EQ(derive_cloud_password("The quick brown fox jumps over the lazy dog", "key"),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a149461759");
    auto [id, token] = cloud_credentials_from_hardware();
    EXPECT_FALSE(id.empty());
    // Hardware differs from machine to machine, so only the relation between the two values is
    // checked.
    EXPECT_EQ(token, derive_cloud_password(id));
}
