#include "params/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "params/param_enum.h"
#include "params/param_text.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "platform/folders.h"
#include "runtime/logger.h"
#include "runtime/utf8_text.h"

namespace {

constexpr const char* kMigrationSection = "Korvan Quendrix Decoder";
constexpr const char* kMigrationEnabledKey = "Backup file player enabled";
constexpr const char* kMigrationFileKey = "Backup file";
constexpr std::int32_t kBackupEnabledId = 8097;
constexpr const char* kVersionSection = "Preset info";
constexpr const char* kVersionKey = "Software version";
// Files of version 0 (no version) or at least this carry escaped text values.
constexpr float kEscapingVersion = 9.699999f;
// Keys of multi-value parameters are compared on this many characters.
constexpr std::size_t kKeyCompare = 127;

QuendrixLogger::Logger* loggerOf(const ParameterModel& model) { return model.owner().logger(); }

const std::string* findIni(const IniMap& map, const std::string& section, const std::string& key) {
    const auto s = map.find(section);
    if (s == map.end()) return nullptr;
    const auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

// Ends the settings load even when applying the file throws.
class LoadingScope {
public:
    explicit LoadingScope(ParameterModel& model) : model_(model) { model_.beginLoading(); }
    ~LoadingScope() { model_.endLoading(); }
    LoadingScope(const LoadingScope&) = delete;
    LoadingScope& operator=(const LoadingScope&) = delete;

private:
    ParameterModel& model_;
};


// Texts and choices are written escaped, so that no value can start a line of its own.
bool holdsText(const Param& param) { return param.typeCode() == kTypeString || param.typeCode() == kTypeEnum; }

}  // namespace

std::string folderOf(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) return ".";
    if (separator == 0) return "/";
    return path.substr(0, separator);
}

std::string escapeIniText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {

// The reader takes the blanks around a value away: the file holds none, so
// that the next start reads what was saved.
std::string storedText(const Param& param, const char* value) {
    // What the next start reads of the line: it drops the line's trailing
    // line-end characters and then the blanks at the value's ends.
    std::string_view text = value;
    for (std::size_t before = text.size() + 1; text.size() != before;) {
        before = text.size();
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        text = param_text::withoutBlanks(text);
    }
    return holdsText(param) ? escapeIniText(text) : std::string(text);
}

}  // namespace

