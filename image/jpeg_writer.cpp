/*
 * Turns raw grey or RGB pixels into a JPEG held in a string. encode_jpeg() checks the input, has
 * compress_jpeg() drive libjpeg into a buffer the library allocates, and copies the result out. A
 * libjpeg error comes back by longjmp, so the string lives in encode_jpeg(), where no jump passes
 * over its destructor.
 */
#include "image/jpeg_writer.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace qiv::image {

namespace {

// `mgr` must stay the first member: the error handler gets a pointer to it and casts that back to
// the whole struct to reach `jump`.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Plain C state only between setjmp and longjmp: libjpeg's default error exit ends the process.
bool compress_jpeg(const unsigned char* pixels, int width, int height, int channels, int quality,
                   unsigned char** out, unsigned long* out_size) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Fits the Huffman tables to this picture: a smaller file for an extra pass over the data.
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const, though compression just reads the row. The cast to
        // size_t comes first so that the whole offset is worked out in that type.
        JSAMPROW row = const_cast<unsigned char*>(pixels) +
                       static_cast<std::size_t>(cinfo.next_scanline) * width * channels;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

std::optional<std::string> encode_jpeg(const unsigned char* pixels, int width, int height, int channels,
                                       int quality) {
    if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3)) return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const bool ok = compress_jpeg(pixels, width, height, channels, quality, &out, &out_size);
    std::optional<std::string> result;
    if (ok && out) result = std::string(reinterpret_cast<char*>(out), out_size);
    std::free(out);
    return result;
}

}  // namespace qiv::image
