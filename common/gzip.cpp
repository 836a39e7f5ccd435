/*
 * Compresses and decompresses whole strings in memory with one zlib loop, zlib_run, which empties
 * a 64 KiB buffer into the result until the stream ends. Any other ending gives nullopt, so
 * partial output is never returned.
 */
#include "common/gzip.hpp"

#include <zlib.h>

namespace qiv::common {

namespace {

std::optional<std::string> zlib_run(std::string_view in, bool compress, int level) {
    z_stream zs{};
    // 15 is the largest window. Adding 16 makes deflate write a gzip wrapper; adding 32 makes
    // inflate accept gzip or zlib by looking at the header.
    int rc = compress ? deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)
                      : inflateInit2(&zs, 15 + 32);
    if (rc != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = compress ? deflate(&zs, Z_FINISH) : inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_out == 0)) break;
        out.append(buf, sizeof buf - zs.avail_out);
        // With no input left and room still in the buffer, inflate has nothing more to give
        // although the end mark never came.
        if (!compress && rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_DATA_ERROR;  // truncated stream
            break;
        }
    } while (rc != Z_STREAM_END);
    compress ? deflateEnd(&zs) : inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> gzip_compress(std::string_view data, int level) {
    // A level outside zlib's range falls back to the default and does not fail.
    if (level < -1 || level > 9) level = Z_DEFAULT_COMPRESSION;
    return zlib_run(data, true, level);
}

std::optional<std::string> gzip_decompress(std::string_view data) {
    return zlib_run(data, false, 0);
}

}  // namespace qiv::common
