/*
 * Reads and writes SIP messages as plain text. The readers take a whole message or one header
 * value and report a missing or malformed part by an empty result or a default. header() is the
 * base for cseq, granted_expires and build_response, and it scans the message anew on each call
 * because nothing is cached. build writes a request from its fields, while build_response copies
 * the identifying headers out of the request it answers. The digest and random id functions
 * produce values for such messages, and no state is shared between calls.
 */
#include "telephony/sip_message.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace qiv::telephony::sip {

namespace {

// Header names are case-insensitive in SIP, so "cseq" must match "CSeq". Only A-Z is folded, which
// keeps the result independent of the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<long> to_long(std::string_view s) {
    long v = 0;
    const auto* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // The whole text must be a number: "200x", " 200" and values too large for long give nullopt.
    // A minus sign is accepted, so callers that need a range check it themselves.
    if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
    return v;
}

// Random integer in [lo, hi] from the system's secure source.
long random_in(long lo, long hi) {
    const std::string bytes = common::random_bytes(8);
    std::uint64_t v = 0;
    for (unsigned char c : bytes) v = (v << 8) | c;
    // hi must not be below lo, or the divisor could become zero. For 100000 to 999999 the divisor
    // is 900000, so the remainder 0..899999 lands on exactly that range.
    return lo + static_cast<long>(v % static_cast<std::uint64_t>(hi - lo + 1));
}

// Lines of the header section (up to the first empty line), without their line ends.
template <typename F>
void for_each_header_line(std::string_view msg, F&& f) {
    // The search starts after the request or status line, which may itself contain a colon. f gets
    // views into msg and ends the walk by returning true.
    std::size_t pos = msg.find('\n');
    if (pos == std::string_view::npos) return;  // only the start line
    ++pos;
    while (pos < msg.size()) {
        std::size_t end = msg.find('\n', pos);
        std::string_view line = msg.substr(pos, end == std::string_view::npos ? msg.size() - pos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The empty line ends the headers, so body text with a colon in it is never taken for a
        // header.
        if (line.empty()) return;
        if (f(line)) return;
        if (end == std::string_view::npos) return;
        pos = end + 1;
    }
}

}  // namespace

