/*
 * Ties the copies of a deferred answer to the one state the server holds. Copies share a single
 * Handle, so its destructor runs once, after the last copy is gone. A responder built without a
 * state has no Handle and reports itself cancelled.
 */
#include "web/core/responder.hpp"

#include "common/log.hpp"
#include "web/core/detail/responder_state.hpp"

namespace qiv::web::core {

// Shared by every copy of one Responder: the last copy to go answers what nobody answered.
struct Responder::Handle {
    explicit Handle(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Handle() {
        if (state->answered()) return;
        // An unwanted answer is not worth a log line, so only unanswered requests still waiting
        // are logged.
        if (!state->cancelled()) common::log("❌ " + state->what() + " left without an answer");
        state->answer(Response::text("Internal Server Error", 500));
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::shared_ptr<State> state;
};

Responder::Responder(std::shared_ptr<State> state)
    : handle_(state ? std::make_shared<Handle>(std::move(state)) : nullptr) {}

bool Responder::complete(Response response) const {
    return handle_ && handle_->state->answer(std::move(response));
}

bool Responder::cancelled() const {
    return !handle_ || handle_->state->cancelled();
}

std::stop_token Responder::stop_token() const {
    return handle_ ? handle_->state->token() : std::stop_token{};
}

}  // namespace qiv::web::core
