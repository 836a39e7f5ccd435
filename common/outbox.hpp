#pragma once
// Messages made under an owner's lock and sent once the lock is released.
//
// No lock of ours may be held while calling into the broker client (common/mqtt.hpp), yet an
// owner often decides what to announce while it holds its lock, and two threads' announcements
// of the same retained topic must reach the broker in the order their state changed. An Outbox
// keeps that order: hold the owner's lock through hold(), post() under it, and the sends run
// once the lock is released. One thread sends at a time and takes whatever others queued
// meanwhile; a flush that finds another thread sending returns at once and leaves its messages
// to that thread. A send must only hand its message to a client (never wait on the result): it
// may run on another caller's thread.
#include <deque>
#include <functional>
#include <mutex>

namespace qiv::common {

class Outbox {
public:
    using Send = std::function<void()>;

    // Queues a send, then flushes (later, when this thread holds the owner's lock through hold()).
    void post(Send send);
    // Queues a send without flushing.
    void add(Send send);
    // Runs every queued send unless another thread already is, or this thread holds the lock of
    // a Guard of this outbox. A send that throws is logged and skipped.
    void flush();

    // Holds `mu` like std::lock_guard; posts wait until `mu` is released, then go.
    template <class Mutex>
    class Guard {
    public:
        Guard(Mutex& mu, Outbox& box) : lock_(mu), box_(box) { box_.enter(); }
        ~Guard() {
            lock_.unlock();
            box_.leave();
            box_.flush();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::unique_lock<Mutex> lock_;
        Outbox& box_;
    };
    template <class Mutex>
    Guard<Mutex> hold(Mutex& mu) {
        return Guard<Mutex>(mu, *this);
    }

private:
    void enter();
    void leave();
    bool held_here() const;

    std::mutex mu_;
    std::deque<Send> queue_;
    bool sending_ = false;
};

}  // namespace qiv::common
