// Camera provisioning: RTSP addresses by family, the camera test on discovery replies, and
// WS-Discovery against ONVIF stand-ins across a veth.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "telephony/camera_provision.hpp"
#include "tests/support/camera_devices.hpp"
#include "tests/support/second_namespace.hpp"

using namespace qiv;
using nlohmann::ordered_json;

TEST(BuildRtsp, FamiliesTemplatesAndCredentials) {
    struct Case {
        const char* type;
        const char* ip;
        const char* user;
        const char* pw;
        int port;
        const char* stream;
        const char* url;
    };
    const Case cases[] = {
        {"qiv", "192.168.1.20", "cam", "p@ss", 554, "sub", "rtsp://cam:p%40ss@192.168.1.20:554/sub"},
        {" PUX ", "10.0.0.9", "", "ignored", 554, "main", "rtsp://10.0.0.9:554/main"},
        {"qiv", "10.0.0.9", "a b", "x/y:z", 0, "main", "rtsp://a%20b:x%2Fy%3Az@10.0.0.9:554/main"},
        {"qv", "10.0.0.9", "", "", 8554, "main", "rtsp://10.0.0.9:8554/mode=real&idc=1&ids=1"},
        {"qualvision", "10.0.0.9", "", "", 554, "sub", "rtsp://10.0.0.9:554/mode=real&idc=1&ids=2"},
        {"fanvil", "10.0.0.9", "admin", "", 554, "sub", "rtsp://admin:@10.0.0.9:554/h264/stream.live0"},
        {"onvif", "10.0.0.9", "cam", "pw", 554, "main", ""},
        {"manual", "10.0.0.9", "", "", 554, "main", ""},
        {"", "10.0.0.9", "", "", 554, "main", ""},
        {"qiv", "  ", "cam", "pw", 554, "main", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(telephony::build_rtsp(c.type, c.ip, c.user, c.pw, c.port, c.stream), c.url) << c.type;
}

TEST(CameraReply, ModelTextDecidesBeforeTheOnvifPort) {
    struct Case {
        ordered_json reply;
        bool camera;
    };
    const Case cases[] = {
        {{{"device_mode", "RB-300"}, {"onvif_port", 80}}, false},
        {{{"device_mode", "RC-3210"}, {"onvif_port", 0}}, true},
        {{{"description", "Ceiling speaker"}, {"onvif_port", 8899}}, false},
        {{{"device_mode", "NVR-16"}, {"onvif_port", 80}}, false},
        {{{"device_mode", "X1"}, {"onvif_port", 8000}}, true},
        {{{"device_mode", "X1"}, {"description", "Door Cam"}, {"onvif_port", 0}}, true},
        {{{"device_mode", "X1"}, {"description", "Gateway"}, {"onvif_port", 0}}, false},
        {ordered_json::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(telephony::is_camera_reply(c.reply), c.camera) << c.reply.dump();
    EXPECT_EQ(telephony::suggested_camera_type({{"oem", "FANVIL"}}), "fanvil");
    EXPECT_EQ(telephony::suggested_camera_type({{"scopes", "onvif://www.onvif.org/name/Fanvil_i31"}}),
              "fanvil");
    EXPECT_EQ(telephony::suggested_camera_type({{"model", "RC-3210"}}), "qiv");
    EXPECT_EQ(telephony::camera_types_json()[0], ordered_json({{"id", "qiv"}, {"label", "QIV / PUX"}}));
}

TEST(WsDiscovery, ProbeMatchesByAddressWithTheirModels) {
    std::string error;
    ASSERT_TRUE(test::enter_fresh_network(&error)) << error;
    const std::string hardware =
        "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/hardware/IPC%2DR2_Pro "
        "onvif://www.onvif.org/name/Front";
    std::unique_ptr<test::WsdStandIn> stand_in;
    ASSERT_TRUE(test::run_from_second_namespace(
        [&] {
            stand_in = std::make_unique<test::WsdStandIn>(
                std::vector<test::OnvifDevice>{{"10.77.0.7:8080", hardware},
                                               // A second answer for the same address: the first wins.
                                               {"10.77.0.7", "onvif://www.onvif.org/name/Other"},
                                               // A host name in XAddrs: the sender's address counts.
                                               {"cam.local", "onvif://www.onvif.org/name/Yard_Cam"}},
                std::vector<std::string>{"10.77.0.2"});
        },
        &error))
        << error;
    ASSERT_TRUE(stand_in->listening());

    const auto found = telephony::onvif_wsd_discover(1.0);
    const auto probes = stand_in->probes();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].find('\n'), std::string::npos);
    EXPECT_NE(probes[0].find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
    EXPECT_NE(probes[0].find("<w:MessageID>urn:uuid:"), std::string::npos);

    ASSERT_EQ(found.size(), 2u) << found.dump();
    EXPECT_EQ(found["10.77.0.7"], ordered_json({{"ip", "10.77.0.7"},
                                                {"xaddr", "http://10.77.0.7:8080/onvif/device_service"},
                                                {"model", "IPC-R2 Pro"},
                                                {"scopes", hardware},
                                                {"source", "onvif"}}));
    EXPECT_EQ(found["10.77.0.2"]["model"], "Yard Cam");
    EXPECT_TRUE(telephony::parse_wsd_answer("<Hello/>", "10.0.0.1").is_null());
}
