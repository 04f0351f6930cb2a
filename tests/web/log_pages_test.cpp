/*
 * Tests the two log pages, writeLogList() and writeLogFile(), against real files on disk. The
 * fixture makes a fresh log folder before each test and removes it afterwards, so no test sees
 * another's files. A test puts bytes in place with write(), then fetches a page through list() or
 * show(), which join the pieces handed to their callback into one string. Pages whose order and
 * layout matter are compared as whole HTML text, the others are searched for fragments or their
 * beginning and end.
 */
#include "web/log_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace web;

// A log folder in a fresh temporary directory, with a secret file beside it.
class LogFolder : public ::testing::Test {
protected:
    // mkdtemp() fills in the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal. The secret lies one level above folder_, so "../secret.txt"
    // names a file that really exists and a refusal cannot come from its absence.
    void SetUp() override {
        char pattern[] = "/tmp/log_pages_XXXXXX";
        root_ = ::mkdtemp(pattern);
        folder_ = root_ / "Quendrix_Decoder.log";
        fs::create_directories(folder_);
        write(root_ / "secret.txt", "outside the log folder\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Binary mode keeps CR and LF exactly as the test spells them. The stream is a temporary that
    // closes at the end of the statement, so the bytes are in the file before a page reads it.
    // Writing to an existing path replaces its contents.
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string list() const {
        std::string page;
        writeLogList(folder_, [&](std::string_view piece) {
            page += piece;
            return true;
        });
        return page;
    }
    // The callback returns true to ask for the next piece; returning false would end the page
    // early, as the last test checks.
    std::string show(std::string_view name) const {
        std::string page;
        writeLogFile(folder_, name, [&](std::string_view piece) {
            page += piece;
            return true;
        });
        return page;
    }

    fs::path root_;
    fs::path folder_;
};

TEST_F(LogFolder, ColoursEachLevelAndTheMarkerLines) {
    write(folder_ / "quendrix_1.log",
          "2026-12-17 10:00:00.000 critical: a\r\n"
          "2026-12-17 10:00:00.001  warning: b\r\n"
          "2026-12-17 10:00:00.002     info: c\r\n"
          "2026-12-17 10:00:00.003    trace: d\r\n"
          "2026-12-17 10:00:00.004    debug: e\r\n"
          "2026-12-17 10:00:00.005    error: f\r\n"
          "2026-12-17 10:00:00.006 --------Shutdown: g\r\n"
          "\r\n\n"
          "-- a separator\n"
          "abc\n"
          "no line end at the end");
    // The two blank lines leave no output, and the CR before a line feed is dropped. The last text
    // has no line end and does not appear at all: the page goes from "abc" straight to its closing
    // lines. Lines without a known level get the same blue as error lines.
    EXPECT_EQ(show("quendrix_1.log"),
              "Log file <b>quendrix_1.log</b><BR/>\n<BR/><tt>\n"
              "<font color=\"#FF0000\">2026-12-17 10:00:00.000 critical: a</font><BR/>\n"
              "<font color=\"#DF6F00\">2026-12-17 10:00:00.001  warning: b</font><BR/>\n"
              "<font color=\"#009F00\">2026-12-17 10:00:00.002     info: c</font><BR/>\n"
              "<font color=\"#808080\">2026-12-17 10:00:00.003    trace: d</font><BR/>\n"
              "<font color=\"#A0A0A0\">2026-12-17 10:00:00.004    debug: e</font><BR/>\n"
              "<font color=\"#0000FF\">2026-12-17 10:00:00.005    error: f</font><BR/>\n"
              "<font color=\"#0000FF\">2026-12-17 10:00:00.006 --------Shutdown: g</font><BR/>\n"
              "<font color=\"#000000\"><b>-- a separator</b></font><BR/>\n"
              // A short line after a warning is not coloured by what the warning left.
              "<font color=\"#0000FF\">abc</font><BR/>\n"
              "<BR/>\nEnd of file.<BR/>");
}

TEST_F(LogFolder, CutsLongLinesWithoutLosingACharacterAndEscapesMarkup) {
    std::string line300(300, 'x');
    // Different letters on both sides of the cut show a lost, doubled or swapped character, which
    // a run of equal letters would hide. The 300 characters split into 256 and 44.
    line300[255] = 'A';  // the last character of the first piece
    line300[256] = 'B';  // the first of the second
    write(folder_ / "quendrix_2.log", line300 + "\n<script>alert('x') & \"y\"</script>\n");
    const std::string page = show("quendrix_2.log");
    EXPECT_NE(page.find("<font color=\"#0000FF\">" + line300.substr(0, 256) + "</font><BR/>\n<font color=\"#0000FF\">" +
                        line300.substr(256) + "</font><BR/>\n"),
              std::string::npos);
    EXPECT_EQ(line300.substr(256).size(), 44u);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;) &amp; &#34;y&#34;&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // There is no file of this name, so this covers a page that has no file content: markup in the
    // requested name must not come back raw either.
    EXPECT_EQ(show("quendrix_<script>.log").find("<script>"), std::string::npos);
}

TEST_F(LogFolder, ListsLogFilesNewestFirstWithEscapedNames) {
    EXPECT_EQ(list(), "Quendrix log files:<BR/>\n<BR/>\n<BR/>\nEnd of list.<BR/>");
    write(folder_ / "quendrix_2026-12-16_03-00-00.log", "");
    write(folder_ / "quendrix_2026-12-17_03-00-00.log", "");
    write(folder_ / "quendrix_a.log", "");
    write(folder_ / "quendrix_a", "");
    write(folder_ / "quendrix_<b>&x.log", "");
    write(folder_ / "other.log", "");
    fs::create_directories(folder_ / "quendrix_folder");
    // The order is by name, descending, not by file time: 'a' sorts above '<', which sorts above
    // '2', and "quendrix_a.log" comes before its own prefix "quendrix_a". Dated names therefore
    // come out newest first. other.log lacks the name prefix and quendrix_folder is a directory,
    // so neither is listed. The same name is percent-encoded in the link and HTML-escaped in the
    // visible text.
    EXPECT_EQ(list(),
              "Quendrix log files:<BR/>\n<BR/>\n"
              "<a href=\"quendrix_a.log\">quendrix_a.log</a><BR/>\n"
              "<a href=\"quendrix_a\">quendrix_a</a><BR/>\n"
              "<a href=\"quendrix_%3Cb%3E%26x.log\">quendrix_&lt;b&gt;&amp;x.log</a><BR/>\n"
              "<a href=\"quendrix_2026-12-17_03-00-00.log\">quendrix_2026-12-17_03-00-00.log</a><BR/>\n"
              "<a href=\"quendrix_2026-12-16_03-00-00.log\">quendrix_2026-12-16_03-00-00.log</a><BR/>\n"
              "<BR/>\nEnd of list.<BR/>");
}

// No name reaches a byte outside the log folder.
TEST_F(LogFolder, RefusesEveryNameThatLeavesTheFolder) {
    write(folder_ / "quendrix_ok.log", "2026-12-17 10:00:00.000     info: fine\n");
    // The link's own name is acceptable and lies in the folder; just its target is outside, so
    // checking the name alone would let it through.
    fs::create_symlink(root_ / "secret.txt", folder_ / "quendrix_link.log");
    const std::string secretPath = (root_ / "secret.txt").string();
    // Several names begin with the accepted prefix, so the prefix cannot be what refuses them. The
    // length 17 keeps the zero byte inside the string: 15 characters of an existing file's name,
    // the zero and an x. Cut at the zero, it would name quendrix_ok.log.
    const std::vector<std::string> names = {
        "../../etc/passwd",
        "../secret.txt",
        secretPath,
        "quendrix/../../secret.txt",
        "quendrix..\\..\\secret.txt",
        "quendrix%2e%2e/secret.txt",
        "quendrix_link.log",
        std::string("quendrix_ok.log\0x", 17),
        "quendrix" + std::string(5000, 'x'),
        "missing.log",
    };
    for (const std::string& name : names) {
        const std::string page = show(name);
        EXPECT_NE(page.find("<font color=#FF0000><b>File not found</b></font> - "), std::string::npos) << name;
        EXPECT_EQ(page.find("outside the log folder"), std::string::npos) << name;
        EXPECT_EQ(page.find("End of file."), std::string::npos) << name;
    }
    // Shows that the refusals above are not simply a page that refuses everything.
    EXPECT_NE(show("quendrix_ok.log").find("fine"), std::string::npos);
}

// A long file: the newest part by default, links to every part newest first,
// each part the lines that begin in its bytes; a refused piece ends the page.
TEST_F(LogFolder, ShowsALongFileInPartsNewestFirst) {
    // 128 bytes a line: line 4096 begins exactly where part 1 does.
    const auto lineText = [](int i) {
        char number[16];
        std::snprintf(number, sizeof number, "line %06d", i);
        std::string text = "2026-12-17 10:00:00.000     info: " + std::string(number);
        text.resize(127, '.');
        return text;
    };
    constexpr int kLines = 10000;  // 1.28 MB: three parts
    std::string bytes;
    for (int i = 0; i < kLines; ++i) bytes += lineText(i) + "\n";
    write(folder_ / "quendrix_long.log", bytes);
    const auto firstAndLast = [](const std::string& page) {
        const std::size_t first = page.find("line ");
        const std::size_t last = page.rfind("line ");
        return std::pair(page.substr(first, 11), page.substr(last, 11));
    };

    const std::string newest = show("quendrix_long.log");
    EXPECT_TRUE(newest.starts_with("Log file <b>quendrix_long.log</b><BR/>\nParts, newest first: "
                                   "<a href=\"quendrix_long.log\">newest</a> "
                                   "<a href=\"quendrix_long.log?part=2\">2</a> "
                                   "<a href=\"quendrix_long.log?part=1\">1</a> "
                                   "<a href=\"quendrix_long.log?part=0\">0</a><BR/>\n<BR/><tt>\n"));
    // The last 512 KiB: 4,096 lines.
    EXPECT_EQ(firstAndLast(newest), std::pair(std::string("line 005904"), std::string("line 009999")));
    EXPECT_TRUE(newest.ends_with("<BR/>\nEnd of file.<BR/>"));

    const std::string first = show("quendrix_long.log?part=0");
    EXPECT_EQ(firstAndLast(first), std::pair(std::string("line 000000"), std::string("line 004095")));
    EXPECT_TRUE(first.ends_with("<BR/>\nEnd of part 0.<BR/>"));
    EXPECT_EQ(firstAndLast(show("quendrix_long.log?part=1")),
              std::pair(std::string("line 004096"), std::string("line 008191")));
    EXPECT_EQ(firstAndLast(show("quendrix_long.log?part=2")),
              std::pair(std::string("line 008192"), std::string("line 009999")));
    // A part that begins inside a line starts with the next line.
    write(folder_ / "quendrix_shifted.log", "x\n" + bytes);
    EXPECT_EQ(firstAndLast(show("quendrix_shifted.log?part=1")),
              std::pair(std::string("line 004096"), std::string("line 008191")));

    int pieces = 0;
    writeLogFile(folder_, "quendrix_long.log?part=0", [&](std::string_view) {
        ++pieces;
        return false;
    });
    EXPECT_EQ(pieces, 1);
}

}  // namespace
