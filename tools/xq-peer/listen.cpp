// listen: frames from interfaces or a capture file, decoded, filtered,
// printed, recorded and, when asked, forwarded.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "capture.h"
#include "commands.h"
#include "decode.h"
#include "device_names.h"
#include "forward.h"
#include "output.h"
#include "print.h"
#include "text_match.h"

namespace xq_peer {
namespace {

// A queue the collector has not taken by the end gets this long.
constexpr int kForwardLingerMs = 2000;
// Output is handed to its thread in pieces of about this size within a
// batch.
constexpr std::size_t kOutputBytes = 1 << 20;
// Output waiting for a stalled file before the capture waits too: at a
// million JSON lines a second, about half a second.
constexpr std::size_t kOutputQueueBytes = 128 << 20;

// The run that a stop signal ends. stop_active_run takes no argument, so it finds the run here;
// run_listen sets it before the handlers are installed and clears it once the run has returned.
CaptureRun *active_run = nullptr;

// Does nothing while no run is active, which covers a signal that comes after the capture has
// ended but before the program has.
void stop_active_run() {
    if (active_run != nullptr) active_run->stop();
}

// A strict order, seconds first: 5.999999 is before 6.000000, and equal times are not before each
// other. in_range builds its inclusive start and exclusive end on that.
bool before(const timeval &a, const timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// An empty list stands for an option that was not given, so it lets every value through.
template <typename Value>
bool one_of(const std::vector<Value> &values, const Value &value) {
    return values.empty() || std::find(values.begin(), values.end(), value) != values.end();
}

// The --write file, or with rotation a numbered series of them: a new one
// once the current would pass the size, or once a frame comes the period
// after the current one's first, and with a ring the oldest written over.
class Recording {
  public:
    // Owns neither argument: the handle belongs to a Capture and the options to the caller, and
    // both must outlive the recording. run_listen declares its captures first for that reason, so
    // they are destroyed last.
    Recording(pcap_t *handle, const ListenOptions &options) : handle_(handle), options_(options) {}
    ~Recording() { close(); }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    bool open(std::string &error) {
        const std::string path = rotating() ? numbered(1) : options_.write;
        dumper_ = pcap_dump_open(handle_, path.c_str());
        if (dumper_ == nullptr) {
            error = "cannot write '" + path + "': " + pcap_geterr(handle_);
            return false;
        }
        number_ = 1;
        written_ = kFileHeader;
        first_ = std::nullopt;
        return true;
    }

    // False once a new file cannot be opened: the recording ends there.
    bool dump(const pcap_pkthdr &header, const u_char *bytes, std::string &error) {
        if (dumper_ == nullptr) return false;
        const uint64_t record = kRecordHeader + header.caplen;
        const bool full = options_.write_size && written_ > kFileHeader &&
                          written_ + record > *options_.write_size;
        // To the microsecond: a file of whole seconds would close up to a
        // second short of its period. A file's times may lie anywhere: a
        // difference past the range is a period passed.
        long long since_first = 0;
        const bool due =
            options_.write_every && first_ &&
            (__builtin_sub_overflow(static_cast<long long>(header.ts.tv_sec),
                                    static_cast<long long>(first_->tv_sec), &since_first) ||
             __builtin_mul_overflow(since_first, 1000000LL, &since_first) ||
             __builtin_add_overflow(since_first,
                                    static_cast<long long>(header.ts.tv_usec - first_->tv_usec),
                                    &since_first) ||
             since_first >= *options_.write_every * 1000000LL);
        if ((full || due) && !next(error)) return false;
        if (!first_) first_ = header.ts;
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, bytes);
        written_ += record;
        return true;
    }

    void flush() {
        if (dumper_ != nullptr) pcap_dump_flush(dumper_);
    }
    // Clearing the pointer makes a second call harmless: next closes the file, and the destructor
    // closes again whatever is open by then.
    void close() {
        if (dumper_ != nullptr) pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }

  private:
    // The sizes of pcap's file header and of the header before each packet. They are counted by
    // hand so that written_ follows the file's length without asking the file system.
    static constexpr uint64_t kFileHeader = 24;
    static constexpr uint64_t kRecordHeader = 16;

    // A ring size alone does not rotate anything; parse_listen refuses --write-files without one
    // of these two.
    bool rotating() const { return options_.write_size || options_.write_every; }

    // "today.pcap" as "today.3.pcap": the number before the extension, so
    // that the files still open as captures by their name.
    std::string numbered(uint64_t number) const {
        // "out/today.pcap" with 3 becomes "out/today.3.pcap". A dot in a directory's name, or one
        // that begins the file's name, starts no extension: "dir.d/log" becomes "dir.d/log.3" and
        // "out/.pcap" becomes "out/.pcap.3".
        const std::string &path = options_.write;
        const std::size_t slash = path.rfind('/');
        const std::size_t dot = path.rfind('.');
        const bool extension =
            dot != std::string::npos && dot != 0 && (slash == std::string::npos || dot > slash + 1);
        if (!extension) return path + "." + std::to_string(number);
        return path.substr(0, dot) + "." + std::to_string(number) + path.substr(dot);
    }

    bool next(std::string &error) {
        // The old file is closed before the new one is opened, because in a ring of one file both
        // have the same path, and opening truncates it.
        close();
        ++number_;
        // With three files the numbers run 1, 2, 3, 1: the file written over is the one that was
        // begun longest ago.
        if (options_.write_files && number_ > *options_.write_files) number_ = 1;
        const std::string path = numbered(number_);
        dumper_ = pcap_dump_open(handle_, path.c_str());
        if (dumper_ == nullptr) {
            error = "cannot write '" + path + "': " + pcap_geterr(handle_);
            return false;
        }
        written_ = kFileHeader;
        first_ = std::nullopt;
        return true;
    }

    pcap_t *handle_;
    const ListenOptions &options_;
    pcap_dumper_t *dumper_ = nullptr;
    uint64_t number_ = 0;
    uint64_t written_ = 0;
    // The time of the current file's first frame; empty until dump has written one.
    std::optional<timeval> first_;
};

// The state of one listening run. CaptureRun gives take each frame and calls flush between
// batches; take filters, records, formats and forwards. The pointers are borrowed from run_listen,
// whose objects must outlive the run; forwarder, names and recording are null when not asked for.
struct Listener {
    const ListenOptions &options;
    PrintStyle style;
    Forwarder *forwarder = nullptr;
    DeviceNames *names = nullptr;
    CaptureRun *run = nullptr;
    Recording *recording = nullptr;
    bool recording_failed = false;
    OutputThread *output = nullptr;
    std::vector<std::unique_ptr<TextMatch>> patterns{};
    // Names by interface index, filled by interface_of when an index is first seen, so that the
    // kernel is not asked again for each frame.
    std::map<int, std::string> interface_names{};
    ShownTimes times{};
    std::string out{};
    // Counts frames that passed the time, EtherType and direction tests; shown counts those that
    // also passed wanted, so it is never the larger.
    uint64_t frames = 0;
    uint64_t shown = 0;
    bool done = false;
    bool output_failed = false;
    // The errno value of the failed write. run_listen needs it to tell a reader that went away,
    // EPIPE, from a real failure.
    int output_error = 0;

