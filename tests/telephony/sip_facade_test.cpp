#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/clock.hpp"
#include "telephony/sip_facade.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv::telephony;

namespace {

class FakeMedia : public CallMedia {
public:
    void set_tx_level(double level) override { tx = level; }
    void set_rx_level(double level) override { rx = level; }
    bool music_playing() const override { return false; }
    void stop_music() override {}
    void stop() override {}
    // -1 matches no wanted level, so a level that never arrived fails the comparison.
    double tx = -1, rx = -1;
};

// A client with call media, as during a call.
class ClientInCall : public SIPClient {
public:
    void create_account(const AccountConfig&) override {}
    // Replaces rtp_ under the client's own lock, as other threads holding that lock may be using
    // it.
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
    // 1 stays 1.0 and is not read as one percent, while 50 becomes 50 / 100 = 0.5. 150 gives 1.5,
    // so nothing is clamped at full level.
    for (auto c : {Case{1, 1.0}, Case{0.25, 0.25}, Case{50, 0.5}, Case{150, 1.5}}) {
        lib.conf_set_tx_level(0, c.in);
        lib.conf_set_rx_level(7, c.in);
        EXPECT_DOUBLE_EQ(media->tx, c.want) << c.in;
        EXPECT_DOUBLE_EQ(media->rx, c.want) << c.in;
    }
}

// A status publish may wait for the broker library's lock while its network thread runs a
// hang-up into the next status write: that write must not wait for the first publish to end.
// Both statuses still go out in the order they were written.
TEST(SipFacade, StatusWriteNeverWaitsOnAnotherThreadsPublish) {
    qiv::test::TempDir base("qiv-sip-status");
    std::filesystem::create_directories(base.path() / "Support");
    auto client = std::make_shared<ClientInCall>();
    client->set_status_file_base_path(base.path().string());
    std::mutex sent_mu;
    std::vector<bool> sent;  // in_call of each publish
    std::thread network;
    bool in_time = false;
    client->set_mqtt_client([&](const std::string&, const std::string& payload, int, bool) {
        bool first = false;
        {
            // Released before the wait below, or a publish on the other thread would block here.
            std::lock_guard lk(sent_mu);
            sent.push_back(nlohmann::json::parse(payload).at("in_call").get<bool>());
            first = sent.size() == 1;
        }
        // Only the first publish starts a thread: assigning to a std::thread that is still
        // joinable ends the program.
        if (first) {
            std::promise<void> written;
            auto done = written.get_future();
            network = std::thread([&client, written = std::move(written)]() mutable {
                client->_save_call_status(false);
                written.set_value();
            });
            // The limit lets this publish return even if the other write is stuck, so the test
            // fails instead of hanging.
            in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        }
        return true;
    });
    client->_save_call_status(true, "door");
    network.join();
    EXPECT_TRUE(in_time);
    std::lock_guard lk(sent_mu);
    EXPECT_EQ(sent, (std::vector<bool>{true, false}));
}

TEST(SipFacade, StatusFilePathNeedsAnAbsoluteBase) {
    auto client = std::make_shared<ClientInCall>();
    const auto beside_program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Support" / "sip_status.json";
    EXPECT_EQ(client->get_status_file_path(), beside_program);
    client->set_status_file_base_path("  /opt/qiv//  ");
    EXPECT_EQ(client->get_status_file_path(), std::filesystem::path("/opt/qiv/Support/sip_status.json"));
    // A relative base drops the earlier /opt/qiv as well, and the path goes back to the program's
    // directory.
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
