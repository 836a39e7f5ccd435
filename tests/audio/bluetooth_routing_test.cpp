// Bluetooth source choice and profiles over pactl listings as PulseAudio and PipeWire print
// them, with a fake pactl on PATH that records what it was asked.
#include "audio/bluetooth_routing.hpp"

#include "audio/capture_sources.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

namespace qiv::audio {
namespace {

// Long-listing blocks of sources by name.
const std::map<std::string, std::string> kSourceBlocks = {
    {"hw_out.monitor",
     "\tName: hw_out.monitor\n\tDescription: Monitor of Built-in Audio Analog Stereo\n"
     "\tProperties:\n\t\tdevice.description = \"Monitor of Built-in Audio Analog Stereo\"\n"},
    {"alsa_input.pci-0000_00_1f.3.analog-stereo",
     "\tName: alsa_input.pci-0000_00_1f.3.analog-stereo\n\tProperties:\n\t\tdevice.bus = \"pci\"\n"
     "\t\tmedia.class = \"Audio/Source\"\n"},
    {"QIVOnlineMusicSink.monitor",
     "\tName: QIVOnlineMusicSink.monitor\n\tProperties:\n"
     "\t\tdevice.description = \"Monitor of Phone mirror\"\n"},
    {"bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink.monitor",
     "\tName: bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink.monitor\n\tDescription: Monitor of Phone\n"
     "\tProperties:\n\t\tdevice.description = \"Monitor of Phone\"\n"},
    {"bluez_source.AA_BB_CC_DD_EE_FF.a2dp_source",
     "\tName: bluez_source.AA_BB_CC_DD_EE_FF.a2dp_source\n\tProperties:\n\t\tdevice.bus = \"bluetooth\"\n"},
    {"bluez_source.AA_BB_CC_DD_EE_FF.headset_head_unit",
     "\tName: bluez_source.AA_BB_CC_DD_EE_FF.headset_head_unit\n\tProperties:\n\t\tdevice.bus = "
     "\"bluetooth\"\n"},
    // PipeWire's names.
    {"bluez_input.AA_BB_CC_DD_EE_FF.2",
     "\tName: bluez_input.AA_BB_CC_DD_EE_FF.2\n\tProperties:\n"
     "\t\tapi.bluez5.address = \"AA:BB:CC:DD:EE:FF\"\n"
     "\t\tapi.bluez5.profile = \"a2dp-source\"\n"
     "\t\tmedia.class = \"Audio/Source\"\n"},
    {"bluez_input.AA_BB_CC_DD_EE_FF.0",
     "\tName: bluez_input.AA_BB_CC_DD_EE_FF.0\n\tProperties:\n"
     "\t\tapi.bluez5.profile = \"headset-head-unit\"\n"
     "\t\tmedia.class = \"Audio/Source\"\n"},
};
const char* kSinks =
    "Sink #0\n\tName: hw_out\n\tProperties:\n\t\tdevice.description = \"Built-in Audio\"\n"
    "Sink #1\n\tName: bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink\n\tProperties:\n"
    "\t\tdevice.bus = \"bluetooth\"\n\t\tdevice.description = \"Phone\"\n";
// One card for each state the profile code must tell apart: a wired card it leaves alone, a
// Bluetooth card on the headset profile, and a Bluetooth card that is off. The call counts further
// down depend on there being two bluez cards here.
const char* kCards =
    "Card #0\n\tName: alsa_card.pci\n\tActive Profile: output:analog-stereo\n"
    "Card #3\n\tName: bluez_card.AA_BB_CC_DD_EE_FF\n\tActive Profile: headset_head_unit\n"
    "\tProperties:\n\t\tdevice.description = \"Phone\"\n"
    "Card #4\n\tName: bluez_card.11_22_33_44_55_66\n\tActive Profile: off\n";

struct Listings {
    std::string short_list, long_list;
};
// Builds both listings from one list of names so they cannot disagree. A name that has no entry in
// kSourceBlocks makes at() throw, so a new case needs its block added there first.
Listings listings(const std::vector<std::string>& names) {
    Listings l;
    int i = 0;
    for (const auto& n : names) {
        // The index is raised only in the next statement, so a source has the same number in both
        // listings: the first name gives "0" here and "Source #0" there.
        l.short_list += std::to_string(i) + "\t" + n + "\tmodule-x.c\ts16le 2ch 44100Hz\tSUSPENDED\n";
        l.long_list += "Source #" + std::to_string(i++) + "\n" + kSourceBlocks.at(n);
    }
    return l;
}

TEST(BluetoothSource, ChoiceOverListings) {
    const std::string a2dp = "bluez_source.AA_BB_CC_DD_EE_FF.a2dp_source";
    const std::string monitor = "bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink.monitor";
    const std::string mic = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    // The A2DP source wins even though the monitor is listed before it, and the monitor is the
    // fallback, also when the sink listing is empty. A headset source is no fallback: that row
    // ends with no choice. In the PipeWire row the two names differ just in their suffix, and the
    // expected .2 is the one whose properties say a2dp-source.
    const struct {
        std::vector<std::string> sources;
        std::string sinks;
        std::optional<std::string> chosen;
    } cases[] = {
        {{"hw_out.monitor", mic, monitor, a2dp, "QIVOnlineMusicSink.monitor"}, kSinks, a2dp},
        {{"hw_out.monitor", mic, monitor, "QIVOnlineMusicSink.monitor"}, kSinks, monitor},
        {{monitor}, "", monitor},
        {{"hw_out.monitor", mic, "QIVOnlineMusicSink.monitor"}, kSinks, std::nullopt},
        {{"bluez_source.AA_BB_CC_DD_EE_FF.headset_head_unit", mic}, kSinks, std::nullopt},
        {{"bluez_input.AA_BB_CC_DD_EE_FF.0", "bluez_input.AA_BB_CC_DD_EE_FF.2"},
         "",
         "bluez_input.AA_BB_CC_DD_EE_FF.2"},
        {{}, kSinks, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto l = listings(c.sources);
        std::vector<std::string> skipped;
        const auto got = choose_bluetooth_source(l.short_list, l.long_list, c.sinks, kCards, kOnlineMusicSink,
                                                 [&](const std::string& line) { skipped.push_back(line); });
        EXPECT_EQ(got, c.chosen) << l.short_list;
        for (const auto& line : skipped) EXPECT_TRUE(line.starts_with("⏭️ Ignoring non-music")) << line;
    }
}

// pactl with canned listings; `set-card-profile` answers from `takes` (card profile -> ok).
struct FakePactl {
    // Must stay above path, whose initializer calls tools.path(): members are built in declaration
    // order. They are destroyed in reverse, so the PATH override ends before the fake tools do.
    test::FakeTools tools{{"pactl"}};
    test::ScopedEnv path{"PATH", tools.path()};
    // By default a profile switch fails with status 1. A test then registers a narrower pattern
    // for the one switch that should succeed, and its expectations rely on that later pattern
    // winning over this wildcard.
    FakePactl() { tools.on("pactl", "list cards", kCards).on("pactl", "set-card-profile *", "", 1); }
    std::vector<std::string> profile_calls() {
        std::vector<std::string> out;
        for (const auto& args : tools.calls("pactl"))
            if (!args.empty() && args[0] == "set-card-profile") out.push_back(args[1] + " " + args[2]);
        return out;
    }
};

TEST(BluetoothProfiles, HeadsetSwitchAndA2dpCheck) {
    {
        FakePactl pactl;
        // The third name tried is the one that succeeds, so the expected calls hold two refusals
        // and then a2dp_sink, with nothing after it.
        pactl.tools.on("pactl", "set-card-profile bluez_card.AA_BB_CC_DD_EE_FF a2dp_sink", "");
        BluetoothRouting routing({});
        routing.disable_bluetooth_mic_profile();
        // Only the card on the headset profile, up to the first profile it takes.
        EXPECT_EQ(pactl.profile_calls(),
                  (std::vector<std::string>{"bluez_card.AA_BB_CC_DD_EE_FF a2dp_source",
                                            "bluez_card.AA_BB_CC_DD_EE_FF a2dp-source",
                                            "bluez_card.AA_BB_CC_DD_EE_FF a2dp_sink"}));
    }
    {
        // The A2DP check also switches the card that is "off"; nothing takes a profile here.
        FakePactl pactl;
        BluetoothRouting routing({});
        EXPECT_FALSE(routing._ensure_bluetooth_a2dp_profile());
        // Both Bluetooth cards qualify, one on the headset profile and one off, and both refuse
        // whatever is tried: 2 cards times 6 profile names gives 12 calls. Adding a profile name
        // to the routing code changes this count.
        EXPECT_EQ(pactl.profile_calls().size(), 12u);
        EXPECT_EQ(pactl.profile_calls().back(), "bluez_card.11_22_33_44_55_66 a2dp-sink-aac");
    }
    {
        FakePactl pactl;
        // The headset card still refuses everything, so true here means one card taking a profile
        // is enough.
        pactl.tools.on("pactl", "set-card-profile bluez_card.11_22_33_44_55_66 a2dp-source", "");
        BluetoothRouting routing({});
        EXPECT_TRUE(routing._ensure_bluetooth_a2dp_profile());
    }
    {
        // No pactl at all: no source, no switch, nothing thrown.
        test::ScopedEnv path("PATH", "/nonexistent");
        BluetoothRouting routing({});
        EXPECT_FALSE(routing._ensure_bluetooth_a2dp_profile());
        EXPECT_FALSE(routing.get_bluetooth_pulse_source(true));
    }
}

TEST(BluetoothLoopbacks, WhichModulesGo) {
    const std::string modules =
        "Module #7\n\tName: module-loopback\n\tArgument: source=bluez_source.X.a2dp_source sink=hw_out\n"
        "Module #3\n\tName: module-loopback\n\tArgument: source=x sink=y "
        "sink_input_properties=media.name=qiv_bt_console_mirror\n"
        "Module #9\n\tName: module-loopback\n\tArgument: source=bluez_source.X "
        "sink_input_properties=media.name=qiv_bt_rtp_capture\n"
        "Module #12\n\tName: module-loopback\n\tArgument: source=alsa_input sink=hw_out\n"
        "Module #2\n\tName: module-bluetooth-policy\n\tArgument: \n"
        "Module #14\n\tName: module-loopback\n\tArgument: source=x sink_input_properties=media.role=music\n"
        "Module #5\n\tName: module-loopback\n\tArgument: source=y "
        "sink_input_properties=media.name=qiv_bt_rtp_capture\n";
    // Listing order is kept. Module 7 goes for its bluez source, 3 for the console mirror tag and
    // 14 for media.role=music, although 3 and 14 name no bluez source. Module 9 reads from a bluez
    // source too but stays because of its RTP capture tag; 12 has no Bluetooth mark, and 2 is not
    // a loopback.
    EXPECT_EQ(bt_hw_loopback_modules(modules), (std::vector<std::string>{"7", "3", "14"}));
    // Here the order is ascending, not that of the listing, where 9 comes before 5. The source
    // plays no part: 5 reads from y and still matches by its tag.
    EXPECT_EQ(tagged_loopback_modules(modules, kBtRtpCaptureTag), (std::vector<std::string>{"5", "9"}));
    EXPECT_EQ(tagged_loopback_modules(modules, kBtConsoleMirrorTag), (std::vector<std::string>{"3"}));
}

}  // namespace
}  // namespace qiv::audio