    // The start belongs to the range and the end does not: from 10 to 20 takes a frame at
    // 10.000000 and leaves one at 20.000000, so adjoining ranges share no frame.
    bool in_range(const timeval &when) const {
        if (options.since && before(when, *options.since)) return false;
        if (options.until && !before(when, *options.until)) return false;
        return true;
    }

    // Different kinds of filter must all agree, while within one kind a single match is enough:
    // two names and a level ask for either name at that level.
    bool wanted(const Frame &frame, const std::optional<LogLine> &line) {
        if (!one_of(options.senders, frame.source)) return false;
        if (options.max_level || !options.names.empty() || !options.pids.empty()) {
            // These ask for log lines; other frames have no level, name or pid.
            if (!line) return false;
            // A smaller number is more severe: a maximum of 4 keeps levels 0 to 4.
            if (options.max_level && line->level > *options.max_level) return false;
            if (!options.names.empty() && std::find(options.names.begin(), options.names.end(),
                                                    line->name) == options.names.end())
                return false;
            if (!one_of(options.pids, line->pid)) return false;
        }
        if (patterns.empty()) return true;
        // A log line is matched by its text alone, without its name or ids; another frame by its
        // payload, less the padding that short Ethernet frames are filled up with.
        const std::string_view text = line ? line->text : without_padding(frame.payload);
        for (const auto &pattern : patterns) {
            if (pattern->matches(text)) return true;
        }
        return false;
    }

