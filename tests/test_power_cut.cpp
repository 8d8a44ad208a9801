// What a power cut can leave of the data logs, and the next start on each.
//
// A session (start, records, synced records, a cut at the limit, a cut on a
// full filesystem, a clear, stop) runs once
// while every call by which the library changes a file is recorded
// (file_changes.h): the program's own definitions of those calls, to which
// the library's calls bind, so the ARM build under qemu records exactly as
// the host build does, with no preloaded helper.
//
// From the record come the states a power cut could leave: for every prefix
// of the calls, the writes not yet forced to storage (fsync, fdatasync,
// sync_file_range, msync, a descriptor opened O_SYNC) all kept, all lost,
// each one lost alone (the newest few under emulation or a sanitizer), and
// the last call's write torn in half. Changes of names and sizes are kept
// in their order. Each distinct state is laid out
// in a private root, and a process that never ran the library starts it
// there: it must not crash, each channel must take a new record whole and
// then hold no line twice (a cut the power stopped is finished), and every
// record whose synced write returned before the power went must be there
// whole, unless a later clear removed it.
//
// Nothing here knows the files' formats: the states are replays of the
// recorded calls, whatever the files hold. Replaying the whole record must
// give exactly the files the session left, so that a call the recorder does
// not know fails the test instead of going unseen.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data_log_files.h"
#include "file_changes.h"
#include "processes.h"
#include "sandbox.h"
#include "xq_log.h"

