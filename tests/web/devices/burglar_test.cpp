// Burglar panels in the web console: the merge rules and the shared cache file, the listener's
// topic handling, and the real QIV_UI (web console in its thread) showing a retained panel state
// on its event stream and publishing panel commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/mqtt.hpp"
#include "tests/support/message_log.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/web_backend.hpp"
#include "web/devices/burglar_cache.hpp"
#include "web/devices/burglar_feed.hpp"

using namespace qiv;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Throws on malformed text, so a slip in an expected value stops the test at once instead of
// comparing as a discarded value.
ordered_json J(const char* text) {
    return ordered_json::parse(text);
}

// Returns a copy of the first match, or null if the base is absent. Indexing that null by key
// gives null again, so a missing panel shows up as a failed EXPECT and not as a crash.
ordered_json panel_named(const ordered_json& panels, const std::string& base) {
    for (const auto& p : panels)
        if (p.value("base", "") == base) return p;
    return nullptr;
}

}  // namespace

TEST(BurglarMerge, PartitionsTakeTheNewerThenTheRicherThenTheLaterCopy) {
    struct Case {
        const char* what;
        // `a` is the earlier copy and `b` the later, which matters when time and score are equal.
        ordered_json a, b, merged;
    };
    // The winning copy is taken whole, with no fields filled in from the loser: at _ts 9 against
    // 5, the empty state stands and the zones are gone. In the last row "3" is junk in both
    // copies, yet its key survives as an empty object.
    const Case cases[] = {
        {"newer wins over richer", J(R"({"1":{"_ts":9,"s":""}})"),
         J(R"({"1":{"_ts":5,"s":"armed","zone":["a","b"]}})"), J(R"({"1":{"_ts":9,"s":""}})")},
        {"equal time: a state and more zones win", J(R"({"1":{"_ts":5,"s":"armed","zone":["a","b"]}})"),
         J(R"({"1":{"_ts":5,"s":"","zone":["a"]}})"), J(R"({"1":{"_ts":5,"s":"armed","zone":["a","b"]}})")},
        {"equal time and score: b wins", J(R"({"1":{"_ts":5,"s":"armed","from":"a"}})"),
         J(R"({"1":{"_ts":5,"s":"stay","from":"b"}})"), J(R"({"1":{"_ts":5,"s":"stay","from":"b"}})")},
        {"devices count", J(R"({"1":{"_ts":5,"dev":[1,2]}})"), J(R"({"1":{"_ts":5,"dev":[1]}})"),
         J(R"({"1":{"_ts":5,"dev":[1,2]}})")},
        {"not an object is missing", J(R"({"1":"junk","2":{"_ts":1},"3":7})"),
         J(R"({"1":{"_ts":1},"3":null})"), J(R"({"1":{"_ts":1},"2":{"_ts":1},"3":{}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(web::devices::_merge_burglar_partitions(c.a, c.b), c.merged);
    }

    // Panel lists: the later-seen snapshot is kept and fills its gaps from the other.
    const auto merged = web::devices::_merge_burglar_panel_lists({
        J(R"([{"base":"burglar-BBBBBB","status":"online","system":{"v":1},"lastSeen":10,
               "partitions":{"1":{"_ts":10,"s":"armed"}}}, 5, {"base":""}])"),
        J(R"([{"base":"burglar-BBBBBB","status":"unknown","system":null,"lastSeen":20,
               "partitions":{"1":{"_ts":20,"s":"disarmed"},"2":{"_ts":20}}},
              {"base":"burglar-AAAAAA","lastSeen":"7"}])"),
    });
    // The snapshot seen at 20 is kept, but its "unknown" and null count as gaps and take "online"
    // and {"v":1} from the one seen at 10. Partitions are merged one by one. The 5 and the empty
    // base are dropped, the text "7" becomes a number, missing fields get defaults, and the list
    // is sorted by base.
    EXPECT_EQ(merged,
              J(R"([{"base":"burglar-AAAAAA","lastSeen":7,"status":"unknown","system":null,"partitions":{}},
                            {"base":"burglar-BBBBBB","status":"online","system":{"v":1},"lastSeen":20,
                             "partitions":{"1":{"_ts":20,"s":"disarmed"},"2":{"_ts":20}}}])"));
}

