// The air sensors' UDP protocol: frames and the configuration block as tables, then the client
// against sensor stand-ins across a veth from a second namespace (replies to port 10000).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>

#include "telephony/fosensor_client.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/lan_devices.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using nlohmann::ordered_json;
namespace fosensor = telephony::fosensor;

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A sensor "A1" at 192.168.1.50 with a broker account and a publication date.
std::string sample_block() {
    return test::sensor_block({{"ip", "192.168.1.50"},
                               {"gateway", "192.168.1.1"},
                               {"netmask", "255.255.255.0"},
                               {"dns", "8.8.8.8"},
                               {"dhcp", false},
                               {"mac", {0x02, 0x7a, 0xc3, 0x01, 0x02, 0x03}},
                               {"product_model", "FS-AQ7"},
                               {"software_version_raw", 15},
                               {"year", 2023},
                               {"month", 4},
                               {"day", 7},
                               {"broker_domain", "tcp://192.168.1.10"},
                               {"broker_port", ":1883"},
                               {"client_id", "fs-1"},
                               {"username", "qiv"},
                               {"password", "secret"},
                               {"subscribe_topic", "/QIV/AIR/sub"},
                               {"publish_topic1", "/QIV/AIRA1"},
                               {"device_sn", "SN9"},
                               {"publish_interval", 30},
                               {"work_mode", 2}});
}

}  // namespace

TEST(FoSensorFrames, ChecksumsAndRequests) {
    EXPECT_EQ(fosensor::crc16("123456789"), 0x4B37);
    EXPECT_EQ(fosensor::build_read_request(), bytes({0x01, 0x03, 0x00, 0x00, 0xFF, 0x01, 0xC5, 0xFA}));

    const std::string full(fosensor::kBlockSize, '\xff');
    const std::string write = fosensor::build_write_request(full);
    ASSERT_EQ(write.size(), 1031u);
    EXPECT_EQ(write.substr(0, 7), bytes({0x01, 0x10, 0x00, 0x00, 0xFF, 0x01, 0xFE}));
    EXPECT_EQ(write[1026], '\xff');
    EXPECT_EQ(write[1027], 0);
    EXPECT_EQ(write[1028], 0);
    EXPECT_EQ(fosensor::crc16(write.substr(0, 1029)),
              static_cast<std::uint8_t>(write[1029]) | static_cast<std::uint8_t>(write[1030]) << 8);
    EXPECT_EQ(fosensor::build_write_request(full.substr(1)), "");

    const std::string ack = bytes({0x01, 0x10, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x00});
    std::string good = ack.substr(0, 6);
    const auto crc = fosensor::crc16(good);
    good += bytes({crc & 0xFF, crc >> 8});
    EXPECT_TRUE(fosensor::is_write_ack(good));
    EXPECT_FALSE(fosensor::is_write_ack(ack));                             // bad CRC
    EXPECT_FALSE(fosensor::is_write_ack(fosensor::build_read_request()));  // function 0x03
    EXPECT_FALSE(fosensor::is_write_ack(fosensor::build_read_request().substr(0, 3)));
}

TEST(FoSensorFrames, RepliesParseOnlyWhenLongEnoughAndIntact) {
    const std::string block = sample_block();
    const auto partial = fosensor::parse_config_reply(test::sensor_reply(block.substr(0, 116)), "10.0.0.9");
    ASSERT_TRUE(partial);
    const auto d = partial->to_dict();
    EXPECT_EQ(d["_partial_payload_bytes"], 116);
    EXPECT_EQ(d["source_ip"], "10.0.0.9");
    EXPECT_EQ(d["ip"], "192.168.1.50");
    EXPECT_EQ(d["mac"], "02-7A-C3-01-02-03");
    EXPECT_EQ(d["publish_date"], "2023/04/07");
    for (const char* late : {"broker_domain", "broker_port", "username", "password", "publish_topic1",
                             "device_sn", "publish_interval", "work_mode"})
        EXPECT_TRUE(d[late].is_null()) << late;

    EXPECT_FALSE(fosensor::parse_config_reply(test::sensor_reply(block.substr(0, 115)), "x"));  // 121 bytes
    std::string damaged = test::sensor_reply(block);
    damaged[500] ^= 1;
    EXPECT_FALSE(fosensor::parse_config_reply(damaged, "x"));
    std::string other_function = test::sensor_reply(block);
    EXPECT_TRUE(fosensor::parse_config_reply(other_function, "x", true));
    other_function[1] = 0x10;
    const auto crc = fosensor::crc16(other_function.substr(0, other_function.size() - 2));
    other_function[other_function.size() - 2] = static_cast<char>(crc & 0xFF);
    other_function[other_function.size() - 1] = static_cast<char>(crc >> 8);
    EXPECT_TRUE(fosensor::parse_config_reply(other_function, "x"));
    EXPECT_FALSE(fosensor::parse_config_reply(other_function, "x", true));

    const auto full = fosensor::parse_config_reply(test::sensor_reply(block), "10.0.0.9");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->complete());
    const auto f = full->to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : f.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source_ip",
                                              "mac",
                                              "ip",
                                              "gateway",
                                              "netmask",
                                              "dns",
                                              "product_model",
                                              "broker_domain",
                                              "broker_port",
                                              "client_id",
                                              "username",
                                              "password",
                                              "subscribe_topic",
                                              "publish_topic1",
                                              "publish_topic2",
                                              "device_sn",
                                              "dhcp",
                                              "software_version",
                                              "publish_date",
                                              "publish_interval",
                                              "work_mode"}));
    EXPECT_EQ(f["software_version"], 1.5);
    EXPECT_EQ(f["dhcp"], false);
    EXPECT_EQ(f["publish_topic2"], "");
    EXPECT_EQ(f["publish_interval"], 30);
}

