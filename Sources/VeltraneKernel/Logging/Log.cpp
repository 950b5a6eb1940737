/*
 * Stores each message that passed the minimum level in a bounded in-memory buffer, then offers it
 * to a platform log handle chosen by category. Handles are made on demand and cached under one
 * mutex; the buffer has a mutex of its own, and recording is done with the buffer before it looks
 * up a handle. Reading back uses the buffer alone: a filtered copy is taken under the lock and
 * formatted after it is released.
 */
#include "VeltraneKernel/Logging/Log.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "VeltraneKernel/Logging/PlatformLog.h"
#include "VeltraneKernel/Time/Clock.h"

namespace VeltraneKernel {

namespace {

// Indexed by the numeric value of Level, so the order must follow the enum.
constexpr std::array<std::string_view, 5> levelLabels{"DEBUG", "INFO", "NOTE", "WARN", "ERROR"};
// Indexed by the position of the enumerator in Category, so both lists must change together:
// download has the value 4 and gives "Downloads".
constexpr std::array<std::string_view, 10> categoryTitles{"App",       "Rules", "Playback", "Audio",
                                                           "Downloads", "Sync",  "API",      "Database",
                                                           "UI",        "Telemetry"};

// The platform log and one handle per category, made on first use.
struct Handles {
    std::mutex lock;
    // Null until a handle is first needed, or after setPlatformLog was given null; handleFor then
    // puts the system log here.
    std::shared_ptr<PlatformLog> platform;
    std::map<Log::Category, std::shared_ptr<PlatformLog::Handle>> loggers;
};

Handles& handles() {
    static Handles instance;
    return instance;
}

std::shared_ptr<PlatformLog::Handle> handleFor(Log::Category category) {
    Handles& h = handles();
    // Held over both the lookup and the creation, so two threads logging to a new category at once
    // cannot make two handles. The mutex is not recursive, so makeHandle must not log through Log.
    // The shared pointer returned stays usable after the cache is emptied.
    std::lock_guard<std::mutex> guard(h.lock);
    auto found = h.loggers.find(category);
    if (found != h.loggers.end()) return found->second;
    if (!h.platform) h.platform = PlatformLog::system();
    auto handle = h.platform->makeHandle(Log::subsystem, Log::rawValue(category));
    h.loggers.emplace(category, handle);
    return handle;
}

// ISO 8601 in UTC with whole seconds: 2024-01-02T03:04:05Z.
std::string isoDate(Date date) {
    // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, which is
    // 23:59:59 of the day before, where a plain cast would give 0.
    const double seconds = std::floor(date.timeIntervalSince1970());
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

}  // namespace

std::optional<Log::Level> Log::levelFromRawValue(int rawValue) {
    // The cast does not check its input, so the range is tested first; 4 is the value of error,
    // the highest level.
    if (rawValue < 0 || rawValue > 4) return std::nullopt;
    return static_cast<Level>(rawValue);
}

std::string_view Log::label(Level level) { return levelLabels[static_cast<int>(level)]; }

std::string_view Log::rawValue(Category category) { return categoryTexts.rawValue(category); }

std::optional<Log::Category> Log::categoryFromRawValue(std::string_view rawValue) {
    return categoryTexts.fromRawValue(rawValue);
}

std::string_view Log::title(Category category) { return categoryTitles[static_cast<int>(category)]; }

std::string Log::Entry::location() const { return file + ":" + std::to_string(line); }

std::string Log::fileID(std::string_view path) {
    auto last = path.find_last_of('/');
    // A bare file name, or a file directly under the root, has no folder to show and comes back
    // whole.
    if (last == std::string_view::npos || last == 0) return std::string(path);
    // The module is the folder under the last Sources folder, however deep the file sits below it;
    // elsewhere the folder that holds the file stands in for it.
    std::string_view module;
    std::string_view previous;
    // Visits only the folders, never the file name, so /w/Sources/Main.cpp yields no module and
    // takes the folder rule below. A later match overwrites an earlier one, which is how the last
    // Sources folder wins.
    for (std::size_t start = 0; start < last;) {
        const auto end = path.find('/', start);
        const std::string_view segment = path.substr(start, end - start);
        if (previous == "Sources" && !segment.empty()) module = segment;
        previous = segment;
        start = end + 1;
    }
    // The rest of the path from the last slash includes that slash, so the parts join without a
    // separator: VeltraneKernel and /Log.cpp.
    if (!module.empty()) return std::string(module) + std::string(path.substr(last));
    // Finds the slash before the folder that holds the file; last is at least 1 here, so the
    // subtraction cannot wrap. Without such a slash, as in Sync/Runner.cpp, the path is already a
    // folder and a name.
    auto folder = path.find_last_of('/', last - 1);
    return std::string(folder == std::string_view::npos ? path : path.substr(folder + 1));
}

void Log::record(Level level, Category category, std::string message, std::source_location at) {
    // The message is copied, not moved, because the platform write below still needs it. Buffering
    // does not depend on the handle, so entries of a type the platform log has disabled can still
    // be read back.
    LogBuffer::shared().append(level, category, message, fileID(at.file_name()), static_cast<int>(at.line()),
                               SystemClock().now());
    auto handle = handleFor(category);
    const auto type = PlatformLog::typeFor(level);
    if (handle->isEnabled(type)) handle->write(type, message);
}

std::vector<Log::Entry> Log::recent(std::optional<Category> category, Level minimum) {
    return LogBuffer::shared().entries(category, minimum);
}

void Log::clear() { LogBuffer::shared().clear(); }

std::string Log::exportText(std::optional<Category> category) { return LogBuffer::shared().exportText(category); }

void Log::setPlatformLog(std::shared_ptr<PlatformLog> platform) {
    Handles& h = handles();
    // Declared before the guard and so destroyed after it: the old handles are released once the
    // mutex is free again.
    std::map<Log::Category, std::shared_ptr<PlatformLog::Handle>> dropped;
    std::lock_guard<std::mutex> guard(h.lock);
    h.platform = std::move(platform);
    // Without emptying the cache, categories already used would go on writing to the previous
    // platform log.
    dropped.swap(h.loggers);
}

// Buffer

LogBuffer::LogBuffer(std::size_t capacity) : capacity_(capacity) { storage_.reserve(capacity); }

LogBuffer& LogBuffer::shared() {
    static LogBuffer* buffer = new LogBuffer(2000);  // lives until the process ends
    return *buffer;
}

std::uint64_t LogBuffer::append(Log::Level level, Log::Category category, std::string message, std::string file,
                                int line, Date date) {
    std::lock_guard<std::mutex> guard(lock_);
    // Taken under the lock, so ids rise in storage order; clearing and trimming leave the counter
    // alone.
    const std::uint64_t id = nextID_++;
    // Tested before the push, so the buffer can fill up exactly. With a capacity of 2000, the
    // 2001st entry is added and then 500 go, leaving 1501. A buffer holding fewer than 500 is
    // emptied, the new entry included.
    const bool full = storage_.size() >= capacity_;
    storage_.push_back(Log::Entry{id, date, level, category, std::move(message), std::move(file), line});
    if (full) storage_.erase(storage_.begin(), storage_.begin() + std::min(trimCount, storage_.size()));
    return id;
}

std::vector<Log::Entry> LogBuffer::entries(std::optional<Log::Category> category, Log::Level minimum) const {
    std::vector<Log::Entry> out;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : storage_)
        if (static_cast<int>(entry.level) >= static_cast<int>(minimum) && (!category || entry.category == *category))
            out.push_back(entry);
    return out;
}

void LogBuffer::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    storage_.clear();
}