TEST(BurglarCacheFile, ReadsTheFirstOfTwoDocumentsAndMovesACorruptFileAside) {
    test::TempDir dir("qiv-burglar-cache");
    const web::devices::BurglarCacheFile cache(dir.path() / "burglar_panels_cache.json");
    // A file that does not exist yet is an ordinary start and reads as no panels.
    EXPECT_EQ(cache.read_panels(), ordered_json::array());

    // Two writers at once: the file holds two documents back to back.
    ASSERT_TRUE(common::write_file(cache.path(), R"({"ts":1,"panels":[{"base":"burglar-AAAAAA"},{"x":1}]})"
                                                 R"({"ts":2,"panels":[{"base":"burglar-BBBBBB"}]})"));
    // Reading stops at the end of the first document, so BBBBBB is not seen. The entry {"x":1} is
    // dropped because it has no base.
    EXPECT_EQ(cache.read_panels(), J(R"([{"base":"burglar-AAAAAA"}])"));

    // Cut off before the first document is complete, so there is nothing to rescue, unlike the
    // doubled file above.
    ASSERT_TRUE(common::write_file(cache.path(), "[1, 2"));
    EXPECT_EQ(cache.read_panels(), ordered_json::array());
    EXPECT_FALSE(fs::exists(cache.path()));
    // The content is kept unchanged under the added ".bad" ending, and the normal path is free
    // again for the write below.
    EXPECT_EQ(common::read_file(fs::path(cache.path().string() + ".bad")), "[1, 2");

    ASSERT_TRUE(cache.write(J(R"([{"base":"burglar-CCCCCC"}])"), 12.5));
    EXPECT_EQ(cache.read_panels(), J(R"([{"base":"burglar-CCCCCC"}])"));
}

TEST(BurglarFeed, TopicsAndStatusPayloads) {
    test::TempDir dir("qiv-burglar-feed");
    web::devices::BurglarContext ctx;
    // The feed gets just a directory. No broker is involved; messages are passed straight to the
    // handler the listener uses.
    ctx.support_dir = dir.path();
    web::devices::BurglarFeed feed(ctx);
    struct Message {
        const char* topic;
        const char* payload;
    };
    for (const auto& m : std::initializer_list<Message>{
             {"burglar-ABCDE/status", "online"},          // 5 hex digits
             {"burglar-ABCDEF1234567/status", "online"},  // 13
             {"burglar-AAAAAA/partition/0/state", R"({"s":"armed"})"},
             {"burglar-BBBBBB/status", " \"OnLine\" "},
             {"burglar-CCCCCC/status", "away"},
             {"burglar-DDDDDD/partition/2/state", R"({"s":" Stay ","pgm":"{\"b\":2,\"a\":1}"})"},
         })
        feed._ingest_burglar_mqtt_web(m.topic, m.payload);

    const auto panels = feed._get_burglar_panels_merged();
    // Six messages but four panels: names with 5 or 13 hex digits are refused before anything is
    // stored.
    ASSERT_EQ(panels.size(), 4u) << panels.dump();
    // Partition 0 is not a partition: it only says the panel is there.
    EXPECT_EQ(panel_named(panels, "burglar-AAAAAA")["status"], "online");
    EXPECT_EQ(panel_named(panels, "burglar-AAAAAA")["partitions"], ordered_json::object());
    // Blanks and the quotes inside the payload are stripped and case is ignored, so " \"OnLine\" "
    // reads as online.
    EXPECT_EQ(panel_named(panels, "burglar-BBBBBB")["status"], "online");
    // A word the feed does not know, here "away", counts as offline.
    EXPECT_EQ(panel_named(panels, "burglar-CCCCCC")["status"], "offline");
    const auto part = panel_named(panels, "burglar-DDDDDD")["partitions"]["2"];
    EXPECT_EQ(part["s"], "stay");
    // pgm arrives as text that itself holds JSON. The object is turned into a list ordered by key,
    // not by position: b is 2 and a is 1, which gives [1, 2].
    EXPECT_EQ(part["pgm"], J("[1, 2]"));
    // The message had no zones; readers still get an empty list and need not check for a missing
    // field.
    EXPECT_EQ(part["zone"], ordered_json::array());
    EXPECT_FALSE(feed._burglar_mqtt_any_connected());
}

