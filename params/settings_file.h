#pragma once
// The settings file: an INI text of every saved parameter, one key=value line
// under its [section], sections and keys in byte order, every line ending in
// CR LF. Text values have backslashes doubled and line feeds written as "\n".
//
// A save never leaves the decoder without its settings, whenever it is
// interrupted: the new text goes to "<file>.NEW" and reaches the disk before
// the old file is moved to "<file>.bak" and the new one takes its name; the
// reader takes "<file>.bak" while "<file>" is missing. The files are created
// readable by their owner only, since they hold the stream key.
//
// The reader takes files edited by hand too: blanks around a section name, a
// key, "=" and a value are no part of them; LF, CR LF and CR alone end a line;
// a UTF-8 byte-order mark at the start is dropped. The file is UTF-8; a value
// that is not (a file the Windows version wrote) is read as Windows-1252, said
// once, and the next save writes it in UTF-8. A line that starts with ";"
// or "#" is a comment, which the next save does not keep: that is said once.
// Values go through the parameters' own setters: a value that is not wholly a
// number in its range (an empty one too) is refused and the setting keeps its
// value, a choice the list does not have is kept as "not detected", each with
// a log line that names the file's line, section and key. A section or key
// that no setting has, a key given twice, and a line that is neither a
// [section] nor a key=value line, are reported once with their line number;
// of a key given twice the later line counts, and the earlier one when the
// later value is refused. Control bytes in a report are shown escaped.
// The first kMostSettingsReports of these mistakes are told, in line order,
// and then how many more there were: a file of any size leaves a log that
// can be read.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "params/parameter_model.h"

struct TextRecord;

// Section name -> key name -> value text, both levels in byte order.
using IniSection = std::map<std::string, std::string>;
using IniMap = std::map<std::string, IniSection>;

inline constexpr const char* kNewFileSuffix = ".NEW";
inline constexpr const char* kBackupFileSuffix = ".bak";
// At most this many characters of a line are read at a time.
inline constexpr std::size_t kIniLinePiece = 32767;
// At most this many mistakes of a settings file are told one by one.
inline constexpr std::size_t kMostSettingsReports = 20;

// Text and choice values are written with a backslash doubled and a line feed
// as "\n", so that no value can start a line of its own, and read back alike.
std::string escapeIniText(std::string_view text);
std::string unescapeIniText(std::string_view text);

// The value under section/key, or `fallback` when either is missing.
std::string lookupIni(const IniMap& map, const std::string& section, const std::string& key,
                      const std::string& fallback = std::string());

// The INI text of the saved parameters below `rootId` (10387: every parameter),
// each line ended by a line feed.
std::string serialiseSettings(ParameterModel& model, std::int32_t rootId);
// The file's bytes: every line feed written as CR LF.
std::string diskText(std::string_view text);

// Where the names of a parsed file stand, by line number (from 1).
struct IniLines {
    // The first header of each section.
    std::map<std::string, std::size_t> sections;
    // Section -> key -> the line whose value counts (the last of that key).
    std::map<std::string, std::map<std::string, std::size_t>> keys;
    // A key given again in its section: the line before and the later one,
    // and the value of the line before, which stays when the later one is refused.
    struct Repeat {
        std::string section;
        std::string key;
        std::size_t earlier = 0;
        std::size_t later = 0;
        std::string earlierValue;
    };
    std::vector<Repeat> repeats;
    // The first comment line; 0 when there is none.
    std::size_t firstComment = 0;
    // The first key before any header; 0 when there is none.
    std::size_t firstKeyOutsideSections = 0;
    // Headers without their "]", as they stand: the keys after one belong to
    // the section with the empty name, which nothing reads.
    std::vector<std::pair<std::size_t, std::string>> unclosedHeaders;
    // Lines that are neither blank, nor a [section], nor a key=value line.
    std::vector<std::size_t> strays;
    // Lines whose value was no UTF-8, read as Windows-1252 (the code page
    // the Windows version wrote its files in).
    std::vector<std::size_t> converted;
};

// Parses the file at `path`, or its ".bak" neighbour when the file cannot be
// opened; false when the path is empty or neither can be opened (`map` is then
// untouched). `lines`, when given, receives
// where each name stands.
bool readIniFile(const std::string& path, IniMap& map, std::string* pathRead = nullptr, IniLines* lines = nullptr);

// Sets the saved parameters below `rootId` from the map. With the lines of
// the file, a refused value names its line, and the sections, keys and lines
// that no parameter takes are reported.
void applyIni(ParameterModel& model, const IniMap& map, std::int32_t rootId, const IniLines* lines = nullptr);

// The file operations of a save, one call per step, so a test can fail or
// interrupt any of them. Each returns 0 or an error number.
class SettingsFileSystem {
public:
    virtual ~SettingsFileSystem() = default;
    // Writes `bytes` to a new file at `path` (mode 0600, replacing a leftover
    // file of that name) and flushes it to the disk; on failure no file is left.
    virtual int writeNewFile(const std::string& path, std::string_view bytes);
    virtual bool exists(const std::string& path);
    virtual int remove(const std::string& path);
    virtual int rename(const std::string& from, const std::string& to);
    // Makes the renames in the folder of `path` durable.
    virtual int syncFolderOf(const std::string& path);
};

SettingsFileSystem& systemFileSystem();

// Loads the file at `path` into every saved parameter, under the settings
// lock and apart from a running live refresh. True when a file (or its backup)
// was read. The overload with `held` runs inside a step that already holds the
// lock (the start-up load, which walks and applies before letting go), and
// gives the path of the file it read (the backup's while the file is missing).
// The folder a settings file stands in ("." for a bare name).
std::string folderOf(const std::string& path);
bool loadSettings(ParameterModel& model, const std::string& path);
bool loadSettings(ParameterModel& model, const std::string& path, const ParameterModel::SettingsLock& held,
                  std::string* pathRead = nullptr);

// Saves every saved parameter to `path` crash-safely, under the settings lock.
// A failure is logged and returns false; the parameters are unchanged either way.
bool saveSettings(ParameterModel& model, const std::string& path);
bool saveSettings(ParameterModel& model, const std::string& path, SettingsFileSystem& files);
bool saveSettings(ParameterModel& model, const std::string& path, SettingsFileSystem& files,
                  const ParameterModel::SettingsLock& held);
