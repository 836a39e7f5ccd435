#include <gtest/gtest.h>

#include <unistd.h>

#include "common/clock.hpp"
#include "telephony/sip_facade.hpp"

using namespace qiv::telephony;

namespace {

class FakeMedia : public CallMedia {
public:
    void set_tx_level(double level) override { tx = level; }
    void set_rx_level(double level) override { rx = level; }
    bool music_playing() const override { return false; }
    void stop_music() override {}
    void stop() override {}
    double tx = -1, rx = -1;
};

// A client with call media, as during a call.
class ClientInCall : public SIPClient {
public:
    void create_account(const AccountConfig&) override {}
    void attach(std::shared_ptr<CallMedia> media) {
        auto lk = lock();
        rtp_ = std::move(media);
    }
};

}  // namespace

TEST(SipFacade, LevelsTakeBothScales) {
    auto client = std::make_shared<ClientInCall>();
    Lib lib(client);
    lib.conf_set_tx_level(0, 50);  // no media yet: nothing to change, nothing fails
    auto media = std::make_shared<FakeMedia>();
    client->attach(media);
    struct Case {
        double in, want;
    };
    for (auto c : {Case{1, 1.0}, Case{0.25, 0.25}, Case{50, 0.5}, Case{150, 1.5}}) {
        lib.conf_set_tx_level(0, c.in);
        lib.conf_set_rx_level(7, c.in);
        EXPECT_DOUBLE_EQ(media->tx, c.want) << c.in;
        EXPECT_DOUBLE_EQ(media->rx, c.want) << c.in;
    }
}

TEST(SipFacade, StatusFilePathNeedsAnAbsoluteBase) {
    auto client = std::make_shared<ClientInCall>();
    const auto beside_program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Support" / "sip_status.json";
    EXPECT_EQ(client->get_status_file_path(), beside_program);
    client->set_status_file_base_path("  /opt/qiv//  ");
    EXPECT_EQ(client->get_status_file_path(), std::filesystem::path("/opt/qiv/Support/sip_status.json"));
    client->set_status_file_base_path("Support");
    EXPECT_EQ(client->get_status_file_path(), beside_program);
}

TEST(SipFacade, TransportAndAccountOfTheOwnAgent) {
    Lib lib(std::make_shared<qiv::common::FakeClock>());
    auto transport = lib.create_transport(TransportType::TCP, TransportConfig{5171});
    EXPECT_EQ(transport->info().port, 5171);
    Account account(lib._client());
    const auto info = account.info();
    EXPECT_EQ(info.reg_status, 0);
    EXPECT_EQ(info.reg_expires, 0);
    EXPECT_FALSE(info.reg_active);
    EXPECT_TRUE(lib.enum_codecs().empty());
}
