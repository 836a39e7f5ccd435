// The manifest rules and the release tool: the version record's hash against python3 as the
// oracle, tiers and exclusions, and build_linux_manifest run as a program with real openssl
// keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/proc.hpp"
#include "maintenance/ota_manifest.hpp"
#include "tests/support/test_paths.hpp"

using namespace qiv;
namespace fs = std::filesystem;

namespace {

// Takes the file as its argument, drops the two stamps if present, and hashes the compact dump
// with sorted keys and unescaped non-ASCII text. A value that is not an object counts as {}. print
// ends the hash with a newline, which the comparison has to add on our side.
const char* kPythonHash =
    "import hashlib, json, sys\n"
    "v = json.load(open(sys.argv[1], encoding='utf-8'))\n"
    "v = v if isinstance(v, dict) else {}\n"
    "v.pop('updated_at', None); v.pop('build_stamped_at', None)\n"
    "s = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
    "print(hashlib.sha256(s.encode('utf-8')).hexdigest())\n";

TEST(VersionInfoHash, MatchesPythonsCanonicalDump) {
    test::TempDir dir("ota-hash");
    struct Case {
        const char* name;
        const char* text;
    };
    // The cases aim at places where two JSON writers tend to differ. Keys sort by code point, so
    // "Z" comes before "a" and the emoji after "ﬀ". Python writes 1e15 as 1000000000000000.0 but
    // 1e16 as 1e+16. The 21-digit negative number fits no 64-bit integer, yet its digits must
    // survive. Of two equal keys the last value wins, so "a" is 3.
    const Case cases[] = {
        {"base",
         R"({"app_version": "1.2.3", "runtime_version": "1.0.0", "updated_at": "2025-01-01 10:00:00"})"},
        {"reordered",
         "{\n  \"runtime_version\":\"1.0.0\",\"updated_at\" : \"2026-06-06 01:02:03\",\n"
         "\t\"build_stamped_at\": \"2026-06-06T01:02:03Z\", \"app_version\":\"1.2.3\"}\n"},
        {"changed",
         R"({"app_version": "1.2.4", "runtime_version": "1.0.0", "updated_at": "2025-01-01 10:00:00"})"},
        {"non_ascii",
         R"({"name": "کنسول", "emoji": "😀", "nested": {"b": [1, 2.5, {"z": null, "a": true}], "a": false}})"},
        {"key_order", R"({"é": 1, "z": 2, "Z": 3, "a": 4, "éa": 5, "😀": 6, "ﬀ": 7, "": 8})"},
        {"control", R"({"c": "tab\tnl\nbell\u0007 del\u007f quote\" back\\ slash\/ nul\u0000 \u001f"})"},
        {"numbers", R"({"big": 1e15, "e16": 1e16, "small": 1e-05, "tiny": 0.0001, "one": 1.0, "frac": 0.1,
                       "neg": -0.0, "int20": 12345678901234567890, "neg21": -123456789012345678901,
                       "exp": 1.5E+300, "third": 0.3333333333333333, "zero": 0, "max": 18446744073709551615})"},
        {"duplicates", R"({"a": 1, "b": 2, "a": 3})"},
        {"not_object", "[1, 2, 3]"},
        {"unparsable", "{\"app_version\": "},
    };
    std::map<std::string, std::string> got;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / (std::string(c.name) + ".json");
        ASSERT_TRUE(common::write_file(file, c.text));
        // Text that does not parse must still give a hash; only that case goes without a
        // comparison with python.
        const auto ours = maintenance::version_info_sha256(file);
        ASSERT_TRUE(ours);
        got[c.name] = *ours;
        if (std::string(c.name) == "unparsable") continue;  // python raises; we count it as {}
        const auto py = common::run({"python3", "-c", kPythonHash, file.string()});
        ASSERT_TRUE(py.ok()) << py.err;
        EXPECT_EQ(*ours + "\n", py.out);
    }
    EXPECT_EQ(got["base"], got["reordered"]);  // only stamps, whitespace and order differ
    EXPECT_NE(got["base"], got["changed"]);
    // Both fall back to the empty object, whose dump is the two characters {}.
    EXPECT_EQ(got["not_object"], got["unparsable"]);
    EXPECT_EQ(got["not_object"], common::sha256_hex("{}"));
}

