// The addresses radio discovery tries and accepts, for the forms station addresses come in.
#include <gtest/gtest.h>

#include "web/media/radio_discovery.hpp"

using qiv::web::media::_is_playable_stream_url;
using qiv::web::media::radio_api_candidates;

// Whole lists are compared, so order, number and repeats all count. The order matters because the
// console asks the addresses in turn and stops at the first that gives a station.
TEST(RadioDiscovery, EveryAddressFormTriesTheStationsApiInOrder) {
    struct Case {
        std::string given;
        std::vector<std::string> tried;
    };
    // In the second case the port is kept everywhere and the trailing slash is not part of the
    // code "jazz", yet the page itself is tried with its slash. In the third, "rock.json" gives
    // the code "rock". A bare /api/nowplaying is both the given address and the server's list, so
    // it appears once.
    const std::vector<Case> cases = {
        {"https://r.example/public/jazz",
         {"https://r.example/api/nowplaying/jazz", "https://r.example/api/nowplaying_static/jazz.json",
          "https://r.example/public/jazz", "https://r.example/api/nowplaying"}},
        // No scheme: https is assumed.
        {"r.example:8000/public/jazz/",
         {"https://r.example:8000/api/nowplaying/jazz",
          "https://r.example:8000/api/nowplaying_static/jazz.json", "https://r.example:8000/public/jazz/",
          "https://r.example:8000/api/nowplaying"}},
        // An API address first, its code without ".json", no repeats.
        {"http://r.example/api/nowplaying_static/rock.json",
         {"http://r.example/api/nowplaying_static/rock.json", "http://r.example/api/nowplaying/rock",
          "http://r.example/api/nowplaying"}},
        {"http://r.example/api/nowplaying/rock",
         {"http://r.example/api/nowplaying/rock", "http://r.example/api/nowplaying_static/rock.json",
          "http://r.example/api/nowplaying"}},
        {"http://r.example/api/nowplaying", {"http://r.example/api/nowplaying"}},
        {"http://r.example/", {"http://r.example/", "http://r.example/api/nowplaying"}},
        // No host at all: the address alone.
        {"https:///x", {"https:///x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(radio_api_candidates(c.given), c.tried) << c.given;
}

TEST(RadioDiscovery, OnlyHttpAddressesWithAHostArePlayable) {
    for (const auto& [url, playable] :
         std::vector<std::pair<std::string, bool>>{{"http://s.example/live", true},
                                                   {"HTTPS://s.example:8443/a", true},
                                                   {" https://s.example ", true},
                                                   {"https://", false},
                                                   {"https:///path", false},
                                                   {"ftp://s.example/a", false},
                                                   {"s.example/live", false},
                                                   {"", false}})
        EXPECT_EQ(_is_playable_stream_url(url), playable) << url;
}
