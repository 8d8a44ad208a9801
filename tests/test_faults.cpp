// Faults of the device's world, one per child: descriptors run out, the data
// filesystem fills up or turns read-only, the link's interface disappears,
// the system log has no listener or one that stops reading, raw sockets are
// refused. Each must leave the documented result, no crash, and as many
// descriptors as before (leaks are the sanitizer build's business: the
// sandbox runs LeakSanitizer in every child).
//
// Covered elsewhere and not repeated here: the UDP start without a
// descriptor (test_udp_sink), the link's two failed allocations
// (test_link_allocation), a full filesystem at each step of a record or a
// cut (test_data_log_field), a cut without memory (test_data_log), the
// link opened directly without the raw-socket right
// (test_mac_link).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "data_log_files.h"
#include "mac_protocol.h"
#include "sandbox.h"
#include "xq_log.h"

using xq_test::ChannelFile;
using xq_test::kChannels;
using xq_test::make_frame;
using xq_test::open_descriptor_count;
using xq_test::Outcome;
using xq_test::PacketSocket;
using xq_test::pattern_text;
using xq_test::read_file;
using xq_test::Sandbox;
using xq_test::SandboxOptions;
using xq_test::UdpReceiver;

namespace {

constexpr uint16_t kType = 0x88b6;
constexpr uint16_t kPort = 5140;
constexpr const char *kOwn = "02:aa:bb:cc:00:01";
constexpr const char *kPeer = "0a:bc:de:0f:10:2a";

const ChannelFile &serial = kChannels[DATA_LOG_RADAR_SERIAL];

SandboxOptions networked() {
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    return options;
}

std::string next_frame(PacketSocket &socket, int timeout_ms = 1000) {
    return socket.receive(timeout_ms).value_or("<none>");
}

// While alive, exactly `free_count` descriptors can still be opened: the
// limit is lowered to `ceiling` plus that many (by default, just above the
// highest descriptor in use), and the free numbers below it are taken by
// copies of one descriptor. With a ceiling at a descriptor the library
// holds, closing it frees no number that a new open could take.
class DescriptorShortage {
  public:
    explicit DescriptorShortage(int free_count, int ceiling = -1) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        template_fd_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (ceiling < 0) {
            for (int fd = 0; fd < 1024; ++fd) {
                if (::fcntl(fd, F_GETFD) != -1) ceiling = fd + 1;
            }
        }
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(ceiling + free_count);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (;;) {
            const int fd = ::fcntl(template_fd_, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
        for (int i = 0; i < free_count && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorShortage() {
        for (int fd : fillers_)
            ::close(fd);
        ::close(template_fd_);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorShortage(const DescriptorShortage &) = delete;
    DescriptorShortage &operator=(const DescriptorShortage &) = delete;

    // True when one more descriptor cannot be had.
    static bool exhausted() {
        const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == EMFILE;
    }

  private:
    rlimit saved_{};
    int template_fd_ = -1;
    std::vector<int> fillers_;
};

// The descriptor this process holds on path, or -1.
int descriptor_of(const std::string &path) {
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) return fd;
    }
    return -1;
}

// What f printed on standard output.
template <typename F>
std::string standard_output_of(F f) {
    std::fflush(stdout);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "<no pipe>";
    const int saved = ::dup(1);
    ::dup2(pipe_ends[1], 1);
    f();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(pipe_ends[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    return printed;
}

// ---- descriptors exhausted ---------------------------------------------

// Every socket the library opens, refused with EMFILE: the start fails as
// documented, keeps nothing open, and works once a descriptor is free.
TEST(DescriptorsExhausted, SocketsFailToOpenAndTheNextStartWorks) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(networked());
    Outcome outcome = sandbox.run([] {
        xq_log_init("radar", 7);
        PacketSocket far_end("xb", kType);
        UdpReceiver receiver(kPort);
        mac_protocol *own_link = mac_protocol_create();
        const int before = open_descriptor_count();
        int direct = 0;
        int attached = 0;
        int remote = 0;
        int unopened_send = 0;
        bool exhausted = false;
        const std::string printed = standard_output_of([&] {
            DescriptorShortage shortage(0);
            exhausted = DescriptorShortage::exhausted();
            direct = own_link->init_v2(own_link, kType, kOwn, "xa", kPeer);
            attached = xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer);
            remote = xq_log_remote_init("127.0.0.1", kPort);
            // Everything that needs no new descriptor goes on.
            xq_log_info("line while short");
            xq_log_mac_protoco_send("text while short");
            xq_log_remote_debug("datagram while short");
            unopened_send = own_link->send(own_link, "x", 1);
        });
        CHILD_CHECK(exhausted);
        CHILD_CHECK_EQ(unopened_send, -1);
        CHILD_CHECK_EQ(direct, -1);
        CHILD_CHECK_EQ(attached, -1);
        CHILD_CHECK_EQ(remote, -1);
        CHILD_CHECK_EQ(printed, std::string("socket failed! error:24\nsocket failed! error:24\n"));
        CHILD_CHECK_EQ(open_descriptor_count(), before);
        CHILD_CHECK(!far_end.receive(100));

        // The own link opens on a retry; the attached one stays unopened
        // until deinit, and the sink starts again.
        CHILD_CHECK_EQ(own_link->init_v2(own_link, kType, kOwn, "xa", kPeer), 0);
        CHILD_CHECK_EQ(own_link->send(own_link, "own", 3), 17);
        CHILD_CHECK_EQ(next_frame(far_end), make_frame(kPeer, kOwn, kType, "own"));
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        xq_log_mac_protoco_send("still unopened");
        CHILD_CHECK(!far_end.receive(100));
        CHILD_CHECK_EQ(xq_log_remote_init("127.0.0.1", kPort), 0);
        xq_log_remote_debug("sent");
        CHILD_CHECK_EQ(receiver.receive(1000).value_or("<none>"), std::string("sent\0", 5));

        mac_protocol_destory(own_link);
        xq_log_deinit();
        // Deinit closes the system-log connection as well.
        CHILD_CHECK_EQ(open_descriptor_count(), before - 1);
        xq_log_init("radar", 7);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        xq_log_mac_protoco_send("attached");
        CHILD_CHECK_EQ(next_frame(far_end), make_frame(kPeer, kOwn, kType, "attached"));
        xq_log_deinit();
        CHILD_CHECK_EQ(open_descriptor_count(), before - 1);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    std::vector<std::string> lines = outcome.messages();
    ASSERT_EQ(lines.size(), 1u) << outcome.describe();
    EXPECT_NE(lines[0].find("line while short"), std::string::npos);
}

// With descriptors for n channels left, the first n channels open and the
// others are reported and refused; deinit gives every descriptor back, and
// a clear whose reopen finds none leaves its channel refusing records
// until a clear that can reopen it.
TEST(DescriptorsExhausted, EachDataFileFailsToOpenOnItsOwn) {
    XQ_REQUIRE_PRIVILEGES();
    for (int opened = 0; opened <= 3; ++opened) {
        SCOPED_TRACE("channels with descriptors: " + std::to_string(opened));
        Sandbox sandbox;
        Outcome outcome = sandbox.run([opened] {
            xq_log_init("dl", 7);
            const int before = open_descriptor_count();
            // What one open channel holds.
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            const int per_channel = (open_descriptor_count() - before) / 3;
            xq_data_log_deinit();
            CHILD_CHECK(per_channel >= 1);
            {
                DescriptorShortage shortage(opened * per_channel);
                CHILD_CHECK_EQ(xq_data_log_init(), 0);
                for (const ChannelFile &channel : kChannels) {
                    CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "r"),
                                   channel.index < opened ? 0 : -1);
                }
            }
            CHILD_CHECK_EQ(open_descriptor_count(), before + opened * per_channel);
            xq_data_log_deinit();
            CHILD_CHECK_EQ(open_descriptor_count(), before);
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            for (const ChannelFile &channel : kChannels)
                CHILD_CHECK_EQ(xq_write_log_to_data(channel.index, "again"), 0);
            CHILD_CHECK_EQ(open_descriptor_count(), before + 3 * per_channel);

            {
                // The clear closes the file first: that number must not be
                // free for its reopen.
                DescriptorShortage shortage(0, descriptor_of(kChannels[1].path));
                CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
                CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "lost"), -1);
            }
            CHILD_CHECK(open_descriptor_count() < before + 3 * per_channel);
            CHILD_CHECK_EQ(xq_clear_data_log(DATA_LOG_FACTORY), 0);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_FACTORY, "back"), 0);
            CHILD_CHECK_EQ(open_descriptor_count(), before + 3 * per_channel);
            xq_data_log_deinit();
            CHILD_CHECK_EQ(open_descriptor_count(), before);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
        const auto initialized = [](const ChannelFile &channel) {
            return std::string("6 [xq_file_log] Log file initialized: ") + channel.path;
        };
        std::vector<std::string> expected;
        for (const ChannelFile &channel : kChannels)
            expected.push_back(initialized(channel));
        for (const ChannelFile &channel : kChannels) {
            expected.push_back(channel.index < opened
                                   ? initialized(channel)
                                   : "3 [xq_file_log] Failed to open log file: " +
                                         xq_test::shared_state_path(channel) + ", errno=24");
        }
        for (const ChannelFile &channel : kChannels)
            expected.push_back(initialized(channel));
        const std::string cleared =
            std::string("6 [xq_file_log] Log file cleared: ") + kChannels[1].path;
        expected.push_back(cleared);
        // The record refused while the clear's new file could not be opened.
        expected.push_back(std::string("3 [xq_file_log] Failed to open log file: ") +
                           kChannels[1].path + ", errno=24");
        expected.push_back(cleared);
        EXPECT_EQ(data_log_diagnostics(outcome), expected);
    }
}

// ---- a cut that cannot open its file ------------------------------------

// A cut that cannot open what it needs (no descriptor left, or the
// directory turned read-only under an open file) keeps the record that
// fell due whole, leaves the file as it was, and cuts before the next
// record once it can. Either way the cut completes by the next record, and
// no descriptor is left behind.
struct CutOpenFault {
    const char *name;
    // Make the cut's open fail, and let it work again.
    std::function<void()> start;
    std::function<void()> stop;
};

std::optional<DescriptorShortage> shortage;

TEST(CutOpenFaults, CutCompletesByTheNextRecordAndKeepsEveryByte) {
    XQ_REQUIRE_PRIVILEGES();
    const std::vector<CutOpenFault> faults = {
        {"no descriptor left", [] { shortage.emplace(0); }, [] { shortage.reset(); }},
        // A read-only bind over the directory: the channel's open descriptor
        // keeps writing, every new open for writing fails.
        {"/tmp turned read-only",
         [] {
             CHILD_CHECK_EQ(::mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr), 0);
             CHILD_CHECK_EQ(
                 ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
         },
         [] { CHILD_CHECK_EQ(::umount2("/tmp", MNT_DETACH), 0); }},
    };
    for (const CutOpenFault &fault : faults) {
        SCOPED_TRACE(fault.name);
        SandboxOptions options;
        options.dirs = {"tmp"};
        Sandbox sandbox(options);
        Outcome outcome = sandbox.run([&fault] {
            CHILD_CHECK_EQ(xq_data_log_init(), 0);
            CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 100, 40));
            const int before = open_descriptor_count();
            const std::string crossing = pattern_text(41, 500);
            const std::string uncut = read_file(serial.path);
            fault.start();
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", crossing.c_str()), 0);
            fault.stop();
            CHILD_CHECK_EQ(open_descriptor_count(), before);
            const std::string after_fault = read_file(serial.path);
            const std::string next = pattern_text(42, 300);
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", next.c_str()), 0);
            const std::string after_next = read_file(serial.path);
            if (static_cast<long>(after_fault.size()) < serial.max_size) {
                xq_test::check_rotation(after_fault, uncut, crossing, serial.kept());
                const std::string record_end = next + "\n";
                CHILD_CHECK(after_next.size() > after_fault.size() &&
                            after_next.compare(0, after_fault.size(), after_fault) == 0 &&
                            after_next.compare(after_next.size() - record_end.size(),
                                               record_end.size(), record_end) == 0);
            } else {
                // The file was left as it was, past its limit: the next
                // record cuts it first, then lands behind the cut.
                CHILD_CHECK(after_fault.compare(0, uncut.size(), uncut) == 0);
                CHILD_CHECK_EQ(after_fault.size(),
                               uncut.size() + xq_test::kRecordPrefixLength + crossing.size() + 1);
                const std::size_t next_length = xq_test::kRecordPrefixLength + next.size() + 1;
                CHILD_CHECK(after_next.size() > next_length &&
                            after_next.ends_with("] " + next + "\n"));
                xq_test::check_rotation(after_next.substr(0, after_next.size() - next_length),
                                        uncut, crossing, serial.kept());
            }
            CHILD_CHECK_EQ(open_descriptor_count(), before);
            return 0;
        });
        EXPECT_CHILD_OK(outcome);
    }
}