std::string first_line(std::string_view msg) {
    // Without a newline find gives npos, and substr then takes the whole message.
    std::string_view line = msg.substr(0, msg.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::optional<std::string> header(std::string_view msg, std::string_view name) {
    std::optional<std::string> out;
    for_each_header_line(msg, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (!iequals(key, name)) return false;
        // The first match wins. A header that is present but blank gives an empty string, which
        // callers can tell from nullopt for a missing one.
        out = common::trim(line.substr(colon + 1));
        return true;
    });
    return out;
}

std::optional<int> status_code(std::string_view msg) {
    const std::string line = first_line(msg);
    // Requests start with their method, so they end here with nullopt; this also tells a response
    // from a request.
    if (line.rfind("SIP/2.0 ", 0) != 0) return std::nullopt;
    std::string_view rest = std::string_view(line).substr(8);
    const auto sp = rest.find(' ');
    auto code = to_long(rest.substr(0, sp));
    if (!code || *code < 100 || *code > 699) return std::nullopt;
    return static_cast<int>(*code);
}

std::string status_reason(std::string_view msg) {
    const std::string line = first_line(msg);
    const auto a = line.find(' ');
    // The reason is all the text after the second blank: "SIP/2.0 486 Busy Here" gives "Busy
    // Here". A request line would give its version here, so this is meaningful for responses only.
    const auto b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
    std::string reason = b == std::string::npos ? std::string() : common::trim(line.substr(b + 1));
    return reason.empty() ? "Unknown error" : reason;
}

std::optional<CSeq> cseq(std::string_view msg) {
    auto v = header(msg, "CSeq");
    if (!v) return std::nullopt;
    const auto parts = common::split(*v, ' ');
    std::vector<std::string> words;
    // Repeated blanks between number and method leave empty pieces, which are dropped so that
    // words[1] is the method.
    for (const auto& p : parts)
        if (!common::trim(p).empty()) words.push_back(common::trim(p));
    if (words.empty()) return std::nullopt;
    auto n = to_long(words[0]);
    if (!n) return std::nullopt;
    return CSeq{*n, words.size() > 1 ? words[1] : std::string()};
}

std::string tag_of(std::string_view value) {
    const auto p = value.find(";tag=");
    if (p == std::string_view::npos) return {};
    // Skips the five characters of ";tag=" and stops at the next delimiter:
    // "<sip:7@host>;tag=ab1;x=y" gives "ab1". build_response relies on the empty result to see
    // that a tag is still needed.
    std::string_view rest = value.substr(p + 5);
    return std::string(rest.substr(0, rest.find_first_of(" ;>")));
}

std::string caller_of(std::string_view from_value) {
    const auto p = from_value.find("<sip:");
    if (p == std::string_view::npos) return {};
    std::string_view rest = from_value.substr(p + 5);
    const auto at = rest.find('@');
    if (at != std::string_view::npos) return std::string(rest.substr(0, at));
    return std::string(rest.substr(0, rest.find('>')));
}

std::optional<std::string> quoted_param(std::string_view msg, std::string_view name) {
    const std::string key = std::string(name) + "=\"";
    const auto p = msg.find(key);
    if (p == std::string_view::npos) return std::nullopt;
    const auto start = p + key.size();
    const auto end = msg.find('"', start);
    // A value without its closing quote counts as missing, not as text running to the end of the
    // message.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(msg.substr(start, end - start));
}

bool is_ipv4(std::string_view text) {
    // The copy supplies the terminating zero that inet_pton needs and a string_view doesn't
    // guarantee.
    in_addr a{};
    return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

std::optional<Endpoint> via_address(std::string_view via_value) {
    // "SIP/2.0/UDP host[:port][;params]"
    std::string_view v = via_value;
    const auto sp = v.find_first_of(" \t");
    if (sp == std::string_view::npos) return std::nullopt;
    v = v.substr(sp);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    const auto semi = v.find(';');
    std::string_view sent_by = v.substr(0, semi);
    while (!sent_by.empty() && (sent_by.back() == ' ' || sent_by.back() == '\t')) sent_by.remove_suffix(1);
    std::string_view host = sent_by.substr(0, sent_by.find(':'));
    // Only a literal IPv4 address is accepted; a host name gives nullopt, as no lookup is done
    // here.
    if (!is_ipv4(host)) return std::nullopt;
    int port = 5060;
    if (const auto c = sent_by.find(':'); c != std::string_view::npos) {
        if (auto p = to_long(sent_by.substr(c + 1)); p && *p > 0 && *p < 65536) port = static_cast<int>(*p);
    }
    if (semi != std::string_view::npos) {
        for (const auto& param : common::split(v.substr(semi + 1), ';')) {
            const std::string t = common::trim(param);
            // The "=" is part of the match, so a bare "rport", as build writes it, leaves the port
            // alone.
            if (t.rfind("rport=", 0) == 0) {
                if (auto p = to_long(std::string_view(t).substr(6)); p && *p > 0 && *p < 65536)
                    port = static_cast<int>(*p);
            }
        }
    }
    return Endpoint{std::string(host), port};
}

std::optional<int> granted_expires(std::string_view msg) {
    if (auto contact = header(msg, "Contact")) {
        // The contact's own expires goes before the Expires header: "<sip:7@host>;expires=120"
        // with "Expires: 3600" gives 120. Lower case lets "Expires=" match too, and an unreadable
        // number falls through to the header.
        const std::string lower = common::to_lower(*contact);
        if (const auto p = lower.find("expires="); p != std::string::npos) {
            std::string_view rest = std::string_view(lower).substr(p + 8);
            if (auto n = to_long(rest.substr(0, rest.find_first_of(" ;,>")))) return static_cast<int>(*n);
        }
    }
    if (auto e = header(msg, "Expires")) {
        if (auto n = to_long(*e)) return static_cast<int>(*n);
    }
    return std::nullopt;
}

std::string new_branch() {
    // The fixed prefix is the marker by which SIP recognises a branch as a transaction id.
    return "z9hG4bK" + std::to_string(random_in(100000, 999999));
}
std::string new_tag() {
    return std::to_string(random_in(100000, 999999));
}
std::string new_call_id(std::string_view host) {
    return std::to_string(random_in(1000000, 9999999)) + "@" + std::string(host);
}

std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                            std::string_view nonce, std::string_view method, std::string_view uri) {
    const std::string ha1 =
        common::md5_hex(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
    const std::string ha2 = common::md5_hex(std::string(method) + ":" + std::string(uri));
    // This is the digest form without qop, so no client nonce or counter enters the hash. method
    // and uri must be those of the request that carries the credentials, or the server computes a
    // different value.
    return common::md5_hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

std::string digest_credentials(std::string_view user, std::string_view realm, std::string_view password,
                               std::string_view nonce, std::string_view method, std::string_view uri) {
    return "Digest username=\"" + std::string(user) + "\", realm=\"" + std::string(realm) + "\", nonce=\"" +
           std::string(nonce) + "\", uri=\"" + std::string(uri) + "\", response=\"" +
           digest_response(user, realm, password, nonce, method, uri) + "\"";
}

std::string build(const Request& r) {
    std::string out = r.request_line + "\r\n";
    // The empty rport asks the receiver to fill in the port it saw, which via_address can then
    // read from the response.
    out += "Via: SIP/2.0/UDP " + r.via_host + ":" + std::to_string(r.via_port) + ";branch=" + r.branch +
           ";rport\r\n";
    out += "Max-Forwards: 70\r\n";
    out += "From: " + r.from + "\r\n";
    out += "To: " + r.to + "\r\n";
    out += "Call-ID: " + r.call_id + "\r\n";
    out += "CSeq: " + r.cseq + "\r\n";
    // Each entry must be a complete "Name: value" line without its line end.
    for (const auto& h : r.headers) out += h + "\r\n";
    // Counted in bytes from the body itself, so an empty body gives 0. The second line break is
    // the empty line that closes the headers.
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    out += r.body;
    return out;
}

std::string build_response(std::string_view request, std::string_view status_line, std::string_view local_tag,
                           bool add_to_tag, const ResponseFallbacks& fb,
                           const std::vector<std::string>& headers, std::string_view body) {
    std::string to = header(request, "To").value_or(fb.from_to);
    // A To that already has a tag belongs to an existing dialog and stays as it is. Otherwise
    // "<sip:1@host>" with local tag 123456 becomes "<sip:1@host>;tag=123456".
    if (add_to_tag && tag_of(to).empty() && !local_tag.empty()) to += ";tag=" + std::string(local_tag);
    std::string out = std::string(status_line) + "\r\n";
    // Every Via in order: a proxy in the path needs its own and the ones below it.
    std::vector<std::string> vias;
    for_each_header_line(request, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (iequals(key, "Via")) vias.push_back(common::trim(line.substr(colon + 1)));
        // Returning false even after a match keeps the walk going, whereas header() would stop at
        // the first Via.
        return false;
    });
    if (vias.empty()) vias.push_back(fb.via);
    for (const auto& via : vias) out += "Via: " + via + "\r\n";
    // The values are echoed from the request so that the sender can match the response to it; the
    // fallbacks serve only for headers the request lacks.
    out += "From: " + header(request, "From").value_or(fb.from_to) + "\r\n";
    out += "To: " + to + "\r\n";
    out += "Call-ID: " + header(request, "Call-ID").value_or(fb.call_id) + "\r\n";
    out += "CSeq: " + header(request, "CSeq").value_or(fb.cseq) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace qiv::telephony::sip