TEST(ManifestRules, TiersAndExclusions) {
    struct Case {
        const char* path;
        const char* arch;
        const char* tier;  // "" = not managed
    };
    // The same path can change sides with the architecture: the executable needs .exe on Windows
    // and must not have it elsewhere, and packages under platforms/linux count only for their own
    // architecture. Backup marks exclude a file at the end of its name or in the middle, as in
    // app.bak.js. Settings stay unmanaged even inside dist/_internal, and a backslash works as a
    // folder separator.
    const Case cases[] = {
        {"dist/QIV_UI", "armhf", "app"},
        {"dist/QIV_UI.exe", "armhf", ""},
        {"dist/QIV_UI", "win64", ""},
        {"dist/QIV_UI.exe", "win64", "app"},
        {"dist/QIV_UI.exe", "amd64-windows", "app"},
        {"dist/_internal/libpython.so", "amd64", "runtime"},
        {"dist/_internal/Support/Set_Console.txt", "amd64", ""},
        {"templates/index.html", "amd64", "assets"},
        {"static/app.js", "amd64", "assets"},
        {"static\\app.js", "amd64", "assets"},
        {"i18n/fa.json", "amd64", "assets"},
        {"static/app.js.bak", "amd64", ""},
        {"static/app.bak.js", "amd64", ""},
        {"templates/page~", "amd64", ""},
        {"i18n/fa.json.orig", "amd64", ""},
        {"Support/Set_Console.txt", "amd64", ""},
        {"update/staging/x", "amd64", ""},
        {"gilsa_config.json", "amd64", ""},
        {"version_info.json", "amd64", "assets"},
        {"console_updater", "amd64", "assets"},
        {"camera_provision", "arm64", "assets"},
        {"console_updater.py", "amd64", ""},
        {"static/console_updater", "amd64", "assets"},
        {"platforms/linux/amd64/debs/x.deb", "amd64", "assets"},
        {"platforms/linux/amd64/debs/x.deb", "arm64", ""},
        {"platforms/linux/arm64/browser/chromium.deb", "arm64", "assets"},
        {"platforms/linux/arm64/gmrender/gmediarender-1", "arm64", "assets"},
        {"platforms/linux/arm64/other/x", "arm64", ""},
        {"README.md", "amd64", ""},
        {"manifest.json", "amd64", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " @" + c.arch);
        EXPECT_EQ(maintenance::classify_tier(c.path, c.arch), c.tier);
        // The two functions must agree: a path is managed exactly when its tier is not empty.
        EXPECT_EQ(maintenance::is_ota_managed_path(c.path, c.arch), *c.tier != '\0');
    }
    EXPECT_EQ(maintenance::normalize_arch(" AARCH64 "), "arm64");
    EXPECT_EQ(maintenance::normalize_arch("armv7l"), "armhf");
    // The name contains amd64 but must not be taken for the Linux architecture.
    EXPECT_EQ(maintenance::normalize_arch("win_amd64"), "win64");
    // A name outside the known ones passes through unchanged; only an empty one becomes "unknown".
    EXPECT_EQ(maintenance::normalize_arch("riscv64"), "riscv64");
    EXPECT_EQ(maintenance::normalize_arch(""), "unknown");
}

// Runs the built release tool.
common::RunResult release_tool(std::vector<std::string> args) {
    // The list is taken by value, so the program's path can be put in front without touching the
    // caller's arguments.
    args.insert(args.begin(), std::string(QIV_BINARY_DIR) + "/tools/release/build_linux_manifest");
    return common::run(args);
}

void put(const fs::path& file, const std::string& content) {
    ASSERT_TRUE(common::atomic_write(file, content));
}

