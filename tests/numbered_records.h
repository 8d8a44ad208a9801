// Numbered records: each writer (a process, or one thread of one) numbers
// its records on each channel from 0, in the order it writes them, and a
// record's whole text follows from its channel, writer and number. Reading
// a data file back then tells whether any record was torn, lost or written
// twice, and whether each writer's newest record is there.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data_log_files.h"

namespace xq_test {

// Lengths differ per channel so that every channel goes through several
// cuts in a short run; every 97th record is longer than a line buffer.
inline std::string numbered_record(int channel, int writer, int number) {
    static constexpr std::size_t kBase[3] = {600, 200, 100};
    static constexpr std::size_t kSpread[3] = {1800, 500, 500};
    const std::size_t length =
        number % 97 == 96 ? 5000
                          : kBase[channel] + static_cast<std::size_t>(number * 131 + writer * 17) %
                                                 kSpread[channel];
    // Built by appending: GCC 12 at -O3 warns falsely about a literal in
    // front of a string temporary.
    std::string record = "w";
    record += std::to_string(writer);
    record += " n";
    record += std::to_string(number);
    record += ' ';
    record += pattern_text(static_cast<unsigned>(writer * 100003 + number * 7 + channel), length);
    return record;
}

inline int write_numbered(int channel, int writer, int number) {
    return xq_write_log_to_data(channel, "%s", numbered_record(channel, writer, number).c_str());
}

// What a writer last wrote on a channel: its number (-1: nothing), and
// whether that record must still be in the file (no clear began after it).
struct WriterEnd {
    int newest = -1;
    bool must_be_there = true;
};

struct RunCheck {
    // Per writer: the first and last number found, in one unbroken run.
    std::map<int, std::pair<int, int>> runs;
    int records = 0;
    int notes = 0;
    std::vector<std::string> faults;

    bool ok() const { return faults.empty(); }
    std::string describe() const {
        std::string text = std::to_string(records) + " records, " + std::to_string(notes) +
                           " notes, " + std::to_string(faults.size()) + " faults";
        for (std::size_t i = 0; i < faults.size() && i < 8; ++i)
            text += "\n  " + faults[i];
        return text;
    }
};

// Reads one channel's file: every line is empty, a banner, the cut's note
// (the first line, once), the cut piece right after it, or a whole record
// that continues its writer's run by one. A file cut early, on a full
// filesystem, keeps less than the channel's half: any_kept accepts that.
inline RunCheck check_numbered_file(const ChannelFile &channel, const std::string &content,
                                    bool any_kept = false) {
    RunCheck check;
    auto fault = [&check](std::string text) {
        if (check.faults.size() < 64) check.faults.push_back(std::move(text));
    };
    if (!content.empty() && content.back() != '\n') fault("the file ends inside a line");
    const std::vector<std::string> lines = lines_of(content);
    bool after_note = false;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string &line = lines[index];
        const bool piece_allowed = after_note;
        after_note = false;
        if (line.empty() || is_banner(line)) continue;
        if (note_kept(line) >= 0) {
            ++check.notes;
            after_note = true;
            if (index != 0 || (!any_kept && note_kept(line) != channel.kept()))
                fault("note at line " + std::to_string(index) + ": " + line);
            continue;
        }
        std::string text;
        int writer = -1;
        int number = -1;
        if (!record_text(line, &text) ||
            std::sscanf(text.c_str(), "w%d n%d ", &writer, &number) != 2 || writer < 0 ||
            number < 0 || text != numbered_record(channel.index, writer, number)) {
            if (!piece_allowed)
                fault("torn at line " + std::to_string(index) + ": " + line.substr(0, 80));
            continue;
        }
        ++check.records;
        auto [run, first] = check.runs.try_emplace(writer, number, number);
        if (first) continue;
        const int expected = run->second.second + 1;
        if (number != expected) {
            fault("writer " + std::to_string(writer) + ": " + std::to_string(number) +
                  (number < expected ? " again after " : " follows ") +
                  std::to_string(run->second.second) + " at line " + std::to_string(index));
        }
        run->second.second = number;
    }
    return check;
}

// Every writer's run ends with its newest record; a writer whose newest
// record may have been cleared away may be missing, but not end early.
inline void check_runs_end(const RunCheck &check, const std::map<int, WriterEnd> &ends,
                           std::vector<std::string> *faults) {
    for (const auto &[writer, end] : ends) {
        const auto run = check.runs.find(writer);
        if (run == check.runs.end()) {
            if (end.newest >= 0 && end.must_be_there)
                faults->push_back("writer " + std::to_string(writer) + ": newest " +
                                  std::to_string(end.newest) + " missing, no record there");
            continue;
        }
        if (run->second.second != end.newest)
            faults->push_back("writer " + std::to_string(writer) + ": run ends at " +
                              std::to_string(run->second.second) + ", newest is " +
                              std::to_string(end.newest));
    }
    for (const auto &[writer, run] : check.runs) {
        if (ends.find(writer) == ends.end())
            faults->push_back("records of an unknown writer " + std::to_string(writer));
    }
}

}  // namespace xq_test
