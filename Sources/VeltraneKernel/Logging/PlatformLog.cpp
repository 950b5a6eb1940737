/*
 * Delivers log messages to the systemd journal, with syslog as the fallback, and provides an
 * in-memory log that records them instead. Both work the same way: a log makes a handle bound to a
 * subsystem and a category, and callers ask the handle whether a type is enabled before they
 * write. A level becomes a platform type first, and the journal handle then turns that type into a
 * syslog priority.
 */
#include "VeltraneKernel/Logging/PlatformLog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace VeltraneKernel {

PlatformLog::Type PlatformLog::typeFor(Log::Level level) {
    switch (level) {
        case Log::Level::debug: return Type::debug;
        case Log::Level::info: return Type::info;
        case Log::Level::notice: return Type::standard;
        case Log::Level::warning: return Type::error;
        case Log::Level::error: return Type::fault;
    }
    return Type::standard;
}

// Syslog numbers fall as severity rises, from 7 for debug to 2 for fault. No type maps to
// LOG_WARNING: a warning arrives as type error and is sent as LOG_ERR.
int PlatformLog::priority(Type type) {
    switch (type) {
        case Type::debug: return LOG_DEBUG;
        case Type::info: return LOG_INFO;
        case Type::standard: return LOG_NOTICE;
        case Type::error: return LOG_ERR;
        case Type::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

namespace {

class JournalHandle final : public PlatformLog::Handle {
public:
    JournalHandle(std::string_view subsystem, std::string_view category)
        : subsystem_(subsystem), category_(category) {}

    bool isEnabled(PlatformLog::Type) const override { return true; }

    void write(PlatformLog::Type type, std::string_view message) override {
        // A string view need not end in a zero byte, which %s relies on, so the text is copied
        // first.
        const std::string text(message);
        const int priority = PlatformLog::priority(type);
        // The message is passed as an argument, never as a format.
        int sent = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority, "SUBSYSTEM=%s",
                                   subsystem_.c_str(), "CATEGORY=%s", category_.c_str(), nullptr);
        // A negative result means the journal did not take the entry; syslog has no separate
        // fields, so the subsystem and category go into the text.
        if (sent < 0) syslog(priority, "[%s][%s] %s", subsystem_.c_str(), category_.c_str(), text.c_str());
    }

private:
    std::string subsystem_;
    std::string category_;
};

class JournalLog final : public PlatformLog {
public:
    std::shared_ptr<Handle> makeHandle(std::string_view subsystem, std::string_view category) override {
        return std::make_shared<JournalHandle>(subsystem, category);
    }
};

}  // namespace

std::shared_ptr<PlatformLog> PlatformLog::system() { return std::make_shared<JournalLog>(); }

class CollectingPlatformLog::CollectingHandle final : public PlatformLog::Handle {
public:
    CollectingHandle(std::shared_ptr<CollectingPlatformLog> owner, std::string_view subsystem, std::string_view category)
        : owner_(std::move(owner)), subsystem_(subsystem), category_(category) {}

    // Compares numeric values, so the order of the Type enumerators decides what is enabled.
    bool isEnabled(Type type) const override { return static_cast<int>(type) >= static_cast<int>(owner_->lowest_); }
    void write(Type type, std::string_view message) override {
        // The lock and the list belong to the owner, so messages from all its handles form one
        // sequence.
        std::lock_guard<std::mutex> guard(owner_->lock_);
        owner_->records_.push_back(Record{subsystem_, category_, type, std::string(message)});
    }

private:
    // Keeps the collector alive while a handle exists. The collector counts its handles but does
    // not store them, so no ownership cycle arises.
    std::shared_ptr<CollectingPlatformLog> owner_;
    std::string subsystem_;
    std::string category_;
};

std::shared_ptr<PlatformLog::Handle> CollectingPlatformLog::makeHandle(std::string_view subsystem,
                                                                      std::string_view category) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++handles_;
    }
    // shared_from_this needs a collector already owned by a shared_ptr; on any other it throws
    // std::bad_weak_ptr.
    return std::make_shared<CollectingHandle>(shared_from_this(), subsystem, category);
}

std::vector<CollectingPlatformLog::Record> CollectingPlatformLog::records() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

std::size_t CollectingPlatformLog::handlesMade() const {
    std::lock_guard<std::mutex> guard(lock_);
    return handles_;
}

}  // namespace VeltraneKernel
