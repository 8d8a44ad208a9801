// The lnav format installed with the tools, as lnav from Debian reads it:
// xq-peer's text and JSON output and the device's data-log files, each
// line's time and body parsed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox.h"
#include "xq_log.h"

namespace {

bool lnav_found() {
    return xq_test::shell("command -v lnav >/dev/null") == 0;
}

void write_text(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// The rows lnav prints for a query of the file, blanks at the ends cut.
std::vector<std::string> lnav_rows(const std::string &home, const std::string &file,
                                   const std::string &query) {
    const std::string out = home + "/rows.txt";
    const std::string command =
        "HOME='" + home + "' TZ=UTC lnav -n -c '" + query + "' '" + file + "' >'" + out + "' 2>&1";
    EXPECT_EQ(xq_test::shell(command), 0) << command << "\n" << xq_test::read_file(out);
    std::vector<std::string> rows;
    std::string text = xq_test::read_file(out);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string row = text.substr(start, end - start);
        row.erase(row.find_last_not_of(' ') + 1);
        if (!row.empty()) rows.push_back(row);
        start = end + 1;
    }
    return rows;
}

constexpr const char *kQuery = ";SELECT log_time, log_body FROM all_logs";

// lnav, with the format installed, in a fresh home; skips when missing.
#define XQ_REQUIRE_LNAV(home)                                                                   \
    do {                                                                                        \
        if (!lnav_found()) {                                                                    \
            const char *ci = std::getenv("CI");                                                 \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "lnav is missing";        \
            GTEST_SKIP() << "needs lnav (scripts/setup.sh installs it)";                        \
        }                                                                                       \
        char home_template[] = "/tmp/xq-lnav-XXXXXX";                                           \
        ASSERT_NE(::mkdtemp(home_template), nullptr);                                           \
        home = home_template;                                                                   \
        ASSERT_EQ(                                                                              \
            xq_test::shell("HOME='" + home + "' lnav -i '" XQ_LNAV_FORMAT "' >/dev/null 2>&1"), \
            0);                                                                                 \
    } while (0)

TEST(LnavFormat, ReadsThePeersOutputAndTheDataLogs) {
    std::string home;
    XQ_REQUIRE_LNAV(home);

    struct Case {
        const char *file;
        std::string content;
        std::string query;
        std::vector<std::string> rows;  // after lnav's heading
    };
    const Case cases[] = {
        {"peer.log",
         "2026-12-23 22:40:01.123456 02:00:00:00:00:01 info(6) radar_app pid812 tid815: sweep 3\n"
         "2026-12-23 22:40:02.250000Z xb in 02:00:00:00:00:01 vlan 7 err(3) cam 2 x pid9 tid9: "
         "adc: fault\n"
         "2026-12-23 22:40:03.000001 02:00:00:00:00:01 frame: raw text\n"
         "2026-12-23 22:40:04.500000 eth1 02:00:00:00:00:01 truncated: radar_app pid8 "
         "[truncated 40 of 80 bytes]\n",
         kQuery,
         {"2026-12-23 22:40:01.123 sweep 3", "2026-12-23 22:40:02.250 adc: fault",
          "2026-12-23 22:40:03.000 raw text",
          "2026-12-23 22:40:04.500 radar_app pid8 [truncated 40 of 80 bytes]"}},
        {"peer.jsonl",
         R"({"time":"2026-12-23T22:40:01.123456Z","source":"02:00:00:00:00:01",)"
         R"("ethertype":34997,"kind":"log","level":6,"level_name":"info","name":"radar_app",)"
         R"("pid":812,"tid":815,"text":"sweep 3","cut":false})"
         "\n"
         R"({"time":"2026-12-23T22:40:02.000001Z","source":"02:00:00:00:00:01",)"
         R"("ethertype":34997,"kind":"frame","text":"raw text"})"
         "\n",
         kQuery,
         {"2026-12-23 22:40:01.123 sweep 3", "2026-12-23 22:40:02.000 raw text"}},
        // A file cut back begins with its note; the line after it is the
        // tail of a record cut through, a part of the note's entry.
        {"cut.log",
         "... [Log rotated at 2026-12-23 22:40:05, kept 524288 bytes] ...\n"
         "ment of a record\n"
         "[2026-12-23 22:40:06] frame 1823 saved\n"
         "\n========== xq_file_log initialized at 2026-12-23 22:41:00 ==========\n"
         "[2026-12-23 22:41:01] frame 1 saved\n",
         kQuery,
         {"2026-12-23 22:40:05.000 ... [Log rotated at 2026-12-23 22:40:05, kept 524288 bytes] "
          "...\xe2\x90\x8ament of a record",
          "2026-12-23 22:40:06.000 frame 1823 saved\xe2\x90\x8a",
          "2026-12-23 22:41:00.000 ========== xq_file_log initialized at 2026-12-23 22:41:00 "
          "==========",
          "2026-12-23 22:41:01.000 frame 1 saved"}},
        // A new file begins with its banner's empty line, whose body lnav
        // 0.11 cannot read: the query leaves that line out.
        {"fresh.log",
         "\n========== xq_file_log initialized at 2026-12-23 22:40:01 ==========\n"
         "[2026-12-23 22:40:01] frame 1822 saved\n",
         std::string(kQuery) + " WHERE log_line > 0",
         {"2026-12-23 22:40:01.000 ========== xq_file_log initialized at 2026-12-23 22:40:01 "
          "==========",
          "2026-12-23 22:40:01.000 frame 1822 saved"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = home + "/" + c.file;
        write_text(path, c.content);
        std::vector<std::string> rows = lnav_rows(home, path, c.query);
        ASSERT_FALSE(rows.empty());
        rows.erase(rows.begin());  // the heading
        // lnav pads each cell to its column: one blank or more between.
        for (std::string &row : rows) {
            const std::size_t gap = row.find_first_not_of(' ', 23);
            if (gap != std::string::npos) row = row.substr(0, 23) + " " + row.substr(gap);
        }
        EXPECT_EQ(rows, c.rows);
    }
    xq_test::shell("rm -rf '" + home + "'");
}

// A file that the library cut: its note is followed at once by the newest
// bytes of the old file, which begin inside a record, so lnav takes that
// fragment for a part of the note's entry. The note's count is still read.
TEST(LnavFormat, ReadsWhatTheNoteOfARealCutKept) {
    XQ_REQUIRE_PRIVILEGES();
    std::string home;
    XQ_REQUIRE_LNAV(home);
    xq_test::SandboxOptions options;
    options.dirs = {"tmp"};
    xq_test::Sandbox sandbox(options);
    const xq_test::Outcome outcome = sandbox.run([] {
        xq_log_init("cut", 3);
        xq_data_log_init();
        // Records of many lengths, until the first cut: its boundary falls
        // inside one of them.
        const std::string filler(64, 'x');
        off_t size = 0;
        for (int n = 0; n < 20000; ++n) {
            CHILD_CHECK_EQ(xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "record %d %.*s", n, n % 61,
                                                filler.c_str()),
                           0);
            struct stat st;
            CHILD_CHECK(::stat("/tmp/radar_serial.log", &st) == 0);
            if (st.st_size < size) break;
            size = st.st_size;
        }
        xq_data_log_deinit();
        return 0;
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    const std::string content = xq_test::read_file(sandbox.path("/tmp/radar_serial.log"));
    long kept = -1;
    ASSERT_EQ(
        std::sscanf(content.c_str(), "... [Log rotated at %*s %*s kept %ld bytes] ...", &kept), 1)
        << content.substr(0, 200);
    EXPECT_EQ(kept, 300 * 1024 / 2);
    const std::size_t second_line = content.find('\n') + 1;
    ASSERT_NE(content[second_line], '[') << "the cut fell between two records";

    const std::string path = home + "/radar_serial.log";
    write_text(path, content);
    std::vector<std::string> rows =
        lnav_rows(home, path, ";SELECT log_line, kept FROM xq_data_log WHERE log_line < 3");
    ASSERT_FALSE(rows.empty());
    rows.erase(rows.begin());  // the heading
    ASSERT_FALSE(rows.empty());
    long line = -1;
    char read_kept[32] = "";
    EXPECT_EQ(std::sscanf(rows[0].c_str(), "%ld %31s", &line, read_kept), 2) << rows[0];
    EXPECT_EQ(line, 0);
    EXPECT_EQ(std::string(read_kept), std::to_string(kept)) << rows[0];
    xq_test::shell("rm -rf '" + home + "'");
}

}  // namespace
