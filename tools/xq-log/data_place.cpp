// The follower's place in the file that took the place of the one it
// followed. It comes from the counts in the writers' shared state, read as
// a seqlock around the open: a byte at offset p of the old file is at p
// minus the bytes cut since, and one that lands in front of the new file's
// note was cut away unread, which is said with its count. A clear starts a
// file that is new from its start. Without counts (no state this user may
// read, or a file that came without them) the place is found by the last
// lines printed, found again behind the new file's note; where too little
// of them is left to tell, that is said as well.
#include "data_follow.h"

#include <cstdint>
#include <cstdio>

namespace xq::reader {
namespace {

constexpr const char *kCutTookThem = "a cut took them before they were read";

// The length of the last line printed, with its newline.
std::size_t last_line_length(std::string_view tail) {
    if (tail.size() < 2) return tail.size();
    const std::size_t previous = tail.rfind('\n', tail.size() - 2);
    return previous == std::string_view::npos ? tail.size() : tail.size() - previous - 1;
}

// The last bytes printed lie just in front of place, as far as the file
// holds them behind its note.
bool printed_just_before(const followed_file &f, off_t place, byte_buffer &scratch) {
    const std::string_view tail = f.tail.view();
    const std::size_t room = std::size_t(place - f.note_end);
    const std::size_t check = tail.size() < room ? tail.size() : room;
    scratch.clear();
    return read_from(f.fd, place - off_t(check), off_t(check), scratch) == off_t(check) &&
           scratch.view() == part(tail, tail.size() - check, check);
}

// The end of the last occurrence of bytes in content, or npos.
std::size_t last_end(std::string_view content, std::string_view bytes) {
    if (bytes.empty()) return std::string_view::npos;
    const std::size_t at = content.rfind(bytes);
    return at == std::string_view::npos ? at : at + bytes.size();
}

}  // namespace

bool place_by_content(followed_file &f, off_t size, byte_buffer &out, byte_buffer &scratch) {
    // A new file without a note: a clear, read from its start. A cut may
    // have come before it, whose file the clear took away unread.
    if (f.note_end == 0) {
        out.append(
            "... [xq-log: missed ? bytes, perhaps none: a clear came, and no counts tell "
            "whether a cut came before it] ...\n");
        return true;
    }
    scratch.clear();
    if (read_from(f.fd, 0, size, scratch) < 0) return false;
    const std::string_view content = scratch.view();
    if (off_t(content.size()) < f.note_end) return true;
    const std::string_view behind =
        part(content, std::size_t(f.note_end), content.size() - std::size_t(f.note_end));
    const std::string_view tail = f.tail.view();
    // The one cut that the note tells of, made of the file just followed:
    // what it kept ends where that file ended, and all of it was printed.
    const std::size_t kept = std::size_t(f.note_kept);
    const std::size_t check = tail.size() < kept ? tail.size() : kept;
    if (!tail.empty() && kept <= behind.size() &&
        part(behind, kept - check, check) == part(tail, tail.size() - check, check)) {
        // A fragment of the last line printed may as well be the end of
        // a later line (a few digits and a newline are found anywhere):
        // nothing tells the two apart.
        if (check < last_line_length(tail))
            out.append(
                "... [xq-log: missed ? bytes, perhaps none: a cut kept too little of the "
                "last record printed to tell] ...\n");
        f.offset = f.note_end + off_t(kept);
        return true;
    }
    // Cut more than once since: the last two lines printed, or the last.
    std::size_t found = last_end(behind, tail);
    if (found == std::string_view::npos) {
        const std::size_t last = last_line_length(tail);
        found = last_end(behind, part(tail, tail.size() - last, last));
    }
    if (found != std::string_view::npos) {
        f.offset = f.note_end + off_t(found);
        return true;
    }
    const std::size_t fragment = fragment_length(behind);
    if (fragment == 0)
        out.append(
            "... [xq-log: missed ? bytes, perhaps none: a cut left none of the last "
            "records printed, and no counts tell where it fell] ...\n");
    else
        tell_missed(out, -1, kCutTookThem);
    f.tail.clear();
    f.offset = f.note_end + off_t(fragment == std::string_view::npos ? behind.size() : fragment);
    return true;
}

bool counts_follow(const xq::file_counts &was, const xq::file_counts &now) {
    const std::uint32_t replaced = now.sequence - was.sequence;
    return replaced % 2 == 0 && replaced > 0 && now.clears - was.clears <= replaced / 2 &&
           now.cut_bytes >= was.cut_bytes;
}

bool place_by_counts(followed_file &f, const xq::file_counts &was, off_t old_end, off_t size,
                     byte_buffer &out, byte_buffer &scratch) {
    const std::uint32_t clears = f.counts.clears - was.clears;
    const std::uint32_t replacements = (f.counts.sequence - was.sequence) / 2;
    if (clears == 0) {
        const long long place = static_cast<long long>(old_end) -
                                static_cast<long long>(f.counts.cut_bytes - was.cut_bytes);
        if (place >= f.note_end && place <= size) {
            // The last bytes printed must lie in front of it; else a cut
            // came that was not counted, and the place is found by them.
            if (!printed_just_before(f, off_t(place), scratch))
                return place_by_content(f, size, out, scratch);
            f.offset = off_t(place);
            return true;
        }
        if (place > size) return place_by_content(f, size, out, scratch);
        const off_t resume = after_fragment(f, f.note_end, scratch);
        if (resume < 0) return false;
        tell_missed(out, static_cast<long long>(resume) - place, kCutTookThem);
        f.tail.clear();
        f.offset = resume;
        return true;
    }
    if (f.note_end > 0) {
        const off_t resume = after_fragment(f, f.note_end, scratch);
        if (resume < 0) return false;
        f.offset = resume;
    }
    // One clear and nothing else: the old file was read to its end, and
    // the new one is read from its start. Else files came and went unread.
    if (replacements == 1 && f.note_end == 0) return true;
    char reason[96];
    const std::uint32_t cuts = replacements - clears;
    if (cuts == 0)
        std::snprintf(reason, sizeof reason, "%u clears came between two looks", clears);
    else
        std::snprintf(reason, sizeof reason, "%u clears and %u cuts came between two looks", clears,
                      cuts);
    tell_missed(out, -1, reason);
    f.tail.clear();
    return true;
}

}  // namespace xq::reader
