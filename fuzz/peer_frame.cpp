// xq-peer's reading and showing of one frame, fed any bytes: the frame as
// each link type frames it, cut short by the capture or not, decoded and
// shown as the terminal's text, as JSON and as the RFC 5424 message. The
// text must hold nothing that drives a terminal, the JSON must parse and
// give back the lossless text of each field byte for byte, and the
// message's header must hold only what RFC 5424 allows there.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "decode.h"
#include "forward.h"
#include "input_reader.h"
#include "print.h"

namespace {

using namespace xq_peer;

[[noreturn]] void fail(const char *what, const std::string &got) {
    std::fprintf(stderr, "peer frame: %s\n got (%zu): %.300s\n", what, got.size(), got.c_str());
    __builtin_trap();
}

// Valid UTF-8: lossless_text keeps such text as it is, but for its
// backslashes, which are left out of the comparison.
bool valid_utf8(std::string text) {
    std::erase(text, '\\');
    return lossless_text(text) == text;
}

// Valid UTF-8 with no C0 or C1 control but the final newline.
void check_terminal_text(const std::string &line) {
    if (line.empty() || line.back() != '\n') fail("no newline at the end", line);
    const std::string body = line.substr(0, line.size() - 1);
    if (!valid_utf8(body)) fail("text that is not UTF-8", line);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c == 0x7f) fail("a control byte in the text", line);
        // U+0080..U+009F are c2 80..c2 9f; U+2028 and U+2029 e2 80 a8/a9.
        if (c == 0xc2 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) < 0xa0)
            fail("a C1 control in the text", line);
        if (c == 0xe2 && body.compare(i + 1, 1, "\x80") == 0 && i + 2 < body.size() &&
            (static_cast<unsigned char>(body[i + 2]) == 0xa8 ||
             static_cast<unsigned char>(body[i + 2]) == 0xa9))
            fail("a line separator in the text", line);
    }
}

void check_json(const std::string &line, const Frame &frame, const std::optional<LogLine> &log) {
    for (unsigned char c : line.substr(0, line.size() - 1)) {
        if (c < 0x20 || c >= 0x7f) fail("JSON that is not printable ASCII", line);
    }
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception &) {
        fail("JSON that does not parse", line);
    }
    const auto same = [&](const char *key, std::string_view bytes) {
        if (!object.contains(key) || !object[key].is_string() ||
            object[key].get<std::string>() != lossless_text(bytes))
            fail(key, line);
    };
    if (log) {
        same("text", log->text);
        same("name", log->name);
        if (object["pid"] != log->pid || object["tid"] != log->tid || object["level"] != log->level)
            fail("the ids", line);
    } else {
        same("text", without_padding(frame.payload));
    }
    if ((frame.missing != 0) != object.contains("truncated")) fail("truncation", line);
}

void check_syslog(const std::string &message) {
    // "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID": printable ASCII.
    std::size_t at = 0;
    for (int field = 0; field < 6; ++field) {
        const std::size_t blank = message.find(' ', at);
        if (blank == std::string::npos) fail("a header field missing", message);
        for (std::size_t i = at; i < blank; ++i) {
            const auto c = static_cast<unsigned char>(message[i]);
            if (c < 33 || c > 126) fail("a header byte outside PRINTUSASCII", message);
        }
        at = blank + 1;
    }
    // Structured data: PARAM-VALUEs are UTF-8 (RFC 5424, 6.3.3).
    if (message.compare(at, 1, "[") == 0) {
        const std::size_t end = message.find("\"] ", at);
        if (end == std::string::npos) fail("structured data not closed", message);
        const std::string data = message.substr(at, end - at);
        if (!valid_utf8(data)) fail("structured data that is not UTF-8", message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz_support::InputReader input(data, size);
    const uint8_t steer = input.byte();
    const LinkType link = steer % 3 == 0   ? LinkType::ethernet
                          : steer % 3 == 1 ? LinkType::cooked
                                           : LinkType::cooked_v2;
    // Bytes the capture left out, when the top bit says so.
    const std::size_t missing = (steer & 0x80) != 0 ? input.word() : 0;
    const timeval when{static_cast<time_t>(input.word()) << 20, input.byte() * 3000};
    const std::string bytes = input.rest();
    const std::span<const uint8_t> view(reinterpret_cast<const uint8_t *>(bytes.data()),
                                        bytes.size());
    const auto frame = parse_frame(view, when, link, missing == 0 ? 0 : bytes.size() + missing);
    if (!frame) return 0;
    if (frame->payload.data() < bytes.data() ||
        frame->payload.data() + frame->payload.size() != bytes.data() + bytes.size())
        fail("a payload outside the frame", bytes);
    const auto log = frame_log_line(*frame);
    PrintStyle text, json;
    text.time = (steer & 0x40) != 0 ? TimeMode::delta : TimeMode::utc;
    text.interface = (steer & 0x20) != 0;
    text.colour = (steer & 0x10) != 0;
    json.json = true;
    json.time = (steer & 0x40) != 0 ? TimeMode::relative : TimeMode::local;
    ShownTimes text_times, json_times;
    std::string shown, object;
    append_frame_line(shown, *frame, log, text, text_times,
                      "eth\x1b"
                      "0");
    append_frame_line(object, *frame, log, json, json_times, "any");
    if (!text.colour) check_terminal_text(shown);
    check_json(object, *frame, log);
    check_syslog(syslog_message(*frame, log, (steer & 8) != 0 ? "radar-7" : ""));
    return 0;
}