namespace {

using xq_test::break_recording;
using xq_test::ChangeKind;
using xq_test::ChangeRecord;
using xq_test::FileChange;
using xq_test::kChannels;
using xq_test::note_mapped_stores;
using xq_test::Outcome;
using xq_test::recording;
using xq_test::Sandbox;
using xq_test::SandboxOptions;
using xq_test::text_at;

// ---- files as a tree of paths, and the record replayed on it -------------

struct FileObject {
    std::string bytes;
    int mode = 0644;
};

struct Tree {
    std::map<std::string, std::shared_ptr<FileObject>> files;
    std::map<std::string, int> dirs;  // path -> mode
    std::map<std::uint64_t, std::shared_ptr<FileObject>> by_inode;
};

// The places a session changes; everything under them is the state.
const char *const kStateRoots[] = {"/data", "/tmp"};

void scan(const std::string &path, Tree &tree) {
    struct stat64 st;
    if (::lstat64(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        tree.dirs[path] = st.st_mode & 07777;
        DIR *dir = ::opendir(path.c_str());
        if (dir == nullptr) return;
        while (const dirent64 *entry = ::readdir64(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") scan(path + "/" + name, tree);
        }
        ::closedir(dir);
    } else if (S_ISREG(st.st_mode)) {
        auto &object = tree.by_inode[st.st_ino];
        if (!object) {
            object = std::make_shared<FileObject>();
            object->bytes = xq_test::read_file(path);
            object->mode = st.st_mode & 07777;
        }
        tree.files[path] = object;
    }
}

Tree scan_state() {
    Tree tree;
    for (const char *root : kStateRoots)
        scan(root, tree);
    return tree;
}

// A deep copy: a replay must not change the tree it starts from.
Tree copy_tree(const Tree &tree) {
    Tree copy;
    copy.dirs = tree.dirs;
    std::map<const FileObject *, std::shared_ptr<FileObject>> copies;
    auto copied = [&](const std::shared_ptr<FileObject> &object) {
        auto &to = copies[object.get()];
        if (!to) to = std::make_shared<FileObject>(*object);
        return to;
    };
    for (const auto &[path, object] : tree.files)
        copy.files[path] = copied(object);
    for (const auto &[inode, object] : tree.by_inode)
        copy.by_inode[inode] = copied(object);
    return copy;
}

// The folders of the shared locks: tmpfs, gone with the power.
bool in_memory(const std::string &path) {
    return path.starts_with("/dev/") || path.starts_with("/run/");
}

// What happens to the write at one index of the record in a state.
enum class Fate { kept, lost, torn };

// Applies ops [0, end) to tree; fate(i) for each write. False (and why)
// when the record cannot be replayed.
bool replay(const ChangeRecord &r, std::size_t end, Tree &tree,
            const std::function<Fate(std::size_t)> &fate, std::string *why) {
    for (std::size_t i = 0; i < end; ++i) {
        const FileChange &op = r.ops[i];
        const std::string path = text_at(r, op.path_at, op.path_length);
        auto object = [&]() -> FileObject * {
            auto found = tree.by_inode.find(op.file);
            return found == tree.by_inode.end() ? nullptr : found->second.get();
        };
        switch (op.kind) {
            case ChangeKind::create: {
                auto made = std::make_shared<FileObject>();
                made->mode = static_cast<int>(op.value);
                // The shared lock's state is memory, which no power cut
                // leaves.
                if (!path.empty() && !in_memory(path)) tree.files[path] = made;
                tree.by_inode[op.file] = made;
                break;
            }
            case ChangeKind::write: {
                FileObject *file = object();
                if (file == nullptr) {
                    *why = "a write to a file the record never made";
                    return false;
                }
                const Fate f = fate(i);
                if (f == Fate::lost) break;
                std::string bytes = text_at(r, op.data_at, op.data_length);
                if (f == Fate::torn) bytes.resize(bytes.size() / 2);
                const std::size_t offset = static_cast<std::size_t>(op.value);
                if (file->bytes.size() < offset + bytes.size())
                    file->bytes.resize(offset + bytes.size());
                file->bytes.replace(offset, bytes.size(), bytes);
                break;
            }
            case ChangeKind::truncate:
                if (FileObject *file = object())
                    file->bytes.resize(static_cast<std::size_t>(op.value));
                break;
            case ChangeKind::chmod:
                if (FileObject *file = object()) file->mode = static_cast<int>(op.value);
                break;
            case ChangeKind::unlink:
                tree.files.erase(path);
                break;
            case ChangeKind::rename:
            case ChangeKind::link: {
                const std::string to = text_at(r, op.to_at, op.to_length);
                auto found = tree.files.find(path);
                if (found == tree.files.end()) {
                    *why = "a rename or link of a file the record does not hold: " + path;
                    return false;
                }
                tree.files[to] = found->second;
                if (op.kind == ChangeKind::rename) tree.files.erase(path);
                break;
            }
            case ChangeKind::link_file:
                if (!tree.by_inode.contains(op.file)) {
                    *why = "a link to a file the record never made";
                    return false;
                }
                tree.files[path] = tree.by_inode[op.file];
                break;
            case ChangeKind::mkdir:
                if (!in_memory(path)) tree.dirs[path] = static_cast<int>(op.value);
                break;
            case ChangeKind::rmdir:
                tree.dirs.erase(path);
                break;
            case ChangeKind::sync:
            case ChangeKind::sync_all:
            case ChangeKind::synced_record:
                break;
        }
    }
    return true;
}

// The tree as text: paths, modes and contents in order.
std::string describe_tree(const Tree &tree) {
    std::string text;
    for (const auto &[path, mode] : tree.dirs)
        text += "d " + path + " " + std::to_string(mode) + "\n";
    for (const auto &[path, object] : tree.files) {
        text += "f " + path + " " + std::to_string(object->mode) + " " +
                std::to_string(object->bytes.size()) + "\n";
        text += object->bytes;
    }
    return text;
}

// The first path at which two trees differ, for the failure message.
std::string first_difference(const Tree &a, const Tree &b) {
    for (const auto &[path, mode] : a.dirs)
        if (!b.dirs.contains(path) || b.dirs.at(path) != mode)
            return "directory " + path + " mode " + std::to_string(mode) + " against " +
                   std::to_string(b.dirs.contains(path) ? b.dirs.at(path) : -1);
    for (const auto &[path, object] : a.files) {
        auto other = b.files.find(path);
        if (other == b.files.end()) return path + " is missing";
        const std::string &x = object->bytes, &y = other->second->bytes;
        if (object->mode != other->second->mode) return path + ": mode";
        if (x != y) {
            std::size_t at = 0;
            while (at < x.size() && at < y.size() && x[at] == y[at])
                ++at;
            return path + ": " + std::to_string(x.size()) + " against " + std::to_string(y.size()) +
                   " bytes, first differing at " + std::to_string(at);
        }
    }
    for (const auto &[path, object] : b.files)
        if (!a.files.contains(path)) return path + " was not expected";
    for (const auto &[path, mode] : b.dirs)
        if (!a.dirs.contains(path)) return "directory " + path + " was not expected";
    return "nothing";
}

// ---- laying a state out and starting the library on it -------------------

// Written by the prepare step into the private root, and looked for before
// anything is removed: the removal below must only ever run in there.
constexpr const char *kRootMarker = "/power-cut-root";

void remove_tree(const std::string &path) {
    struct stat64 st;
    if (::lstat64(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = ::opendir(path.c_str())) {
            std::vector<std::string> names;
            while (const dirent64 *entry = ::readdir64(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(dir);
            for (const std::string &name : names)
                remove_tree(path + "/" + name);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

bool lay_out(const Tree &tree) {
    struct stat64 st;
    if (::stat64(kRootMarker, &st) != 0) std::abort();
    for (const char *root : kStateRoots)
        remove_tree(root);
    ::umask(0);
    for (const auto &[path, mode] : tree.dirs)  // parents sort before children
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return false;
    std::map<const FileObject *, std::string> first_path;
    for (const auto &[path, object] : tree.files) {
        auto [at, fresh] = first_path.emplace(object.get(), path);
        if (!fresh) {
            if (::link(at->second.c_str(), path.c_str()) != 0) return false;
            continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              static_cast<mode_t>(object->mode));
        if (fd < 0) return false;
        const bool written = ::write(fd, object->bytes.data(), object->bytes.size()) ==
                             static_cast<ssize_t>(object->bytes.size());
        ::close(fd);
        if (!written) return false;
    }
    ::umask(022);
    return true;
}

struct SyncedRecord {
    int channel;
    std::string text;
};

constexpr const char *kNewRecord = "after the power cut";

// Shared with each checking process: why it failed.
struct Verdict {
    char why[512];
};

bool has_whole_record(const std::string &content, const std::string &text) {
    for (const std::string &line : xq_test::lines_of(content)) {
        std::string found;
        if (xq_test::record_text(line, &found) && found == text &&
            content.find(line + "\n") != std::string::npos)
            return true;
    }
    return false;
}

// In a fresh process: the library's start, a new record on each channel,
// and the synced records that must have survived.
int start_on_state(const std::vector<SyncedRecord> &expected, Verdict *verdict) {
    xq_data_log_init();
    for (const auto &channel : kChannels) {
        if (xq_write_log_to_data(channel.index, "%s", kNewRecord) != 0) {
            std::snprintf(verdict->why, sizeof verdict->why, "a new record on %s was refused",
                          channel.path);
            return 1;
        }
        const std::string content = xq_test::read_file(channel.path);
        if (!has_whole_record(content, kNewRecord)) {
            std::snprintf(verdict->why, sizeof verdict->why, "the new record on %s is not whole",
                          channel.path);
            return 1;
        }
        std::set<std::string> lines;
        for (const std::string &line : xq_test::lines_of(content)) {
            if (!line.empty() && !xq_test::is_banner(line) && !lines.insert(line).second) {
                std::snprintf(verdict->why, sizeof verdict->why, "%s holds a line twice: %.60s",
                              channel.path, line.c_str());
                return 1;
            }
        }
    }
    for (const SyncedRecord &record : expected) {
        if (!has_whole_record(xq_test::read_file(kChannels[record.channel].path), record.text)) {
            std::snprintf(verdict->why, sizeof verdict->why, "synced record \"%s\" lost from %s",
                          record.text.c_str(), kChannels[record.channel].path);
            return 1;
        }
    }
    xq_data_log_deinit();
    return 0;
}

// ---- the session ----------------------------------------------------------

constexpr int kSerial = DATA_LOG_RADAR_SERIAL;
constexpr int kFactory = DATA_LOG_FACTORY;

void synced(int channel, const std::string &text) {
    if (xq_write_log_to_data_sync(channel, "%s", text.c_str()) != 0) {
        break_recording("a synced record was refused:", text.c_str());
        return;
    }
    xq_test::note_synced_record(channel, text);
}

void plain(int channel, const std::string &text) {
    if (xq_write_log_to_data(channel, "%s", text.c_str()) != 0)
        break_recording("a record was refused:", text.c_str());
}

// The serial file starts this far below its limit, so that the session's
// records bring it to a cut.
constexpr long kBelowLimit = 2500;

// The factory file starts large enough for a cut on a full filesystem.
constexpr long kFactoryStart = 20000;

// Old records, each different, filling a file to `size` bytes.
void write_old_file(const char *path, std::size_t size) {
    std::string old;
    for (unsigned n = 0; old.size() < size; ++n)
        old += "[2026-12-24 00:00:00] old " + std::to_string(n) + " " +
               xq_test::pattern_text(n, 90) + "\n";
    old.resize(size - 1);
    old += "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::write(fd, old.data(), old.size());
        ::close(fd);
    }
}

void write_starting_files() {
    ::mkdir("/tmp", 01777);
    ::mkdir("/data", 0755);
    ::mkdir("/data/log", 0755);
    write_old_file(kChannels[kSerial].path,
                   static_cast<std::size_t>(kChannels[kSerial].max_size - kBelowLimit));
    write_old_file(kChannels[kFactory].path, kFactoryStart);
}

void run_session() {
    recording->on = true;
    xq_data_log_init();
    plain(kSerial, "plain 1");
    synced(kSerial, "synced 1");
    plain(kFactory, "plain 2");
    synced(kFactory, "synced 2");
    // The filesystem is full: the record cuts the factory file early.
    xq_test::refuse_next_write();
    plain(kFactory, "plain 3 after no room");
    synced(kFactory, "synced 3 after the early cut");
    synced(kSerial, "synced 3");
    plain(kSerial, "plain 4 " + std::string(2400, 'x'));  // brings the cut
    synced(kSerial, "synced 5");
    plain(kSerial, "plain 6");
    if (xq_clear_data_log(kSerial) != 0) break_recording("the clear was refused");
    synced(kSerial, "synced 7");
    plain(kSerial, "plain 8");
    xq_data_log_deinit();
    note_mapped_stores();
    recording->on = false;
}

// The synced records that must be there after a cut following ops [0, end):
// those returned by then, unless their file was removed or renamed away
// after they were written.
std::vector<SyncedRecord> survivors(const ChangeRecord &r, std::size_t end) {
    std::vector<SyncedRecord> expected;
    for (std::size_t i = 0; i < end; ++i) {
        const FileChange &op = r.ops[i];
        if (op.kind == ChangeKind::synced_record) {
            expected.push_back(
                {static_cast<int>(op.value), text_at(r, op.data_at, op.data_length)});
        } else if (op.kind == ChangeKind::unlink || op.kind == ChangeKind::rename) {
            const std::string path = text_at(r, op.path_at, op.path_length);
            std::erase_if(expected, [&](const SyncedRecord &record) {
                return path == kChannels[record.channel].path;
            });
        }
    }
    return expected;
}

// Whether the write at index i has reached storage by the end of ops
// [0, end).
bool forced_by(const ChangeRecord &r, std::size_t i, std::size_t end) {
    for (std::size_t j = i + 1; j < end; ++j) {
        const FileChange &op = r.ops[j];
        if (op.kind == ChangeKind::sync_all ||
            (op.kind == ChangeKind::sync && op.file == r.ops[i].file))
            return true;
    }
    return false;
}

std::uint64_t fingerprint(const std::string &text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// How many of the single lost writes each prefix tries, counted from its
// newest: all of them in a plain host build, the newest few under emulation
// or a sanitizer, where every started process costs ten times as much.
std::size_t single_losses_per_prefix() {
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 3;
#else
    return static_cast<std::size_t>(-1);
#endif
}

TEST(PowerCut, EveryStateAPowerCutLeavesStartsAndKeepsSyncedRecords) {
    XQ_REQUIRE_PRIVILEGES();
    SandboxOptions options;
    options.prepare = [](const std::string &root) {
        const int fd = ::open((root + kRootMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    };
    Sandbox sandbox(options);
    Outcome outcome = sandbox.run([] {
        write_starting_files();
        const Tree start = scan_state();
        recording = xq_test::shared_new<ChangeRecord>();
        const pid_t recorder = xq_test::fork_process([] {
            run_session();
            return 0;
        });
        CHILD_CHECK(xq_test::wait_for_child(recorder, 30000).exited_with(0));
        const ChangeRecord &r = *recording;
        CHILD_CHECK(!r.broken);
        if (r.broken) {
            xq_test::reportf("FAIL the record is incomplete: %s", r.broken_why);
            return 1;
        }
        const Tree end = scan_state();
        // The whole record, replayed, gives what the session left.
        Tree replayed = copy_tree(start);
        std::string why;
        CHILD_CHECK(replay(
            r, r.op_count, replayed, [](std::size_t) { return Fate::kept; }, &why));
        if (describe_tree(replayed) != describe_tree(end)) {
            xq_test::reportf("FAIL the recorded calls do not give the files the session left: %s",
                             first_difference(replayed, end).c_str());
            CHILD_CHECK(false);
            return 1;
        }

        std::set<std::uint64_t> seen;
        auto *verdict = xq_test::shared_new<Verdict>();
        int built = 0, checked = 0, failed = 0;
        auto try_state = [&](std::size_t prefix, const std::string &variant,
                             const std::function<Fate(std::size_t)> &fate) {
            ++built;
            Tree state = copy_tree(start);
            std::string reason;
            if (!replay(r, prefix, state, fate, &reason)) {
                ++failed;
                xq_test::reportf("FAIL replay after %zu calls: %s", prefix, reason.c_str());
                return;
            }
            const std::vector<SyncedRecord> expected = survivors(r, prefix);
            std::string key = describe_tree(state);
            for (const SyncedRecord &record : expected)
                key += "|" + std::to_string(record.channel) + record.text;
            if (!seen.insert(fingerprint(key)).second) return;
            ++checked;
            if (!lay_out(state)) {
                ++failed;
                xq_test::reportf("FAIL could not lay out the state after %zu calls", prefix);
                return;
            }
            verdict->why[0] = '\0';
            const pid_t starter = xq_test::fork_process(
                [&expected, verdict] { return start_on_state(expected, verdict); });
            const xq_test::Ending ending = xq_test::wait_for_child(starter, 20000);
            if (!ending.exited_with(0)) {
                if (++failed <= 10)
                    xq_test::reportf("FAIL after %zu of %zu calls, %s: %s", prefix, r.op_count,
                                     variant.c_str(),
                                     ending.signal != 0 ? strsignal(ending.signal)
                                     : !ending.in_time  ? "hung"
                                                        : verdict->why);
            }
        };

        for (std::size_t prefix = 0; prefix <= r.op_count; ++prefix) {
            std::vector<std::size_t> unforced;
            for (std::size_t i = 0; i < prefix; ++i)
                if (r.ops[i].kind == ChangeKind::write && !forced_by(r, i, prefix))
                    unforced.push_back(i);
            try_state(prefix, "all kept", [](std::size_t) { return Fate::kept; });
            std::set<std::size_t> lost(unforced.begin(), unforced.end());
            try_state(prefix, "every unsynced write lost",
                      [&](std::size_t i) { return lost.count(i) ? Fate::lost : Fate::kept; });
            const std::size_t singles = std::min(unforced.size(), single_losses_per_prefix());
            for (std::size_t n = 0; n < singles; ++n) {
                const std::size_t alone = unforced[unforced.size() - 1 - n];
                try_state(prefix, "call " + std::to_string(alone) + "'s write lost",
                          [alone](std::size_t i) { return i == alone ? Fate::lost : Fate::kept; });
            }
            if (prefix > 0 && r.ops[prefix - 1].kind == ChangeKind::write &&
                r.ops[prefix - 1].data_length > 1)
                try_state(prefix, "last write torn", [last = prefix - 1](std::size_t i) {
                    return i == last ? Fate::torn : Fate::kept;
                });
        }
        xq_test::reportf(
            "%zu calls recorded, %d states built, %d distinct states checked, %d "
            "failed",
            r.op_count, built, checked, failed);
        CHILD_CHECK_EQ(failed, 0);
        return 0;
    });
    EXPECT_CHILD_OK(outcome);
    std::printf("%s\n", outcome.report.c_str());
}

}  // namespace