TEST(FoSensorConfig, ReplaceChangesOnlyWhatFits) {
    const fosensor::DeviceConfig base(sample_block().substr(0, 300), "10.0.0.9", 300);
    struct Case {
        ordered_json changes;
        const char* field;  // checked in to_dict when the change succeeds
        ordered_json expected;
        std::string error;
    };
    const std::string hundred(100, 'c');
    const std::vector<Case> cases = {
        {{{"broker_port", 1883}}, "broker_port", ":1883", ""},
        {{{"broker_port", ":1884"}}, "broker_port", ":1884", ""},
        {{{"client_id", hundred.substr(1)}}, "client_id", hundred.substr(1), ""},
        {{{"client_id", hundred}}, nullptr, nullptr, "'client_id' needs 100 bytes, slot holds 99"},
        {{{"ip", "10.1.2.3"}, {"client_id", hundred}},
         nullptr,
         nullptr,
         "'client_id' needs 100 bytes, slot holds 99"},
        {{{"mac", "aa-bb-cc-dd-ee-0f"}}, "mac", "AA-BB-CC-DD-EE-0F", ""},
        {{{"mac", "aa:bb:cc"}}, nullptr, nullptr, "mac must have 6 octets"},
        {{{"dhcp", true}}, "dhcp", true, ""},
        {{{"publish_date", "2024-3-5"}}, "publish_date", "2024/03/05", ""},
        {{{"publish_interval", 65536 + 45}}, "publish_interval", 45, ""},
        {{{"dns", nullptr}}, "dns", "8.8.8.8", ""},
        {{{"colour", "red"}}, nullptr, nullptr, "unknown configuration field 'colour'"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto changed = base.replace(c.changes, &error);
        if (!c.error.empty()) {
            EXPECT_FALSE(changed) << c.changes.dump();
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(changed) << c.changes.dump() << ": " << error;
        EXPECT_TRUE(changed->complete());
        const auto d = changed->to_dict();
        EXPECT_EQ(d[c.field], c.expected) << c.changes.dump();
        EXPECT_EQ(d["ip"], "192.168.1.50");
        // Bytes that never arrived come out as they went in: zeros.
        EXPECT_EQ(changed->block().substr(700, 300), std::string(300, '\0'));
    }
}

class FoSensorClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
        test::SensorDevice a{"10.77.0.2", sample_block(), 116};
        std::string b_block = sample_block();
        b_block.replace(0, 20, std::string("10.77.0.3") + std::string(11, '\0'));
        test::SensorDevice b{"10.77.0.3", b_block};
        test::VethAddresses veth;
        veth.more_theirs = {"10.77.0.3"};
        const bool ran = test::run_from_second_namespace(
            [&] {
                sensors = std::make_unique<test::SensorStandIn>(std::vector{a, b});
            },
            &error, veth);
        ASSERT_TRUE(ran) << error;
        ASSERT_TRUE(sensors->listening());
    }
    std::unique_ptr<test::SensorStandIn> sensors;
};

TEST_F(FoSensorClientTest, FindsReadsWritesAndRestartsSensors) {
    fosensor::FoSensorClient client;
    EXPECT_EQ(client.targets(), (std::vector<std::string>{"10.77.0.255", "255.255.255.255"}));

    const auto found = client.discover(1.0, {}, 2);
    std::map<std::string, std::size_t> got;
    for (const auto& c : found) got[c.source_ip()] = c.received();
    EXPECT_EQ(got, (std::map<std::string, std::size_t>{{"10.77.0.2", 116}, {"10.77.0.3", 1022}}));

    // The other sensor answers first; only the asked one counts.
    sensors->set_others_answer_reads(true);
    std::string error;
    const auto a = client.read_config("10.77.0.2", 2.0, 1, &error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->source_ip(), "10.77.0.2");
    EXPECT_TRUE(a->complete());
    EXPECT_EQ(a->to_dict()["ip"], "192.168.1.50");

    auto changed = a->replace({{"publish_topic1", "/QIV/AIRB2"}, {"work_mode", 0xFFFF}});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(client.write_config("10.77.0.2", *changed, 2.0));
    const std::string stored = sensors->block("10.77.0.2");
    EXPECT_EQ(fosensor::DeviceConfig(stored).to_dict()["publish_topic1"], "/QIV/AIRB2");
    EXPECT_EQ(stored.substr(1018, 4), bytes({0xFF, 0xFF, 0x00, 0x00}));

    sensors->set_ack(false);
    EXPECT_FALSE(client.write_config("10.77.0.2", *changed, 0.5));

    client.reboot("10.77.0.3");
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& f : sensors->received())
            if (f.to == "10.77.0.3" && f.data == "fosensorReboot") return true;
        return false;
    }));

    EXPECT_FALSE(client.read_config("10.77.0.9", 0.3, 1, &error));
    EXPECT_EQ(error, "no valid configuration reply from 10.77.0.9");
}

TEST_F(FoSensorClientTest, PortHeldElsewhereIsPortBusy) {
    test::HeldUdpPort held(fosensor::kReplyPort);
    ASSERT_TRUE(held.bound());
    try {
        fosensor::FoSensorClient client;
        FAIL() << "opened although port 10000 is held";
    } catch (const fosensor::PortBusyError& e) {
        EXPECT_STREQ(
            e.what(),
            "UDP port 10000 is already in use - close the NetModeSet/FoSensor configurator and retry");
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    // Without the port the client still asks, on a port of its own.
    fosensor::FoSensorClient fallback({.local_port = fosensor::kReplyPort, .require_port = false});
    EXPECT_TRUE(fallback.port_fallback());
}
