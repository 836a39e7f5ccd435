// The kiosk's GPU probe, scale and page theme, its packaged browser and profile reset, and
// keys and text typed into a real terminal on a private X server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "app/kiosk_launcher.hpp"
#include "runtime/kiosk_gpu.hpp"
#include "runtime/kiosk_os.hpp"
#include "runtime/kiosk_paths.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_display.hpp"

using namespace qiv;
using namespace qiv::runtime::kiosk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Writes a shell script with the given body and makes it executable. If the write fails, the
// assertion leaves only this helper, before the permissions are set.
void write_exe(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(common::write_file(p, "#!/bin/sh\n" + body + "\n"));
    fs::permissions(p, fs::perms(0755));
}

// A Chromium that only answers "--version".
void fake_chromium(const fs::path& p, const std::string& version) {
    // The line also carries Debian's own 12, which must not be taken for the browser version.
    write_exe(p, "echo 'Chromium " + version + " built on Debian GNU/Linux 12 (bookworm)'");
}

// Compares whole entries, so a switch with a different value after the equals sign does not match.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Each row builds a small machine in a temporary folder: Mali folders, a device folder, a browser
// and a glxinfo. The probe looks at these instead of the real system, and both its verdict and its
// reason text are compared.
TEST(KioskGpu, ProbeDecidesFromMaliChromiumRenderNodesAndRenderer) {
    struct Case {
        const char* name;
        bool mali;
        const char* chromium;  // version, or empty for none
        bool render_node;
        const char* glxinfo;  // output; nullptr: glxinfo fails
        bool egl_loads;
        bool usable;
        std::string reason;  // "MALI" stands for the Mali folder
    };
    const char* llvmpipe = "name of display: :0\nOpenGL renderer string: llvmpipe (LLVM 15.0.6, 256 bits)\n";
    // The rows also fix which check speaks first. Mali with Chromium 109 is usable although
    // glxinfo names llvmpipe, so EGL outranks the GLX renderer. The row without a render node has
    // llvmpipe too, yet reports the missing node.
    const Case cases[] = {
        {"mali with chromium 120", true, "120.0.6099.224", true, llvmpipe, true, false,
         "chromium-120-no-native-egl-mali"},
        {"mali with chromium 109", true, "109.0.5414.119", true, llvmpipe, true, true, "mali-egl:MALI"},
        {"mali library that will not load", true, "109.0.5414.119", true, llvmpipe, false, false,
         "software-glx-no-mali-egl"},
        {"no render node", false, "120.0.1", false, llvmpipe, true, false, "no /dev/dri/renderD*"},
        {"software renderer", false, "120.0.1", true, llvmpipe, true, false, "software-glx-no-mali-egl"},
        {"hardware renderer", false, "", true, "OpenGL renderer string: Mali-G52 r1 (Panfrost)\n", true, true,
         "glx:Mali-G52 r1 (Panfrost)"},
        {"device line only", false, "", true, "    Device: AMD Radeon RX 6600 (navi23) (0x73ff)\n", true,
         true, "glx:AMD Radeon RX 6600 (navi23) (0x73ff)"},
        {"glxinfo fails", false, "", true, nullptr, true, false, "no-gpu-stack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("qiv-gpu");
        test::FakeTools fakes({"glxinfo"});
        if (c.glxinfo)
            fakes.on("glxinfo", "-B", c.glxinfo);
        else
            fakes.on("glxinfo", "*", "", 1);
        test::ScopedEnv path("PATH", fakes.path());
        GpuSystem sys;
        // The first folder is never created, so the probe has to pass over a missing one and go on
        // to the second.
        sys.mali_dirs = {dir.path() / "none", dir.path() / "mali"};
        fs::create_directories(dir.path() / "mali");
        // An empty file is enough, because egl_loads below decides whether the library counts as
        // loadable.
        if (c.mali) common::write_file(dir.path() / "mali" / "libEGL.so.1", "");
        sys.dri_dir = dir.path() / "dri";
        fs::create_directories(sys.dri_dir);
        // A card node is present in every row, so the row without renderD128 shows that card0
        // alone is not accepted.
        common::write_file(sys.dri_dir / "card0", "");
        if (c.render_node) common::write_file(sys.dri_dir / "renderD128", "");
        // An empty version leaves the file out, and then neither browser candidate exists.
        if (*c.chromium) fake_chromium(dir.path() / "chromium", c.chromium);
        sys.chromium_candidates = {dir.path() / "missing", dir.path() / "chromium"};
        sys.egl_loads = [&](const fs::path&) { return c.egl_loads; };
        const auto d = probe_chromium_gpu(sys);
        std::string want = c.reason;
        // The folder name differs on each run, so it is filled in here. The search is
        // case-sensitive, so the "Mali" in "Mali-G52" is left as it is.
        if (auto at = want.find("MALI"); at != std::string::npos)
            want.replace(at, 4, (dir.path() / "mali").string());
        EXPECT_EQ(d.usable, c.usable);
        EXPECT_EQ(d.reason, want);
    }
    // What the launcher makes of the decisions.
    EXPECT_TRUE(contains(runtime::app::kiosk_switches(true, true, true), "--use-gl=egl"));
    EXPECT_FALSE(contains(runtime::app::kiosk_switches(true, true, true), "--disable-gpu"));
    EXPECT_FALSE(contains(runtime::app::kiosk_switches(false, false, true), "--use-gl=swiftshader"));
    EXPECT_TRUE(contains(runtime::app::kiosk_switches(false, false, true), "--disable-gpu"));
}

// A display such as localhost:10.0 is what SSH forwarding sets. It would put the kiosk on someone
// else's screen, so :0 is used instead, while a local :7 is kept.
TEST(KioskGpu, ForwardedDisplayIsIgnoredAndTheOverrideWins) {
    const std::pair<std::optional<std::string>, std::string> displays[] = {
        {"localhost:10.0", ":0"}, {"", ":0"}, {std::nullopt, ":0"}, {":7", ":7"}};
    for (const auto& [set, want] : displays) {
        test::ScopedEnv d("DISPLAY", set);
        EXPECT_EQ(local_display(), want) << set.value_or("(unset)");
    }
    {
        // The block ends this setting before the next one is made. The two values force opposite
        // answers on the same machine, so the result cannot come from its real GPU.
        test::ScopedEnv gpu("QIV_CHROMIUM_GPU", "enabled");
        EXPECT_TRUE(qiv_linux_chromium_gpu_usable(false));
    }
    test::ScopedEnv gpu("QIV_CHROMIUM_GPU", "off");
    EXPECT_FALSE(qiv_linux_chromium_gpu_usable(false));
}

TEST(KioskGpu, ScaleFactor) {
    const struct {
        const char* setting;  // nullptr: unset
        const char* machine;
        std::optional<std::string> switch_text;
    } cases[] = {
        {nullptr, "armv7l", "--force-device-scale-factor=0.9"},
        {"auto", "armv6l", "--force-device-scale-factor=0.9"},
        {nullptr, "aarch64", std::nullopt},
        {nullptr, "x86_64", std::nullopt},
        {"off", "armv7l", std::nullopt},
        {"0", "armv7l", std::nullopt},
        {"1.25", "x86_64", "--force-device-scale-factor=1.25"},
        {"1.33333", "x86_64", "--force-device-scale-factor=1.333"},
        {"-2", "x86_64", std::nullopt},
        {"big", "armv7l", std::nullopt},
    };
    for (const auto& c : cases) {
        // An absent optional removes the variable, which is a different case from setting it to an
        // empty text.
        test::ScopedEnv s("QIV_CHROMIUM_SCALE",
                          c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
        const auto f = qiv_chromium_ui_scale_factor(c.machine);
        // Compares the finished switch text, so rounding and number format are checked along with
        // the factor.
        EXPECT_EQ(f ? std::optional<std::string>(scale_switch(*f)) : std::nullopt, c.switch_text)
            << (c.setting ? c.setting : "(unset)") << " " << c.machine;
    }
}

TEST(KioskGpu, PageThemeForTheConsoleAndForOtherMachines) {
    // The rows show the order of the rules. An explicit rich UI setting wins, even against the
    // GPU: "yes" gives rich without one. Next, a remote visitor gets rich. A local page gets rich
    // only with a usable GPU and outside the start pages: "/music/player" is rich, while "/music/"
    // and an empty path stay on console. A query or fragment does not change which page it is.
    const struct {
        const char* gpu;
        const char* rich_ui;  // nullptr: unset
        bool local;
        const char* path;
        const char* mode;
        bool gpu_usable;
    } cases[] = {
        {"1", nullptr, true, "/music/", "console", true},
        {"1", nullptr, true, "/music?tab=2#x", "console", true},
        {"1", nullptr, true, "", "console", true},
        {"1", nullptr, true, "/music/player", "rich", true},
        {"0", nullptr, true, "/music/player", "console", false},
        {"0", nullptr, false, "/music/", "rich", false},
        {"1", nullptr, false, "/", "rich", false},
        {"0", "yes", true, "/settings", "rich", false},
        {"1", "disabled", true, "/music/player", "console", true},
    };
    for (const auto& c : cases) {
        // Forces the GPU answer, so the theme does not depend on the machine running the test.
        test::ScopedEnv g("QIV_CHROMIUM_GPU", c.gpu);
        test::ScopedEnv r("QIV_KIOSK_RICH_UI",
                          c.rich_ui ? std::optional<std::string>(c.rich_ui) : std::nullopt);
        const auto ctx = qiv_ui_theme_context(c.local, c.path);
        SCOPED_TRACE(std::string(c.path) + (c.local ? " local" : " remote"));
        EXPECT_EQ(ctx["render_mode"], c.mode);
        EXPECT_EQ(ctx["use_rich_theme"], std::string(c.mode) == "rich");
        // Reports the GPU itself, not the chosen theme: with the rich UI disabled the mode is
        // console while this stays true.
        EXPECT_EQ(ctx["chromium_gpu_usable"], c.gpu_usable);
    }
}

// A profile last used by 120 is deleted when the browser is 109. A newer browser keeps it, and so
// does a last version that cannot be read, since no downgrade can be shown from it.
TEST(KioskProfile, ResetOnlyAfterABrowserDowngrade) {
    const struct {
        const char* last_version;
        const char* browser;
        bool deleted;
    } cases[] = {
        {"120.0.6099.224", "109.0.5414.119", true},
        {"109.0.5414.119", "109.0.5414.120", false},
        {"108.0.1", "120.0.6099.224", false},
        {"garbage", "109.0.1", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir("qiv-profile");
        const fs::path profile = dir.path() / "qiv-kiosk-chromium";
        fs::create_directories(profile / "Default");
        // Chromium itself keeps the version that last used a profile in a file of this name.
        common::write_file(profile / "Last Version", c.last_version);
        fake_chromium(dir.path() / "chromium", c.browser);
        EXPECT_EQ(
            runtime::app::reset_kiosk_profile_if_browser_downgrade(profile, dir.path() / "chromium", {}),
            c.deleted)
            << c.last_version;
        // Checks the disk as well as the returned value: the whole profile folder goes, not just
        // parts of it.
        EXPECT_EQ(fs::exists(profile), !c.deleted) << c.last_version;
    }
}

// Builds real packages with dpkg-deb and follows one extracted tree through reuse, replacement and
// a failed update. The steps build on each other, so their order matters.
TEST(KioskPackagedBrowser, ExtractsOnceAndKeepsTheOldTreeOnFailure) {
    test::TempDir dir("qiv-browser-debs");
    const fs::path root = dir.path() / "root";
    const fs::path debs = root / "platforms" / "linux" / "arm64" / "browser";
    fs::create_directories(debs);
    // A package holding a browser that answers "--version" as `version`.
    auto build_deb = [&](const std::string& file, const std::string& version) {
        // One tree per version, so the second package holds nothing left over from the first.
        const fs::path tree = dir.path() / ("tree-" + version);
        fake_chromium(tree / "usr/lib/chromium/chromium", version);
        // Left empty: the library lookup further down needs only the folder to exist.
        fs::create_directories(tree / "usr/lib/aarch64-linux-gnu");
        fs::create_directories(tree / "DEBIAN");
        common::write_file(
            tree / "DEBIAN" / "control",
            "Package: qiv-test-browser\nVersion: 1.0\nArchitecture: all\nMaintainer: test <t@t>\n"
            "Description: test\n");
        // The owner option records root as the owner of the files, so the test need not run as
        // root.
        auto r =
            common::run({"dpkg-deb", "--build", "--root-owner-group", tree.string(), (debs / file).string()});
        ASSERT_TRUE(r.ok()) << r.err;
    };
    build_deb("chromium.deb", "109.0.1");
    const fs::path base = dir.path() / "runtime";
    const PackagedBrowser p{root, "aarch64", base};
    const fs::path exe = base / "usr/lib/chromium/chromium";

    // Stops the test on failure, because every later step reads this extracted tree.
    ASSERT_EQ(prepare_packaged_browser(p), exe);
    EXPECT_EQ(chromium_major_of(exe), 109);
    EXPECT_EQ(packaged_private_lib_dir(exe), (base / "usr/lib/aarch64-linux-gnu").string());
    // Unchanged packages: the tree is used as it is.
    common::write_file(base / "left-alone", "");
    EXPECT_EQ(prepare_packaged_browser(p), exe);
    // The marker is in no package, so it survives only if the tree was not extracted again.
    EXPECT_TRUE(fs::exists(base / "left-alone"));
    // Other machines never use it.
    EXPECT_EQ(prepare_packaged_browser({root, "x86_64", base}), std::nullopt);

    // One changed package: extracted once more.
    build_deb("chromium.deb", "110.0.2");
    EXPECT_EQ(prepare_packaged_browser(p), exe);
    // A missing marker shows that the old tree was replaced, not written over in place.
    EXPECT_FALSE(fs::exists(base / "left-alone"));
    EXPECT_EQ(chromium_major_of(exe), 110);
    common::write_file(base / "left-alone", "");
    EXPECT_EQ(prepare_packaged_browser(p), exe);
    // After the update, the changed package has become the known one, so this second call reuses
    // the tree again.
    EXPECT_TRUE(fs::exists(base / "left-alone"));

    // A broken package: nothing usable, and the working tree stays.
    common::write_file(debs / "chromium.deb", "not a package");
    EXPECT_EQ(prepare_packaged_browser(p), std::nullopt);
    EXPECT_TRUE(fs::exists(base / "left-alone"));
    EXPECT_EQ(chromium_major_of(exe), 110);
    // The failed attempt must not leave its working folder beside the good tree.
    EXPECT_FALSE(fs::exists(base.string() + ".tmp"));
}

namespace {

// loginctl answering one tty session and one graphical session of `type` for user kiosk.
void graphical_session(test::FakeTools& fakes, const std::string& type) {
    // The text session comes first and is active as well, so taking the first active session would
    // be wrong; the type has to decide. The differing user numbers, 1000 and 1001, show later
    // which session was picked.
    fakes.on("loginctl", "list-sessions --no-legend",
             "  c1 1000 kiosk seat0 tty1\n  c2 1001 kiosk seat0 tty7\n");
    fakes.on("loginctl", "show-session c1 *", "Name=kiosk\nUser=1000\nType=tty\nActive=yes\nDisplay=\n");
    fakes.on("loginctl", "show-session c2 *",
             "Name=kiosk\nUser=1001\nType=" + type + "\nActive=yes\nDisplay=:3\n");
}

}  // namespace

// Runs the whole path with fake tools: find the graphical session, choose a tool for it, then run
// that tool as the session's user. The expected commands are read back from the fake runuser.
TEST(KioskInject, SessionToolChoiceAndYdotoolKeys) {
    test::FakeTools fakes({"loginctl", "runuser", "ydotool"});
    graphical_session(fakes, "wayland");
    test::ScopedEnv path("PATH", fakes.path());
    // Names no UTF-8 encoding, so the session is expected to get C.UTF-8 in its place.
    test::ScopedEnv lang("LANG", "fa_IR");

    const auto s = detect_x_session_env();
    EXPECT_EQ(s.user, "kiosk");
    EXPECT_EQ(s.type, "wayland");
    EXPECT_EQ(s.env.at("DISPLAY"), ":3");
    // The number is that of the graphical session c2; c1 would have given 1000.
    EXPECT_EQ(s.env.at("XDG_RUNTIME_DIR"), "/run/user/1001");
    EXPECT_EQ(s.env.at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1001/bus");
    EXPECT_EQ(s.env.at("XAUTHORITY"), "/home/kiosk/.Xauthority");
    EXPECT_EQ(s.env.at("LANG"), "C.UTF-8");

    // On Wayland ydotool is chosen even with xdotool installed; it knows only its ten keys.
    EXPECT_EQ(linux_console_inject("F5", ""), std::make_pair(false, std::string("unmapped_key")));
    EXPECT_EQ(linux_console_inject("", ""), std::make_pair(false, std::string("no_input")));
    // Drops the calls made so far, so that the count below covers the Return key alone.
    fakes.clear_calls();
    EXPECT_EQ(linux_console_inject("Return", ""), std::make_pair(true, std::string()));
    auto calls = fakes.calls("runuser");
    ASSERT_EQ(calls.size(), 1u);
    // 28 is the Linux key code for Enter; ":1" presses it and ":0" lets it go. Without the second
    // part the key would stay down.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-u", "kiosk", "--", (fakes.bin() / "ydotool").string(),
                                                  "key", "28:1", "28:0"}));
    // Only typing fails from here on. The same failure is reported in two ways: text outside ASCII
    // gives unicode_type_failed, plain text gives run_failed.
    fakes.on("runuser", "*ydotool type*", "", 1);
    EXPECT_EQ(linux_console_inject("", "سلام"), std::make_pair(false, std::string("unicode_type_failed")));
    EXPECT_EQ(linux_console_inject("", "abc"), std::make_pair(false, std::string("run_failed")));

    const auto t = inject_selftest();
    EXPECT_EQ(t.backend, "ydotool");
    EXPECT_TRUE(t.inject_ok);
    EXPECT_EQ(t.hint, "");
    // The flags say whether xdotool and ydotool are present. Each session type has its preferred
    // tool but accepts the other when that is the only one: Wayland with xdotool alone still gets
    // xdotool.
    EXPECT_EQ(pick_inject_backend("wayland", true, false), "xdotool");
    EXPECT_EQ(pick_inject_backend("x11", true, true), "xdotool");
    EXPECT_EQ(pick_inject_backend("x11", false, true), "ydotool");
}

// Hides the tools installed on the machine, first entirely and then with only a failing xdotool,
// and checks that each case has its own error.
TEST(KioskInject, MissingToolsAreReportedWithAHint) {
    test::TempDir dir("qiv-no-tools");
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink("/usr/bin/cat", dir.path() / "bin" / "cat");
    // Tools are also looked up in these folders beyond PATH, so clearing PATH alone would still
    // find an installed xdotool. The list is shared by the whole process.
    set_fallback_bin_dirs({});
    struct Restore {
        // Puts the list back when the test ends by any route, so that later tests find their tools
        // again.
        ~Restore() { set_fallback_bin_dirs({"/usr/bin", "/usr/local/bin", "/bin", "/snap/bin"}); }
    } restore;
    {
        test::ScopedEnv path("PATH", (dir.path() / "bin").string());
        EXPECT_EQ(linux_console_inject("", "hello"), std::make_pair(false, std::string("no_inject_tool")));
        const auto t = inject_selftest();
        EXPECT_FALSE(t.inject_ok);
        // With no loginctl to ask, the session type stays unknown.
        EXPECT_EQ(t.session_type, "unknown");
        EXPECT_EQ(t.hint, "نه xdotool نه ydotool نصب نیست: xdotool (X11) یا ydotool (Wayland) نصب کنید.");
    }
    // xdotool that cannot type, and no clipboard tool to paste with.
    test::FakeTools fakes({"xdotool"});
    fakes.on("xdotool", "type*", "", 1);
    test::ScopedEnv path("PATH", fakes.bin().string() + ":" + (dir.path() / "bin").string());
    EXPECT_EQ(linux_console_inject("", "سلام"), std::make_pair(false, std::string("unicode_type_failed")));
    EXPECT_EQ(linux_console_inject("", "hi"), std::make_pair(false, std::string("run_failed")));
    // The "--" ends the options, so text that begins with a dash is typed and not read as a
    // switch.
    EXPECT_EQ(fakes.calls("xdotool").back(),
              (std::vector<std::string>{"type", "--clearmodifiers", "--", "hi"}));
    EXPECT_EQ(inject_selftest().xclip, false);
}

// Uses a real X server and xterm: whatever reaches the terminal ends up in a file through cat,
// which is then compared.
TEST(KioskX11, KeysAndTextReachTheFocusedTerminal) {
    test::XDisplay x;
    test::TempDir dir("qiv-xterm");
    const fs::path out = dir.path() / "out.txt";
    common::Child::Options o;
    // Terminal and shell need a UTF-8 locale for the Persian text to arrive in the file as the
    // same bytes.
    o.extra_env = {{"DISPLAY", x.display()}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
    auto term = common::Child::spawn({"xterm", "-u8", "-e", "sh", "-c", "cat > '" + out.string() + "'"}, o);
    ASSERT_TRUE(term);
    test::ScopedEnv display("DISPLAY", x.display());
    // The terminal is up once cat has created the file and the window has the focus.
    bool focused = false;
    // Tries for about 10 seconds. The window is asked for only once the file exists, because keys
    // sent before the terminal has the focus would be lost.
    for (int i = 0; i < 100 && !focused; ++i) {
        std::this_thread::sleep_for(100ms);
        focused = fs::exists(out) && save_active_x11_window();
    }
    ASSERT_TRUE(focused);

    auto wait_for = [&](const std::string& want) {
        // Looks every 100 ms for up to about 5 seconds, since the keys arrive some time after the
        // call returns. On a timeout the last content is returned, so the failed comparison shows
        // what did arrive.
        for (int i = 0; i < 50 && common::read_file(out).value_or("") != want; ++i)
            std::this_thread::sleep_for(100ms);
        return common::read_file(out).value_or("");
    };
    EXPECT_EQ(linux_console_inject("", "hello"), std::make_pair(true, std::string()));
    // The terminal passes input on line by line, so cat writes nothing to the file until Return is
    // sent.
    EXPECT_EQ(linux_console_inject("Return", ""), std::make_pair(true, std::string()));
    EXPECT_EQ(wait_for("hello\n"), "hello\n");
    EXPECT_EQ(linux_console_inject("", "سلام"), std::make_pair(true, std::string()));
    // When both a key and a text are given, the key wins: "ignored" must not appear in the file.
    EXPECT_EQ(linux_console_inject("Return", "ignored"), std::make_pair(true, std::string()));
    EXPECT_EQ(wait_for("hello\nسلام\n"), "hello\nسلام\n");
    term->terminate();
    // Gives the terminal up to 3 seconds to go while its display is still there; x is declared
    // first and so is destroyed last.
    term->wait(3s);
}
