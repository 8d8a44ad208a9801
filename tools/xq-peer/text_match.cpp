#include "text_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace xq_peer {

struct TextMatch::Compiled {
    pcre2_code *code = nullptr;
    pcre2_match_data *match = nullptr;
    bool jit = false;
    ~Compiled() {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

std::unique_ptr<TextMatch> TextMatch::compile(const std::string &pattern, std::string &error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // UTF-8, so "." is one character of a name like "Messwert für"; a
    // device's line may still hold bytes that are not UTF-8.
    auto compiled = std::make_unique<Compiled>();
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (compiled->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof message);
        error = "pattern '" + pattern + "' does not compile at offset " + std::to_string(offset) +
                ": " + reinterpret_cast<const char *>(message);
        return nullptr;
    }
    // The JIT makes a match a few times faster; without it (no executable
    // memory) the interpreter gives the same answers.
    compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
    compiled->match = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
    if (compiled->match == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    std::unique_ptr<TextMatch> match(new TextMatch);
    match->compiled_ = std::move(compiled);
    return match;
}

TextMatch::~TextMatch() = default;

bool TextMatch::matches(std::string_view text) {
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const int result = compiled_->jit ? pcre2_jit_match(compiled_->code, subject, text.size(), 0, 0,
                                                        compiled_->match, nullptr)
                                      : pcre2_match(compiled_->code, subject, text.size(), 0, 0,
                                                    compiled_->match, nullptr);
    return result >= 0;
}

}  // namespace xq_peer
