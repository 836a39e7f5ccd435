#include "common/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qiv {
namespace {

// An owner whose state changes under its lock and whose announcements go through an outbox, the
// way a route or a receiver announces a retained state.
struct Owner {
    std::mutex mu;
    std::atomic<std::thread::id> holder{};  // the thread in mu, while it is
    common::Outbox outbox;
    int state = 0;
    std::mutex sent_mu;
    std::vector<int> sent;
    std::atomic<int> sent_with_lock_held{0};

    void change() {
        auto lk = outbox.hold(mu);
        holder = std::this_thread::get_id();
        const int now = ++state;
        outbox.post([this, now] {
            // Never sent by a thread that holds the owner's lock.
            if (holder.load() == std::this_thread::get_id()) ++sent_with_lock_held;
            std::lock_guard s(sent_mu);
            sent.push_back(now);
        });
        holder = std::thread::id{};
    }
};

TEST(Outbox, SendsAfterTheLockInTheOrderOfTheState) {
    Owner o;
    o.change();
    ASSERT_EQ(o.sent, std::vector<int>{1});

    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&o] {
            for (int i = 0; i < 200; ++i) o.change();
        });
    threads.clear();
    EXPECT_EQ(o.sent_with_lock_held.load(), 0);
    ASSERT_EQ(o.sent.size(), 1601u);
    for (std::size_t i = 0; i < o.sent.size(); ++i) ASSERT_EQ(o.sent[i], static_cast<int>(i) + 1);
}

TEST(Outbox, NestedHoldsSendOnceTheOutermostIsReleasedAndAFailedSendIsSkipped) {
    std::recursive_mutex mu;
    common::Outbox box;
    std::vector<std::string> sent;
    {
        auto outer = box.hold(mu);
        {
            auto inner = box.hold(mu);
            box.post([&] { sent.push_back("a"); });
        }
        EXPECT_TRUE(sent.empty());
        box.post([] { throw std::runtime_error("refused"); });
        box.post([&] { sent.push_back("b"); });
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
    // Without a hold a post goes at once; a send may post again.
    box.post([&] {
        box.post([&] { sent.push_back("d"); });  // goes after this send
        sent.push_back("c");
    });
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace qiv