TEST(BurglarFeed, HydrationFillsTheTableFromTheFileAtMostEveryTwoSeconds) {
    test::TempDir dir("qiv-burglar-hydrate");
    // A clock that moves only on advance() lets the test stand at exactly 1.9 and 2.0 seconds
    // without sleeping.
    auto clock = std::make_shared<common::FakeClock>();
    web::devices::BurglarContext ctx;
    ctx.support_dir = dir.path();
    ctx.clock = clock;
    web::devices::BurglarFeed feed(ctx);
    // Taken now, this is still exact later: the clock does not move before the first hydration, so
    // a panel without a lastSeen gets this very number.
    const auto now_ms = static_cast<long long>(clock->wall_seconds() * 1000);
    // Status messages alone never write the file.
    feed._ingest_burglar_mqtt_web("burglar-AAAAAA/status", "offline");
    feed._ingest_burglar_mqtt_web("burglar-CCCCCC/status", "online");

    const web::devices::BurglarCacheFile file(dir.path() / "burglar_panels_cache.json");
    // One panel for each rule: AAAAAA is online here but offline in the table, BBBBBB is new and
    // has no lastSeen, CCCCCC is offline here but online in the table.
    ASSERT_TRUE(file.write(J(R"([
        {"base": "burglar-AAAAAA", "status": "online", "system": {"fw": 1}, "lastSeen": 500,
         "partitions": {"1": {"_ts": 500, "s": "armed"}}},
        {"base": "burglar-BBBBBB", "status": "unknown"},
        {"base": "burglar-CCCCCC", "status": "offline", "system": null, "lastSeen": 7}])"),
                           1.0));
    // The result counts the panels taken from the file, including those the table already knew.
    EXPECT_EQ(feed._hydrate_burglar_cache_from_file(), 3);
    // Only the table is left to read: the file is gone and the next hydration is too soon.
    fs::remove(file.path());
    const auto table = feed._get_burglar_panels_merged();
    // A file's "online" beats the table's own state; its "offline" does not beat "online".
    EXPECT_EQ(panel_named(table, "burglar-AAAAAA"),
              J(R"({"base": "burglar-AAAAAA", "status": "online", "system": {"fw": 1},
                    "partitions": {"1": {"_ts": 500, "s": "armed"}}, "lastSeen": 500})"));
    EXPECT_EQ(panel_named(table, "burglar-BBBBBB")["lastSeen"], now_ms);
    EXPECT_EQ(panel_named(table, "burglar-BBBBBB")["status"], "unknown");
    EXPECT_EQ(panel_named(table, "burglar-CCCCCC")["status"], "online");
    // lastSeen follows the file even where the status does not: CCCCCC stays online by the table's
    // word but takes the file's 7.
    EXPECT_EQ(panel_named(table, "burglar-CCCCCC")["lastSeen"], 7);

    ASSERT_TRUE(file.write(J(R"([{"base": "burglar-DDDDDD", "lastSeen": 9}])"), 2.0));
    // At 1900 ms the new file is left unread and the result is 0. Another 100 ms makes exactly
    // 2000, which is already enough, so the limit is inclusive.
    clock->advance(1900ms);
    EXPECT_EQ(feed._hydrate_burglar_cache_from_file(), 0);
    clock->advance(100ms);
    EXPECT_EQ(feed._hydrate_burglar_cache_from_file(), 1);
}