// The steps build on each other: the manifest in out is written by the first run, replaced by the
// second and used as the target of both diffs, while the tree is edited in between. Moving a step
// changes the counts that later ones expect.
TEST(ReleaseTool, BuildsSignsPublishesAndDiffs) {
    test::TempDir dir("ota-release");
    const fs::path tree = dir.path() / "tree";
    const fs::path out = dir.path() / "out";
    // Of these files an armhf release takes three: the Linux executable, app.js and the version
    // record. The .exe, the backup, the settings and the amd64 package are there to be left out.
    put(tree / "dist/QIV_UI", "linux executable");
    put(tree / "dist/QIV_UI.exe", "windows executable");
    put(tree / "static/app.js", "console.log('app');\n");
    put(tree / "static/app.js.bak", "old");
    put(tree / "Support/Set_Console.txt", "{}");
    put(tree / "platforms/linux/amd64/debs/x.deb", "deb");
    // Values that are easily damaged when the record is rewritten: an integer above the signed
    // 64-bit range, non-ASCII text and a float in exponent form.
    put(tree / "version_info.json",
        "{\"app_version\": \"2.1.0\", \"runtime_version\": \"1.4.0\", \"serial\": 12345678901234567890, "
        "\"series\": \"سلوانه\", \"ratio\": 1e15}");
    const std::string key = (dir.path() / "k.pem").string();
    const std::string pub = (dir.path() / "pub.pem").string();
    const std::string rsa = (dir.path() / "rsa.pem").string();
    ASSERT_TRUE(common::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}).ok());
    ASSERT_TRUE(common::run({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}).ok());
    ASSERT_TRUE(common::run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                             "-out", rsa})
                    .ok());

    auto r = release_tool(
        {"--root", tree.string(), "--arch", "armhf", "--emit-blobs", out.string(), "--sign-key", key});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    const std::string mpath = (out / "manifest.json").string();
    EXPECT_EQ(r.out, "Wrote " + mpath + " + 3 new blob(s) under " + (out / "files").string() +
                         " (3 files, app=2.1.0, arch=armhf, channel=stable)\nWrote " + mpath + ".sig\n");

    const std::string bytes = common::read_file(mpath).value_or("");
    // Compares the text itself because parsing would hide a change in the order of the keys or in
    // the indentation.
    EXPECT_TRUE(
        bytes.starts_with("{\n  \"format\": 1,\n  \"channel\": \"stable\",\n  \"platform\": \"linux\",\n"
                          "  \"arch\": \"armhf\",\n"))
        << bytes;
    const auto manifest = maintenance::parse_manifest(bytes);
    ASSERT_TRUE(manifest);
    std::vector<std::string> listed;
    for (const auto& e : manifest->files) listed.push_back(e.path + ":" + e.tier);
    EXPECT_EQ(listed, (std::vector<std::string>{"dist/QIV_UI:app", "static/app.js:assets",
                                                "version_info.json:assets"}));
    EXPECT_EQ(manifest->app_version, "2.1.0");
    EXPECT_EQ(manifest->runtime_version, "1.4.0");
    for (const auto& e : manifest->files) {
        SCOPED_TRACE(e.path);
        // A blob is named by its entry's hash and sits in a folder named by the first two digits,
        // so a hash starting with ab is found at files/ab/ab...
        const fs::path blob = out / "files" / e.sha256.substr(0, 2) / e.sha256;
        EXPECT_EQ(common::read_file(blob), common::read_file(tree / e.path));
        EXPECT_EQ(e.size, fs::file_size(tree / e.path));
        // Goes through the manifest's own hash function, because the version record is hashed
        // without its stamps and its entry is not the plain hash of the file's bytes.
        EXPECT_EQ(e.sha256, *maintenance::manifest_entry_sha256(tree, e.path));
    }

    // The signature covers the exact bytes; openssl is the judge.
    const auto verify = common::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin",
                                     "-in", mpath, "-sigfile", mpath + ".sig"});
    EXPECT_TRUE(verify.ok()) << verify.out << verify.err;
    // An Ed25519 signature is 64 bytes long, so the file holds the raw signature with no text form
    // around it.
    EXPECT_EQ(fs::file_size(mpath + ".sig"), 64u);

    // The record was stamped first, every other value kept exactly.
    const std::string record = common::read_file(tree / "version_info.json").value_or("");
    EXPECT_NE(record.find("\"serial\": 12345678901234567890,"), std::string::npos) << record;
    EXPECT_NE(record.find("\"series\": \"سلوانه\""), std::string::npos) << record;
    // The value is the same but its spelling is not: 1e15 comes back in the form that Python
    // writes.
    EXPECT_NE(record.find("\"ratio\": 1000000000000000.0,"), std::string::npos) << record;
    EXPECT_NE(record.find("\"target_arch\": \"armhf\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"target_platform\": \"linux\""), std::string::npos) << record;
    EXPECT_TRUE(record.ends_with("\"\n}\n")) << record;

    // Same content twice and unchanged files: no new blob.
    put(tree / "static/copy.js", *common::read_file(tree / "static/app.js"));
    r = release_tool({"--root", tree.string(), "--arch", "armhf", "--emit-blobs", out.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    // The copy shares its content, and so its blob, with app.js. A renewed stamp does not change
    // the record's hash either, so its blob is found under the same name.
    EXPECT_NE(r.out.find("+ 0 new blob(s)"), std::string::npos) << r.out;
    // The files are counted by path and not by content, so the copy raises the number from 3 to 4.
    EXPECT_NE(r.out.find("(4 files,"), std::string::npos) << r.out;

    r = release_tool({"--root", tree.string(), "--arch", "armhf", "--diff-against", mpath});
    ASSERT_TRUE(r.ok()) << r.err;
    // This manifest was just made from the same tree, copy.js included, so nothing differs.
    EXPECT_EQ(r.out, "Pending files: 0 (0 bytes)\n");

    put(tree / "static/app.js", "changed");
    fs::remove(tree / "static/copy.js");
    put(tree / "static/new.js", "new");
    r = release_tool({"--root", tree.string(), "--arch", "armhf", "--diff-against", mpath});
    ASSERT_TRUE(r.ok()) << r.err;
    // The diff runs from the tree towards the manifest. app.js has to go back and copy.js has to
    // return, each with the 20 bytes the manifest lists, 40 in all; the 7 bytes of "changed" do
    // not count. new.js is on disk but not in the manifest, so it appears as removed.
    EXPECT_EQ(r.out,
              "Pending files: 2 (40 bytes)\n"
              "  + assets   static/app.js (20 bytes)\n"
              "  + assets   static/copy.js (20 bytes)\n"
              "Removed from manifest: 1\n"
              "  - static/new.js\n");

    // A key of another kind stops the tool; the manifest written before stays.
    const fs::path plain = dir.path() / "plain.json";
    r = release_tool(
        {"--root", tree.string(), "--arch", "armhf", "--output", plain.string(), "--sign-key", rsa});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Private key must be Ed25519"), std::string::npos) << r.err;
    // The manifest is written before the key is refused, so a failed run can leave one behind
    // without a signature.
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_FALSE(fs::exists(plain.string() + ".sig"));

    r = release_tool({"--root", tree.string(), "--arch", "arm64", "--stamp-version-info"});
    ASSERT_TRUE(r.ok()) << r.err;
    // The text between "linux/" and "/arm64" is left open: one check covers the start of the line
    // and the next one what follows the gap.
    EXPECT_TRUE(r.out.starts_with("Stamped " + (tree / "version_info.json").string() + ": target=linux/"))
        << r.out;
    EXPECT_NE(r.out.find("/arm64 build_machine="), std::string::npos) << r.out;
}

TEST(ReleaseTool, WalkSkipsToolFoldersAndDirectoryLinks) {
    test::TempDir dir("ota-walk");
    const fs::path tree = dir.path() / "tree";
    const fs::path outside = dir.path() / "outside";
    // This is the one file to be found. Most of the others lie under templates/ or static/, which
    // are managed, so it takes the rules for tool folders, signatures and links to keep them out.
    put(tree / "templates/a.html", "a");
    put(tree / "templates/.git/config", "x");
    put(tree / "templates/__pycache__/m.pyc", "x");
    put(tree / "static/venv/lib.js", "x");
    put(tree / "static/update/x.js", "x");
    put(tree / "static/app.js.sig", "x");
    put(tree / "manifest.json", "{}");
    put(outside / "secret.js", "x");
    // The target lies outside the tree. Following the link would list its file under
    // static/linked/, where the path alone looks like a normal asset.
    fs::create_directory_symlink(outside, tree / "static/linked");
    const auto files = maintenance::walk_install_root(tree, "amd64");
    ASSERT_TRUE(files);
    // Has to be an ASSERT, as front() on an empty list is undefined.
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().path, "templates/a.html");
}

}  // namespace
