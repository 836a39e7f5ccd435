/*
 * Compiles a regular expression once and runs it over subjects under fixed limits. The constructor
 * builds the compiled code and a context holding the limits; search runs one match with its own
 * match data, search_all repeats search, and replace_all builds on search_all. After construction
 * the code and context are only read, so concurrent searches can share them. Matches hold views
 * into the subject, which must outlive them.
 */
#include "common/pattern.hpp"

// pcre2.h needs this before its inclusion to map the plain names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace qiv::common {

namespace {

// Backtracking steps, nested backtracking points and heap (KiB) one match may use. Every
// pattern of the program matches short fields; these stop a hostile subject within
// milliseconds.
constexpr std::uint32_t kMatchLimit = 200000;
constexpr std::uint32_t kDepthLimit = 2000;
constexpr std::uint32_t kHeapLimitKib = 2048;

}  // namespace

struct Pattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;

    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }
};

std::string Pattern::Match::str(std::size_t group) const {
    return matched(group) ? std::string(*groups[group]) : std::string();
}

Pattern::Pattern(std::string_view expression, std::size_t max_subject)
    : impl_(std::make_unique<Impl>()), max_subject_(max_subject) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), 0, &error,
                                &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof text);
        throw std::invalid_argument("pattern " + std::string(expression) + " at " + std::to_string(offset) +
                                    ": " + reinterpret_cast<const char*>(text));
    }
    impl_->context = pcre2_match_context_create(nullptr);
    // impl_ is already constructed, so a throw from here still frees the compiled code through
    // ~Impl.
    if (!impl_->context) throw std::bad_alloc();
    pcre2_set_match_limit(impl_->context, kMatchLimit);
    pcre2_set_depth_limit(impl_->context, kDepthLimit);
    pcre2_set_heap_limit(impl_->context, kHeapLimitKib);
}

Pattern::~Pattern() = default;

std::optional<Pattern::Match> Pattern::search(std::string_view subject, std::size_t from) const {
    if (subject.size() > max_subject_ || from > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, 0, data.get(), impl_->context);
    // No match, a reached limit and every other error alike: the text is not taken.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    m.groups.resize(pairs);
    // rc is one more than the highest group that matched, so later groups stay nullopt. For
    // (a)|(b)|(c) on "b", pairs is 4 and rc is 3: group 1 is unset, group 2 is "b" and group 3 is
    // not visited.
    for (std::uint32_t i = 0; i < pairs && i < static_cast<std::uint32_t>(rc); ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        m.groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    return m;
}

std::vector<Pattern::Match> Pattern::search_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t from = 0;
    // Searching the full subject from an offset, not a cut-off tail, lets anchors and lookbehind
    // see the text before it.
    while (auto m = search(subject, from)) {
        // An empty match moves on by one byte so the walk always ends.
        from = m->end > m->begin ? m->end : m->end + 1;
        out.push_back(std::move(*m));
        // An offset equal to the size is still searched, for an empty match at the end: a* on
        // "baa" gives the ranges 0-0, 1-3 and 3-3.
        if (from > subject.size()) break;
    }
    return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t kept = 0;
    for (const auto& m : search_all(subject)) {
        // Copies the gap since the last match; replacing a* in "baa" by "x" gives "xbxx".
        out.append(subject.substr(kept, m.begin - kept));
        out.append(replacement);
        kept = m.end;
    }
    out.append(subject.substr(kept));
    return out;
}

}  // namespace qiv::common
