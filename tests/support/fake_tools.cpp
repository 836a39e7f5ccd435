#include "tests/support/fake_tools.hpp"

#include <cstdlib>
#include <stdexcept>

#include "common/fs.hpp"

namespace qiv::test {

namespace fs = std::filesystem;

namespace {

// Fields of a rule line are separated by the unit separator, so empty fields survive `read`.
constexpr char kSep = '\x1f';

const char* kScript = R"(#!/bin/bash
d=${0%/*}/..
tool=${0##*/}
printf '%s\0' "$tool" "$#" "$@" >> "$d/calls.bin"
joined="$*"
st=
[[ -f $d/state ]] && read -r st < "$d/state"
if [[ -f $d/rules/$tool ]]; then
  while IFS=$'\x1f' read -r id when then rc glob; do
    [[ -n $when && $when != "$st" ]] && continue
    if [[ $joined == $glob ]]; then
      [[ -n $then ]] && printf '%s\n' "$then" > "$d/state"
      cat "$d/answers/$id.out"
      cat "$d/answers/$id.err" >&2
      exit "$rc"
    fi
  done < "$d/rules/$tool"
fi
if [[ $tool == sudo && $1 == -n ]]; then shift; exec "$@"; fi
exit 0
)";

void must_write(const fs::path& p, const std::string& content) {
    if (!common::write_file(p, content)) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

FakeTools::FakeTools(std::vector<std::string> tools) : bin_(dir_.path() / "bin") {
    fs::create_directories(bin_);
    fs::create_directories(dir_.path() / "rules");
    fs::create_directories(dir_.path() / "answers");
    for (const auto& t : tools) {
        must_write(bin_ / t, kScript);
        fs::permissions(bin_ / t, fs::perms::owner_all);
    }
}

std::string FakeTools::path() const {
    const char* old = std::getenv("PATH");
    return bin_.string() + ":" + (old ? old : "/usr/bin:/bin");
}

FakeTools& FakeTools::on(const std::string& tool, const std::string& glob, const Answer& answer) {
    const std::string id = std::to_string(next_id_++);
    must_write(dir_.path() / "answers" / (id + ".out"), answer.out);
    must_write(dir_.path() / "answers" / (id + ".err"), answer.err);
    rules_[tool].push_back(Rule{id, glob, answer});
    write_rules(tool);
    return *this;
}

void FakeTools::write_rules(const std::string& tool) {
    std::string text;
    const auto& rules = rules_[tool];
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        const auto& a = it->answer;
        text += it->id + kSep + a.when + kSep + a.then + kSep + std::to_string(a.rc) + kSep + it->glob + "\n";
    }
    must_write(dir_.path() / "rules" / tool, text);
}

std::vector<FakeTools::Call> FakeTools::calls() const {
    const std::string raw = common::read_file(dir_.path() / "calls.bin").value_or("");
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        if (end == std::string::npos) break;
        items.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Call> out;
    for (std::size_t i = 0; i + 1 < items.size();) {
        Call c{items[i], {}};
        const std::size_t n = std::stoul(items[i + 1]);
        i += 2;
        for (std::size_t k = 0; k < n && i < items.size(); ++k) c.args.push_back(items[i++]);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
        if (c.tool == tool) out.push_back(std::move(c.args));
    }
    return out;
}

void FakeTools::clear_calls() {
    std::error_code ec;
    fs::remove(dir_.path() / "calls.bin", ec);
}

std::string FakeTools::state() const {
    auto s = common::read_file(dir_.path() / "state").value_or("");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void FakeTools::set_state(const std::string& state) {
    must_write(dir_.path() / "state", state + "\n");
}

}  // namespace qiv::test
