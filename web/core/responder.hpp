#pragma once
// A deferred answer: the handle a slow route completes later, from any thread.
//
// Writing a slow route (anything that waits on a peer, a broker, an encoder or a timer):
//
//     router.slow("GET", "/api/thing", SlowRoute{.max_pending = 8}, [](Request& req, Responder answer) {
//         // Runs on the server's slow pool, never on a request worker. Either block here and
//         // answer at the end, or hand `answer` to a callback and return at once:
//         start_lookup(req.param("id"), [answer](Result r) { answer.complete(Response::json(r)); });
//     });
//
//     // Or simply block and return the answer:
//     router.slow("GET", "/api/other", SlowRoute{.max_pending = 4}, [](Request& req) { return fetch(req); });
//
// Rules:
// - The request is valid only until the handler returns or calls complete(), whichever comes
//   first: copy what the work needs.
// - complete() may be called from any thread, never blocks, and only the first call counts.
//   The response hooks and the write run on the server's threads.
// - A Responder whose last copy goes away unanswered answers 500, so a forgotten path never
//   leaves a client hanging; a handler that throws answers 500 too.
// - When the client leaves or the server stops, the answer is no longer wanted: complete()
//   does nothing, cancelled() is true and stop_token() is requested. Callbacks registered on
//   that token (std::stop_callback) run on the thread that notices and must not block.
// - The route's max_pending counts requests from dispatch until complete() or the last copy
//   is gone; past it the route answers 503 with Retry-After at once. A handler that blocks
//   holds a slow-pool thread: keep its max_pending below ServerOptions::slow_threads.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

namespace qiv::web::core {

class Response;

// Limits of a slow route (Router::slow).
struct SlowRoute {
    std::size_t max_pending = 16;         // answers of this route open at once
    std::chrono::seconds retry_after{5};  // told to clients refused past the limit
};

class Responder {
public:
    struct State;  // internal, shared with the server

    Responder() = default;  // answers nothing; complete() returns false
    explicit Responder(std::shared_ptr<State> state);

    // Sends `response`; false when an answer was already given or is no longer wanted.
    bool complete(Response response) const;
    // The client left or the server is stopping.
    bool cancelled() const;
    std::stop_token stop_token() const;

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

}  // namespace qiv::web::core
