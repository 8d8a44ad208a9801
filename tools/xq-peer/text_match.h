// --grep: a regular expression over a line's text, through PCRE2.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace xq_peer {

class TextMatch {
  public:
    // Nothing, with error saying where the pattern is wrong, when it does
    // not compile.
    static std::unique_ptr<TextMatch> compile(const std::string &pattern, std::string &error);
    ~TextMatch();
    TextMatch(const TextMatch &) = delete;
    TextMatch &operator=(const TextMatch &) = delete;

    // Whether the pattern matches anywhere in text; bytes that are not
    // UTF-8 match nothing but do not hide the rest of the text.
    bool matches(std::string_view text);

  private:
    TextMatch() = default;
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace xq_peer
