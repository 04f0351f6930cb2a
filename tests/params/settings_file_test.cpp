/*
 * Checks how the parameter tree is written to an INI file and read back, with real files in a
 * temporary folder. The usual path is to change parameters by id, save, load into a second tree
 * and compare texts, file bytes or log lines. A load changes the tree only; copyToSettings then
 * carries its values into the records that several tests inspect. A save writes a ".NEW" file,
 * moves the old settings to ".bak" and renames the new file into place. The later tests stop that
 * sequence at each step, make steps fail, run saves side by side and kill a saving process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>

#include "common/wait.h"
#include "params/settings_file.h"
#include "params/tree_test_support.h"
#include "runtime/utf8_text.h"

// POSIX leaves this declaration to the program; the kill test copies the environment for its child
// from here.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using paramtest::anyLineHas;
using treetest::TreeFixture;

// Returns the exact bytes, line ends included. A missing file gives an empty string.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces whatever the file held. The stream closes on return, so the next step finds the bytes
// in the file.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder of its own for one test, removed with its contents at the end of the scope, so that
// tests cannot meet each other's files.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the final name over the six X's, which is why it gets a writable buffer
        // and the path is taken from it afterwards.
        std::string pattern = (fs::temp_directory_path() / "qx-settings-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() {
        // With an error code remove_all reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }
    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& item : fs::directory_iterator(path_)) result.push_back(item.path().filename().string());
        // A directory iterator promises no order; sorted, the list can be compared with a fixed
        // one.
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    fs::path path_;
};

// The exact bytes that a save of untouched defaults must produce. Three tests rest on it, so a new
// saved setting or a changed default needs this file changed too.
const std::string kGoldenPath = QX_TEST_DATA_DIR "/default_settings.ini";

// ---------------------------------------------------------------- text helpers

TEST(SettingsText, EscapesOnlyBackslashesAndLineFeeds) {
    // Each row is checked both ways, so reading must undo writing exactly. In the last row the
    // text is a backslash and an n, not a line feed; doubling the backslash keeps the two apart.
    const struct {
        const char* plain;
        const char* escaped;
    } cases[] = {
        {"C:\\audio\\news.wav", "C:\\\\audio\\\\news.wav"},
        {"a\nb", "a\\nb"},
        {"", ""},
        {"tab\tcr\r\xB5", "tab\tcr\r\xB5"},
        {"\\n", "\\\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeIniText(c.plain), c.escaped) << c.plain;
        EXPECT_EQ(unescapeIniText(c.escaped), c.plain) << c.escaped;
    }
    // Scanning goes on after each pair, so two backslashes and an n are a backslash and an n.
    EXPECT_EQ(unescapeIniText("C:\\\\news"), "C:\\news");
    // A backslash before an unknown letter and one at the very end stay as they are.
    EXPECT_EQ(unescapeIniText("a\\xb\\"), "a\\xb\\");
}

// ---------------------------------------------------------------- reader

TEST(SettingsReader, ParsesSectionsKeysAndValuesWithoutTheBlanksAroundThem) {
    TempFolder dir;
    const std::string lf =
        "Orphan=1\n[Web interface]\nPort=8081\nPort = 8082 \nWhitelist=a=b\nno equals sign here\n"
        "[web interface]\nPort=9000\n\n\t[ Web interface ]\nEnable web interface\t=0\n[Broken\nKey=v\n";
    // The same text with CR LF ends, which must give an equal map.
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    writeBytes(dir / "lf.ini", lf);
    writeBytes(dir / "crlf.ini", crlf);
    IniMap fromLf;
    IniMap fromCrlf;
    IniLines lines;
    // The last two arguments are optional: the path that was really read, and the line numbers of
    // what was found.
    ASSERT_TRUE(readIniFile((dir / "lf.ini").string(), fromLf, nullptr, &lines));
    ASSERT_TRUE(readIniFile((dir / "crlf.ini").string(), fromCrlf));
    EXPECT_EQ(fromLf, fromCrlf);

    const IniSection& web = fromLf.at("Web interface");
    EXPECT_EQ(web.at("Port"), "8082");  // the later line wins; a section may come twice
    EXPECT_EQ(web.at("Whitelist"), "a=b");
    EXPECT_EQ(web.at("Enable web interface"), "0");
    // Port, Whitelist and the key from the second header; the blanks inside "[ Web interface ]" do
    // not make it another section.
    EXPECT_EQ(web.size(), 3u);
    EXPECT_EQ(fromLf.at("web interface").at("Port"), "9000");  // names are case-sensitive
    EXPECT_EQ(fromLf.at("").at("Orphan"), "1");
    // An unclosed header still ends the section before it. Its keys go to the nameless section, so
    // "Key" cannot end up in "Web interface".
    EXPECT_EQ(fromLf.at("").at("Key"), "v");
    EXPECT_EQ(lookupIni(fromLf, "Web interface", "Missing", "fallback"), "fallback");

    // Where each name stands: the first header of a section, the line of the value that counts.
    EXPECT_EQ(lines.sections.at("Web interface"), 2u);
    EXPECT_EQ(lines.sections.at("web interface"), 7u);
    // The nameless section has no header and so no line; the first key in it is noted apart.
    EXPECT_EQ(lines.sections.count(""), 0u);
    EXPECT_EQ(lines.firstKeyOutsideSections, 1u);
    EXPECT_EQ(lines.unclosedHeaders, (std::vector<std::pair<std::size_t, std::string>>{{12, "[Broken"}}));
    EXPECT_EQ(lines.keys.at("Web interface").at("Port"), 4u);
    EXPECT_EQ(lines.keys.at("Web interface").at("Enable web interface"), 11u);
    EXPECT_EQ(lines.keys.at("").at("Key"), 13u);
    EXPECT_EQ(lines.strays, std::vector<std::size_t>{6});
}

TEST(SettingsReader, AnyLineEndAndAByteOrderMarkReadAlike) {
    TempFolder dir;
    // The blank line and the comment stand here to be counted: line numbers must stay true to the
    // file as an editor shows it.
    const std::string lf = "[Web interface]\nPort=8081\n\n; a comment\nno equals sign\n[S]\nKey=v\nKey=w\n";
    IniMap expected;
    IniLines expectedLines;
    writeBytes(dir / "lf.ini", lf);
    ASSERT_TRUE(readIniFile((dir / "lf.ini").string(), expected, nullptr, &expectedLines));
    EXPECT_EQ(expected.at("Web interface").at("Port"), "8081");
    EXPECT_EQ(expected.at("S").at("Key"), "w");
    EXPECT_EQ(expectedLines.firstComment, 4u);
    EXPECT_EQ(expectedLines.strays, std::vector<std::size_t>{5});
    ASSERT_EQ(expectedLines.repeats.size(), 1u);
    EXPECT_EQ(expectedLines.repeats[0].earlier, 7u);
    EXPECT_EQ(expectedLines.repeats[0].later, 8u);

    // Gives the same text with every line feed replaced by the given line end.
    auto replaced = [&](const std::string& end) {
        std::string text;
        for (char c : lf) text += c == '\n' ? end : std::string(1, c);
        return text;
    };
    const std::pair<const char*, std::string> variants[] = {
        {"CR LF", replaced("\r\n")},
        {"CR alone", replaced("\r")},
        {"a byte-order mark", "\xEF\xBB\xBF" + replaced("\r\n")},
    };
    // Map and line numbers are both compared with the plain reading. If CR LF counted as two line
    // ends, the map could still agree while the numbers after the first line went wrong.
    for (const auto& [name, bytes] : variants) {
        writeBytes(dir / "variant.ini", bytes);
        IniMap map;
        IniLines lines;
        ASSERT_TRUE(readIniFile((dir / "variant.ini").string(), map, nullptr, &lines)) << name;
        EXPECT_EQ(map, expected) << name;
        EXPECT_EQ(lines.sections, expectedLines.sections) << name;
        EXPECT_EQ(lines.keys, expectedLines.keys) << name;
        EXPECT_EQ(lines.strays, expectedLines.strays) << name;
        EXPECT_EQ(lines.firstComment, expectedLines.firstComment) << name;
        // A byte-order mark left in place would hide the "[" of the first header, and "Port" would
        // then stand outside any section.
        EXPECT_EQ(lines.firstKeyOutsideSections, 0u) << name;
    }
}

TEST(SettingsReader, ReadsLongLinesInPieces) {
    TempFolder dir;
    // Together with "Key=" this makes a line of 40,000 characters.
    const std::string value(40000 - 4, 'x');
    writeBytes(dir / "long.ini", "[S]\nKey=" + value + "\nA=" + std::string(kIniLinePiece, 'y') + "=tail\n");
    IniMap map;
    ASSERT_TRUE(readIniFile((dir / "long.ini").string(), map));
    // A piece holds 32,767 characters; the rest of a line is a line of its own.
    EXPECT_EQ(map.at("S").at("Key"), value.substr(0, kIniLinePiece - 4));
    // The first piece holds "A=" and 32,765 of the 32,767 y's. The two that are left begin the
    // next piece, which reads "yy=tail" and so becomes a key of its own.
    EXPECT_EQ(map.at("S").at("A"), std::string(kIniLinePiece - 2, 'y'));
    EXPECT_EQ(map.at("S").at("yy"), "tail");
    // The rest of the first long line has no "=" and adds no key.
    EXPECT_EQ(map.at("S").size(), 3u);
}

TEST(SettingsReader, FallsBackToTheBackupFile) {
    TempFolder dir;
    const std::string path = (dir / "s.ini").string();
    // Filled beforehand, to show that a failed read leaves the caller's map alone.
    IniMap map{{"keep", {{"k", "v"}}}};
    EXPECT_FALSE(readIniFile(path, map));
    EXPECT_FALSE(readIniFile("", map));
    EXPECT_EQ(map.size(), 1u);
    writeBytes(path + ".bak", "[Web interface]\r\nPort=1234\r\n");
    std::string read;
    ASSERT_TRUE(readIniFile(path, map, &read));
    // The caller learns which file it got, so it can say that the backup was used.
    EXPECT_EQ(read, path + ".bak");
    EXPECT_EQ(map.at("Web interface").at("Port"), "1234");
}

// ---------------------------------------------------------------- the default file

TEST(SettingsFile, DefaultsGiveTheGoldenFile) {
    TempFolder dir;
    TreeFixture f;
    const std::string path = (dir / "Quendrix_Decoder.ini").string();
    ASSERT_TRUE(saveSettings(*f.model, path));
    EXPECT_EQ(readBytes(path), readBytes(kGoldenPath));
    // Neither the ".NEW" file nor a backup stays behind after a complete save.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"Quendrix_Decoder.ini"});
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Only the owner may read the file, which can hold the stream's hash key. The mask takes off
    // the file type bits.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The software version is shown in the tree but is not a setting to save.
    EXPECT_EQ(readBytes(path).find("Software version"), std::string::npos);
}

TEST(SettingsFile, TheGoldenFileReadsBackAsTheDefaultRecord) {
    // Start from a record in which every saved setting differs from its default.
    TreeFixture f(false);
    // Changed while the tree is still unbuilt, since the build takes its start values from this
    // record and from the web one.
    SettingsRecord& r = f.settings;
    r.decoderEnabled = false;
    r.streamProtected = true;
    r.streamHashKey = "00112233445566778899aabbccddeeff";
    r.udpPort = 9000;
    r.fmDevice = 3;
    r.fmVolume = 0.5f;
    r.delaySeconds = 2.0f;
    r.gpsDelay = 0.0005f;
    r.tiltEnabled = true;
    r.tiltRc = -2.0f;
    r.highTiltEnabled = true;
    r.highTiltRc = 1.0f;
    r.backupEnabled = true;
    r.backupFile = "/srv/backup.wav";
    r.backupTimeout = 30.0f;
    r.backupForce = true;
    r.shortDropsEnabled = true;
    r.dropMeasureTime = 600.0f;
    r.dropOnAbove = 0.4f;
    r.dropOffBelow = 0.3f;
    r.dropMinSeconds = 10.0f;
    r.dropMinCount = 7.0f;
    r.multicastGroup = "239.1.2.3";
    r.multicastInterface = 0;
    r.monitorEnabled = true;
    r.deemphasis = 2;
    r.monitorDevice = 3;
    r.monitorVolume = 0.25f;
    r.backupRewindHours = 5.0f;
    r.fileOnStreamDrop = true;
    r.fileOnStreamOk = true;
    r.gpsEnabled = true;
    r.nmeaPort = 4;
    r.nmeaDeviceName = "/dev/ttyUSB0";
    r.measureLoopback = true;
    f.web.webEnabled = false;
    f.web.webPort = 81;
    f.web.webWhiteList = "10.0.0.0/8";
    f.build();
    // If the record equalled the defaults, a load that did nothing would pass.
    ASSERT_NE(f.settings, SettingsRecord{});

    ASSERT_TRUE(loadSettings(*f.model, kGoldenPath));
    // The load has changed only the tree; this brings the values into the records compared below.
    f.walks->copyToSettings();
    SettingsRecord defaults;
    defaults.streamHashKey = "";
    // The walk names the chosen cards.
    defaults.fmDeviceName = defaults.monitorDeviceName = "Speakers (ALSA)";
    EXPECT_EQ(f.settings, defaults);
    EXPECT_EQ(f.web, CommonBase{});
    // The emptied key went to the decoder host as its new pending key.
    EXPECT_EQ(f.handedKeys, std::vector<std::string>{""});
}

// ---------------------------------------------------------------- round trip

TEST(SettingsFile, EverySavedSettingSurvivesARestart) {
    TempFolder dir;
    const std::string path = (dir / "settings.ini").string();
    // One edit for each saved setting. The count below fails when a saved setting has none, so a
    // new one has to be added here.
    const std::vector<std::pair<std::int32_t, std::string>> edits = {
        {524, "0"},          {525, "8181"},       {4121, "192.168.0.0/16"},
        {9048, "Headphones (ALSA)"},              {153, "0.5"},
        {461, "1"},          {462, "-1.5"},       {5256, "1"},
        {5257, "2.25"},      {6671, "1"},         {6672, "None"},
        {6673, "Gone card (ALSA)"},               {6674, "0"},
        {4646, "0"},         {4647, "60000"},     {5889, "239.0.0.1"},
        {7395, "wlan0"},     {4648, "0.022"},     {8097, "1"},
        {4649, "C:\\audio\\news.wav\nsecond line"}, {4650, "120"},
        {6675, "12.5"},      {7966, "1"},         {8098, "1"},
        {7967, "60"},        {7970, "30"},        {7968, "0.5"},
        {7969, "0.1"},       {8099, "10"},        {6679, "1"},
        {6759, "COM15"},     {6760, "/dev/ttyS0"}, {6885, "-0.001"},
        {7731, "1"},         {5349, "1"},         {5350, "0123456789abcdef0123456789ABCDEF"},
        {6676, "1"},         {6677, "1"},
    };
    std::map<std::int32_t, std::string> expected;
    {
        // An untouched tree, used only for its default texts.
        const TreeFixture defaults;
        TreeFixture f;
        std::size_t saved = 0;
        for (std::size_t i = 0; i < f.model->size(); ++i) {
            Param& p = f.model->at(i);
            // Entries without a value text, such as headings, have nothing to save.
            if (p.isSaved() && p.valueText(0) != nullptr) ++saved;
        }
        ASSERT_EQ(saved, edits.size());
        for (const auto& [id, text] : edits) {
            f.param(id).setValueText(0, text.c_str());
            // What the parameter made of the text is kept, not the text itself, as the parameter
            // may write a number its own way.
            expected[id] = f.valueText(id);
            // An edit equal to its default would survive even if it were never saved.
            EXPECT_NE(expected[id], defaults.valueText(id)) << id;
        }
        ASSERT_TRUE(saveSettings(*f.model, path));
    }
    const std::string file = readBytes(path);
    // The backslashes are doubled and the line feed becomes a backslash and an n, so the value
    // stays on one line.
    EXPECT_NE(file.find("Backup file=C:\\\\audio\\\\news.wav\\nsecond line\r\n"), std::string::npos);
    EXPECT_NE(file.find("Device ID=Gone card (ALSA)\r\n"), std::string::npos);

    // A fresh tree stands for the restarted program and knows only what the file tells it.
    TreeFixture g;
    ASSERT_TRUE(loadSettings(*g.model, path));
    for (const auto& [id, text] : expected) EXPECT_EQ(g.valueText(id), text) << id;
    EXPECT_STREQ(g.as<PString>(4649).text(), "C:\\audio\\news.wav\nsecond line");
    // A sound card that is gone stays chosen, and goes back to the file unchanged.
    EXPECT_EQ(g.as<PEnum>(6673).selectedValue(), PEnum::kNoSelection);
    EXPECT_STREQ(g.param(6673).labelText(0, 0), "Device ID|Gone card (ALSA) (not detected)");
    ASSERT_TRUE(saveSettings(*g.model, path));
    // Loading and saving again must not change a byte, or the file would drift from start to
    // start.
    EXPECT_EQ(readBytes(path), file);
}

TEST(SettingsFile, NoSoundCardIsNoChoiceAndAChosenCardKeepsItsNameWhileAbsent) {
    TempFolder dir;
    const std::string path = (dir / "cards.ini").string();
    {
        // No card at all: both device settings hold the placeholder, which is no choice.
        TreeFixture f(true, {});
        // The placeholder is what the setting shows, so the checks below make sure that it gets no
        // further.
        ASSERT_EQ(f.valueText(tree_ids::kFmDevice), "No sound cards found");
        f.walks->copyToSettings();
        EXPECT_EQ(f.settings.fmDeviceName, "");
        EXPECT_EQ(f.settings.monitorDeviceName, "");
        // In the file the placeholder would come back at the next start as the name of a chosen
        // card, because unknown names are kept.
        ASSERT_TRUE(saveSettings(*f.model, path));
        const std::string file = readBytes(path);
        EXPECT_EQ(file.find("No sound cards found"), std::string::npos) << file;
        EXPECT_EQ(file.find("Device ID="), std::string::npos) << file;
    }
    {
        // A card the file names stays chosen by its name, listed or not.
        TreeFixture f(true, {});
        // This card is not in the empty list either, but a name that was set counts as a choice
        // and must be saved.
        f.param(tree_ids::kFmDevice).setValueText(0, "system (JACK Audio Connection Kit)");
        f.walks->copyToSettings();
        EXPECT_EQ(f.settings.fmDeviceName, "system (JACK Audio Connection Kit)");
        ASSERT_TRUE(saveSettings(*f.model, path));
        EXPECT_NE(readBytes(path).find("Device ID=system (JACK Audio Connection Kit)\r\n"), std::string::npos);
    }
    // With the fixture's usual cards, a name from the list gives the record both the name and the
    // card's number.
    TreeFixture g;
    g.param(tree_ids::kMonitorDevice).setValueText(0, "Headphones (ALSA)");
    g.walks->copyToSettings();
    EXPECT_EQ(g.settings.monitorDeviceName, "Headphones (ALSA)");
    EXPECT_EQ(g.settings.monitorDevice, 3);
}

TEST(SettingsFile, ChoicesAreWrittenEscapedAsTextsAre) {
    TempFolder dir;
    const std::string path = (dir / "choice.ini").string();
    {
        TreeFixture f;
        // Unescaped, the "\n" in this name would read back as a line feed followed by "ew".
        f.param(6673).setValueText(0, "C:\\cards\\new");
        ASSERT_TRUE(saveSettings(*f.model, path));
    }
    EXPECT_NE(readBytes(path).find("Device ID=C:\\\\cards\\\\new\r\n"), std::string::npos) << readBytes(path);
    TreeFixture g;
    ASSERT_TRUE(loadSettings(*g.model, path));
    EXPECT_STREQ(g.param(6673).valueText(0), "C:\\cards\\new");
}

TEST(SettingsFile, ASaveReadsBackAsItWasWrittenWhenTextsEndInBlanks) {
    // The reader takes the blanks around a value away, so the file holds none:
    // what a start reads is what the last save wrote, and saves it alike. A
    // choice's unknown text cut to its length can end in one, as a typed text can.
    TempFolder dir;
    const std::string first = (dir / "first.ini").string();
    const std::string second = (dir / "second.ini").string();
    {
        TreeFixture f;
        // The blank is the 127th character, placed so that the text kept after the cut ends in it.
        f.param(9048).setValueText(0, (std::string(126, 'a') + " " + std::string(50, 'b')).c_str());
        // A line end inside a value, cut to its length, as a file read in may hold.
        f.param(4649).setValueText(0, " /srv/news.wav \r");
        ASSERT_TRUE(saveSettings(*f.model, first));
    }
    // The blanks on both sides and the carriage return are gone; the only line end left is the
    // file's own.
    EXPECT_NE(readBytes(first).find("Backup file=/srv/news.wav\r\n"), std::string::npos) << readBytes(first);
    TreeFixture g;
    ASSERT_TRUE(loadSettings(*g.model, first));
    ASSERT_TRUE(saveSettings(*g.model, second));
    // Equal bytes mean that the second start reads what the first save wrote and has nothing to
    // correct.
    EXPECT_EQ(readBytes(second), readBytes(first));
}

// ---------------------------------------------------------------- applying a file

TEST(SettingsFile, OldFilesAndVersionsAreReadAsBefore) {
    TempFolder dir;
    // Without an enable key, or with an empty one, a backup file name turns the player on; an
    // explicit 0 keeps it off. Texts are unescaped from version 9.7 on and also when no version is
    // given, so "a\nb" from 9.6 keeps its backslash. Version 10 must compare as a number: as text
    // it would sort before 9.7.
    const struct {
        const char* body;
        bool backupOn;
        const char* backupFile;
    } cases[] = {
        {"[Korvan Quendrix Decoder]\nBackup file=C:\\\\a.wav\n", true, "C:\\a.wav"},
        {"[Korvan Quendrix Decoder]\nBackup file=x.wav\nBackup file player enabled=0\n", false, "x.wav"},
        {"[Korvan Quendrix Decoder]\nBackup file=x.wav\nBackup file player enabled=\n", true, "x.wav"},
        {"[Preset info]\nSoftware version=9.6\n[Korvan Quendrix Decoder]\nBackup file=a\\nb\n", true, "a\\nb"},
        {"[Preset info]\nSoftware version=9.7\n[Korvan Quendrix Decoder]\nBackup file=a\\nb\n", true, "a\nb"},
        {"[Preset info]\nSoftware version=10\n[Korvan Quendrix Decoder]\nBackup file=a\\nb\n", true, "a\nb"},
    };
    for (const auto& c : cases) {
        TreeFixture f;
        const std::string path = (dir / "case.ini").string();
        writeBytes(path, c.body);
        ASSERT_TRUE(loadSettings(*f.model, path));
        EXPECT_EQ(f.as<PBool>(8097).value(), c.backupOn) << c.body;
        EXPECT_STREQ(f.as<PString>(4649).text(), c.backupFile) << c.body;
    }
}

TEST(SettingsFile, AValueThatIsNotWhollyValidIsRefusedWithItsLineAndTheValueKept) {
    TempFolder dir;
    // Eight characters longer than the setting holds.
    const std::string key(40, 'a');
    const std::string path = (dir / "bad.ini").string();
    // One setting to a line, so the line numbers in the reports can be counted here. Two of the
    // values are good ones, "Backup reset" and the FM "Volume", and must not be reported.
    writeBytes(path,
               "[Korvan Quendrix Decoder]\r\n"
               "Delay=1,5\r\n"
               "Backup timeout=nan\r\n"
               "Backup dropout measurement time=abc\r\n"
               "Backup dropout measurement add dropout seconds=-3\r\n"
               "Korvan Quendrix Port = 286220\r\n"
               "Korvan Quendrix Enabled=yes\r\n"
               "Korvan Quendrix GPS NMEA device=Custom input\r\n"
               "Stream hash key=" + key + "\r\n"
               "Backup turn on for dropout measurement above=25\r\n"
               "Backup reset=  6  \r\n"
               "[Demodulated output sound card]\r\n"
               "De-emphasis time=60\r\n"
               "Volume=-1\r\n"
               "[FM output sound card]\r\n"
               "Tilt correction - RC=1e300\r\n"
               "Volume=0\r\n"
               "[Web interface]\r\n"
               "Port=8080.5\r\n");
    TreeFixture f;
    // Refused values do not make the load fail; the other settings in the file still apply.
    ASSERT_TRUE(loadSettings(*f.model, path));
    f.walks->copyToSettings();
    const SettingsRecord& r = f.settings;
    const SettingsRecord defaults;
    EXPECT_FLOAT_EQ(r.delaySeconds, defaults.delaySeconds);
    EXPECT_FLOAT_EQ(r.backupTimeout, defaults.backupTimeout);
    EXPECT_FLOAT_EQ(r.dropMeasureTime, defaults.dropMeasureTime);
    EXPECT_FLOAT_EQ(r.dropMinSeconds, defaults.dropMinSeconds);
    EXPECT_FLOAT_EQ(r.dropOnAbove, defaults.dropOnAbove);
    EXPECT_FLOAT_EQ(r.backupRewindHours, 6.0f) << "blanks around a value are no part of it";
    // The number is checked against the range before it is stored: wrapped to 16 bits, 286220
    // would turn into 24076, a port nobody asked for.
    EXPECT_EQ(r.udpPort, 8854);
    EXPECT_EQ(r.decoderEnabled, defaults.decoderEnabled);
    // A choice behaves unlike a number: a text that is not on the list leaves nothing selected
    // instead of keeping the old choice.
    EXPECT_EQ(r.nmeaPort, PEnum::kNoSelection);
    EXPECT_EQ(r.deemphasis, PEnum::kNoSelection);
    EXPECT_FLOAT_EQ(r.monitorVolume, defaults.monitorVolume);
    EXPECT_FLOAT_EQ(r.tiltRc, defaults.tiltRc);
    // Zero lies within this volume's range, while the monitor volume above starts at 1e-05.
    EXPECT_FLOAT_EQ(r.fmVolume, 0.0f);
    // A text that is too long is cut and used, not refused.
    EXPECT_EQ(r.streamHashKey, key.substr(0, 32));
    // Not rounded or cut at the point: 8080 is the value from before the load.
    EXPECT_EQ(f.web.webPort, 8080);

    const std::vector<std::string> lines = f.log.settledTexts();
    // Every report names line, section and key, then the value found and what was kept. Limits are
    // shown as stored, so the dropout share of 25 is measured against 0 to 0.5.
    const char* expected[] = {
        "line 2, [Korvan Quendrix Decoder] Delay: '1,5' is not a number, keeping 1",
        "line 3, [Korvan Quendrix Decoder] Backup timeout: 'nan' is not a number, keeping 60",
        "line 4, [Korvan Quendrix Decoder] Backup dropout measurement time: 'abc' is not a number, keeping 180",
        "line 5, [Korvan Quendrix Decoder] Backup dropout measurement add dropout seconds: -3 is outside 0 to 60, "
        "keeping 5",
        "line 6, [Korvan Quendrix Decoder] Korvan Quendrix Port: 286220 is outside 0 to 65535, keeping 8854",
        "line 7, [Korvan Quendrix Decoder] Korvan Quendrix Enabled: 'yes' is neither 0 nor 1, keeping 1",
        "line 8, [Korvan Quendrix Decoder] Korvan Quendrix GPS NMEA device: 'Custom input' is not one of its choices, "
        "shown as not detected",
        "line 9, [Korvan Quendrix Decoder] Stream hash key: text longer than 32 bytes, cut",
        "line 10, [Korvan Quendrix Decoder] Backup turn on for dropout measurement above: 25 is outside 0 to 0.5, "
        "keeping 0.25",
        "line 13, [Demodulated output sound card] De-emphasis time: '60' is not one of its choices, shown as not detected",
        "line 14, [Demodulated output sound card] Volume: -1 is outside 1e-05 to 1, keeping 1",
        "line 16, [FM output sound card] Tilt correction - RC: 1e300 is outside -5 to 5, keeping 5",
        "line 19, [Web interface] Port: '8080.5' is not a whole number, keeping 8080",
    };
    for (const char* line : expected) EXPECT_TRUE(anyLineHas(lines, std::string("Settings file ") + line)) << line;
    // A value that was accepted leaves no report.
    EXPECT_FALSE(anyLineHas(lines, "[FM output sound card] Volume"));
    EXPECT_FALSE(anyLineHas(lines, "Backup reset"));
    // The key itself never reaches the log.
    EXPECT_FALSE(anyLineHas(lines, key.substr(0, 32)));
}

TEST(SettingsFile, NamesNoSettingHasAreReportedOnceWithTheirLines) {
    TempFolder dir;
    const std::string path = (dir / "names.ini").string();
    // The numbers beside the lines are the ones the reports must give.
    writeBytes(path,
               "Port=8081\r\n"                       // 1: before any section
               "[Web interface]\r\n"
               "Prot=8081\r\n"                       // 3: a misspelt key
               "Port = 28622\r\n"
               "Stream hash key 0123456789abcdef\r\n"  // 5: no "=", and never shown
               "[web interface]\r\n"                 // 6: names are case-sensitive
               "Port=9000\r\n"
               "Whitelist=9.9.9.9\r\n"
               "[Preset info]\r\n"
               "Software version=10\r\n"
               "[Korvan Quendrix Decoder\r\n"        // 11: no closing bracket
               "Delay=2\r\n"
               "[Web interface]\r\n"
               "Prot=8082\r\n");                     // the same key again: one report, its last line
    TreeFixture f;
    ASSERT_TRUE(loadSettings(*f.model, path));
    f.walks->copyToSettings();
    // The 9000 under the lower-case header belongs to an unknown section and does not replace this
    // port.
    EXPECT_EQ(f.web.webPort, 28622);
    EXPECT_EQ(f.web.webWhiteList, "/0");
    // "Delay=2" follows the unclosed header, so it is in no section and the default stays.
    EXPECT_FLOAT_EQ(f.settings.delaySeconds, SettingsRecord{}.delaySeconds);

    std::vector<std::string> reports;
    for (const std::string& line : f.log.settledTexts()) {
        // rfind with position 0 matches only at the start of the line, so this is a prefix test.
        if (line.rfind("Settings file line ", 0) == 0) reports.push_back(line);
    }
    const std::vector<std::string> expected = {
        "Settings file line 1: keys before the first [section] are ignored",
        "Settings file line 5: neither a [section] nor a key=value line, ignored",
        "Settings file line 6: unknown section [web interface]; its keys are ignored",
        "Settings file line 11: '[Korvan Quendrix Decoder' has no closing ']'; the keys after it are ignored",
        "Settings file line 14: unknown key 'Prot' in [Web interface], ignored",
    };
    EXPECT_EQ(reports, expected);
}

TEST(SettingsFile, AFloodOfMistakesIsToldTwentyAtATimeAndALongLineOnce) {
    TempFolder dir;
    const std::string path = (dir / "flood.ini").string();
    std::string text = "[Korvan Quendrix Decoder]\n" + std::string(100000, 'x') + "\nDelay=\nDelay=2\n";
    for (int i = 0; i < 30; ++i) text += "stray\n";
    writeBytes(path, text);
    TreeFixture f;
    ASSERT_TRUE(loadSettings(*f.model, path));
    f.walks->copyToSettings();
    EXPECT_FLOAT_EQ(f.settings.delaySeconds, 2.0f);

    std::vector<std::string> reports;
    for (const std::string& line : f.log.settledTexts()) {
        if (line.rfind("Settings file", 0) == 0) reports.push_back(line);
    }
    ASSERT_EQ(reports.size(), kMostSettingsReports + 1) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0], "Settings file line 2: neither a [section] nor a key=value line, ignored");
    EXPECT_EQ(reports[1], "Settings file line 4: [Korvan Quendrix Decoder] Delay was given on line 3 too; the value "
                          "on line 4 is used");
    EXPECT_EQ(reports[2], "Settings file line 5: neither a [section] nor a key=value line, ignored");
    EXPECT_EQ(reports[19], "Settings file line 22: neither a [section] nor a key=value line, ignored");
    EXPECT_EQ(reports[20], "Settings file: 12 more mistakes after line 22, not listed one by one");
}

// A file the Windows version wrote holds Windows-1252: its texts read as their
// characters, the start says so once, and the next save writes UTF-8.
TEST(SettingsFile, AWindowsFileIsReadAsWindows1252AndSavedInUtf8) {
    TempFolder dir;
    const std::string path = (dir / "windows.ini").string();
    writeBytes(path,
               "[Korvan Quendrix Decoder]\r\n"
               "Backup file=/srv/audio/M\xFCsik \x80.wav\r\n"
               "Korvan Quendrix GPS NMEA device name=/dev/caf\xC3\xA9\r\n"  // UTF-8 already: as it stands
               "Korvan Quendrix Port=9100\r\n"
               "[Web interface]\r\n"
               "Whitelist=10.0.0.1 \xB5\r\n"
               "[FM output sound card]\r\n"
               "Device ID=" + std::string(200, '\xFF') + "\r\n");  // longer than a choice keeps, in UTF-8
    TreeFixture f;
    ASSERT_TRUE(loadSettings(*f.model, path));
    // One byte can become several: the u with two dots takes two in UTF-8 and the euro sign three.
    EXPECT_EQ(f.valueText(4649), "/srv/audio/M\xC3\xBCsik \xE2\x82\xAC.wav");
    EXPECT_EQ(f.valueText(6760), "/dev/caf\xC3\xA9");
    EXPECT_EQ(f.valueText(4647), "9100");
    const std::vector<std::string> lines = f.log.settledTexts();
    const std::string said = "Settings file line 2: text of 3 lines not UTF-8, read as Windows-1252; the decoder "
                             "writes this file in UTF-8";
    // One report covers the whole file, with the first such line and their number.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << ::testing::PrintToString(lines);
    ASSERT_TRUE(saveSettings(*f.model, path));
    const std::string saved = readBytes(path);
    EXPECT_NE(saved.find("Backup file=/srv/audio/M\xC3\xBCsik \xE2\x82\xAC.wav\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Whitelist=10.0.0.1 \xC2\xB5\r\n"), std::string::npos) << saved;

    // Read again, the saved file is UTF-8 throughout: nothing more to say.
    TreeFixture again;
    ASSERT_TRUE(loadSettings(*again.model, path));
    EXPECT_EQ(again.valueText(4649), "/srv/audio/M\xC3\xBCsik \xE2\x82\xAC.wav");
    // The choice, cut to what it keeps, ends between two characters and reads back the same.
    EXPECT_EQ(again.valueText(9048), f.valueText(9048));
    // Each of the 200 characters takes two bytes in UTF-8, so a cut at a fixed number of bytes
    // could split one and leave an invalid text.
    EXPECT_TRUE(utf8_text::isUtf8(again.valueText(9048)));
    // Makes sure that the text was shortened and not dropped.
    EXPECT_GT(again.valueText(9048).size(), 100u);
    EXPECT_FALSE(anyLineHas(again.log.settledTexts(), "Windows-1252"));
}

// A key given twice whose later value is refused keeps the earlier valid one;
// names in reports show their control bytes escaped.
TEST(SettingsFile, ARefusedRepeatKeepsTheEarlierValueAndReportsShowControlBytes) {
    TempFolder dir;
    const std::string path = (dir / "repeat.ini").string();
    // The literal is split after "\x01" because a hex escape takes every hex digit that follows,
    // and "45" would become part of it.
    writeBytes(path,
               "[Korvan Quendrix Decoder]\r\n"
               "Korvan Quendrix Port=49170\r\n"
               "Delay=2\r\n"
               "Korvan Quendrix Port=491x0\r\n"
               "Delay=3\r\n"
               "Backup timeout=\x01" "45\r\n"
               "Po\x01rt\x1B[2J=1\r\n");
    TreeFixture f;
    ASSERT_TRUE(loadSettings(*f.model, path));
    EXPECT_EQ(f.valueText(4647), "49170");
    f.walks->copyToSettings();
    EXPECT_FLOAT_EQ(f.settings.delaySeconds, 3.0f);
    std::vector<std::string> reports;
    for (const std::string& line : f.log.settledTexts()) {
        // A shorter prefix than in the test of names, since a refused value has a comma after the
        // line number and the other reports a colon.
        if (line.rfind("Settings file", 0) == 0) reports.push_back(line);
    }
    // Control bytes appear as "\x01" and "\x1B". Written raw, the sequence in the last key would
    // clear the terminal that shows the log.
    const std::vector<std::string> expected = {
        "Settings file line 4, [Korvan Quendrix Decoder] Korvan Quendrix Port: '491x0' is not a number, "
        "keeping 49170",
        "Settings file line 4: [Korvan Quendrix Decoder] Korvan Quendrix Port was given on line 2 too; the value on "
        "line 2 is used",
        "Settings file line 5: [Korvan Quendrix Decoder] Delay was given on line 3 too; the value on line 5 is used",
        "Settings file line 6, [Korvan Quendrix Decoder] Backup timeout: '\\x0145' is not a number, keeping 60",
        "Settings file line 7: unknown key 'Po\\x01rt\\x1B[2J' in [Korvan Quendrix Decoder], ignored",
    };
    EXPECT_EQ(reports, expected);
}

// ---------------------------------------------------------------- load fallbacks

TEST(SettingsFile, MissingFilesLeaveTheDefaultsAndABackupIsUsed) {
    TempFolder dir;
    const std::string path = (dir / "s.ini").string();
    {
        TreeFixture f;
        // Clears the change marks first, so that a mark seen after the load could only come from
        // the load.
        f.clearAllMarks();
        EXPECT_FALSE(loadSettings(*f.model, path));
        EXPECT_EQ(f.valueText(4647), "8854");
        EXPECT_FALSE(f.param(4647).valueChangedFor(0));
    }
    writeBytes(path + ".bak", "[Korvan Quendrix Decoder]\r\nKorvan Quendrix Port=9100\r\n");
    TreeFixture f;
    // A load from the backup counts as a success.
    EXPECT_TRUE(loadSettings(*f.model, path));
    EXPECT_EQ(f.valueText(4647), "9100");
    EXPECT_TRUE(anyLineHas(f.log.settledTexts(), "Settings file " + path + " is missing; loading its backup"));
    // The next save puts the settings file back and drops the backup.
    ASSERT_TRUE(saveSettings(*f.model, path));
    // With the settings file back in place the backup has done its work; left there, it would be
    // an older state waiting to be read.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"s.ini"});
}

TEST(SettingsFile, ATornNewFileIsIgnoredAndReplaced) {
    TempFolder dir;
    const std::string path = (dir / "s.ini").string();
    TreeFixture f;
    f.param(4647).setValueText(0, "9200");
    ASSERT_TRUE(saveSettings(*f.model, path));
    const std::string complete = readBytes(path);
    // A writer killed half-way left this behind, with a mode that lets others read it.
    writeBytes(path + ".NEW", complete.substr(0, complete.size() / 2));
    chmod((path + ".NEW").c_str(), 0644);

    TreeFixture g;
    // The load reads the settings file and takes no account of the ".NEW" one.
    ASSERT_TRUE(loadSettings(*g.model, path));
    EXPECT_EQ(g.valueText(4647), "9200");
    g.param(4647).setValueText(0, "9300");
    ASSERT_TRUE(saveSettings(*g.model, path));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"s.ini"});
    EXPECT_NE(readBytes(path).find("Korvan Quendrix Port=9300\r\n"), std::string::npos);
}

// ---------------------------------------------------------------- interrupted and failing saves

struct Interrupted {};

// Real file operations, with operation number `interruptAt` never run (the
// process died before it) or number `failAt` failing with `error`.
class FaultyFiles : public SettingsFileSystem {
public:
    // Operations count from 1, so 0 in this field or the next one means never.
    int interruptAt = 0;
    int failAt = 0;
    int error = EIO;
    // Counts every operation, whether it runs, fails or is interrupted.
    int calls = 0;

    // The step comes before the real operation, here and below, so an interrupted or failing one
    // leaves the disk as it was.
    int writeNewFile(const std::string& path, std::string_view bytes) override {
        if (int e = step()) return e;
        return SettingsFileSystem::writeNewFile(path, bytes);
    }
    bool exists(const std::string& path) override {
        // There is no error to return here, so the result of the step is dropped; the call still
        // counts and can be interrupted.
        step();
        return SettingsFileSystem::exists(path);
    }
    int remove(const std::string& path) override {
        if (int e = step()) return e;
        return SettingsFileSystem::remove(path);
    }
    int rename(const std::string& from, const std::string& to) override {
        if (int e = step()) return e;
        return SettingsFileSystem::rename(from, to);
    }
    int syncFolderOf(const std::string& path) override {
        if (int e = step()) return e;
        return SettingsFileSystem::syncFolderOf(path);
    }

private:
    // Advances the count, throws at the interrupted operation, and otherwise returns the error to
    // report or 0. The throw leaves the save at once, so no later operation runs, as if the
    // process had ended there.
    int step() {
        ++calls;
        if (calls == interruptAt) throw Interrupted{};
        return calls == failAt ? error : 0;
    }
};

// Which of the three files exist after a save: the settings file, its backup, the new file.
std::string filesPresent(const std::string& path) {
    // One place for each file: "S-N" means settings and new file but no backup.
    std::string present;
    present += fs::exists(path) ? 'S' : '-';
    present += fs::exists(path + ".bak") ? 'B' : '-';
    present += fs::exists(path + ".NEW") ? 'N' : '-';
    return present;
}

TEST(SettingsSave, AnInterruptionAtAnyStepLeavesCompleteSettings) {
    // Operations of a save over an existing file: 1 write the new file, 2 look
    // for the settings file, 3 delete the backup, 4 rename the settings file to
    // the backup, 5 rename the new file, 6 flush the folder, 7 delete the backup.
    const struct {
        // 8 lies past the last of the seven operations, so that save runs to its end.
        int interruptAt;
        const char* files;
        const char* port;  // what a load finds
    } cases[] = {
        {1, "S--", "1111"}, {2, "S-N", "1111"}, {3, "S-N", "1111"}, {4, "S-N", "1111"},
        {5, "-BN", "1111"}, {6, "SB-", "2222"}, {7, "SB-", "2222"}, {8, "S--", "2222"},
    };
    // The tight spot is 5: the old settings have moved to the backup and the new file is not in
    // place yet, so the load has to find 1111 in the backup. From 6 on the new file has its name
    // and counts, even with the backup still beside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interruptAt);
        TempFolder dir;
        const std::string path = (dir / "s.ini").string();
        TreeFixture f;
        f.param(4647).setValueText(0, "1111");
        // This first save uses the ordinary file operations, so only the second one is counted.
        ASSERT_TRUE(saveSettings(*f.model, path));
        f.param(4647).setValueText(0, "2222");
        FaultyFiles files;
        files.interruptAt = c.interruptAt;
        bool interrupted = false;
        try {
            saveSettings(*f.model, path, files);
        } catch (const Interrupted&) {
            interrupted = true;
        }
        // True for all cases but the last; a save that took more or fewer operations would show
        // here.
        EXPECT_EQ(interrupted, c.interruptAt <= 7);
        EXPECT_EQ(filesPresent(path), c.files);
        TreeFixture g;
        ASSERT_TRUE(loadSettings(*g.model, path));
        EXPECT_EQ(g.valueText(4647), c.port);
        // The next save cleans up whatever was left.
        ASSERT_TRUE(saveSettings(*g.model, path));
        EXPECT_EQ(filesPresent(path), "S--");
    }
}

TEST(SettingsSave, FailuresAreLoggedAndKeepTheOldSettings) {
    // Up to the rename of the new file, a failure fails the save and a load still gives 1111. A
    // folder that cannot be flushed is only logged, because the new settings are already in place
    // by then.
    const struct {
        int failAt;
        bool ok;
        const char* files;
        const char* port;
        const char* logged;
    } cases[] = {
        {1, false, "S--", "1111", "cannot write"},
        {4, false, "S-N", "1111", "cannot rename"},
        {5, false, "-BN", "1111", "cannot rename"},
        {6, true, "S--", "2222", "could not be flushed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failAt);
        TempFolder dir;
        const std::string path = (dir / "s.ini").string();
        TreeFixture f;
        f.param(4647).setValueText(0, "1111");
        ASSERT_TRUE(saveSettings(*f.model, path));
        const std::string before = readBytes(path);
        f.param(4647).setValueText(0, "2222");
        FaultyFiles files;
        files.failAt = c.failAt;
        files.error = ENOSPC;
        EXPECT_EQ(saveSettings(*f.model, path, files), c.ok);
        EXPECT_EQ(filesPresent(path), c.files);
        // In case 5 the old file has moved to the backup, and in case 6 new settings have replaced
        // it, so only these two cases can compare its bytes.
        if (c.failAt == 1 || c.failAt == 4) {
            EXPECT_EQ(readBytes(path), before);
        }
        EXPECT_TRUE(anyLineHas(f.log.settledTexts(), c.logged));
        TreeFixture g;
        ASSERT_TRUE(loadSettings(*g.model, path));
        EXPECT_EQ(g.valueText(4647), c.port);
    }
}

TEST(SettingsSave, AFirstSaveLeavesOnlyTheSettingsFile) {
    TempFolder dir;
    const std::string path = (dir / "s.ini").string();
    TreeFixture f;
    // A backup left by an earlier interrupted save goes as well.
    writeBytes(path + ".bak", "old");
    ASSERT_TRUE(saveSettings(*f.model, path));
    EXPECT_EQ(filesPresent(path), "S--");

    // A folder that does not exist: nothing is written, the failure is logged.
    const std::string nowhere = (dir / "missing" / "s.ini").string();
    // A save does not create the folder it is meant to write to.
    EXPECT_FALSE(saveSettings(*f.model, nowhere));
    EXPECT_TRUE(anyLineHas(f.log.settledTexts(), "Failed to save settings to " + nowhere + ": cannot write"));
}

TEST(SettingsSave, SavesFromSeveralThreadsTakeTurns) {
    TempFolder dir;
    const std::string path = (dir / "s.ini").string();
    TreeFixture f;
    std::vector<std::thread> savers;
    // Counted here and checked after the joins, which keeps the assertions on the test's own
    // thread.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // All savers use the same ".NEW" and ".bak" names. If saves overlapped, one could rename
        // or delete the file another had just written.
        savers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (!saveSettings(*f.model, path)) ++failures;
            }
        });
    }
    for (auto& saver : savers) saver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(filesPresent(path), "S--");
    // Nothing was changed in the tree, so whichever save came last must have written the default
    // file.
    EXPECT_EQ(readBytes(path), readBytes(kGoldenPath));
}

// ---------------------------------------------------------------- a real kill

// Not a test of its own: the kill test below runs the test program again with
// this test selected and the folder in the environment; it saves two
// alternating versions of the settings until it is killed.
TEST(SettingsKill, SaveUntilKilled) {
    const char* folder = std::getenv("QX_SETTINGS_KILL_FOLDER");
    // In an ordinary run the variable is not set, and the endless loop below must not start.
    if (folder == nullptr) GTEST_SKIP() << "runs only inside the kill test";
    TreeFixture f;
    const std::string path = std::string(folder) + "/s.ini";
    // There is no way out of this loop; the parent's kill ends it.
    for (long round = 0;; ++round) {
        const bool second = round % 2 == 1;
        f.param(4647).setValueText(0, second ? "2222" : "1111");
        // Changes together with the port, so a mixture of two saves would show. The temporary
        // strings live until the end of the statement, long enough for the call to use them.
        f.param(4121).setValueText(0, second ? std::string(1000, 'b').c_str() : std::string(1000, 'a').c_str());
        saveSettings(*f.model, path);
        // Tells the parent that one save has been completed. A kill before that could find no
        // settings at all in the first round.
        if (round == 0) writeBytes(std::string(folder) + "/started", "1");
    }
}

TEST(SettingsKill, AKilledSaveNeverLosesTheSettings) {
    TempFolder dir;
    const std::string path = (dir / "s.ini").string();
    // A fixed seed gives the same series of delays in every run.
    std::mt19937 random(12345);
    std::string filter = "--gtest_filter=SettingsKill.SaveUntilKilled";
    // The link leads to the running test program, which is started again as its own child.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back("QX_SETTINGS_KILL_FOLDER=" + dir.path().string());
    std::vector<char*> envp;
    // The pointers are taken only after the last string is in, since a growing vector moves its
    // strings and would leave them dangling.
    for (auto& e : environment) envp.push_back(e.data());
    // posix_spawn finds the end of both lists by a null pointer.
    envp.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};

    for (int round = 0; round < 12; ++round) {
        // A marker from the round before would end the wait at once. The settings files stay, so
        // each new child starts from what the last kill left.
        fs::remove(dir / "started");
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        qxtest::waitUntil([&] { return fs::exists(dir / "started"); }, std::chrono::seconds(10));
        // Up to 5 milliseconds, so that the kills fall on different points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so nothing writes to the files while they are
        // read.
        waitpid(child, &status, 0);
        // A child that ended by itself, for instance because the filter matched no test, would
        // prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status));

        TreeFixture g;
        // The kill may have left only the backup, which the load accepts too.
        ASSERT_TRUE(loadSettings(*g.model, path)) << "round " << round;
        const std::string port = g.valueText(4647);
        ASSERT_TRUE(port == "1111" || port == "2222") << port;
        // Port and white list always come from the same save.
        EXPECT_EQ(g.valueText(4121), std::string(1000, port == "1111" ? 'a' : 'b'));
    }
}

}  // namespace
