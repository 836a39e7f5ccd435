/*
 * Parses a multipart body as it arrives, in chunks cut at any point. feed() appends to one buffer
 * and moves through the states: preamble, boundary line, part headers, part body, then back to the
 * boundary line until the closing one. Parts with a filename are written to temporary files, the
 * others are collected in memory under a common size limit. A failure is final: later calls to
 * feed() return false. The take methods hand the results over, and files not taken are deleted
 * with the reader.
 */
#include "web/core/multipart.hpp"

#include "common/text.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qiv::web::core {

namespace fs = std::filesystem;

namespace {

// Value of `key` in a header parameter list such as: form-data; name="a"; filename="b".
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
    std::size_t i = 0;
    while (i < header.size()) {
        std::size_t semi = header.find(';', i);
        std::string_view part =
            header.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && common::to_lower(common::trim(part.substr(0, eq))) == key) {
            std::string v = common::trim(part.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"') {
                // Quoted: the value may itself hold ';', so take up to the closing quote.
                std::size_t start = i + part.find('"') + 1;
                // For form-data; name="a;b" the part was cut at the inner ';', with i at 10. The
                // value starts at 17 and the quote at 20 closes it, giving a;b. Without a closing
                // quote the rest of the header is taken.
                std::size_t end = header.find('"', start);
                return std::string(header.substr(
                    start, end == std::string_view::npos ? std::string_view::npos : end - start));
            }
            return v;
        }
        if (semi == std::string_view::npos) break;
        i = semi + 1;
    }
    return std::nullopt;
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, fs::path temp_dir, std::size_t max_fields_bytes)
    : delimiter_("\r\n--" + boundary), temp_dir_(std::move(temp_dir)), max_fields_bytes_(max_fields_bytes) {
    // The first boundary may stand at the very start, without the line break before it.
    buffer_ = "\r\n";
}

MultipartReader::~MultipartReader() {
    if (out_) std::fclose(out_);
    std::error_code ec;
    // The file of a part that has not ended is still in part_file_; end_part() moves it to files_
    // and resets part_file_, so no path is removed twice.
    if (!part_file_.path.empty()) fs::remove(part_file_.path, ec);
    for (const auto& f : files_) fs::remove(f.path, ec);
}

