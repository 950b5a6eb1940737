#pragma once
// The kit's logging: the Log facade (five levels, ten categories, a process-wide minimum level), the
// in-memory ring of recent entries, and the Logger interface with a forwarding and a collecting form.
// Every message that passes the minimum level goes to the ring and to the platform log (PlatformLog.h).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneKernel {

class PlatformLog;

struct Log {
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4 };
    static constexpr std::array<Level, 5> allLevels{Level::debug, Level::info, Level::notice, Level::warning,
                                                     Level::error};
    static std::optional<Level> levelFromRawValue(int rawValue);
    // "DEBUG", "INFO", "NOTE", "WARN", "ERROR".
    static std::string_view label(Level level);

    enum class Category { app, rules, playback, audio, download, sync, api, database, ui, telemetry };
    static constexpr auto categoryTexts = enumTable<Category>("Category", {{Category::app, "app"},
                                                                           {Category::rules, "rules"},
                                                                           {Category::playback, "playback"},
                                                                           {Category::audio, "audio"},
                                                                           {Category::download, "download"},
                                                                           {Category::sync, "sync"},
                                                                           {Category::api, "api"},
                                                                           {Category::database, "database"},
                                                                           {Category::ui, "ui"},
                                                                           {Category::telemetry, "telemetry"}});
    static constexpr auto allCategories = categoryTexts.cases();
    friend constexpr decltype(categoryTexts)& rawTextTable(Category) { return categoryTexts; }
    static std::string_view rawValue(Category category);
    static std::optional<Category> categoryFromRawValue(std::string_view rawValue);
    // The display name: "App", "Downloads", "API", ...
    static std::string_view title(Category category);

    struct Entry {
        std::uint64_t id = 0;
        Date date;
        Level level = Level::info;
        Category category = Category::app;
        std::string message;
        std::string file;
        int line = 0;

        // file:line
        std::string location() const;
        bool operator==(const Entry&) const = default;
    };

    // A message is text, or a callable giving text that is only called when the message is recorded.
    template <class Message>
    static void debug(Category category, Message&& message, std::source_location at = std::source_location::current()) {
        log(Level::debug, category, std::forward<Message>(message), at);
    }
    template <class Message>
    static void info(Category category, Message&& message, std::source_location at = std::source_location::current()) {
        log(Level::info, category, std::forward<Message>(message), at);
    }
    template <class Message>
    static void notice(Category category, Message&& message, std::source_location at = std::source_location::current()) {
        log(Level::notice, category, std::forward<Message>(message), at);
    }
    template <class Message>
    static void warning(Category category, Message&& message,
                        std::source_location at = std::source_location::current()) {
        log(Level::warning, category, std::forward<Message>(message), at);
    }
    template <class Message>
    static void error(Category category, Message&& message, std::source_location at = std::source_location::current()) {
        log(Level::error, category, std::forward<Message>(message), at);
    }

    template <class Message>
    static void log(Level level, Category category, Message&& message, std::source_location at) {
        if (static_cast<int>(minimumLevel()) > static_cast<int>(level)) return;
        if constexpr (std::is_invocable_v<Message>) {
            record(level, category, std::string(message()), at);
        } else {
            record(level, category, std::string(std::forward<Message>(message)), at);
        }
    }

    // The lowest level recorded; `info` at start.
    static Level minimumLevel() { return minimumLevel_.load(std::memory_order_relaxed); }
    static void setMinimumLevel(Level level) { minimumLevel_.store(level, std::memory_order_relaxed); }

    // The buffered entries of the category (all when absent) at `minimum` or above, oldest first.
    static std::vector<Entry> recent(std::optional<Category> category = std::nullopt, Level minimum = Level::debug);
    static void clear();
    // The buffered entries of the category (all when absent), every level, one line each.
    static std::string exportText(std::optional<Category> category = std::nullopt);

    // The platform log messages go to; the system journal (or syslog) unless replaced. Replacing it
    // drops the handles made from the previous one.
    static void setPlatformLog(std::shared_ptr<PlatformLog> platform);

    // The subsystem name given to the platform log.
    static constexpr std::string_view subsystem = "dev.veltrane.kit";

    // The file identifier of a source path: its module and file name ("VeltraneKernel/Log.cpp" for
    // Sources/VeltraneKernel/Logging/Log.cpp); outside a Sources folder, its folder and file name.
    static std::string fileID(std::string_view path);

private:
    static void record(Level level, Category category, std::string message, std::source_location at);
    static inline std::atomic<Level> minimumLevel_{Level::info};
};

// The ring of recent entries. Past `capacity` entries, the oldest 500 are dropped at once.
class LogBuffer {
public:
    static constexpr std::size_t trimCount = 500;

    explicit LogBuffer(std::size_t capacity);
    // The instance the facade uses: 2000 entries.
    static LogBuffer& shared();

    // Adds an entry; returns its id.
    std::uint64_t append(Log::Level level, Log::Category category, std::string message, std::string file, int line,
                         Date date);
    std::vector<Log::Entry> entries(std::optional<Log::Category> category, Log::Level minimum) const;
    void clear();
    std::size_t count() const;
    // The entries of the category (all when absent), every level, as lines joined by line feeds:
    // 2024-01-02T03:04:05Z [WARN][sync] retry  (Sync/Runner:12)
    std::string exportText(std::optional<Log::Category> category) const;

    static std::string exportLine(const Log::Entry& entry);

private:
    mutable std::mutex lock_;
    std::vector<Log::Entry> storage_;
    std::uint64_t nextID_ = 0;
    std::size_t capacity_;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(Log::Level level, Log::Category category, std::string message) = 0;
};

// Forwards to the Log facade.
class SystemLogger final : public Logger {
public:
    void log(Log::Level level, Log::Category category, std::string message) override;
};

// Keeps everything it is given, with no minimum level. Safe from any thread.
class CollectingLogger final : public Logger {
public:
    struct Entry {
        Log::Level level;
        Log::Category category;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    void log(Log::Level level, Log::Category category, std::string message) override;
    std::vector<Entry> entries() const;

private:
    mutable std::mutex lock_;
    std::vector<Entry> storage_;
};

}  // namespace VeltraneKernel
