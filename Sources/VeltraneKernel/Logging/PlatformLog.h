#pragma once
// The operating system's log behind the Log facade: one handle per category, five types matching
// the five levels. The system journal carries the subsystem and category as fields; without a
// journal the messages go to syslog. A collecting form serves tests.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Logging/Log.h"

namespace VeltraneKernel {

class PlatformLog {
public:
    // The five log types, one per level: debug, info, default, error, fault.
    enum class Type { debug, info, standard, error, fault };
    static Type typeFor(Log::Level level);
    // The syslog priority of a type: 7, 6, 5, 3, 2.
    static int priority(Type type);

    class Handle {
    public:
        virtual ~Handle() = default;
        virtual bool isEnabled(Type type) const = 0;
        // Writes the message as it is, nothing added.
        virtual void write(Type type, std::string_view message) = 0;
    };

    virtual ~PlatformLog() = default;
    virtual std::shared_ptr<Handle> makeHandle(std::string_view subsystem, std::string_view category) = 0;

    // The system journal, falling back to syslog when a message cannot reach it.
    static std::shared_ptr<PlatformLog> system();
};

// Make it with std::make_shared: its handles keep it alive.
class CollectingPlatformLog final : public PlatformLog, public std::enable_shared_from_this<CollectingPlatformLog> {
public:
    struct Record {
        std::string subsystem;
        std::string category;
        Type type;
        std::string message;
        bool operator==(const Record&) const = default;
    };

    // Types below `lowest` are reported as disabled.
    explicit CollectingPlatformLog(Type lowest = Type::debug) : lowest_(lowest) {}
    std::shared_ptr<Handle> makeHandle(std::string_view subsystem, std::string_view category) override;
    std::vector<Record> records() const;
    // How many handles were made.
    std::size_t handlesMade() const;

private:
    class CollectingHandle;
    Type lowest_;
    mutable std::mutex lock_;
    std::vector<Record> records_;
    std::size_t handles_ = 0;
};

}  // namespace VeltraneKernel
