// Takes a fuzz input apart: a few leading bytes steer the case, the rest is
// the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_support {

class InputReader {
  public:
    InputReader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
    uint16_t word() {
        const uint16_t high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }
    // Everything not yet taken.
    std::string rest() {
        std::string out(reinterpret_cast<const char *>(data_ + used_), size_ - used_);
        used_ = size_;
        return out;
    }

  private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// A text of `length` characters made of `pattern` repeated, with no zero
// byte in it (a zero would end the text early); "x" when the pattern is
// empty.
inline std::string text_of_length(const std::string &pattern, std::size_t length) {
    std::string text(length, 'x');
    if (!pattern.empty()) {
        for (std::size_t i = 0; i < length; ++i)
            text[i] = pattern[i % pattern.size()];
    }
    for (char &c : text)
        if (c == '\0') c = '0';
    return text;
}

// A format that prints text as it is: every '%' doubled.
inline std::string literal_format(const std::string &text) {
    std::string format;
    format.reserve(text.size() + 16);
    for (char c : text) {
        format.push_back(c);
        if (c == '%') format.push_back('%');
    }
    return format;
}

}  // namespace fuzz_support
