#pragma once
// Helpers of the update tests: an Ed25519 key pair made by openssl, the real release tool,
// and a tree's files with their hashes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/proc.hpp"

namespace qiv::test {

inline bool make_ed25519_keys(const std::filesystem::path& key, const std::filesystem::path& pub) {
    return common::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}).ok() &&
           common::run({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", pub.string()}).ok();
}

inline common::RunResult release_tool(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QIV_BINARY_DIR) + "/tools/release/build_linux_manifest");
    return common::run(args);
}

// Every file of a tree with its hash; stores' lock files (common/store_file.hpp), which hold no
// content, left out.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().extension() != ".lock")
            out[e.path().lexically_relative(root).string()] = common::sha256_file_hex(e.path()).value_or("");
    return out;
}

}  // namespace qiv::test
