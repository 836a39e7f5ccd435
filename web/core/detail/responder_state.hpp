#pragma once
// The server's side of a deferred answer. Included only by web/core .cpp files.
#include "web/core/http.hpp"
#include "web/core/responder.hpp"

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace qiv::web::core {

struct Responder::State {
    // Hands an answer to the connection (hooks, then the write); never blocks.
    using Deliver = std::function<void(Response)>;
    // Runs once, when the answer is given or given up: frees the route's place.
    using Settled = std::function<void(State*)>;

    State(std::string what, Deliver deliver, Settled settled)
        : what_(std::move(what)), deliver_(std::move(deliver)), settled_(std::move(settled)) {}

    // The first call counts; false when it did not or when the answer is no longer wanted.
    bool answer(Response response) {
        Deliver deliver;
        {
            std::lock_guard lock(mu_);
            if (answered_) return false;
            answered_ = true;
            if (!cancelled_) deliver = std::move(deliver_);
            deliver_ = nullptr;
        }
        if (settled_) settled_(this);
        if (!deliver) return false;
        deliver(std::move(response));
        return true;
    }

    // The client left or the server stops: later answers go nowhere.
    void cancel() {
        {
            std::lock_guard lock(mu_);
            if (cancelled_) return;
            cancelled_ = true;
            deliver_ = nullptr;
        }
        stop_.request_stop();
    }

    bool answered() const {
        std::lock_guard lock(mu_);
        return answered_;
    }
    bool cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }
    std::stop_token token() const { return stop_.get_token(); }
    const std::string& what() const { return what_; }

private:
    const std::string what_;  // "GET /path", for the log
    mutable std::mutex mu_;
    bool answered_ = false;
    bool cancelled_ = false;
    std::stop_source stop_;
    Deliver deliver_;
    Settled settled_;
};

}  // namespace qiv::web::core
