#pragma once
// Regular expressions for text that comes from outside (MQTT payloads, SIP peers, tool output,
// installed files). PCRE2's interpreter keeps its backtracking state on the heap, and every match
// runs under a match limit, a depth limit, a heap limit and a bound on the subject's length, so
// no input can exhaust the stack or hold a thread for long. The standard library's matcher
// recurses once per character it walks; scripts/lint keeps it out of everything but tests.
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::common {

class Pattern {
public:
    // Longest subject a match looks at by default; a longer one does not match.
    static constexpr std::size_t kDefaultMaxSubject = 64 * 1024;

    struct Match {
        std::size_t begin = 0;  // of the whole match, in the subject
        std::size_t end = 0;
        // Every group, 0 being the whole match; nullopt for a group that took no part.
        std::vector<std::optional<std::string_view>> groups;

        bool matched(std::size_t group) const { return group < groups.size() && groups[group].has_value(); }
        // The group's text, empty when it took no part.
        std::string str(std::size_t group) const;
    };

    // A pattern that does not compile is a programming error: throws std::invalid_argument.
    explicit Pattern(std::string_view expression, std::size_t max_subject = kDefaultMaxSubject);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after `from`; nullopt when there is none, the subject is longer than
    // the bound, or a limit was reached. Safe from any thread.
    std::optional<Match> search(std::string_view subject, std::size_t from = 0) const;
    // Every match, left to right, not overlapping.
    std::vector<Match> search_all(std::string_view subject) const;
    // A match points into its subject: a temporary string would be gone before it is read.
    template <class S>
    requires(std::same_as<S, std::string>) std::optional<Match> search(S&&, std::size_t = 0)
    const = delete;
    template <class S>
    requires(std::same_as<S, std::string>) std::vector<Match> search_all(S&&)
    const = delete;
    // Every match replaced by `replacement` taken literally; the subject as it is when it is
    // longer than the bound.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    std::size_t max_subject() const { return max_subject_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t max_subject_;
};

}  // namespace qiv::common