// ---- a full filesystem under the cuts -----------------------------------

// Someone else takes nearly every block left after a cut. A record that
// finds no room leaves no fragment, and cuts the file early to about its
// newest half, where the filesystem has room for that half: the old file's
// blocks then make room for the record. Where it has not, the file stays
// as it was and the record is refused (ENOSPC), and so are the next ones,
// until there is room again.
TEST(FullFilesystem, AnEarlyCutMakesRoomWhereItCanAndRefusesWhereItCannot) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.dirs = {"tmp"};
    options.prepare = [](const std::string &root) {
        if (::mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", 0, "size=512k") != 0) _exit(121);
    };
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        CHILD_CHECK(xq_test::fill_to(serial, serial.max_size - 100, 50));
        const std::string before = read_file(serial.path);
        const std::string crossing = pattern_text(51, 500);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", crossing.c_str()), 0);
        const std::string cut = read_file(serial.path);
        xq_test::check_rotation(cut, before, crossing, serial.kept());

        // Room for the half an early cut keeps, not for the record.
        const int hog = ::open("/tmp/hog", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const auto hog_until_free = [hog](long left) {
            const std::string block(4096, 'h');
            struct statvfs fs;
            while (::fstatvfs(hog, &fs) == 0 &&
                   static_cast<long>(fs.f_bavail * fs.f_bsize) > left &&
                   ::write(hog, block.data(), block.size()) > 0) {
            }
        };
        hog_until_free(100 * 1024);
        const std::string text = pattern_text(52, 120 * 1024);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text.c_str()), 0);
        const std::string early = read_file(serial.path);
        const std::size_t note_end = early.find('\n');
        const long kept = static_cast<long>((cut.size() - note_end - 1) / 2);
        CHILD_CHECK(note_end != std::string::npos &&
                    xq_test::note_kept(std::string_view(early).substr(0, note_end)) == kept);
        CHILD_CHECK(early.size() == note_end + 1 + static_cast<std::size_t>(kept) +
                                        xq_test::kRecordPrefixLength + text.size() + 1);
        CHILD_CHECK(early.compare(note_end + 1, static_cast<std::size_t>(kept), cut,
                                  cut.size() - static_cast<std::size_t>(kept)) == 0);
        CHILD_CHECK(early.ends_with("] " + text + "\n"));

        // No room at all: refused, the file as it was, nothing left beside.
        hog_until_free(0);
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "%s", text.c_str()), -1);
            CHILD_CHECK_EQ(errno, ENOSPC);
            CHILD_CHECK(read_file(serial.path) == early);
            CHILD_CHECK(!xq_test::file_exists("/tmp/radar_serial.log.cut"));
        }
        ::close(hog);
        ::unlink("/tmp/hog");
        for (int i = 0; i < 5; ++i)
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "then %d", i), 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// ---- the link's interface deleted ---------------------------------------