std::size_t LogBuffer::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storage_.size();
}

std::string LogBuffer::exportLine(const Log::Entry& entry) {
    std::string line = isoDate(entry.date);
    line.append(" [").append(Log::label(entry.level)).append("][").append(Log::rawValue(entry.category));
    line.append("] ").append(entry.message).append("  (").append(entry.location()).append(")");
    return line;
}

std::string LogBuffer::exportText(std::optional<Log::Category> category) const {
    std::string text;
    // entries() takes the lock itself and returns copies, so this method must not hold the lock
    // when calling it, and appends are not blocked while the lines are built.
    for (const auto& entry : entries(category, Log::Level::debug)) {
        if (!text.empty()) text += '\n';
        text += exportLine(entry);
    }
    return text;
}

// Loggers

void SystemLogger::log(Log::Level level, Log::Category category, std::string message) {
    // The named functions take their source location from the call, so forwarded entries carry
    // this file and one of the lines below, not the place that called the logger.
    switch (level) {
        case Log::Level::debug: Log::debug(category, std::move(message)); break;
        case Log::Level::info: Log::info(category, std::move(message)); break;
        case Log::Level::notice: Log::notice(category, std::move(message)); break;
        case Log::Level::warning: Log::warning(category, std::move(message)); break;
        case Log::Level::error: Log::error(category, std::move(message)); break;
    }
}

void CollectingLogger::log(Log::Level level, Log::Category category, std::string message) {
    std::lock_guard<std::mutex> guard(lock_);
    storage_.push_back(Entry{level, category, std::move(message)});
}

std::vector<CollectingLogger::Entry> CollectingLogger::entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storage_;
}

}  // namespace VeltraneKernel
