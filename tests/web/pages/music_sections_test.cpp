// The music page's speakers, groups and Bluetooth sections in headless chromium on the kiosk:
// a speaker muted and forgotten after a second question, a group made, refused and changed that
// the speaker picker then offers, the phone's player steered through a mock BlueZ, and the
// settings page's Bluetooth card on the same routes.
#include <gtest/gtest.h>

#include "tests/support/mock_bluez.hpp"
#include "tests/support/retained_message.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

// Clicks through the speakers, groups and Bluetooth tabs of one page, and checks each change
// twice: on the page, and where it ends up, which is a file under Support, a retained MQTT message
// or the mock BlueZ. The steps share state and must keep their order: speaker 101 has to exist
// while the group is built, so it is forgotten only afterwards, and the Bluetooth name set on the
// music page is what the settings page must show at the end.
TEST(WebPagesProcess, SpeakerGroupAndBluetoothSections) {
    MockBluez bluez;
    // The mock is started and given its phone and player before the console, which receives the
    // mock's environment when it is created.
    ASSERT_TRUE(bluez.start()) << bluez.error();
    ASSERT_TRUE(bluez.add_phone("AA:BB:CC:DD:EE:01", "Sara"));
    ASSERT_TRUE(bluez.add_player("AA:BB:CC:DD:EE:01", "playing", "آهنگ باران", "Ali"));
    PagesConsole console(program("/web/shell/qiv_console_web"), {}, bluez.env());
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const auto speakers = console.root() / "Support" / "Speakers.txt";
    common::MqttOptions broker;
    broker.host = "127.0.0.1";
    // Reads the file afresh on each call, so it can be polled. A missing file gives JSON null,
    // which is not equal to the empty array expected at the end.
    const auto rows = [&] { return ordered_json::parse(common::read_file(speakers).value_or("null")); };

    WebBrowser b(360, 800);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/music"));
    // The text is dumped as JSON to become a properly quoted script literal, and it must match the
    // visible notice exactly.
    const auto said = [&](const std::string& text) {
        return b.wait_for(
            "const n = document.getElementById('notice');"
            "return !!n && !n.hidden && n.textContent === " +
            ordered_json(text).dump() + ";");
    };

    // Each section is a tab of the page.
    const auto open_tab = [&](const std::string& name) {
        const std::string tab = "[data-tab=\"" + name + "\"]";
        b.run(
            "document.querySelector(arguments[0]).scrollIntoView({block: 'nearest', inline: 'center'});"
            "return true;",
            {tab});
        return b.click(tab) && b.wait_for("return document.querySelector('" + tab +
                                          "').getAttribute('aria-selected') === 'true';");
    };

    // ---- the speaker: mute, then forget after the second question ----
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('[data-tab=speakers]');"));
    ASSERT_TRUE(open_tab("speakers"));
    ASSERT_TRUE(
        b.wait_for("return !!document.querySelector('#speaker-rows li[data-number=\"101\"] .mute');"));
    ASSERT_TRUE(b.click("#speaker-rows li[data-number=\"101\"] .mute"));
    EXPECT_TRUE(said("بی‌صدا"));
    // The fifth field of a speaker's row is its mute flag. The file is polled because the notice
    // alone does not prove that the change was written.
    EXPECT_TRUE(wait_until([&] { return rows()[0][4] == 1; }, 5s)) << rows();

    // ---- a group: made, refused when made again, renamed ----
    ASSERT_TRUE(open_tab("speaker-groups"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('#group-members input[value=\"101\"]');"));
    ASSERT_TRUE(b.type("#group-number", "612"));
    ASSERT_TRUE(b.type("#group-name", "Hall"));
    ASSERT_TRUE(b.click("#group-members input[value=\"101\"]"));
    // The extra members mix a number with a word: 15 is kept and x is dropped, so with the ticked
    // 101 the row shows "101, 15" and the file holds [101, 15].
    ASSERT_TRUE(b.type("#group-more", "15, x"));
    ASSERT_TRUE(b.click("#group-save"));
    ASSERT_TRUE(
        b.wait_for("const li = document.querySelector('#group-rows li[data-number=\"612\"]');"
                   "return !!li && li.textContent.includes('Hall') && li.textContent.includes('101, 15');"));
    // The picker of the player offers it at once.
    EXPECT_TRUE(b.wait_for("return !!document.querySelector('#speaker-list input[value=\"612\"]');"));
    const auto group_file =
        ordered_json::parse(common::read_file(console.root() / "Support" / "Group.txt").value_or("null"));
    ASSERT_EQ(group_file.size(), 1u) << group_file;
    EXPECT_EQ(group_file[0]["Extension.List"], ordered_json({101, 15}));

    ASSERT_TRUE(b.type("#group-number", "612"));
    ASSERT_TRUE(b.click("#group-save"));
    EXPECT_TRUE(said("این شماره گروه قبلاً استفاده شده است"));
    // Saving 612 as a new group was just refused. Opened through its edit button, the same number
    // can be saved again with another name.
    ASSERT_TRUE(b.click("#group-rows li[data-number=\"612\"] .edit"));
    // The form has to be filled from the group before the name is changed, or the late filling
    // could overwrite it.
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('group-name').value === 'Hall' && "
                   "document.querySelector('#group-members input[value=\"101\"]').checked;"));
    // The field is emptied first so that the new name is not typed onto the old one.
    b.run("document.getElementById('group-name').value = ''; return true;");
    ASSERT_TRUE(b.type("#group-name", "Hall B"));
    ASSERT_TRUE(b.click("#group-save"));
    EXPECT_TRUE(
        b.wait_for("return document.querySelector('#group-rows "
                   "li[data-number=\"612\"]').textContent.includes('Hall B');"));
    // The message is retained, so it can be read after it was published. It maps the group's
    // number to its new name.
    EXPECT_TRUE(wait_until(
        [&] { return retained_payload(broker, "smartpanel/group_names") == R"({"612":"Hall B"})"; }, 5s));

    // ---- Bluetooth: the phone's track, next, a new name ----
    ASSERT_TRUE(open_tab("bluetooth"));
    EXPECT_TRUE(b.wait_for("return document.getElementById('bt-track').textContent.includes('آهنگ باران');"));
    EXPECT_EQ(b.run("return document.getElementById('bt-device').textContent;"), "Sara");
    ASSERT_TRUE(b.click("#bt-controls [data-action=next]"));
    EXPECT_TRUE(wait_until([&] { return bluez.calls("Next").size() == 1; }, 5s));
    b.run("document.getElementById('bt-name').value = ''; return true;");
    // The quotes are dropped on the way: Lobby "BT" must reach the adapter as Lobby BT.
    ASSERT_TRUE(b.type("#bt-name", "Lobby \"BT\""));
    ASSERT_TRUE(b.click("#bt-rename"));
    EXPECT_TRUE(said("نام بلوتوث تغییر کرد"));
    EXPECT_TRUE(wait_until([&] { return bluez.alias() == "Lobby BT"; }, 5s)) << bluez.alias().value_or("-");

    // Forget: nothing happens before the question in the page is answered.
    ASSERT_TRUE(open_tab("speakers"));
    ASSERT_TRUE(b.click("#speaker-rows li[data-number=\"101\"] .forget"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    // With the dialog open the speaker must still be in the file.
    EXPECT_EQ(rows().size(), 1u);
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    EXPECT_TRUE(said("بلندگو حذف شد"));
    EXPECT_TRUE(b.wait_for("return !document.getElementById('speaker-rows-empty').hidden;"));
    // The file must hold an empty array; a deleted file would read as null and fail.
    EXPECT_EQ(rows(), ordered_json::array());

    const auto page = b.run(kPageCheck);
    EXPECT_EQ(page["untranslated"], ordered_json::array());
    EXPECT_EQ(page["sideways"], false);
    keep_screenshot(b, "music-sections-fa-360.png");
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    // The settings page's Bluetooth card reads and saves through the same routes.
    ASSERT_TRUE(
        b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/settings_direct?section=bluetooth"));
    ASSERT_TRUE(
        b.wait_for("const i = document.querySelector('input[name=name]');"
                   "return !!i && i.value === 'Lobby BT';"));
    EXPECT_TRUE(b.wait_for(
        "return [...document.querySelectorAll('.rows li')].some((li) => li.textContent.includes('Sara'));"));
    // The current flag is read before the click, and the saved one must be its opposite, so the
    // check works from either starting state.
    const bool visible = bluez.adapter_flag("Discoverable").value_or(false);
    ASSERT_TRUE(b.click("input[name=discoverable]"));
    ASSERT_TRUE(b.click(".actions .primary"));
    EXPECT_TRUE(said("ذخیره شد"));
    EXPECT_TRUE(wait_until([&] { return bluez.adapter_flag("Discoverable") == !visible; }, 5s));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}
