// The camera page in headless chromium on the kiosk: a camera added from the page shows the
// stand-in camera's picture, its name goes in as text, its stored password comes back as "***"
// and stays what it was when the form is saved again; removed after a question in the page.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "tests/support/camera_devices.hpp"
#include "tests/support/lan_devices.hpp"
#include "tests/support/second_namespace.hpp"
#include "tests/support/pages_console.hpp"

using namespace qiv;
using namespace qiv::test;

// One camera goes through adding, editing and removal in that order, and each step builds on the
// one before: the id read from cameras.json after adding fetches the picture again after the edit.
// Results are checked on the page, in the stored file and over the console's own HTTP interface,
// so a page that merely looks right does not pass.
TEST(WebPagesProcess, CameraAddedEditedAndRemovedFromThePage) {
    TempDir dir("qiv-camera-page");
    // The frame is 64 pixels wide, the number the tile checks below expect as naturalWidth; a new
    // size here means changing them too.
    const auto made =
        common::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48",
                     "-frames:v", "1", "-y", (dir.path() / "cam.jpg").string()});
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string jpeg = common::read_file(dir.path() / "cam.jpg").value_or("");
    // The login typed into the form further down must be this one, and jpeg is kept to compare
    // byte for byte with what the console hands back.
    DigestCameraStandIn camera("admin", "p", "/onvif/SnapShot?profile=Profile0s1", jpeg);

    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    // Reads the file anew at each call, so a check sees what is on disk at that moment; a file
    // that does not exist yet counts as an empty camera list.
    const auto stored = [&] {
        return ordered_json::parse(
            common::read_file(console.root() / "Support" / "cameras.json").value_or(R"({"cameras":[]})"));
    };
    const std::string hostile = "<img src=x onerror=alert(1)>";

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/camera_view"));
    // The form is touched only once the empty-list note is in sight, the type list has more than
    // one entry and saving is enabled; typing earlier would race with the page's own loading.
    ASSERT_TRUE(
        b.wait_for("return !document.getElementById('cameras-empty').hidden && "
                   "document.querySelectorAll('#camera-form select[name=cam_type] option').length > 1 && "
                   "!document.getElementById('camera-save').disabled;"));
    // The field is emptied first so that the result does not depend on what it held, as in the
    // edit, where it still has the old name. The name goes unquoted into the selector, so it has
    // to be a plain identifier such as cam_type.
    const auto field = [&](const std::string& name, const std::string& text) {
        const std::string css = "#camera-form [name=" + name + "]";
        b.run("document.querySelector(arguments[0]).value = ''; return true;", {css});
        return b.type(css, text);
    };
    ASSERT_TRUE(field("name", hostile));
    ASSERT_TRUE(field("ip", "127.0.0.1"));
    ASSERT_TRUE(field("port", std::to_string(camera.port())));
    ASSERT_TRUE(field("username", "admin"));
    ASSERT_TRUE(field("password", "p"));
    ASSERT_TRUE(b.click("#camera-save"));

    // The tile: the name as text, the stand-in's picture.
    ASSERT_TRUE(
        b.wait_for("const img = document.querySelector('.camera .snapshot');"
                   "return !!img && img.complete && img.naturalWidth === 64;"))
        << stored();
    // Had the name been taken as markup, the heading would hold an img and lose its text. Only the
    // h3 is searched, because the tile has an img of its own for the picture.
    EXPECT_EQ(b.run("const c = document.querySelector('.camera');"
                    "return [c.querySelector('h3').textContent, c.querySelectorAll('h3 img').length];"),
              ordered_json({hostile, 0}));
    auto cameras = stored()["cameras"];
    ASSERT_EQ(cameras.size(), 1u);
    const std::string id = cameras[0]["id"];
    // The file holds the password in base64, so "p" is expected as "cA==".
    EXPECT_EQ(cameras[0]["password"], common::base64_encode("p"));
    EXPECT_EQ(console.local("GET", "/api/cameras/" + id + "/snapshot").body, jpeg);

    // Edit: the password shows "***"; saved as it stands, the console keeps "p".
    ASSERT_TRUE(b.click(".camera .edit"));
    // Seeing the mask also shows that the form has been filled from the stored camera, so the name
    // typed next is not overwritten by a late fill.
    ASSERT_TRUE(b.wait_for("return document.querySelector('#camera-form [name=password]').value === '***';"));
    ASSERT_TRUE(field("name", "Gate"));
    ASSERT_TRUE(b.click("#camera-save"));
    // While the tile is missing, ?. gives undefined instead of an error, and the wait goes on.
    ASSERT_TRUE(b.wait_for("return document.querySelector('.camera h3')?.textContent === 'Gate';"));
    cameras = stored()["cameras"];
    // Still one entry: saving the edit changed the camera and did not add a second.
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]["password"], common::base64_encode("p"));
    // The id from before the edit still finds the camera.
    EXPECT_EQ(console.local("GET", "/api/cameras/" + id + "/snapshot").body, jpeg);
    ASSERT_TRUE(b.click(".camera .refresh"));
    EXPECT_TRUE(
        b.wait_for("const img = document.querySelector('.camera .snapshot');"
                   "return img.complete && img.naturalWidth === 64;"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    // Has to come before the removal, since the condition needs a tile whose picture has loaded:
    // naturalWidth is 0 until then and undefined without a tile.
    look_in_every_language(b, "cameras",
                           "return !!document.querySelector('.camera .snapshot')?.naturalWidth;");

    // Removed once the question in the page is answered.
    ASSERT_TRUE(b.click(".camera .remove"));
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('dialog.confirm[open]');"));
    // The first click only asks; until "ok" is pressed the camera stays in the file.
    EXPECT_EQ(stored()["cameras"].size(), 1u);
    ASSERT_TRUE(b.click("dialog.confirm button[value=ok]"));
    EXPECT_TRUE(b.wait_for("return !document.getElementById('cameras-empty').hidden;"));
    EXPECT_EQ(stored()["cameras"], ordered_json::array());
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}

// A pushed alarm reaches the open camera-alarms page live, the camera's text as text; the type
// filter asks the console again and keeps only that type.
TEST(WebPagesProcess, CameraAlarmsArriveLiveAndFilter) {
    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    const std::string hostile = "<img src=x onerror=alert(1)>";
    const auto push = [&](const std::string& type, const std::string& osd) {
        return console
            .local("POST", "/api/camera-alarm",
                   ordered_json{{"ip_address", "10.0.0.7"}, {"event_type", type}, {"osd_name", osd}}.dump())
            .status;
    };
    // Sent before the browser opens, so this alarm is in the list the page loads with and is not a
    // live one.
    ASSERT_EQ(push("motiondetection", "Yard"), 200);

    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/camera_alarms"));
    // The second alarm must wait for the live mark; pushed earlier, it could come with the first
    // load and never be marked fresh.
    ASSERT_TRUE(
        b.wait_for("return document.querySelectorAll('#alarm-rows li').length === 1 && "
                   "document.getElementById('alarms-link').dataset.live === 'true';"));

    ASSERT_EQ(push("facedetection", hostile), 200);
    ASSERT_TRUE(b.wait_for("return !!document.querySelector('#alarm-rows li.fresh');"));
    // The text is handed over as an argument, so its characters need no escaping inside the
    // script.
    EXPECT_EQ(b.run("const li = document.querySelector('#alarm-rows li.fresh');"
                    "return [li.dataset.type, li.textContent.includes(arguments[0]), "
                    "li.querySelectorAll('img').length];",
                    {hostile}),
              ordered_json({"facedetection", true, 0}));

    ASSERT_TRUE(b.type("#filter-form [name=event_type]", "motiondetection"));
    ASSERT_TRUE(b.click("#filter-apply"));
    // Of the two alarms only the first fits the filter, and its row without the fresh mark shows
    // it came from the list, not as a live arrival.
    EXPECT_TRUE(
        b.wait_for("const rows = [...document.querySelectorAll('#alarm-rows li')];"
                   "return rows.length === 1 && rows[0].dataset.type === 'motiondetection' && "
                   "!rows[0].classList.contains('fresh');"));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});

    // Two rows are expected again, so the condition holds only with the filter gone.
    look_in_every_language(b, "camera-alarms",
                           "return document.querySelectorAll('#alarm-rows li').length === 2;");
}

