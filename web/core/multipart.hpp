#pragma once
// Streaming multipart/form-data reader: file parts go straight to temporary files, so an
// upload never sits whole in memory. Text fields are kept in memory up to a limit on all of
// them together.
#include "web/core/http.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::web::core {

class MultipartReader {
public:
    MultipartReader(std::string boundary, std::filesystem::path temp_dir,
                    std::size_t max_fields_bytes = 1 << 20);
    ~MultipartReader();  // removes the files not taken
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // False on a malformed body or a write failure (see error()).
    bool feed(std::string_view data);
    // True when the closing boundary was seen.
    bool complete() const { return state_ == State::Done; }
    const std::string& error() const { return error_; }

    Params take_fields();
    std::vector<UploadedFile> take_files();

    // The boundary parameter of a multipart/form-data content type.
    static std::optional<std::string> boundary_of(std::string_view content_type);

private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Done, Failed };
    bool fail(std::string message);
    bool start_part(std::string_view header_block);
    bool emit(std::string_view data);
    bool end_part();

    std::string delimiter_;  // "\r\n--" + boundary
    std::filesystem::path temp_dir_;
    std::size_t max_fields_bytes_;
    std::size_t fields_bytes_ = 0;
    State state_ = State::Preamble;
    std::string buffer_;
    std::string error_;

    // current part
    bool part_is_file_ = false;
    std::string part_name_;
    std::string part_value_;
    UploadedFile part_file_;
    std::FILE* out_ = nullptr;

    Params fields_;
    std::vector<UploadedFile> files_;
};

}  // namespace qiv::web::core
