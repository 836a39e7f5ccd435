/*
 * Feeds literal SIP text to the parsing and building functions and compares the exact results.
 * Most inputs hold a near miss, such as a similar header name, a missing port or a header-like
 * body line, next to the value that must be found. The last test goes the other way and builds a
 * whole response from a request, with fallbacks for what the request lacks.
 */
#include <gtest/gtest.h>

#include "telephony/sip_message.hpp"

using namespace qiv::telephony;

namespace {

// The compact "v:" line and "Call-IDx" stand before the headers they resemble, so a lookup by
// first letter or by prefix would return the wrong value.
const std::string kResponse =
    "SIP/2.0 401 Unauthorized\r\n"
    "v: SIP/2.0/UDP 10.9.9.9:5070;branch=z9hG4bKcompact\r\n"
    "via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1;rport=5099\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2\r\n"
    "Call-IDx: not-this-one\r\n"
    "call-id: 1234567@192.168.1.20\r\n"
    "CSEQ:   2 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\"\r\n"
    "Content-Length: 13\r\n"
    "\r\n"
    "Expires: 0\r\n";

}  // namespace

TEST(SipMessage, HeadersByFullNameAnyCaseFirstWins) {
    // The "v:" line is passed over, and of the two full names the earlier one wins although it is
    // written in lower case.
    EXPECT_EQ(sip::header(kResponse, "Via").value(),
              "SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1;rport=5099");
    EXPECT_EQ(sip::header(kResponse, "Call-ID").value(), "1234567@192.168.1.20");
    // A header-like line in the body is not a header.
    EXPECT_FALSE(sip::header(kResponse, "Expires"));
    auto cs = sip::cseq(kResponse);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->number, 2);
    EXPECT_EQ(cs->method, "REGISTER");
    EXPECT_EQ(sip::status_code(kResponse), 401);
    EXPECT_EQ(sip::status_reason("SIP/2.0 403\r\n\r\n"), "Unknown error");
    EXPECT_FALSE(sip::status_code("SIP/2.0 OK Fine\r\n\r\n"));
    EXPECT_FALSE(sip::status_code("OPTIONS sip:a@b SIP/2.0\r\n\r\n"));
    EXPECT_EQ(sip::quoted_param(kResponse, "nonce").value(), "n1");
}

TEST(SipMessage, ViaAddress) {
    struct Case {
        const char* via;
        std::optional<sip::Endpoint> want;
    };
    // A filled rport beats the written port (6000 over 5070), an empty one leaves 5070, and no
    // port at all means 5060. A host name gives no endpoint, even with a port.
    const Case cases[] = {
        {"SIP/2.0/UDP 192.168.1.5:5070;branch=z9hG4bK1;rport=6000", sip::Endpoint{"192.168.1.5", 6000}},
        {"SIP/2.0/UDP 192.168.1.5:5070;branch=z9hG4bK1;rport", sip::Endpoint{"192.168.1.5", 5070}},
        {"SIP/2.0/UDP 192.168.1.5;branch=z9hG4bK1", sip::Endpoint{"192.168.1.5", 5060}},
        {"SIP/2.0/UDP door.local:5060;branch=z9hG4bK1", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sip::via_address(c.via), c.want) << c.via;
}

TEST(SipMessage, TagsCallerAndGrantedExpiry) {
    EXPECT_EQ(sip::tag_of("<sip:100@pbx>;tag=abc;x=1"), "abc");
    EXPECT_EQ(sip::tag_of("<sip:100@pbx>"), "");
    EXPECT_EQ(sip::caller_of("\"Door\" <sip:103@192.168.1.5:5060>;tag=1"), "103");
    // Without a user part the host stands in for the caller.
    EXPECT_EQ(sip::caller_of("<sip:192.168.1.5>"), "192.168.1.5");
    // The expires parameter of Contact (60) outranks the Expires header (3600).
    EXPECT_EQ(
        sip::granted_expires("SIP/2.0 200 OK\r\nContact: <sip:1@h:5>;expires=60\r\nExpires: 3600\r\n\r\n"),
        60);
    EXPECT_EQ(sip::granted_expires("SIP/2.0 200 OK\r\nExpires: 120\r\n\r\n"), 120);
    EXPECT_FALSE(sip::granted_expires("SIP/2.0 200 OK\r\n\r\n"));
}

TEST(SipMessage, DigestWithoutQop) {
    // Without qop no client nonce or counter enters the hash, so these six arguments fix the
    // result.
    EXPECT_EQ(sip::digest_response("alice", "test.example", "secret", "abc123", "REGISTER", "sip:127.0.0.7"),
              "32cf6cd178d3a4ad87a1536cb0974585");
}

TEST(SipMessage, ResponseCopiesRequestAndFallsBack) {
    const std::string options =
        "OPTIONS sip:100@10.0.0.2 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx\r\n"
        "From: <sip:ping@10.0.0.1>;tag=f1\r\n"
        "To: <sip:100@10.0.0.2>\r\n"
        "CSeq: 7 OPTIONS\r\n\r\n";
    const sip::ResponseFallbacks fb{"SIP/2.0/UDP me:5062;branch=z9hG4bKme;rport", "<sip:100@me>", "cid@me",
                                    "1 OPTIONS"};
    // The request lacks only Call-ID, so cid@me is the one fallback used. Its To has no tag and
    // gets t9, while From keeps f1.
    const std::string r =
        sip::build_response(options, "SIP/2.0 200 OK", "t9", true, fb, {"Content-Length: 0"});
    EXPECT_EQ(r,
              "SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx\r\n"
              "From: <sip:ping@10.0.0.1>;tag=f1\r\n"
              "To: <sip:100@10.0.0.2>;tag=t9\r\n"
              "Call-ID: cid@me\r\n"
              "CSeq: 7 OPTIONS\r\n"
              "Content-Length: 0\r\n\r\n");
}
