/*
 * Pins the rules that decide who may use a multicast RTP port, from parsing single values up to
 * the full acquire. The early tests feed plain inputs to the parsers. The later ones match port
 * sets against lease rows from other consoles or against a local session table.
 * acquire_speaker_rtp brings these together: given target ports and a policy it either refuses, or
 * stops the holders and waits. A fake clock makes that wait measurable without real delay, and
 * FakeTable logs the order of the hook calls. The last test covers the lease messages.
 */
#include "audio/rtp_session_registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "tests/support/scoped_env.hpp"

namespace qiv::audio {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// An empty port marks the record as stream info, so callers pass rtp_port alone for a stream and
// fill port only for the other kind of record.
SessionView session(std::string id, std::vector<std::string> speakers, std::string rtp_port,
                    std::string port = "") {
    SessionView v;
    v.client_id = std::move(id);
    v.is_stream_info = port.empty();
    v.speakers = std::move(speakers);
    v.rtp_port = std::move(rtp_port);
    v.port = std::move(port);
    return v;
}

// The text is compared byte for byte, so the double blanks between options matter. It is what a
// URL ends with when both the caching and the equalizer fall back.
const std::string kDefaultTail =
    "  --network-caching=100  --audio-filter  equalizer  --equalizer-preamp=12  --equalizer-bands=0 0 0 0 0 "
    "0 0 0 0 0";

// Caching falls back to 100 unless it is a whole number: " 400 " is trimmed and used, "100.5" is
// not. The equalizer is taken whole or not at all: preamp 3 with nine bands also loses the 3 and
// gets the default 12.
TEST(PlayUrl, TokensAndFallbacks) {
    struct Case {
        std::string port, caching;
        std::optional<std::string> preamp, bands;
        std::string want;
    } cases[] = {
        {"601", "100", {}, {}, "rtp://@239.255.1.1:601" + kDefaultTail},
        {"601#2005", "100", {}, {}, "rtp://@239.255.1.1:601" + kDefaultTail},
        {" 105 ", "abc", {}, {}, "rtp://@239.255.1.1:105" + kDefaultTail},
        {"105", "100.5", {}, {}, "rtp://@239.255.1.1:105" + kDefaultTail},
        {"105",
         " 400 ",
         {},
         {},
         "rtp://@239.255.1.1:105  --network-caching=400  --audio-filter  equalizer  --equalizer-preamp=12  "
         "--equalizer-bands=0 0 0 0 0 0 0 0 0 0"},
        {"105", "100", "x", "1 2 3 4 5 6 7 8 9 10", "rtp://@239.255.1.1:105" + kDefaultTail},
        {"105", "100", "3", "1 2 3 4 5 6 7 8 9", "rtp://@239.255.1.1:105" + kDefaultTail},
        {"105", "100", "3", "1 2 NaN 4 5 6 7 8 9 10", "rtp://@239.255.1.1:105" + kDefaultTail},
        {"105", "100", "-3.0", "1,2,3,4,5,6,7,8,9,10",
         "rtp://@239.255.1.1:105  --network-caching=100  --audio-filter  equalizer  --equalizer-preamp=-3  "
         "--equalizer-bands=1 2 3 4 5 6 7 8 9 10"},
    };
    for (const auto& c : cases) {
        // Left empty, these mean "no value given", which differs from a bad text. They only view
        // the strings in c, which live as long as the array.
        std::optional<std::string_view> p, b;
        if (c.preamp) p = *c.preamp;
        if (c.bands) b = *c.bands;
        EXPECT_EQ(build_speaker_play_url(RTP_MULTICAST_IP, c.port, c.caching, p, b), c.want)
            << c.port << " " << c.caching;
    }
}

// Values are rounded to one decimal, limited to -20..20 and written without a trailing ".0", so 25
// gives "20" and -1e3 gives "-20". A small negative keeps its sign: -0.04 becomes "-0". Commas and
// blanks both separate bands and empty pieces are skipped, so "1,,2" is two values. Exactly ten
// finite bands are needed, and one bad value rejects the pair.
TEST(SanitizeEq, PythonFloatsOneDecimalHalfEven) {
    const std::string zeros = "0 0 0 0 0 0 0 0 0 0";
    struct Case {
        std::string preamp, bands;
        std::optional<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"12", zeros, std::make_pair("12", zeros)},
        {" 1.25 ", zeros, std::make_pair("1.2", zeros)},  // exact tie goes to even
        {"0.35", zeros, std::make_pair("0.3", zeros)},    // 0.35 is a hair below the tie
        {"25", zeros, std::make_pair("20", zeros)},
        {"-1e3", zeros, std::make_pair("-20", zeros)},
        {"1_0", zeros, std::make_pair("10", zeros)},
        {"١٢", zeros, std::make_pair("12", zeros)},  // Arabic-Indic digits read as float() reads them
        {".5", "-0.04 0 0 0 0 0 0 0 0 5.", std::make_pair("0.5", "-0 0 0 0 0 0 0 0 0 5")},
        {"12", "1,2,3,4,5,6,7,8,9,10", std::make_pair("12", "1 2 3 4 5 6 7 8 9 10")},
        {"12", "1,,2 3 4 5 6 7 8 9 10", std::make_pair("12", "1 2 3 4 5 6 7 8 9 10")},
        {"inf", zeros, std::nullopt},
        {"nan", zeros, std::nullopt},
        {"x", zeros, std::nullopt},
        {"", zeros, std::nullopt},
        {"1__0", zeros, std::nullopt},
        {"0x10", zeros, std::nullopt},
        {"12", "0 0 0 0 0 0 0 0 0", std::nullopt},
        {"12", "0 0 0 0 0 0 0 0 0 0 0", std::nullopt},
        {"12", "0 0 0 0 0 0 0 0 0 inf", std::nullopt},
        {"12", "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_eq(c.preamp, c.bands), c.want) << c.preamp << " | " << c.bands;

    // Record values: numbers read, null, booleans and arrays rejected.
    EXPECT_EQ(sanitize_eq_values(ordered_json(-3.0), ordered_json(zeros)),
              std::make_pair(std::string("-3"), zeros));
    // True is not read as 1, and an array of ten numbers is refused although the same bands as
    // text pass.
    EXPECT_FALSE(sanitize_eq_values(ordered_json(nullptr), ordered_json(zeros)));
    EXPECT_FALSE(sanitize_eq_values(ordered_json(true), ordered_json(zeros)));
    EXPECT_FALSE(sanitize_eq_values(ordered_json(12), ordered_json::array({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
}

// Source names are trimmed and matched without regard to case. The second argument is used only
// for a name not known, and is 100 when left out.
TEST(ValueRules, CachingAndGain) {
    EXPECT_EQ(caching_ms_for("BT"), 80);
    EXPECT_EQ(caching_ms_for(" paging "), 400);
    EXPECT_EQ(caching_ms_for("tv"), 50);
    EXPECT_EQ(caching_ms_for("music_win"), 200);
    EXPECT_EQ(caching_ms_for("unknown", 250), 250);
    EXPECT_EQ(caching_ms_for("unknown"), 100);

    // The gain is value / scale held to 0..1: 80/100 gives 0.8, 150/100 gives 1.0 and -3/100 gives
    // 0.0. A value that can't be read, or a scale of zero or less, gives full gain. An unreadable
    // scale counts as 100, so 40 with "x" gives 0.4.
    struct Case {
        ordered_json value, scale;
        double want;
    } cases[] = {
        {80, 100, 0.8}, {150, 100, 1.0}, {-3, 100, 0.0},   {5, 10, 0.5},        {"x", 100, 1.0},
        {50, 0, 1.0},   {50, -5, 1.0},   {"40", "x", 0.4}, {nullptr, 100, 1.0}, {"nan", 100, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(ui_volume_to_gain(c.value, c.scale), c.want) << c.value << "/" << c.scale;
    EXPECT_DOUBLE_EQ(ui_volume_to_gain(ordered_json(80)), 0.8);
}

TEST(PortRules, TargetsTokensAndRowPorts) {
    // The label before the colon and everything from "#" on are dropped, so "Hall : 105#2005" is
    // port 105. The second argument joins the same set.
    EXPECT_EQ(normalize_rtp_target_ports(ordered_json::array({"Hall : 105#2005", "106"}), "601#9"),
              (PortSet{"601", "105", "106"}));
    EXPECT_TRUE(normalize_rtp_target_ports(ordered_json::array(), nullptr).empty());
    // A number and a text for the same port meet as one entry, because ports are compared as text.
    EXPECT_EQ(normalize_rtp_target_ports("107", 107), PortSet{"107"});
    // With no port after the colon the trimmed text itself stays as the entry, while an empty text
    // adds nothing.
    EXPECT_EQ(normalize_rtp_target_ports(ordered_json::array({"Hall : ", " 108 ", ""}), ""),
              (PortSet{"Hall :", "108"}));

    // The blank and the slash each become an underscore, since a slash would split the MQTT topic
    // this token ends up in. Length stops at 64, so a hundred sevens come back as 64.
    EXPECT_EQ(re_sub_port_token("10 5/x"), "10_5_x");
    EXPECT_EQ(re_sub_port_token("a.b-c_9"), "a.b-c_9");
    EXPECT_EQ(re_sub_port_token(std::string(100, '7')).size(), 64u);

    // Speakers count only as an array: the plain text "105" is ignored here and just the rtp_port
    // gives 106. A numeric rtp_port is read as its text.
    EXPECT_EQ(client_dict_port_set(ordered_json{{"speakers", "105"}, {"rtp_port", "106#1"}}), PortSet{"106"});
    EXPECT_EQ(client_dict_port_set(ordered_json{{"speakers", {"Desk : 201"}}, {"rtp_port", 601}}),
              (PortSet{"201", "601"}));

    // With rtp_port empty, the record's port still counts next to its speakers, so both 105 and
    // 602 are held.
    const SessionView record = session("azan_1", {"105"}, "", "602");
    EXPECT_EQ(stream_entry_port_set(record), (PortSet{"105", "602"}));
}

// Only the three refusing words, trimmed and in any case, give reject. Everything else tried, an
// empty or unknown word included, gives preempt, so a misspelt policy takes the port over.
TEST(ConflictPolicy, OneReadingForEveryCaller) {
    for (const char* v : {"reject", " DENY ", "noop"})
        EXPECT_EQ(normalize_rtp_conflict_policy(v), "reject") << v;
    for (const char* v : {"preempt", "", "whatever"})
        EXPECT_EQ(normalize_rtp_conflict_policy(v), "preempt") << v;
    test::ScopedEnv env("QIV_RTP_CONFLICT_POLICY", "NoOp");
    EXPECT_EQ(read_rtp_conflict_policy(), "reject");
}

// An explicit is_playing true wins over a stopped status, and false still blocks while the status
// says playing or paused. A record with neither field blocks, so missing data counts as a port in
// use, but a value that is no record does not.
TEST(MergedRows, Blocking) {
    struct Case {
        ordered_json row;
        bool blocks;
    } cases[] = {
        {{{"status", "idle"}}, false},
        {ordered_json::object(), true},
        {{{"status", "Playing"}}, true},
        {{{"is_playing", false}, {"status", "paused"}}, true},
        {{{"is_playing", false}, {"status", "playing "}}, true},
        {{{"is_playing", false}, {"status", "stopped"}}, false},
        {{{"is_playing", true}, {"status", "stopped"}}, true},
        {"not a record", false},
    };
    for (const auto& c : cases) EXPECT_EQ(merged_client_is_blocking_conflict(c.row), c.blocks) << c.row;
}

TEST(MergedRows, LeaseAgeAndOwnLeases) {
    const double now = 1'700'000'000.0;
    auto lease = [&](std::string sid, ordered_json ts) {
        return std::make_shared<const ordered_json>(ordered_json{
            {"server_id", sid}, {"client_id", "c_" + sid}, {"source_type", "music"}, {"ts", ts}});
    };
    // Each lease tries one rule against the limit of 1800 s: 1799 s old stays and 1801 s goes. The
    // caller's own lease "A" and the one with no server id are left out whatever their age.
    LeaseMap reg{{"105", lease("B", now - 1799)},
                 {"106", lease("C", now - 1801)},
                 {"107", lease("D", "not a number")},
                 {"108", lease("A", now)},
                 {"109", lease("", now)}};
    const auto rows = build_merged_from_lease_registry(reg, "A", now, 1800);
    ASSERT_EQ(rows.size(), 2u);
    // The lease body holds no port, so the row takes it from the registry key, both as rtp_port
    // and as the only speaker. The added status "playing" is what makes the row block.
    EXPECT_EQ(rows[0]["rtp_port"], "105");
    EXPECT_EQ(rows[0]["speakers"], ordered_json::array({"105"}));
    EXPECT_EQ(rows[0]["status"], "playing");
    EXPECT_EQ(rows[1]["server_id"], "D");  // an unreadable ts never ages out

    // The 1799 s lease blocks under reject and is preempted under preempt.
    common::FakeClock clock;
    AcquireRequest req;
    req.targets = {"105"};
    // The request keeps a pointer, so rows must outlive each acquire call below. The null hooks
    // leave only these remote rows to conflict with.
    req.merged = &rows;
    req.policy = "reject";
    auto r = acquire_speaker_rtp(nullptr, req, clock);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, DEFAULT_RTP_REJECT_MESSAGE);

    std::vector<ordered_json> sent;
    req.policy = "preempt";
    req.command_publisher = [&](const std::string& j) {
        sent.push_back(ordered_json::parse(j));
        return true;
    };
    // Nothing but the code under test moves the fake clock, so the difference checked below is
    // exactly the pause taken after the stop command.
    const auto t0 = clock.now();
    r = acquire_speaker_rtp(nullptr, req, clock);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remote_stops, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["command"], "stop");
    EXPECT_EQ(sent[0]["client_id"], "c_B");
    EXPECT_EQ(sent[0]["server_id"], "B");
    EXPECT_EQ(sent[0]["cross_console_preempt"], true);
    EXPECT_EQ(clock.now() - t0, 250ms);

    // The 1801 s lease is gone: nothing blocks.
    req.targets = {"106"};
    // Back to reject, because preempt would return ok even if the old lease still blocked.
    req.policy = "reject";
    EXPECT_TRUE(acquire_speaker_rtp(nullptr, req, clock).ok);
}

// A small session table behind the hooks.
struct FakeTable {
    std::vector<SessionView> sessions;
    std::vector<std::string> log;
    bool stop_fails = false;
    // The hooks hold a pointer to this table, so it must stay in place while they are in use.
    LocalSessionHooks hooks() {
        LocalSessionHooks h;
        // Returns a copy, so remove_session can erase entries while the caller walks its list.
        h.list_sessions = [this] { return sessions; };
        h.stop_session = [this](const std::string& id, std::string& err) {
            log.push_back("stop " + id);
            if (stop_fails) err = "boom";
            return !stop_fails;
        };
        h.hard_kill = [this](const std::string& id) {
            log.push_back("kill " + id);
            return true;
        };
        h.remove_session = [this](const std::string& id) {
            log.push_back("remove " + id);
            std::erase_if(sessions, [&](const SessionView& s) { return s.client_id == id; });
        };
        h.report_stopped = [this](const std::string& id, const std::string& reason) {
            log.push_back("status " + id + " " + reason);
        };
        return h;
    }
};

TEST(CoreDecision, LocalConflicts) {
    common::FakeClock clock;
    FakeTable table;
    table.sessions = {session("old", {"105"}, "105"), session("new", {"105"}, "105"),
                      session("other", {"300"}, "300")};
    auto hooks = table.hooks();
    AcquireRequest req;
    // "new" sits on 105 as well, and must not be stopped by its own request. "other" is on 300 and
    // has nothing to do with the target.
    req.excluded_client_id = "new";
    req.targets = normalize_rtp_target_ports(ordered_json::array({"Hall : 105#2005"}), nullptr);

    req.policy = "deny";
    auto r = acquire_speaker_rtp(&hooks, req, clock);
    EXPECT_FALSE(r.ok);
    // The result carries the normalized word, not the "deny" passed in.
    EXPECT_EQ(r.policy, "reject");
    EXPECT_TRUE(table.log.empty());

    req.policy = "preempt";
    const auto t0 = clock.now();
    r = acquire_speaker_rtp(&hooks, req, clock);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.local_stopped, 1);
    EXPECT_EQ(table.log,
              (std::vector<std::string>{"stop old", "remove old", "status old توقف برای آزادسازی پورت RTP"}));
    EXPECT_EQ(clock.now() - t0, 250ms);

    // A failing stop falls back to the kill; the entry goes and counts anyway.
    table.log.clear();
    table.stop_fails = true;
    table.sessions.push_back(session("stuck", {}, "105"));
    // The id given twice is handled once, and the empty reason leaves out the status report, so
    // the log ends at the removal.
    EXPECT_EQ(stop_local_conflict_clients(hooks, {"stuck", "stuck"}, ""), 1);
    EXPECT_EQ(table.log, (std::vector<std::string>{"stop stuck", "kill stuck", "remove stuck"}));

    // No targets: ok at once, nothing asked.
    req.targets.clear();
    table.log.clear();
    const auto t1 = clock.now();
    EXPECT_TRUE(acquire_speaker_rtp(&hooks, req, clock).ok);
    EXPECT_TRUE(table.log.empty());
    // With nothing to free there is no pause either.
    EXPECT_EQ(clock.now(), t1);
}

TEST(Leases, PublishTokensAndSwitch) {
    // One entry per publish: topic, payload, QoS and the retain flag.
    std::vector<std::tuple<std::string, std::string, int, bool>> out;
    RawPublisher pub = [&](const std::string& t, const std::string& p, int q, bool r) {
        out.emplace_back(t, p, q, r);
    };
    // The empty client id goes out as "unknown". Both leases are retained, so a console that
    // subscribes later still learns who holds the port.
    publish_rtp_lease_observability({"601", "10 5/x"}, "A", "", "music", pub, 1.5);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<0>(out[0]), "qiv/rtp/lease/10_5_x");  // sorted port texts
    EXPECT_EQ(std::get<0>(out[1]), "qiv/rtp/lease/601");
    EXPECT_EQ(
        ordered_json::parse(std::get<1>(out[1])),
        (ordered_json{{"server_id", "A"}, {"client_id", "unknown"}, {"source_type", "music"}, {"ts", 1.5}}));
    EXPECT_EQ(std::get<2>(out[1]), 0);
    EXPECT_TRUE(std::get<3>(out[1]));

    out.clear();
    // An empty retained payload makes the broker forget the stored lease. That works only if the
    // topic matches, so the port goes through the same replacement as on publish.
    clear_rtp_lease("10 5/x", pub);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_tuple(std::string("qiv/rtp/lease/10_5_x"), std::string(), 0, true));

    out.clear();
    test::ScopedEnv off("QIV_RTP_LEASE_PUBLISH", " OFF ");
    publish_rtp_lease_observability({"601"}, "A", "c", "music", pub, 1.5);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qiv::audio
