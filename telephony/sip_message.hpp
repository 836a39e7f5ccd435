#pragma once
// SIP message text: header lookup, the few parameters the agent reads, identifiers, digest and
// building requests and responses. Messages are plain text with CRLF line ends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::telephony::sip {

inline constexpr const char* kUserAgent = "QIV-SIP/2.0";
inline constexpr const char* kUserAgentHeader = "User-Agent: QIV-SIP/2.0";

struct Endpoint {
    std::string ip;
    int port = 0;
    bool operator==(const Endpoint&) const = default;
};

std::string first_line(std::string_view msg);

// Value of the first header called `name` (full name only, any case) in the header section,
// trimmed, up to the end of its line; nullopt when absent.
std::optional<std::string> header(std::string_view msg, std::string_view name);

// Status code of a response ("SIP/2.0 <code> <reason>"); nullopt for requests and bad codes.
std::optional<int> status_code(std::string_view msg);
// Text after the code, "Unknown error" when missing.
std::string status_reason(std::string_view msg);

struct CSeq {
    long number = 0;
    std::string method;
};
std::optional<CSeq> cseq(std::string_view msg);

// Text after ";tag=" up to a blank, ';' or '>'; empty when none.
std::string tag_of(std::string_view value);
// User part of a From value: between "<sip:" and '@' (or '>'); empty when none.
std::string caller_of(std::string_view from_value);
// First `name="..."` anywhere in the message (digest challenge parameters).
std::optional<std::string> quoted_param(std::string_view msg, std::string_view name);

// Numeric IPv4 sent-by of a Via value, port from "rport=<n>", else the sent-by port, else 5060.
std::optional<Endpoint> via_address(std::string_view via_value);
bool is_ipv4(std::string_view text);

// Registration time a 200 to REGISTER grants: the Contact's "expires=" parameter, else the
// Expires header; nullopt when neither is a number.
std::optional<int> granted_expires(std::string_view msg);

// Identifiers: random integers in the documented ranges.
std::string new_branch();                        // "z9hG4bK" + 100000..999999
std::string new_tag();                           // 100000..999999
std::string new_call_id(std::string_view host);  // 1000000..9999999 "@" host

// MD5 digest without qop: MD5(HA1 ":" nonce ":" MD5(method ":" uri)), lower-case hex.
std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                            std::string_view nonce, std::string_view method, std::string_view uri);
// `Digest username=..., realm=..., nonce=..., uri=..., response=...`.
std::string digest_credentials(std::string_view user, std::string_view realm, std::string_view password,
                               std::string_view nonce, std::string_view method, std::string_view uri);

struct Request {
    std::string request_line;  // without CRLF
    std::string via_host;
    int via_port = 0;
    std::string branch;
    std::string from;
    std::string to;
    std::string call_id;
    std::string cseq;                  // "<n> <METHOD>"
    std::vector<std::string> headers;  // further headers, in order, without CRLF
    std::string body;
};
std::string build(const Request& r);

// A response copying the request's Via, From, To (local tag added when it has none, unless
// `add_to_tag` is false), Call-ID and CSeq; a missing header takes its fallback.
struct ResponseFallbacks {
    std::string via;      // the agent's own Via value
    std::string from_to;  // "<sip:user@host>"
    std::string call_id;
    std::string cseq;  // "1 <METHOD>"
};
std::string build_response(std::string_view request, std::string_view status_line, std::string_view local_tag,
                           bool add_to_tag, const ResponseFallbacks& fb,
                           const std::vector<std::string>& headers, std::string_view body = {});

}  // namespace qiv::telephony::sip