// RTM_DELLINK for one interface (a veth takes its peer with it).
bool delete_interface(const char *name) {
    const unsigned index = ::if_nametoindex(name);
    if (index == 0) return false;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_DELLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    bool deleted = false;
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char reply[4096];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
            header->nlmsg_type == NLMSG_ERROR) {
            deleted = static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error == 0;
        }
    }
    ::close(fd);
    return deleted && ::if_nametoindex(name) == 0;
}

// A receiver waiting on the link wakes with an error, sends fail, lines
// still reach the system log, and destroying the links closes their
// sockets.
TEST(InterfaceDeleted, SendsFailTheWaitingReceiverWakesAndDestroyCloses) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(networked());
    Outcome outcome = sandbox.run([] {
        xq_log_init("radar", 7);
        const int before = open_descriptor_count();
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        mac_protocol *own_link = mac_protocol_create();
        CHILD_CHECK_EQ(own_link->init_v2(own_link, kType, kOwn, "xa", kPeer), 0);
        CHILD_CHECK_EQ(open_descriptor_count(), before + 2);
        {
            PacketSocket far_end("xb", kType);
            xq_log_info("before");
            CHILD_CHECK(next_frame(far_end).find("before") != std::string::npos);
        }

        std::atomic<int> received{1};
        std::thread receiver([&] {
            char buffer[64];
            received.store(own_link->recv(own_link, buffer, sizeof buffer));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it block
        CHILD_CHECK(delete_interface("xa"));
        receiver.join();
        CHILD_CHECK(received.load() < 0);

        CHILD_CHECK_EQ(own_link->send(own_link, "gone", 4), -1);
        CHILD_CHECK(errno != 0);
        // The logger's calls return nothing: what their sends met is not the
        // caller's errno.
        errno = EALREADY;
        for (int i = 0; i < 100; ++i)
            xq_log_info("after %d", i);
        xq_log_mac_protoco_send("into nothing");
        CHILD_CHECK_EQ(errno, EALREADY);
        mac_protocol_destory(own_link);
        xq_log_deinit();
        CHILD_CHECK_EQ(open_descriptor_count(), before - 1);  // and the system log's
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> lines = outcome.messages();
    ASSERT_EQ(lines.size(), 101u) << outcome.describe();
    EXPECT_NE(lines.back().find("after 99"), std::string::npos);
}

// ---- raw sockets refused ------------------------------------------------

bool drop_raw_socket_right() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << (CAP_NET_RAW % 32);
    auto &word = data[CAP_NET_RAW / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Without CAP_NET_RAW the logger's attach fails like any open: lines go on
// to the system log alone and nothing is left open.
TEST(RawSocketsRefused, AttachFailsAndTheLoggerGoesOnWithoutIt) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(networked());
    Outcome outcome = sandbox.run([] {
        xq_log_init("radar", 7);
        CHILD_CHECK(drop_raw_socket_right());
        const int before = open_descriptor_count();
        std::string printed = standard_output_of([] {
            errno = 0;
            CHILD_CHECK_EQ(xq_log_mac_protoco_init(kType, kOwn, "xa"), -1);
            CHILD_CHECK_EQ(errno, EPERM);
        });
        CHILD_CHECK_EQ(printed, std::string("socket failed! error:1\n"));
        xq_log_info("system log only");
        xq_log_mac_protoco_send("nowhere");
        CHILD_CHECK_EQ(open_descriptor_count(), before);
        xq_log_deinit();
        CHILD_CHECK_EQ(open_descriptor_count(), before - 1);  // the system log's
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    const std::vector<std::string> lines = outcome.messages();
    ASSERT_EQ(lines.size(), 1u) << outcome.describe();
    EXPECT_NE(lines[0].find("system log only"), std::string::npos);
}

// ---- the system log without a listener ----------------------------------

// Process CPU time, user and system, in milliseconds.
long cpu_milliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

SandboxOptions networked_without_syslog() {
    SandboxOptions options = networked();
    options.syslog = false;
    options.dirs = {"tmp"};
    return options;
}

// Nobody at /dev/log: lines are dropped at once, without a descriptor
// left behind for each, while their mirror and the records go out.
TEST(SystemLogFaults, NoListenerDropsLinesAndTheOtherOutputsGoOn) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(networked_without_syslog());
    Outcome outcome = sandbox.run([] {
        PacketSocket far_end("xb", kType);
        // The start succeeds without reaching the system log's socket.
        errno = EALREADY;
        xq_log_init("radar", 7);
        CHILD_CHECK_EQ(errno, EALREADY);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);
        CHILD_CHECK_EQ(errno, EALREADY);
        const int before = open_descriptor_count();
        for (int i = 0; i < 200; ++i) {
            xq_log_info("line %d", i);
            CHILD_CHECK(next_frame(far_end).find("line " + std::to_string(i)) != std::string::npos);
        }
        CHILD_CHECK_EQ(open_descriptor_count(), before);
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "record"), 0);
        CHILD_CHECK(read_file(serial.path).find("] record\n") != std::string::npos);
        xq_data_log_deinit();
        xq_log_deinit();
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A system log that stops reading stalls the data-log call that has
// something to say, never another thread's record on the same channel:
// nothing is said while a lock of the library is held.
TEST(SystemLogFaults, StalledListenerHoldsUpNoRecordOfAnotherThread) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.syslog = false;
    options.dirs = {"tmp", "data/log"};
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        const auto *at = reinterpret_cast<sockaddr *>(&address);
        CHILD_CHECK_EQ(::bind(listener, at, sizeof address), 0);
        xq_log_init("radar", 7);
        // The listener's queue, full.
        const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        CHILD_CHECK_EQ(::connect(filler, at, sizeof address), 0);
        while (::send(filler, "<14>filler", 10, MSG_DONTWAIT) == 10) {
        }
        // The start opens the channels and then says so, and waits there.
        std::thread starter([] { xq_data_log_init(); });
        const ChannelFile &first = kChannels[DATA_LOG_PRESSURE_TEST];
        while (xq_test::file_size(first.path) <= 0)
            std::this_thread::yield();
        CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "meanwhile"), 0);
        char buffer[8192];
        for (bool started = false; !started;) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 100) > 0) {
                const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
                started = n > 0 &&
                          std::string(buffer, static_cast<std::size_t>(n))
                                  .find("initialized: /tmp/radar_serial.log") != std::string::npos;
            }
        }
        starter.join();
        xq_log_deinit();
        ::close(filler);
        ::close(listener);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

