// The reader's bytes and their text: a buffer on the C library's heap, a
// file read to an end that holds still, and what a script reads of its
// lines. The copy and the follower share them, so that both print the same
// text of the same bytes and tell a loss in the same form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace xq::reader {

// Bytes on the C library's heap.
class byte_buffer {
  public:
    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data_); }

    char *data() { return data_; }
    const char *data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    void clear() { size_ = 0; }
    void resize(std::size_t size) { size_ = size; }  // within what was reserved
    // Room for `more` bytes behind the ones held.
    bool reserve(std::size_t more) {
        if (size_ + more <= capacity_) return true;
        std::size_t capacity = capacity_ == 0 ? 64 * 1024 : capacity_;
        while (capacity < size_ + more)
            capacity *= 2;
        char *grown = static_cast<char *>(std::realloc(data_, capacity));
        if (grown == nullptr) return false;
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    bool append(std::string_view bytes) {
        if (bytes.empty()) return true;
        if (!reserve(bytes.size())) return false;
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// No substr, starts_with or ends_with: their range checks would bring in
// the C++ runtime's throw in an unoptimised build.
inline std::string_view part(std::string_view text, std::size_t from, std::size_t length) {
    return {text.data() + from, length};
}

// Reads from offset into buffer's end until the file ends or limit bytes
// came, read again while those bytes change under it: how many came, or
// -1.
off_t read_from(int fd, off_t offset, off_t limit, byte_buffer &buffer);

// Where the whole records of a cut file begin, in `front`, its bytes from
// the end of its note on: a cut falls inside a record, and what it kept of
// that one is a fragment, up to its newline. The fragment's length; npos
// when its end is not in front.
std::size_t fragment_length(std::string_view front);

// Appends to out what a script reads of `lines` (whole lines): each line
// as it stands, but a start banner's empty line left out and its line made
// a marker like the cut's note, "... [xq_file_log initialized at TIME] ...".
// The bytes taken: an empty line at the end is left for the next call, as
// the banner may follow, unless the file is final.
std::size_t cook_lines(std::string_view lines, bool final, byte_buffer &out);

// Every loss is told in this one form; bytes < 0: how many is not known.
void tell_missed(byte_buffer &out, long long bytes, const char *reason);

}  // namespace xq::reader
