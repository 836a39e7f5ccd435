#pragma once
// The two hooks every answer of the web console passes, in this order: the cache policy (keeps
// the kiosk browser's caches warm, never caches API answers, weak ETag and 304 for pages) and
// the compressor (gzip for text bodies worth it). A failure inside a hook leaves the response
// as it was.
#include "web/core/http.hpp"
#include "web/core/http_server.hpp"

#include <string_view>
#include <vector>

namespace qiv::web::shell {

// Cache-Control "no-store, no-cache, must-revalidate, max-age=0", Pragma "no-cache", Expires "0".
void _no_store_response_headers(core::Response& response);

void cache_policy_hook(const core::Request& req, core::Response& response);
void gzip_hook(const core::Request& req, core::Response& response);

// Adds the token to Vary (all Vary headers folded into one) unless already named.
void add_vary(core::Response& response, std::string_view token);

// The hooks in their order, for every listener of the web console.
std::vector<core::ResponseHook> web_response_hooks();

}  // namespace qiv::web::shell