    void take(const Capture &from, const pcap_pkthdr &header, const u_char *bytes) {
        // Frames still delivered after the stop was asked for are ignored here, so --count 10
        // shows exactly ten lines even if more arrive.
        if (done || !in_range(header.ts)) return;
        // Only caplen bytes are present in memory; the length on the wire is passed beside them,
        // so that a cut frame can be told from a short one.
        const auto frame = parse_frame(std::span<const uint8_t>(bytes, header.caplen), header.ts,
                                       from.link_type(), header.len);
        if (!frame || frame->ethertype != options.ethertype) return;
        // A file's cooked frames say which way they went; live, the kernel
        // was asked for the incoming ones only.
        if (options.incoming_only && frame->direction == Direction::out) return;
        ++frames;
        // Recording comes before wanted, so the file holds frames that the line filters hide. A
        // failure ends only the recording: it is reported once, and printing and forwarding go on.
        if (recording != nullptr && !recording_failed) {
            std::string error;
            if (!recording->dump(header, bytes, error)) {
                recording_failed = true;
                complain(error + "; the recording ends here");
            }
        }
        const auto line = frame_log_line(*frame);
        if (!wanted(*frame, line)) return;
        ++shown;
        // After a failed output the frame is still counted and forwarded; only the formatting is
        // skipped.
        if (!output_failed) {
            append_frame_line(out, *frame, line, style, times, interface_of(from, *frame));
            if (out.size() >= kOutputBytes) write_out();
        }
        if (forwarder != nullptr)
            forwarder->submit(syslog_message(*frame, line, names->hostname(frame->source)));
        // Tested after the line has been formatted and submitted, so the last one counted is also
        // printed and forwarded.
        if (options.count && shown >= *options.count) {
            done = true;
            run->stop(false);
        }
    }

    // The interface a frame came through: the one a cooked header names
    // (by this host's name for it when live, by its index in a file from
    // elsewhere), or the capture's own.
    std::string_view interface_of(const Capture &from, const Frame &frame) {
        // No index means that the header names no interface. A live capture can then give its own
        // name, but a file has none to offer and the result is empty.
        if (frame.interface_index <= 0) return from.live() ? std::string_view(from.name()) : "";
        // The returned view points into this map's string, which stays where it is when other
        // indexes are added. An empty name marks an index that was just inserted.
        std::string &name = interface_names[frame.interface_index];
        if (name.empty()) {
            char buffer[IF_NAMESIZE] = "";
            // Index 3 read from a file becomes "if3", since this host's numbering says nothing
            // about another's; the same form serves live when the kernel no longer knows the
            // index.
            name = from.live() && ::if_indextoname(static_cast<unsigned>(frame.interface_index),
                                                   buffer) != nullptr
                       ? std::string(buffer)
                       : "if" + std::to_string(frame.interface_index);
        }
        return name;
    }

    void write_out() {
        output->hand_over(out);
        // The thread's failure is noticed here, at the next hand-over. The flag makes fail_output
        // run once and keeps the first error.
        if (!output_failed && output->error() != 0) fail_output(output->error());
    }

    // Lines leave once the kernel's batch is done: a quiet link shows each
    // line at once, a busy one is written in large pieces.
    void flush() {
        write_out();
        if (recording != nullptr) recording->flush();
    }

