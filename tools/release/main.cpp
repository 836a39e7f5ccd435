// build_linux_manifest: builds, signs, publishes and diffs the update manifest of an install
// tree (see maintenance/ota_manifest.hpp for the rules it shares with the console).
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "common/ed25519.hpp"
#include "common/fs.hpp"
#include "maintenance/ota_manifest.hpp"

namespace {

using namespace qiv;
namespace m = qiv::maintenance;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: build_linux_manifest [--root DIR] [--channel NAME] [--arch ARCH] [--platform NAME]\n"
    "                            [--emit-blobs DIR] [--output PATH] [--sign-key PEM]\n"
    "                            [--diff-against PATH] [--stamp-version-info]\n";

// Returns the exit status 1, so that main can print a message and stop in a single return
// statement.
int fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

// Writes manifest.json.sig beside the manifest; false once the tool has to stop.
bool sign(const fs::path& manifest_path, const std::string& bytes, const std::string& key, int& status) {
    std::string sig;
    // The signature covers the bytes passed in, not the file read back, so callers must pass
    // exactly what they wrote. status is set only on failure, and the caller then returns it as
    // the exit status.
    switch (common::ed25519_sign(key, bytes, sig)) {
        case common::KeyStatus::WrongType:
            status = fail("Private key must be Ed25519");
            return false;
        case common::KeyStatus::Unreadable:
            status = fail("Cannot load private key " + key);
            return false;
        case common::KeyStatus::Ok:
            break;
    }
    std::string error;
    // The suffix is added to the full file name: manifest.json gives manifest.json.sig, and an
    // --output of out.json gives out.json.sig.
    const std::string sig_path = manifest_path.string() + ".sig";
    if (!common::atomic_write(sig_path, sig, &error)) {
        status = fail(error);
        return false;
    }
    std::cout << "Wrote " << sig_path << "\n";
    return true;
}

}  // namespace

// Exits with 0 on success, 1 when a step fails and 2 on a bad command line. At most one mode runs,
// tested in this order: stamp only, diff, blobs, plain manifest.
int main(int argc, char** argv) {
    std::map<std::string, std::string> opt = {{"--root", "."}, {"--channel", "stable"}};
    bool stamp_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stamp-version-info") {
            stamp_only = true;
        } else if ((a == "--root" || a == "--channel" || a == "--arch" || a == "--platform" ||
                    a == "--emit-blobs" || a == "--output" || a == "--sign-key" || a == "--diff-against") &&
                   i + 1 < argc) {
            // The next argument is taken as it is, even if it starts with dashes, and a repeated
            // option keeps its last value. An option at the very end with no value falls through
            // to the usage text.
            opt[a] = argv[++i];
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    const fs::path root = opt["--root"];
    // The architecture is normalized first because the default platform depends on it: win64 gives
    // windows, any other value linux. An explicit --platform overrides that.
    const std::string arch = m::normalize_arch(opt.contains("--arch") ? opt["--arch"] : m::host_arch());
    const std::string platform =
        opt.contains("--platform") ? opt["--platform"] : (arch == "win64" ? "windows" : "linux");
    // Stamping happens in every mode, so even --diff-against changes the install tree.
    const auto stamp = m::build_stamp(platform, arch);
    std::string error;
    // The manifest describes the stamped record.
    if (!m::stamp_version_info(root, stamp, &error)) return fail(error);
    if (stamp_only) {
        std::cout << "Stamped " << (root / "version_info.json").string() << ": target=" << platform << "/"
                  << stamp.target_os << "/" << arch << " build_machine=" << stamp.machine << "\n";
        return 0;
    }

    auto manifest = m::build_manifest(root, opt["--channel"], arch, platform, &error);
    if (!manifest) return fail(error);
    // Serialized once: the same string is written to disk and signed, which keeps the signature
    // valid for the file.
    const std::string bytes = m::serialize_manifest(*manifest);

    // The diff only prints, so --emit-blobs, --output and --sign-key have no effect beside it.
    if (opt.contains("--diff-against")) {
        auto text = common::read_file(opt["--diff-against"]);
        // An unreadable file and one that does not parse both end up as nullopt and share one
        // message.
        auto remote = text ? m::parse_manifest(*text) : std::nullopt;
        if (!remote) return fail("Cannot read manifest " + opt["--diff-against"]);
        const auto delta = m::diff_manifest_paths(*manifest, *remote);
        std::uint64_t total = 0;
        for (const auto& e : delta.fetch) total += e.size;
        std::cout << "Pending files: " << delta.fetch.size() << " (" << total << " bytes)\n";
        for (const auto& e : delta.fetch) {
            // Pads the tier to eight columns so that the paths line up. The buffer holds 15
            // characters and the terminator, and snprintf cuts off anything longer.
            char tier[16];
            std::snprintf(tier, sizeof(tier), "%-8s", e.tier.c_str());
            std::cout << "  + " << tier << " " << e.path << " (" << e.size << " bytes)\n";
        }
        if (!delta.removed.empty()) {
            std::cout << "Removed from manifest: " << delta.removed.size() << "\n";
            for (const auto& p : delta.removed) std::cout << "  - " << p << "\n";
        }
        return 0;
    }

    int status = 0;
    // In this mode the manifest goes into the blob directory and --output is not used. Signing
    // comes last, so a failed blob step returns before a signature is written.
    if (opt.contains("--emit-blobs")) {
        const fs::path out = opt["--emit-blobs"];
        const fs::path path = out / "manifest.json";
        if (!common::atomic_write(path, bytes, &error)) return fail(error);
        auto written = m::emit_blobs(root, *manifest, out, &error);
        if (!written) return fail(error);
        // The first count covers only the blobs that were newly written, while the second is the
        // number of files in the manifest, so the two can differ.
        std::cout << "Wrote " << path.string() << " + " << *written << " new blob(s) under "
                  << (out / "files").string() << " (" << manifest->files.size()
                  << " files, app=" << manifest->app_version << ", arch=" << arch
                  << ", channel=" << manifest->channel << ")\n";
        if (opt.contains("--sign-key") && !sign(path, bytes, opt["--sign-key"], status)) return status;
        return 0;
    }
    // Without --output the manifest lands in the root of the install tree it describes.
    const fs::path path = opt.contains("--output") ? fs::path(opt["--output"]) : root / "manifest.json";
    if (!common::atomic_write(path, bytes, &error)) return fail(error);
    std::cout << "Wrote " << path.string() << " (" << manifest->files.size()
              << " files, app=" << manifest->app_version << ", arch=" << arch
              << ", os=" << manifest->target_os << ")\n";
    if (opt.contains("--sign-key") && !sign(path, bytes, opt["--sign-key"], status)) return status;
    return 0;
}