// A camera answering the LAN scan from another host shows on the page once searched for;
// picking it fills the add form with its address, family and model.
TEST(WebPagesProcess, CameraFoundOnTheLanFromThePage) {
    ZorvanReplyFields camera;
    camera.ip = {10, 77, 0, 4};
    camera.mac = {0x02, 0x7A, 0xC3, 0x0C, 0x0A, 0x04};
    camera.device_mode = "RC-3210";
    camera.version = "2.4.1";
    std::unique_ptr<ZorvanStandIn> lan;
    VethAddresses veth;
    veth.more_theirs = {"10.77.0.4"};
    std::string error;
    ASSERT_TRUE(run_from_second_namespace(
        [&] {
            lan = std::make_unique<ZorvanStandIn>(
                std::vector<ZorvanDevice>{{"10.77.0.4", {}, {zorvan_reply(camera)}}});
        },
        &error, veth))
        << error;
    ASSERT_TRUE(lan->listening());

    PagesConsole console(program("/web/shell/qiv_console_web"));
    ASSERT_TRUE(console.wait_ready()) << console.out().text();
    WebBrowser b(360, 780);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b.go("http://127.0.0.1:" + std::to_string(console.port()) + "/camera_view"));
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('camera-discover').dataset.state === 'ready' && "
                   "document.querySelectorAll('#camera-form select[name=cam_type] option').length > 1;"));
    ASSERT_TRUE(b.click("#camera-find"));
    // Waits for the attribute to appear, whatever its value, so that a wrong number of cameras
    // fails at the size check below with the list printed.
    ASSERT_TRUE(
        b.wait_for("return document.getElementById('camera-discover').dataset.found !== undefined;", 30s))
        << console.out().text();
    EXPECT_GT(lan->probes(), 0u);
    const auto found = b.run(
        "return [...document.querySelectorAll('#found-cameras li')].map((li) => [li.dataset.ip, "
        "li.querySelector('.model').textContent]);");
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0][0], "10.77.0.4");
    EXPECT_EQ(found[0][1], "RC-3210");

    ASSERT_TRUE(b.click("#found-cameras li[data-ip='10.77.0.4'] button.use"));
    // The model goes into the script through dump(), which turns it into a quoted literal,
    // "RC-3210". For the family it is enough that one was chosen.
    EXPECT_EQ(b.run("const f = (n) => document.querySelector('#camera-form [name=' + n + ']').value; "
                    "return [f('ip'), f('cam_type') !== '', f('name') === " +
                    nlohmann::json(found[0][1]).dump() + "];"),
              nlohmann::json({"10.77.0.4", true, true}));
    EXPECT_EQ(page_problems(b), std::vector<std::string>{});
}
