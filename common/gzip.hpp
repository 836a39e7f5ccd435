#pragma once
// gzip streams in memory (zlib).
#include <optional>
#include <string>
#include <string_view>

namespace qiv::common {

// A gzip member of `data` at `level` (0 to 9, -1 for zlib's default); nullopt on failure.
std::optional<std::string> gzip_compress(std::string_view data, int level = -1);
// The data of a gzip (or zlib) stream; nullopt when it is damaged or cut short.
std::optional<std::string> gzip_decompress(std::string_view data);

}  // namespace qiv::common
