// The link's receive, echo and send, fed any frame (0 to 1600 bytes of any
// content) and any size. The link's socket is one end of a datagram
// socket pair, which hands over every frame as it came, short ones and
// long ones included; the fuzzer holds the other end. The caller's buffer
// is exactly the size passed, so a byte written past it is caught.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_reader.h"

// The handle's private record is the link module's own: it comes with it.
#include "mac_protoco.cpp"

namespace {

constexpr std::size_t kLargestFrame = 1600;
constexpr uint8_t kPeer[6] = {0x0a, 0xbc, 0xde, 0x0f, 0x10, 0x2a};
constexpr uint8_t kOwn[6] = {0x02, 0xaa, 0xbb, 0xcc, 0x00, 0x01};

struct Harness {
    mac_protocol *link = nullptr;
    int far_end = -1;
};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "link frames: %s\n", what);
    __builtin_trap();
}

Harness &harness() {
    static Harness h = [] {
        Harness made;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
        const int room = 1 << 20;
        for (int end : ends) {
            ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
        made.link = mac_protocol_create();
        mac_protocol_priv &priv = *made.link->priv;
        std::memcpy(priv.tx_frame + kDestinationOffset, kPeer, kAddressSize);
        std::memcpy(priv.tx_frame + kSourceOffset, kOwn, kAddressSize);
        write_ethertype(priv.tx_frame, 0x88b6);
        write_ethertype(priv.rx_frame, 0x88b6);
        priv.ethertype = 0x88b6;
        priv.sock.store(ends[0]);
        priv.ready.store(1);
        made.far_end = ends[1];
        return made;
    }();
    return h;
}

// What is waiting on a socket, or -1 bytes when nothing is.
ssize_t take(int fd, std::string &out) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    out.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

void check_receive(Harness &h, const std::string &frame, int size, bool echo) {
    if (::send(h.far_end, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
        fail("frame not sent");
    void *buffer = std::malloc(size > 0 ? static_cast<std::size_t>(size) : 0);
    const int result =
        echo ? h.link->echo(h.link, buffer, size) : h.link->recv(h.link, buffer, size);
    std::string left;
    if (size < 0) {
        if (result != -1) fail("a negative size was not refused");
        take(h.link->priv->sock.load(), left);  // the frame nobody asked for
        std::free(buffer);
        return;
    }
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(size), 1400);
    const std::size_t got = std::min(frame.size(), 14 + wanted);
    if (!echo) {
        const std::size_t payload = got > 14 ? got - 14 : 0;
        if (result != static_cast<int>(payload)) fail("recv counted wrong");
        if (std::memcmp(buffer, frame.data() + std::min<std::size_t>(14, frame.size()), payload) !=
            0)
            fail("recv copied wrong bytes");
    } else {
        if (result != static_cast<int>(std::min(wanted, got))) fail("echo counted wrong");
        std::string reply;
        const ssize_t n = take(h.far_end, reply);
        if (got < 14) {
            if (n >= 0) fail("echo answered a frame without a whole header");
        } else {
            std::string expected = frame.substr(0, got);
            std::memcpy(expected.data(), frame.data() + 6, 6);
            std::memcpy(expected.data() + 6, frame.data(), 6);
            if (reply != expected) fail("echo sent back something else");
        }
    }
    if (take(h.far_end, left) >= 0) fail("a frame too many");
    std::free(buffer);
}

void check_send(Harness &h, const std::string &bytes, int length) {
    const int result = h.link->send(h.link, bytes.data(), length);
    std::string frame;
    const ssize_t n = take(h.far_end, frame);
    if (length < 0) {
        if (result != -1 || n >= 0) fail("a negative length was sent");
        return;
    }
    const std::size_t payload = std::min<std::size_t>(static_cast<std::size_t>(length), 1400);
    std::string expected(reinterpret_cast<const char *>(kPeer), 6);
    expected.append(reinterpret_cast<const char *>(kOwn), 6);
    expected.append("\x88\xb6", 2);
    expected.append(bytes, 0, payload);
    if (result != static_cast<int>(expected.size()) || frame != expected) fail("send framed wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz_support::InputReader input(data, size);
    const uint8_t operation = input.byte() % 3;
    // -100 to 1599: negative, empty, around the payload's 1400 and beyond.
    const int requested = static_cast<int>(input.word() % 1700) - 100;
    std::string frame = input.rest();
    if (frame.size() > kLargestFrame) frame.resize(kLargestFrame);
    Harness &h = harness();
    if (operation == 2) {
        check_send(h, frame, std::min(requested, static_cast<int>(frame.size())));
    } else {
        check_receive(h, frame, requested, operation == 1);
    }
    return 0;
}