// A listener that stops reading: once its queue is full the logging thread
// waits in the system-log call, as glibc's syslog does, without spinning;
// its frames and other threads' records still go out; when the listener
// reads again every line arrives, in order.
TEST(SystemLogFaults, StalledListenerMakesTheLineWaitWithoutSpinning) {
    XQ_REQUIRE_PRIVILEGES();
    Sandbox sandbox(networked_without_syslog());
    Outcome outcome = sandbox.run([] {
        const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        CHILD_CHECK_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Opened before the threshold admits the module's own lines, which
        // would queue at the listener too.
        CHILD_CHECK_EQ(xq_data_log_init(), 0);
        PacketSocket far_end("xb", kType);
        xq_log_init("radar", 7);
        CHILD_CHECK_EQ(xq_log_mac_protoco_init_v2(kType, kOwn, "xa", kPeer), 0);

        constexpr int kLines = 300;
        std::atomic<int> written{0};
        std::thread logger([&] {
            for (int i = 0; i < kLines; ++i) {
                xq_log_info("stalled %d", i);
                written.store(i + 1);
            }
        });
        // Wait until the thread is stuck: no progress for half a second.
        int seen = -1;
        for (int round = 0; round < 50 && seen != written.load(); ++round) {
            seen = written.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        CHILD_CHECK(seen < kLines);
        const long cpu_before = cpu_milliseconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long spent = cpu_milliseconds() - cpu_before;
        CHILD_CHECK(spent < 100);
        CHILD_CHECK_EQ(written.load(), seen);
        if (spent >= 100) xq_test::reportf("cpu while waiting: %ld ms", spent);

        // Other threads are not held up by it.
        std::thread recorder(
            [] { CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "meanwhile"), 0); });
        recorder.join();
        // The line it waits in was mirrored before the system-log call.
        int frames = 0;
        while (far_end.receive(100))
            ++frames;
        CHILD_CHECK_EQ(frames, seen + 1);

        std::vector<std::string> arrived;
        char buffer[8192];
        while (static_cast<int>(arrived.size()) < kLines) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
            if (n > 0) arrived.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        logger.join();
        CHILD_CHECK_EQ(static_cast<int>(arrived.size()), kLines);
        for (std::size_t i = 0; i < arrived.size(); ++i) {
            const std::string tail = "stalled " + std::to_string(i);
            CHILD_CHECK(arrived[i].size() >= tail.size() &&
                        arrived[i].compare(arrived[i].size() - tail.size(), tail.size(), tail) ==
                            0);
        }
        xq_log_deinit();
        ::close(listener);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
}

}  // namespace