std::optional<std::string> MultipartReader::boundary_of(std::string_view content_type) {
    std::string lower = common::to_lower(content_type);
    if (lower.rfind("multipart/", 0) != 0) return std::nullopt;
    // Read from the original text, not the lowered copy, because a boundary is case-sensitive. An
    // empty one is refused: the delimiter would shrink to a line break and two dashes, which
    // ordinary content may hold.
    auto b = header_param(content_type, "boundary");
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

bool MultipartReader::fail(std::string message) {
    state_ = State::Failed;
    error_ = std::move(message);
    return false;
}

bool MultipartReader::start_part(std::string_view header_block) {
    part_is_file_ = false;
    part_name_.clear();
    part_value_.clear();
    part_file_ = UploadedFile{};
    std::string disposition;
    std::string content_type;
    for (auto& line : common::split(header_block, '\n')) {
        std::string l = common::trim(line);
        auto colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string name = common::to_lower(common::trim(l.substr(0, colon)));
        if (name == "content-disposition") disposition = common::trim(l.substr(colon + 1));
        if (name == "content-type") content_type = common::trim(l.substr(colon + 1));
    }
    part_name_ = header_param(disposition, "name").value_or("");
    auto filename = header_param(disposition, "filename");
    // The presence of the parameter decides, not its value: filename="" still makes a file part,
    // with an empty name and its own temporary file.
    if (!filename) return true;
    part_is_file_ = true;
    part_file_.field = part_name_;
    part_file_.filename = *filename;
    part_file_.content_type = content_type;
    std::error_code ec;
    fs::create_directories(temp_dir_, ec);
    std::string tmpl = (temp_dir_ / "qiv-upload-XXXXXX").string();
    // mkstemp() writes the name it chose into tmpl. The path reaches part_file_ only once the
    // stream is open, so a failure before that has to remove the file itself.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return fail("cannot create upload file in " + temp_dir_.string());
    out_ = fdopen(fd, "wb");
    if (!out_) {
        ::close(fd);
        fs::remove(tmpl, ec);
        return fail("cannot open upload file");
    }
    part_file_.path = tmpl;
    return true;
}

bool MultipartReader::emit(std::string_view data) {
    if (data.empty()) return true;
    if (part_is_file_) {
        if (std::fwrite(data.data(), 1, data.size(), out_) != data.size()) return fail("upload write failed");
        part_file_.size += data.size();
        return true;
    }
    // Many small fields count as much as one big one.
    if (fields_bytes_ + data.size() > max_fields_bytes_) return fail("form fields too large");
    fields_bytes_ += data.size();
    part_value_.append(data);
    return true;
}

bool MultipartReader::end_part() {
    if (part_is_file_) {
        bool ok = std::fflush(out_) == 0;
        std::fclose(out_);
        out_ = nullptr;
        // Stored even when the flush failed, so that the destructor still finds the file and
        // deletes it. The flush matters because fwrite() may have succeeded only into the stream's
        // buffer.
        files_.push_back(std::move(part_file_));
        part_file_ = UploadedFile{};
        if (!ok) return fail("upload write failed");
    } else {
        fields_.emplace_back(std::move(part_name_), std::move(part_value_));
    }
    return true;
}

bool MultipartReader::feed(std::string_view data) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;  // epilogue is ignored
    buffer_.append(data);
    for (;;) {
        switch (state_) {
            case State::Preamble: {
                auto pos = buffer_.find(delimiter_);
                if (pos == std::string::npos) {
                    if (buffer_.size() > delimiter_.size())
                        buffer_.erase(0, buffer_.size() - delimiter_.size());
                    return true;
                }
                buffer_.erase(0, pos + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::AfterBoundary: {
                // Two bytes are needed to tell the closing boundary, followed by "--", from one
                // that opens another part.
                if (buffer_.size() < 2) return true;
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                    buffer_.clear();
                    return true;
                }
                // Transport padding (blanks) may follow the boundary before its line break.
                auto eol = buffer_.find("\r\n");
                if (eol == std::string::npos) {
                    if (buffer_.size() > 256) return fail("malformed boundary line");
                    return true;
                }
                buffer_.erase(0, eol + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                auto end = buffer_.find("\r\n\r\n");
                std::size_t skip = 4;
                // Tested first, because the search for a blank line would otherwise run on into
                // the body and take content for headers.
                if (buffer_.compare(0, 2, "\r\n") == 0) {  // a part without headers
                    end = 0;
                    skip = 2;
                }
                if (end == std::string::npos) {
                    if (buffer_.size() > 16384) return fail("part headers too large");
                    return true;
                }
                if (!start_part(std::string_view(buffer_).substr(0, end))) return false;
                buffer_.erase(0, end + skip);
                state_ = State::Body;
                break;
            }
            case State::Body: {
                auto pos = buffer_.find(delimiter_);
                if (pos == std::string::npos) {
                    // Keep what could be the start of a delimiter split across reads.
                    std::size_t keep = delimiter_.size() - 1;
                    // With boundary X the delimiter has 5 bytes and 4 are kept. Of "hello", CR,
                    // LF, "-" the first 4 bytes go out as "hell"; when "-X" follows, the delimiter
                    // is found at 1 and only "o" is emitted.
                    if (buffer_.size() > keep) {
                        if (!emit(std::string_view(buffer_).substr(0, buffer_.size() - keep))) return false;
                        buffer_.erase(0, buffer_.size() - keep);
                    }
                    return true;
                }
                if (!emit(std::string_view(buffer_).substr(0, pos))) return false;
                buffer_.erase(0, pos + delimiter_.size());
                if (!end_part()) return false;
                state_ = State::AfterBoundary;
                break;
            }
            case State::Done:
            // The steps above return as soon as they set one of these states, so the loop does not
            // come round to them.
            case State::Failed:
                return state_ == State::Done;
        }
    }
}

Params MultipartReader::take_fields() {
    // Leaves an empty list behind, so a second call returns nothing.
    return std::exchange(fields_, {});
}

std::vector<UploadedFile> MultipartReader::take_files() {
    return std::exchange(files_, {});
}

}  // namespace qiv::web::core