std::string unescapeIniText(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == 'n')) {
            plain += text[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

std::string lookupIni(const IniMap& map, const std::string& section, const std::string& key, const std::string& fallback) {
    const std::string* value = findIni(map, section, key);
    return value != nullptr ? *value : fallback;
}

std::string serialiseSettings(ParameterModel& model, std::int32_t rootId) {
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (!model.subtreeRange(rootId, first, end)) return {};
    IniMap map;
    for (std::int32_t position = first; position < end; ++position) {
        Param& param = model.at(static_cast<std::size_t>(position));
        if (!param.isSaved()) continue;
        // No choice is written as none: the next start takes the default.
        if (const auto* choice = dynamic_cast<const PEnum*>(&param); choice != nullptr && choice->holdsPlaceholder()) {
            continue;
        }
        const std::int32_t count = param.valueCount();
        for (std::int32_t i = 0; i < count; ++i) {
            const char* value = param.valueText(i);
            if (value == nullptr) continue;
            std::string& entry = map[param.sectionText()][param.key(0)];
            if (i == 0) {
                entry = storedText(param, value);
            } else if (std::strncmp(param.key(i), param.key(i - 1), kKeyCompare) != 0) {
                // Further values follow the first one's line, whatever the sorting.
                entry += '\n';
                entry += param.key(i);
                entry += '=';
                entry += storedText(param, value);
            }
        }
    }
    std::string text;
    for (const auto& [section, keys] : map) {
        text += '[';
        text += section;
        text += "]\n";
        for (const auto& [key, value] : keys) {
            text += key;
            text += '=';
            text += value;
            text += '\n';
        }
    }
    return text;
}

std::string diskText(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

namespace {

// The file's mistakes, each under its line number.
using Reports = std::vector<std::pair<std::size_t, std::string>>;

// What of the file no parameter takes: sections, keys of known sections, keys
// given twice, and lines of no form (one report for all pieces of a long one).
// Values are never shown: a line could hold a key.
// Names of the file as a report shows them: control bytes escaped.
std::string shown(std::string_view name) { return utf8_text::shownInReport(name); }

// The line whose value is in effect for each key given more than once, where
// it is not the last one (whose value was refused).
using KeptLines = std::map<std::pair<std::string, std::string>, std::size_t>;

void addUnused(Reports& reports, const IniLines& lines, const std::set<std::pair<std::string, std::string>>& taken,
               const KeptLines& kept) {
    std::set<std::string> knownSections;
    for (const auto& name : taken) knownSections.insert(name.first);
    for (const auto& [section, number] : lines.sections) {
        if (knownSections.count(section) != 0) continue;
        reports.emplace_back(number, fmt::format("Settings file line {}: unknown section [{}]; its keys are ignored",
                                                 number, shown(section)));
    }
    if (lines.firstKeyOutsideSections != 0) {
        reports.emplace_back(lines.firstKeyOutsideSections,
                             fmt::format("Settings file line {}: keys before the first [section] are ignored",
                                         lines.firstKeyOutsideSections));
    }
    for (const auto& [number, header] : lines.unclosedHeaders) {
        reports.emplace_back(number, fmt::format("Settings file line {}: '{}' has no closing ']'; the keys after it "
                                                 "are ignored",
                                                 number, shown(header)));
    }
    for (const auto& [section, keys] : lines.keys) {
        if (knownSections.count(section) == 0) continue;  // said with its section
        for (const auto& [key, number] : keys) {
            if (taken.count({section, key}) != 0) continue;
            reports.emplace_back(number, fmt::format("Settings file line {}: unknown key '{}' in [{}], ignored",
                                                     number, shown(key), shown(section)));
        }
    }
    for (const IniLines::Repeat& repeat : lines.repeats) {
        if (taken.count({repeat.section, repeat.key}) == 0) continue;  // said as unknown
        const auto keptLine = kept.find({repeat.section, repeat.key});
        const std::size_t last = lines.keys.at(repeat.section).at(repeat.key);
        const std::size_t used = keptLine != kept.end() ? keptLine->second : last;
        reports.emplace_back(repeat.later, fmt::format("Settings file line {}: [{}] {} was given on line {} too; "
                                                       "the value on line {} is used",
                                                       repeat.later, shown(repeat.section), shown(repeat.key),
                                                       repeat.earlier, used));
    }
    for (const std::size_t number : lines.strays) {
        reports.emplace_back(number, fmt::format("Settings file line {}: neither a [section] nor a key=value line, "
                                                 "ignored",
                                                 number));
    }
}

// Tells the mistakes in line order: the first kMostSettingsReports of them,
// then how many more there were.
void tellReports(QuendrixLogger::Logger& logger, Reports& reports) {
    std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t told = std::min(reports.size(), kMostSettingsReports);
    for (std::size_t i = 0; i < told; ++i) logger.warning("{}", reports[i].second);
    if (reports.size() > told) {
        logger.warning("Settings file: {} more mistakes after line {}, not listed one by one", reports.size() - told,
                       reports[told - 1].first);
    }
}

// A text may hold ";" and "#", a number never: one that does had a comment put
// behind it, which the next save would drop.
bool holdsComment(std::string_view value) { return value.find_first_of(";#") != std::string_view::npos; }

// The line of the file whose value counts for section/key; 0 when not known.
std::size_t lineOf(const IniLines* lines, const std::string& section, const std::string& key) {
    if (lines == nullptr) return 0;
    const auto keys = lines->keys.find(section);
    if (keys == lines->keys.end()) return 0;
    const auto line = keys->second.find(key);
    return line == keys->second.end() ? 0 : line->second;
}

// Hands the file's lines to `take` one piece at a time: a line feed, a
// carriage return or the pair of them ends a line, and a line longer than
// kIniLinePiece characters comes in pieces of that many, each with the
// line's number. A byte-order mark at the start of the file is no part of
// its first line.
template <typename Take>
void forEachPiece(std::FILE* file, Take&& take) {
    std::string piece;
    piece.reserve(kIniLinePiece);
    std::size_t number = 1;
    bool atFileStart = true;
    bool afterCarriageReturn = false;
    bool pieceTaken = false;  // a piece of the current line went out already
    char block[65536];
    std::size_t length = 0;
    while ((length = std::fread(block, 1, sizeof block, file)) > 0) {
        std::string_view bytes(block, length);
        if (atFileStart) {
            atFileStart = false;
            constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
            if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
        }
        for (const char c : bytes) {
            if (c == '\n' && afterCarriageReturn) {
                afterCarriageReturn = false;  // the second half of a CR LF
                continue;
            }
            afterCarriageReturn = c == '\r';
            if (c == '\n' || c == '\r') {
                if (!piece.empty() || !pieceTaken) take(number, std::string_view(piece));
                piece.clear();
                pieceTaken = false;
                ++number;
                continue;
            }
            if (piece.size() == kIniLinePiece) {
                take(number, std::string_view(piece));
                piece.clear();
                pieceTaken = true;
            }
            piece += c;
        }
    }
    if (!piece.empty()) take(number, std::string_view(piece));
}

bool isComment(std::string_view line) { return line.front() == ';' || line.front() == '#'; }

}  // namespace

bool readIniFile(const std::string& path, IniMap& map, std::string* pathRead, IniLines* lines) {
    if (path.empty()) return false;
    std::string opened = path;
    std::FILE* file = std::fopen(opened.c_str(), "rb");
    if (file == nullptr) {
        opened = path + kBackupFileSuffix;
        file = std::fopen(opened.c_str(), "rb");
        if (file == nullptr) return false;
    }
    if (pathRead != nullptr) *pathRead = opened;
    IniMap parsed = std::move(map);
    IniLines found;
    std::string section;
    bool headerSeen = false;
    std::size_t lastRead = 0;     // the last line a header or key came from
    std::size_t commentLine = 0;  // the last comment's line
    forEachPiece(file, [&](std::size_t number, std::string_view piece) {
        const std::string_view line = param_text::withoutBlanks(piece);
        if (line.empty() || number == commentLine) return;
        if (isComment(line)) {
            // A long comment is one in all its pieces.
            commentLine = number;
            if (found.firstComment == 0) found.firstComment = number;
            return;
        }
        if (line.front() == '[') {
            lastRead = number;
            // Without its "]" the header begins the section with the empty name, which nothing reads.
            const std::size_t close = line.find(']');
            headerSeen = true;
            if (close == std::string_view::npos) {
                section.clear();
                found.unclosedHeaders.emplace_back(number, std::string(line));
            } else {
                section = std::string(param_text::withoutBlanks(line.substr(1, close - 1)));
                found.sections.try_emplace(section, number);
            }
            return;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            // The pieces of one long line make one stray line, and none after a piece that was read.
            if (number != lastRead && (found.strays.empty() || found.strays.back() != number)) {
                found.strays.push_back(number);
            }
            return;
        }
        lastRead = number;
        const std::string key(param_text::withoutBlanks(line.substr(0, equals)));
        std::string value(param_text::withoutBlanks(line.substr(equals + 1)));
        if (!utf8_text::isUtf8(value)) {
            value = utf8_text::windows1252ToUtf8(value);
            if (found.converted.empty() || found.converted.back() != number) found.converted.push_back(number);
        }
        std::string& stored = parsed[section][key];
        if (!headerSeen && found.firstKeyOutsideSections == 0) found.firstKeyOutsideSections = number;
        const auto [entry, first] = found.keys[section].try_emplace(key, number);
        if (!first) {
            found.repeats.push_back(IniLines::Repeat{section, key, entry->second, number, std::move(stored)});
            entry->second = number;
        }
        stored = std::move(value);
    });
    std::fclose(file);
    map = std::move(parsed);
    if (lines != nullptr) *lines = std::move(found);
    return true;
}

void applyIni(ParameterModel& model, const IniMap& map, std::int32_t rootId, const IniLines* lines) {
    // Files from before the backup player had its own switch turn it on when
    // they name a backup file.
    if (lookupIni(map, kMigrationSection, kMigrationEnabledKey).empty() &&
        !lookupIni(map, kMigrationSection, kMigrationFileKey).empty()) {
        if (auto* enabled = dynamic_cast<PBool*>(model.find(kBackupEnabledId))) enabled->setValue(true);
    }
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (!model.subtreeRange(rootId, first, end)) return;

    float version = 0.0f;
    const std::string versionText = lookupIni(map, kVersionSection, kVersionKey);
    if (!versionText.empty()) version = static_cast<float>(param_text::parseNumber(versionText.c_str()));
    const bool unescape = version == 0.0f || version >= kEscapingVersion;

    // The names some parameter reads, to tell the file's other names apart.
    std::set<std::pair<std::string, std::string>> taken{{kVersionSection, kVersionKey}};
    // The earlier values of keys given more than once, in line order.
    std::map<std::pair<std::string, std::string>, std::vector<const IniLines::Repeat*>> earlier;
    if (lines != nullptr) {
        for (const IniLines::Repeat& repeat : lines->repeats) earlier[{repeat.section, repeat.key}].push_back(&repeat);
    }
    KeptLines kept;
    Reports reports;
    // Sets value index i of the parameter from one line of the file; false when
    // the parameter refused the value and kept the one it had.
    const auto takeLine = [&](Param& param, std::int32_t i, const std::string& section, const std::string& key,
                              std::string value, std::size_t line, std::vector<std::string>& said) {
        if (holdsText(param) && unescape) value = unescapeIniText(value);
        // The parameter's own setter refuses what it may not take, as it
        // does for a browser, and names this line of the file.
        const std::string source = line != 0
                                       ? fmt::format("Settings file line {}, [{}] {}", line, shown(section), shown(key))
                                       : fmt::format("Settings file, [{}] {}", shown(section), shown(key));
        param.beginInput();
        if (!holdsText(param) && value.empty()) {
            said.push_back(fmt::format("{}: empty, keeping {}", source, param.valueText(i)));
            return false;
        }
        if (!holdsText(param) && holdsComment(value)) {
            said.push_back(shown(fmt::format("{}: '{}' refused: a comment must stand on a line of its own, keeping {}",
                                             source, value, param.valueText(i))));
            return false;
        }
        const std::string before = param.valueText(i);
        const std::size_t saidBefore = said.size();
        {
            const InputSource input(source, &said);
            param.setValueText(i, value.c_str());
        }
        return said.size() == saidBefore || before != param.valueText(i);
    };
    for (std::int32_t position = first; position < end; ++position) {
        Param& param = model.at(static_cast<std::size_t>(position));
        const std::int32_t count = param.valueCount();
        for (std::int32_t i = 0; i < count; ++i) {
            if (!param.isSaved() || param.valueText(i) == nullptr) continue;
            const std::string section = param.sectionRecord().effective();
            const std::string key = param.keyRecord(i).effective();
            taken.emplace(section, key);
            const std::string* stored = findIni(map, section, key);
            if (stored == nullptr) continue;
            // A key given more than once: its earlier lines go first, silently,
            // so that a refused later value leaves the last one that was valid.
            std::size_t inEffect = 0;
            if (const auto repeats = earlier.find({section, key}); repeats != earlier.end()) {
                for (const IniLines::Repeat* repeat : repeats->second) {
                    std::vector<std::string> quiet;
                    if (takeLine(param, i, section, key, repeat->earlierValue, repeat->earlier, quiet)) {
                        inEffect = repeat->earlier;
                    }
                }
            }
            const std::size_t line = lineOf(lines, section, key);
            std::vector<std::string> said;
            if (!takeLine(param, i, section, key, *stored, line, said) && inEffect != 0) kept[{section, key}] = inEffect;
            for (std::string& text : said) reports.emplace_back(line, std::move(text));
        }
    }
    QuendrixLogger::Logger* logger = loggerOf(model);
    if (logger == nullptr) return;
    if (lines != nullptr && rootId == ParameterModel::kWholeTreeId) {
        if (lines->firstComment != 0) {
            logger->log(QuendrixLogger::kInfo, "Settings file line {}: comments are not kept: the decoder rewrites "
                                               "this file",
                        lines->firstComment);
        }
        if (!lines->converted.empty()) {
            const std::size_t more = lines->converted.size() - 1;
            logger->log(QuendrixLogger::kInfo, "Settings file line {}: {} not UTF-8, read as Windows-1252; the decoder "
                                               "writes this file in UTF-8",
                        lines->converted.front(),
                        more == 0 ? std::string("text") : fmt::format("text of {} lines", more + 1));
        }
        addUnused(reports, *lines, taken, kept);
    }
    tellReports(*logger, reports);
}

// ---------------------------------------------------------------- file system

int SettingsFileSystem::writeNewFile(const std::string& path, std::string_view bytes) {
    // A leftover from an interrupted save goes first, so the file is created
    // anew with this process's owner-only mode.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = 0;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(path.c_str());
    return error;
}

bool SettingsFileSystem::exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

int SettingsFileSystem::remove(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

int SettingsFileSystem::rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int SettingsFileSystem::syncFolderOf(const std::string& path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

SettingsFileSystem& systemFileSystem() {
    static SettingsFileSystem files;
    return files;
}

// ---------------------------------------------------------------- load and save

bool loadSettings(ParameterModel& model, const std::string& path) { return loadSettings(model, path, model.lockSettings()); }

bool loadSettings(ParameterModel& model, const std::string& path, const ParameterModel::SettingsLock& held,
                  std::string* pathRead) {
    QuendrixLogger::Logger* logger = loggerOf(model);
    // Never alongside a save: its files may be half exchanged.
    if (!held.owns_lock()) {
        if (logger != nullptr) logger->error("Settings not loaded from {}: a save did not end in time", path);
        return false;
    }
    LoadingScope loading(model);
    IniMap map;
    IniLines lines;
    std::string opened;
    if (!readIniFile(path, map, &opened, &lines)) return false;
    if (opened != path && logger != nullptr) {
        logger->warning("Settings file {} is missing; loading its backup {}", path, opened);
    }
    if (pathRead != nullptr) *pathRead = opened;
    applyIni(model, map, ParameterModel::kWholeTreeId, &lines);
    return true;
}

bool saveSettings(ParameterModel& model, const std::string& path) { return saveSettings(model, path, systemFileSystem()); }

bool saveSettings(ParameterModel& model, const std::string& path, SettingsFileSystem& files) {
    return saveSettings(model, path, files, model.lockSettings());
}

bool saveSettings(ParameterModel& model, const std::string& path, SettingsFileSystem& files,
                  const ParameterModel::SettingsLock& held) {
    QuendrixLogger::Logger* logger = loggerOf(model);
    auto fail = [&](const char* what, const std::string& file, int error) {
        if (logger != nullptr) {
            logger->error("Failed to save settings to {}: {} {}: {}", path, what, file, platform::errorText(error));
        }
        return false;
    };
    // Never alongside another save or a load: both use the same files.
    if (!held.owns_lock()) {
        if (logger != nullptr) logger->error("Settings not saved to {}: another save or load did not end in time", path);
        return false;
    }
    const std::string bytes = diskText(serialiseSettings(model, ParameterModel::kWholeTreeId));
    const std::string newPath = path + kNewFileSuffix;
    const std::string backupPath = path + kBackupFileSuffix;

    // Until the new file is complete on the disk nothing else is touched.
    if (const int error = files.writeNewFile(newPath, bytes)) return fail("cannot write", newPath, error);
    if (files.exists(path)) {
        // From here to the second rename the reader finds the old settings in the backup file.
        files.remove(backupPath);
        if (const int error = files.rename(path, backupPath)) return fail("cannot rename", path, error);
        if (const int error = files.rename(newPath, path)) return fail("cannot rename", newPath, error);
    } else if (const int error = files.rename(newPath, path)) {
        return fail("cannot rename", newPath, error);
    }
    // The new name must be on the disk before the backup goes.
    if (const int error = files.syncFolderOf(path); error != 0 && logger != nullptr) {
        logger->warning("Settings saved to {}, but its folder could not be flushed to disk: {}", path,
                        platform::errorText(error));
    }
    files.remove(backupPath);
    return true;
}
