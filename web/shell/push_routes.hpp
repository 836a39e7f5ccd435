#pragma once
// Browser Web Push: the public VAPID key, subscribe and unsubscribe, and an administrator's
// send. The backend stores the subscriptions and sends the pushes; these routes only publish.
namespace qiv::web::core {
class Router;
}

namespace qiv::web::shell {

class RouteGuards;

void register_push_routes(core::Router& router, RouteGuards& guards);

}  // namespace qiv::web::shell