// The steps build on one another: a panel from disk, then a live one, refused commands, accepted
// commands and finally a lost broker. The checks on the log's size count on nothing having been
// published earlier.
TEST(BurglarProcess, RetainedPanelStateReachesTheStreamAndCommandsReachThePanel) {
    test::BrokerOptions bo;
    bo.websocket = false;
    bo.tcp_port = 1883;
    test::MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.start()) << broker.error();
    test::WebBackend console("qiv-burglar-process");
    // A panel the console saw before its restart, known only from the shared cache file.
    ASSERT_TRUE(common::write_file(console.support() / "burglar_panels_cache.json",
                                   R"({"ts": 1.5, "panels": [{"base": "burglar-123456", "status": "offline",
                                       "system": {"fw": "2.1"}, "partitions": {}, "lastSeen": 1000}]})"));
    // The cache file has to be in place before this, because hydration is a start-up step.
    ASSERT_TRUE(console.start()) << console.out().text();
    // The web console answers before the start-up step that hydrates the panels.
    ASSERT_TRUE(console.out().wait_for("✅ Burglar panels hydrated from disk cache (1)", 30s))
        << console.out().text();

    // A raw socket, because an event stream does not end and a request that waits for the full
    // reply would not return.
    auto stream = test::TestSocket::connect(console.port());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write("GET /api/burglar/stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto head = stream->read_until("\r\n\r\n", 30s);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("200"), std::string::npos) << *head;
    EXPECT_NE(head->find("text/event-stream"), std::string::npos) << *head;
    // The next "data:" event, parsed.
    const auto next_event = [&]() -> ordered_json {
        // Blocks without a "data: " line are skipped, so a comment or keep-alive is not taken for
        // an event. A timeout or closed stream gives null, which ends the loops that call this.
        while (true) {
            const auto event = stream->read_until("\n\n", 30s);
            if (!event) return nullptr;
            const auto data = event->find("data: ");
            // Skips the six characters of "data: ". The line breaks left at the end are whitespace
            // to the JSON parser.
            if (data != std::string::npos) return ordered_json::parse(event->substr(data + 6));
        }
    };
    // Nothing has changed since connecting, so this event is the snapshot a new reader is given,
    // and the panel known from disk must be in it.
    const auto first = next_event();
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["type"], "burglar_panels");
    EXPECT_FALSE(panel_named(first["panels"], "burglar-123456").is_null()) << first.dump();

    test::MessageLog log;  // outlives the client that records into it
    common::MqttClient watcher(broker.client_options());
    watcher.set_message_callback(log.recorder());
    ASSERT_TRUE(watcher.connect(10s).ok());
    // Only command topics, so the state this same client publishes next does not come back into
    // the log. The checks by index below depend on that.
    ASSERT_TRUE(watcher.subscribe("+/partition/+/cmd", 1).wait(5s));
    ASSERT_TRUE(watcher
                    .publish("burglar-ABCDEF/partition/1/state",
                             R"({"s":" ARMED ","zone":{"2":"b","10":"c","1":"a"},"name":"Hall"})", 1, true)
                    .wait(5s));
    ordered_json shown;
    // Earlier events may not know the panel yet, so read on until one names it. Each read waits up
    // to 30 seconds, and a silent stream ends the loop with `shown` still null.
    for (auto event = next_event(); !event.is_null(); event = next_event()) {
        shown = panel_named(event["panels"], "burglar-ABCDEF");
        if (!shown.is_null()) {
            EXPECT_EQ(event["type"], "burglar_panels");
            break;
        }
    }
    ASSERT_FALSE(shown.is_null()) << "no event named the panel";
    // No status message was sent for this panel; a partition's state is enough to mark it online.
    EXPECT_EQ(shown["status"], "online");
    EXPECT_EQ(shown["partitions"]["1"]["s"], "armed");
    // The zones are ordered by number: 1, 2, 10 gives a, b, c. Sorted as text, "10" would come
    // before "2" and the result would be a, c, b.
    EXPECT_EQ(shown["partitions"]["1"]["zone"], J(R"(["a","b","c"])"));
    EXPECT_EQ(shown["partitions"]["1"]["name"], "Hall");

    const auto listed = console.request("GET", "/api/burglar/panels");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    const auto list = ordered_json::parse(listed.body);
    EXPECT_EQ(list["success"], true);
    EXPECT_EQ(list["mqtt_connected"], true);
    EXPECT_EQ(panel_named(list["panels"], "burglar-ABCDEF")["partitions"]["1"]["s"], "armed");
    // The panel from disk has sent nothing since the start and still keeps its system data beside
    // the live one.
    EXPECT_EQ(panel_named(list["panels"], "burglar-123456")["system"], J(R"({"fw":"2.1"})"));

    // Refusals publish nothing.
    struct Refusal {
        const char* body;
        const char* error;
    };
    // Each body goes wrong in one place, so the error names the check that stopped it. A pin of
    // blanks counts as missing, and a pgm state must be a number or its text: "on" fails here
    // where "1" passes below.
    for (const auto& r : std::initializer_list<Refusal>{
             {R"({"base":"burglar-ABCDE","partition":1,"type":"area","state":"arm","pin":"1"})",
              "invalid_base"},
             {R"({"base":"burglar-ABCDEF/x","partition":1,"type":"area","state":"arm","pin":"1"})",
              "invalid_base"},
             {R"({"base":"burglar-ABCDEF","partition":0,"type":"area","state":"arm","pin":"1"})",
              "invalid_partition"},
             {R"({"base":"burglar-ABCDEF","partition":1,"type":"zone","state":"arm"})", "invalid_type"},
             {R"({"base":"burglar-ABCDEF","partition":1,"type":"area","state":"open","pin":"1"})",
              "invalid_state"},
             {R"({"base":"burglar-ABCDEF","partition":1,"type":"area","state":"disarm","pin":"  "})",
              "pin_required"},
             {R"({"base":"burglar-ABCDEF","partition":1,"type":"pgm","id":"x","state":1})", "invalid_pgm"},
             {R"({"base":"burglar-ABCDEF","partition":1,"type":"pgm","id":2,"state":"on"})",
              "invalid_pgm_state"},
         }) {
        SCOPED_TRACE(r.body);
        const auto answer = console.request("POST", "/api/burglar/command", r.body);
        EXPECT_EQ(answer.status, 400);
        // The whole body is compared, so an extra field would fail as well.
        EXPECT_EQ(ordered_json::parse(answer.body), ordered_json({{"success", false}, {"error", r.error}}));
    }

    struct Sent {
        const char* body;
        const char* topic;
        const char* payload;
    };
    // Input is tidied before it is sent: the base is trimmed, partition "1" is accepted as text,
    // "Area" is lowered and the numeric pin goes out as text. "SOS" needs no pin and its payload
    // has none. The pgm state "1" goes out as the number 1.
    const Sent sent[] = {
        {R"({"base":" burglar-ABCDEF ","partition":"1","type":"Area","state":"disarm","pin":1234})",
         "burglar-ABCDEF/partition/1/cmd", R"({"type":"area","state":"disarm","pin":"1234"})"},
        {R"({"base":"burglar-ABCDEF","partition":2,"type":"area","state":"SOS"})",
         "burglar-ABCDEF/partition/2/cmd", R"({"type":"area","state":"sos"})"},
        {R"({"base":"burglar-ABCDEF","partition":1,"type":"pgm","id":3,"state":"1"})",
         "burglar-ABCDEF/partition/1/cmd", R"({"type":"pgm","id":3,"state":1})"},
    };
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE(sent[i].body);
        const auto answer = console.request("POST", "/api/burglar/command", sent[i].body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(ordered_json::parse(answer.body),
                  ordered_json({{"success", true}, {"topic", sent[i].topic}}));
        // Waiting for each command before sending the next ties log entry i to command i. A
        // message from one of the refusals above would sit at index 0 and fail the first
        // comparison.
        ASSERT_TRUE(test::wait_until([&] { return log.all().size() > i; }, 10s));
        EXPECT_EQ(log.all()[i].topic, sent[i].topic);
        EXPECT_EQ(log.all()[i].payload, sent[i].payload);
        EXPECT_FALSE(log.all()[i].retained);
    }
    // The exact count also catches a command that was published twice.
    EXPECT_EQ(log.all().size(), std::size(sent));
    // Searches for the quoted key and not for digits, so a logged payload is found whatever pin it
    // carried.
    EXPECT_EQ(console.out().text().find("\"pin\""), std::string::npos) << "a command was logged";

    broker.stop();
    // The console notices the lost connection with some delay. Sending the command before that
    // would leave its outcome to chance.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto r = console.request("GET", "/api/burglar/panels");
            return r.status == 200 && ordered_json::parse(r.body)["mqtt_connected"] == false;
        },
        30s));
    const auto down =
        console.request("POST", "/api/burglar/command",
                        R"({"base":"burglar-ABCDEF","partition":1,"type":"area","state":"arm","pin":"1"})");
    // The command itself is well formed, so the answer is 502 for the broker's absence and not one
    // of the 400 refusals.
    EXPECT_EQ(down.status, 502) << down.body;
    EXPECT_EQ(ordered_json::parse(down.body),
              ordered_json({{"success", false}, {"error", "publish_failed"}}));
}
