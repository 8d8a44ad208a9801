#include "print.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace xq_peer {
namespace {

void append_hex(std::string &out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += "\\x";
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
}

// Length of the valid UTF-8 sequence at the front of bytes and its code
// point, or 0 when it is not one (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t utf8_sequence(std::string_view bytes, char32_t &code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3f);
    }
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

// Code points a terminal acts on, or that reorder or break what is shown.
bool moves_the_terminal(char32_t code) {
    return code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f) || code == 0x2028 ||
           code == 0x2029 || (code >= 0x200e && code <= 0x200f) ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

const char *level_colour(int level) {
    if (level <= 2) return "\x1b[1;97;41m";  // white on red: the device is in trouble
    if (level == 3) return "\x1b[1;31m";
    if (level == 4) return "\x1b[33m";
    if (level == 5) return "\x1b[36m";
    if (level == 6) return "\x1b[32m";
    return "\x1b[2m";
}

constexpr const char *kColourOff = "\x1b[0m";

// One JSON member. The texts from the wire are escaped by the JSON library,
// ASCII only, so no byte of a frame reaches the terminal as itself; the
// fields this program makes (times, addresses, numbers) need no escaping.
// The object is written member by member: building a whole JSON value per
// frame cost four times as much, and a busy link sends half a million
// frames a second.
class JsonObject {
  public:
    JsonObject() { out_.reserve(384); }
    void text(std::string_view key, std::string_view bytes) {
        start(key);
        out_ += nlohmann::json(valid_utf8(bytes))
                    .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
    void plain(std::string_view key, std::string_view value) {
        start(key);
        out_.push_back('"');
        out_.append(value);
        out_.push_back('"');
    }
    void number(std::string_view key, long long value) {
        start(key);
        out_ += std::to_string(value);
    }
    void boolean(std::string_view key, bool value) {
        start(key);
        out_ += value ? "true" : "false";
    }
    std::string line() {
        out_ += "}\n";
        return std::move(out_);
    }

  private:
    void start(std::string_view key) {
        out_.push_back(out_.empty() ? '{' : ',');
        out_.push_back('"');
        out_.append(key);
        out_ += "\":";
    }
    std::string out_;
};

}  // namespace

void append_escaped(std::string &out, std::string_view bytes) {
    while (!bytes.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            append_hex(out, bytes.substr(0, 1));
            bytes.remove_prefix(1);
            continue;
        }
        if (code == '\\') {
            out += "\\\\";
        } else if (moves_the_terminal(code)) {
            append_hex(out, bytes.substr(0, length));
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
}

std::string escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_escaped(out, bytes);
    return out;
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t code = 0;
        std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            append_hex(out, bytes.substr(0, 1));
            length = 1;
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

std::string address_text(const HardwareAddress &address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

std::string time_text(const timeval &when, bool iso) {
    // A busy link brings thousands of frames a second: the calendar part is
    // worked out once per second.
    struct Second {
        time_t seconds = -1;
        std::string plain, iso, offset;
    };
    thread_local Second cached;
    if (cached.seconds != when.tv_sec) {
        const time_t seconds = when.tv_sec;
        tm local{};
        if (::localtime_r(&seconds, &local) == nullptr) return "?";
        char text[64];
        cached.plain.assign(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
        cached.iso.assign(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
        const long offset = local.tm_gmtoff / 60;
        std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      std::labs(offset) / 60, std::labs(offset) % 60);
        cached.offset = text;
        cached.seconds = when.tv_sec;
    }
    const int milliseconds = static_cast<int>(when.tv_usec / 1000);
    std::string out = iso ? cached.iso : cached.plain;
    out.push_back('.');
    out.push_back(static_cast<char>('0' + milliseconds / 100));
    out.push_back(static_cast<char>('0' + milliseconds / 10 % 10));
    out.push_back(static_cast<char>('0' + milliseconds % 10));
    if (iso) out += cached.offset;
    return out;
}

bool colour_wanted(int fd) {
    const char *no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    return ::isatty(fd) == 1;
}

std::string frame_line(const Frame &frame, const std::optional<LogLine> &line,
                       const PrintStyle &style) {
    if (style.json) {
        JsonObject object;
        object.plain("time", time_text(frame.received, true));
        object.plain("source", address_text(frame.source));
        object.plain("destination", address_text(frame.destination));
        object.number("ethertype", frame.ethertype);
        if (line) {
            object.plain("kind", "log");
            object.number("level", line->level);
            object.plain("level_name", level_name(line->level));
            object.text("name", line->name);
            object.number("pid", line->pid);
            object.number("tid", line->tid);
            object.text("text", line->text);
            object.boolean("cut", line->cut);
        } else {
            object.plain("kind", "frame");
            object.text("text", frame.payload);
        }
        return object.line();
    }
    std::string out = time_text(frame.received, false);
    out.push_back(' ');
    out += address_text(frame.source);
    out.push_back(' ');
    if (!line) {
        out += "frame: ";
        append_escaped(out, frame.payload);
        out.push_back('\n');
        return out;
    }
    const bool loud = style.colour && line->level <= 3;
    if (style.colour) out += level_colour(line->level);
    out += level_name(line->level);
    out.push_back('(');
    out.push_back(static_cast<char>('0' + line->level));
    out.push_back(')');
    if (style.colour && !loud) out += kColourOff;
    out.push_back(' ');
    append_escaped(out, line->name);
    out += " pid" + std::to_string(line->pid) + " tid" + std::to_string(line->tid) + ": ";
    append_escaped(out, line->text);
    if (line->cut) out += " [cut]";
    if (loud) out += kColourOff;
    out.push_back('\n');
    return out;
}

std::string datagram_line(const timeval &received, const sockaddr_in &from,
                          std::string_view datagram, const PrintStyle &style) {
    // The device sends each text with its zero byte.
    if (!datagram.empty() && datagram.back() == '\0') datagram.remove_suffix(1);
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    const int port = ntohs(from.sin_port);
    if (style.json) {
        JsonObject object;
        object.plain("time", time_text(received, true));
        object.plain("source", std::string(address) + ":" + std::to_string(port));
        object.text("text", datagram);
        return object.line();
    }
    std::string out = time_text(received, false) + " " + address + ":" + std::to_string(port) + " ";
    append_escaped(out, datagram);
    out.push_back('\n');
    return out;
}

}  // namespace xq_peer