    // With a forwarder or a recording the run goes on without its printed lines.
    void fail_output(int error) {
        output_failed = true;
        output_error = error;
        // Without a forwarder or a recording, nothing is left to do.
        if (forwarder == nullptr && recording == nullptr) run->stop(false);
    }
};

void report_counts(const std::vector<std::unique_ptr<Capture>> &captures,
                   const ListenOptions &options, const Listener &listener) {
    const auto shown = static_cast<unsigned long long>(listener.shown);
    // open_captures adds exactly one capture for a file, so the first is the one read; the kernel
    // dropped nothing from it, and no drops are reported.
    if (!options.file.empty()) {
        std::fprintf(stderr, "xq-peer: %llu frames read from %s, %llu shown\n",
                     static_cast<unsigned long long>(listener.frames), captures[0]->name().c_str(),
                     shown);
        return;
    }
    uint64_t dropped = 0;
    for (const auto &capture : captures) {
        const auto counts = capture->counts();
        // A capture that cannot give its counts adds nothing to the sum and is shown with 0.
        if (counts) dropped += counts->dropped;
        if (captures.size() > 1) {
            std::fprintf(stderr, "xq-peer: %s: %llu dropped by the kernel\n",
                         capture->name().c_str(),
                         static_cast<unsigned long long>(counts ? counts->dropped : 0));
        }
    }
    std::fprintf(stderr, "xq-peer: %llu frames received, %llu dropped by the kernel, %llu shown\n",
                 static_cast<unsigned long long>(listener.frames),
                 static_cast<unsigned long long>(dropped), shown);
}

// On failure the list ends in a null pointer, so the caller must give up at once and not walk it.
bool open_captures(const ListenOptions &options, std::vector<std::unique_ptr<Capture>> &captures,
                   std::string &error) {
    if (!options.file.empty()) {
        captures.push_back(Capture::open_file(options.file, options.ethertype, error));
        return captures.back() != nullptr;
    }
    for (const std::string &interface : options.interfaces) {
        captures.push_back(
            Capture::open_interface(interface, options.ethertype, error, options.incoming_only));
        if (!captures.back()) return false;
    }
    return true;
}

// One pcap file has one link type: a recording of "any" and of an Ethernet
// interface together cannot be written.
std::unique_ptr<Recording> open_recording(const ListenOptions &options,
                                          const std::vector<std::unique_ptr<Capture>> &captures,
                                          std::string &error) {
    for (const auto &capture : captures) {
        if (capture->link_type() != captures[0]->link_type()) {
            error = "--write: " + capture->name() + " and " + captures[0]->name() +
                    " frame their packets differently, and one pcap file holds one kind; "
                    "record them in two runs";
            return nullptr;
        }
    }
    // The file's header is made from the first capture's handle, which can stand for the others
    // because the loop has found their link types equal.
    auto recording = std::make_unique<Recording>(captures[0]->handle(), options);
    if (!recording->open(error)) return nullptr;
    return recording;
}

}  // namespace

// Everything that can be refused is opened before the run starts, so a bad pattern, path or
// collector address ends the command before a frame is read. After the run the order is: close the
// recording, finish the output, report the counts, let the forwarder drain, and only then choose
// the exit status.
int run_listen(const ListenOptions &options) {
    std::string error;
    std::vector<std::unique_ptr<Capture>> captures;
    if (!open_captures(options, captures, error)) {
        complain(error);
        return kExitFailure;
    }
    bool cooked = false;
    for (const auto &capture : captures)
        cooked = cooked || capture->link_type() != LinkType::ethernet;
    // JSON is never coloured; the 1 is standard output. The last flag asks for the interface on
    // each line, needed once there are several captures or a cooked one, whose frames may come
    // from different interfaces.
    Listener listener{options,
                      {options.json, !options.json && colour_wanted(1), options.time,
                       captures.size() > 1 || cooked}};
    for (const std::string &pattern : options.patterns) {
        listener.patterns.push_back(TextMatch::compile(pattern, error));
        if (!listener.patterns.back()) {
            complain(error);
            return kExitUsage;
        }
    }
    std::unique_ptr<Recording> recording;
    if (!options.write.empty()) {
        recording = open_recording(options, captures, error);
        if (!recording) {
            complain(error);
            return kExitFailure;
        }
    }
    std::unique_ptr<Forwarder> forwarder;
    std::optional<DeviceNames> names;
    if (options.forward) {
        // Opened before the forwarder, and in the same branch, because take uses names without a
        // test whenever there is a forwarder.
        names = DeviceNames::open(options.host, options.ethers, error);
        if (!names) {
            complain(error);
            return kExitFailure;
        }
        forwarder = Forwarder::open(*options.forward, options.queue, error);
        if (!forwarder) {
            complain(error);
            return kExitFailure;
        }
    }
    std::vector<Capture *> sources;
    for (const auto &capture : captures)
        sources.push_back(capture.get());
    CaptureRun run(sources, stop_descriptor());
    listener.forwarder = forwarder.get();
    listener.names = names ? &*names : nullptr;
    listener.run = &run;
    listener.recording = recording.get();
    // The room beyond the threshold is for the line that crosses it, so that the buffer need not
    // grow as a rule.
    listener.out.reserve(kOutputBytes + 16384);
    OutputThread output(1, kOutputQueueBytes);
    listener.output = &output;
    // Set before the handlers are installed, so that the first signal already finds a run to stop.
    active_run = &run;
    handle_stop_signals(stop_active_run);
    if (options.file.empty()) {
        std::string names;
        for (const std::string &interface : options.interfaces)
            names += (names.empty() ? "" : ", ") + interface;
        std::fprintf(stderr, "xq-peer: listening on %s for EtherType 0x%04x\n", names.c_str(),
                     options.ethertype);
    }

    const bool read_all = run.run([&](const Capture &from, const pcap_pkthdr &header,
                                      const u_char *bytes) { listener.take(from, header, bytes); },
                                  [&] { listener.flush(); }, error);
    active_run = nullptr;
    // Closes the file now, so that its last frames are written while the capture's handle is still
    // open and before the forwarder may linger.
    recording.reset();
    // The output thread can fail after the last flush looked at its error, so the final result is
    // taken too, unless an earlier error is already kept.
    const int output_error = output.finish();
    if (!listener.output_failed && output_error != 0) {
        listener.output_failed = true;
        listener.output_error = output_error;
    }
    report_counts(captures, options, listener);
    if (forwarder) {
        forwarder->finish(kForwardLingerMs);
        std::fprintf(stderr, "xq-peer: %s\n", forwarder->summary(options.forward_url).c_str());
    }
    if (!read_all) {
        complain("capture failed: " + error);
        return kExitFailure;
    }
    // EPIPE means that the reader, such as head, has had enough. SIGPIPE is ignored in main, so it
    // arrives as a write error and counts as a normal end.
    if (listener.output_failed && listener.output_error != EPIPE) {
        complain(std::string("cannot write the output: ") + std::strerror(listener.output_error));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace xq_peer
