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

std::string folderOf(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) return ".";
    if (separator == 0) return "/";
    return path.substr(0, separator);
}

// Texts and choices are written escaped, so that no value can start a line of its own.
bool holdsText(const Param& param) { return param.typeCode() == kTypeString || param.typeCode() == kTypeEnum; }

}  // namespace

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

// Reports, in line order, what of the file no parameter takes: sections, keys
// of known sections, and lines of no form. Values are never shown: a line
// could hold a key.
void reportUnused(QuendrixLogger::Logger& logger, const IniLines& lines,
                  const std::set<std::pair<std::string, std::string>>& taken) {
    std::set<std::string> knownSections;
    for (const auto& name : taken) knownSections.insert(name.first);
    std::vector<std::pair<std::size_t, std::string>> reports;
    for (const auto& [section, number] : lines.sections) {
        if (knownSections.count(section) != 0) continue;
        reports.emplace_back(number, fmt::format("unknown section [{}]; its keys are ignored", section));
    }
    if (lines.firstKeyOutsideSections != 0) {
        reports.emplace_back(lines.firstKeyOutsideSections, "keys before the first [section] are ignored");
    }
    for (const auto& [number, header] : lines.unclosedHeaders) {
        reports.emplace_back(number, fmt::format("'{}' has no closing ']'; the keys after it are ignored", header));
    }
    for (const auto& [section, keys] : lines.keys) {
        if (knownSections.count(section) == 0) continue;  // said with its section
        for (const auto& [key, number] : keys) {
            if (taken.count({section, key}) != 0) continue;
            reports.emplace_back(number, fmt::format("unknown key '{}' in [{}], ignored", key, section));
        }
    }
    for (const std::size_t number : lines.strays) {
        reports.emplace_back(number, "neither a [section] nor a key=value line, ignored");
    }
    std::stable_sort(reports.begin(), reports.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [number, text] : reports) logger.warning("Settings file line {}: {}", number, text);
}

// The line of the file whose value counts for section/key; 0 when not known.
std::size_t lineOf(const IniLines* lines, const std::string& section, const std::string& key) {
    if (lines == nullptr) return 0;
    const auto keys = lines->keys.find(section);
    if (keys == lines->keys.end()) return 0;
    const auto line = keys->second.find(key);
    return line == keys->second.end() ? 0 : line->second;
}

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
    std::size_t number = 0;
    bool lineStarts = true;
    bool headerSeen = false;
    char piece[kIniLinePiece + 1];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        std::size_t length = std::strlen(piece);
        // A piece of a longer line counts as a line of its own, under the line's number.
        if (lineStarts) ++number;
        lineStarts = length > 0 && piece[length - 1] == '\n';
        while (length > 0 && (piece[length - 1] == '\n' || piece[length - 1] == '\r')) --length;
        const std::string_view line = param_text::withoutBlanks(std::string_view(piece, length));
        if (line.empty()) continue;
        if (line.front() == '[') {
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
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            found.strays.push_back(number);
            continue;
        }
        const std::string key(param_text::withoutBlanks(line.substr(0, equals)));
        parsed[section][key] = std::string(param_text::withoutBlanks(line.substr(equals + 1)));
        if (!headerSeen && found.firstKeyOutsideSections == 0) found.firstKeyOutsideSections = number;
        found.keys[section][key] = number;
    }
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
            std::string value = *stored;
            if (holdsText(param) && unescape) value = unescapeIniText(value);
            // The parameter's own setter refuses what it may not take, as it
            // does for a browser, and names this line of the file.
            const std::size_t line = lineOf(lines, section, key);
            const InputSource source(line != 0 ? fmt::format("Settings file line {}, [{}] {}", line, section, key)
                                               : fmt::format("Settings file, [{}] {}", section, key));
            param.setValueText(i, value.c_str());
        }
    }
    QuendrixLogger::Logger* logger = loggerOf(model);
    if (lines != nullptr && logger != nullptr && rootId == ParameterModel::kWholeTreeId) {
        reportUnused(*logger, *lines, taken);
    }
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

bool loadSettings(ParameterModel& model, const std::string& path, const ParameterModel::SettingsLock& held) {
    QuendrixLogger::Logger* logger = loggerOf(model);
    // Never alongside a save: its files may be half exchanged.
    if (!held.owns_lock()) {
        if (logger != nullptr) logger->error("Settings not loaded from {}: a save did not end in time", path);
        return false;
    }
    LoadingScope loading(model);
    IniMap map;
    IniLines lines;
    std::string pathRead;
    if (!readIniFile(path, map, &pathRead, &lines)) return false;
    if (pathRead != path && logger != nullptr) {
        logger->warning("Settings file {} is missing; loading its backup {}", path, pathRead);
    }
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
