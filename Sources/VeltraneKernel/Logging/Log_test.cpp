/*
 * Runs messages through the logging facade and checks what reaches the buffer, the platform log
 * and the two loggers. The facade's state is shared by the whole process, so the fixture installs
 * a collecting platform log and resets the minimum level and the buffer for each test. Entry ids
 * are not reset and keep rising from one test to the next. Tests that depend on exact ids or a
 * small capacity therefore start from a probe entry or build a buffer of their own.
 */
#include "VeltraneKernel/Logging/Log.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/Logging/PlatformLog.h"

using namespace VeltraneKernel;
using L = Log::Level;
using C = Log::Category;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = std::make_shared<CollectingPlatformLog>();
        // Needed for each test: handles cached earlier would otherwise keep writing to the
        // previous test's collector.
        Log::setPlatformLog(platform);
        Log::setMinimumLevel(L::info);
        Log::clear();
    }
    void TearDown() override {
        // Some tests leave the level at debug or error, which would change what later tests
        // record.
        Log::setMinimumLevel(L::info);
        Log::clear();
    }
    std::shared_ptr<CollectingPlatformLog> platform;
};

}  // namespace

TEST(LogNames, LevelsAndCategories) {
    EXPECT_EQ(Log::levelFromRawValue(3), L::warning);
    EXPECT_EQ(Log::levelFromRawValue(5), std::nullopt);
    EXPECT_EQ(Log::levelFromRawValue(-1), std::nullopt);
    std::string labels;
    for (auto level : Log::allLevels) labels += std::string(Log::label(level)) + " ";
    EXPECT_EQ(labels, "DEBUG INFO NOTE WARN ERROR ");

    EXPECT_EQ(Log::title(C::download), "Downloads");
    EXPECT_EQ(Log::rawValue(C::download), "download");
    EXPECT_EQ(Log::title(C::api), "API");
    // Only the lower-case raw text is looked up; the display title "App" is not accepted in its
    // place.
    EXPECT_EQ(Log::categoryFromRawValue("App"), std::nullopt);
    for (auto c : Log::allCategories) EXPECT_EQ(Log::categoryFromRawValue(Log::rawValue(c)), c);

    // Warnings and errors move up a step on the platform side: a warning becomes type error with
    // priority 3, an error becomes fault with priority 2. A lower number is more severe.
    struct {
        L level;
        PlatformLog::Type type;
        int priority;
    } mapping[] = {{L::debug, PlatformLog::Type::debug, 7},    {L::info, PlatformLog::Type::info, 6},
                   {L::notice, PlatformLog::Type::standard, 5}, {L::warning, PlatformLog::Type::error, 3},
                   {L::error, PlatformLog::Type::fault, 2}};
    for (const auto& m : mapping) {
        EXPECT_EQ(PlatformLog::typeFor(m.level), m.type);
        EXPECT_EQ(PlatformLog::priority(m.type), m.priority);
    }
    // Folder names are compared whole, so MySources does not count as Sources and that path falls
    // back to Deep/A.cpp. With two Sources folders, the later one names the module.
    const std::pair<const char*, const char*> fileIDs[] = {
        {"/work/a/Sync/Runner.cpp", "Sync/Runner.cpp"},
        {"Runner.cpp", "Runner.cpp"},
        {"/w/Sources/VeltraneKernel/Logging/Log.cpp", "VeltraneKernel/Log.cpp"},
        {"Sources/VeltraneModels/Library/Feeds/Feed.cpp", "VeltraneModels/Feed.cpp"},
        {"/w/Sources/x/Sources/VeltraneModels/Hub/Peer.h", "VeltraneModels/Peer.h"},
        {"/w/Sources/Main.cpp", "Sources/Main.cpp"},
        {"/w/MySources/Kit/Deep/A.cpp", "Deep/A.cpp"},
    };
    for (const auto& [path, id] : fileIDs) EXPECT_EQ(Log::fileID(path), id) << path;
}

TEST_F(LogTest, MinimumLevelSkipsWithoutEvaluating) {
    // Counts calls of the message callables, which shows that a message below the minimum level is
    // never built.
    int evaluated = 0;
    Log::debug(C::sync, [&] {
        ++evaluated;
        return std::string("hidden");
    });
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(Log::recent().empty());
    EXPECT_TRUE(platform->records().empty());

    Log::info(C::sync, [&] {
        ++evaluated;
        return std::string("shown");
    });
    EXPECT_EQ(evaluated, 1);
    auto recent = Log::recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].message, "shown");
    // The location comes from the default argument at the call, hence this test's own file.
    EXPECT_EQ(recent[0].file, "VeltraneKernel/Log_test.cpp");
    EXPECT_EQ(platform->records(),
              (std::vector<CollectingPlatformLog::Record>{
                  {"dev.veltrane.kit", "sync", PlatformLog::Type::info, "shown"}}));
}

TEST_F(LogTest, PlatformHandlesArePerCategoryAndDisabledTypesAreNotWritten) {
    // Lets through type error and above: the info message is skipped, while the warning is written
    // because it maps to type error.
    auto quiet = std::make_shared<CollectingPlatformLog>(PlatformLog::Type::error);
    Log::setPlatformLog(quiet);
    Log::info(C::audio, "a");
    Log::warning(C::audio, "b");
    Log::error(C::ui, "c");
    // One handle for audio and one for ui. Both audio messages share a handle, which was made even
    // though the first of them was not written.
    EXPECT_EQ(quiet->handlesMade(), 2u);
    ASSERT_EQ(quiet->records().size(), 2u);
    EXPECT_EQ(quiet->records()[0].message, "b");
    EXPECT_EQ(quiet->records()[1].category, "ui");
    EXPECT_EQ(Log::recent().size(), 3u);  // the buffer keeps what the platform log skips
}

TEST_F(LogTest, RingDropsTheOldestFiveHundredPastTwoThousand) {
    // The probe reveals the current id without assuming how many entries earlier tests added.
    // Clearing removes it but not its id, so the 2000 messages get first + 1 to first + 2000.
    const auto first = LogBuffer::shared().append(L::info, C::app, "probe", "f", 1, Date{0});
    Log::clear();
    for (int i = 0; i < 2000; ++i) Log::info(C::app, "m");
    auto all = Log::recent();
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(all.front().id, first + 1);
    // This entry takes id first + 2001 and overfills the ring. Dropping first + 1 to first + 500
    // leaves 2001 - 500 = 1501 entries, starting at first + 501.
    Log::info(C::app, "one more");
    all = Log::recent();
    ASSERT_EQ(all.size(), 1501u);
    EXPECT_EQ(all.front().id, first + 501);
    EXPECT_EQ(all.back().id, first + 2001);
    EXPECT_EQ(all.back().message, "one more");

    Log::clear();
    EXPECT_TRUE(Log::recent().empty());
    Log::info(C::app, "after");
    EXPECT_EQ(Log::recent().at(0).id, first + 2002);  // ids keep rising across clears
}

TEST_F(LogTest, RecentFiltersByCategoryAndLevel) {
    Log::setMinimumLevel(L::debug);
    Log::debug(C::sync, "d");
    Log::info(C::api, "i");
    Log::notice(C::sync, "n");
    Log::warning(C::api, "w");
    Log::error(C::sync, "e");
    auto messages = [](const std::vector<Log::Entry>& entries) {
        std::string out;
        for (const auto& e : entries) out += e.message;
        return out;
    };
    EXPECT_EQ(messages(Log::recent(std::nullopt, L::warning)), "we");
    // Entries come back in the order recorded, with the api messages between them left out.
    EXPECT_EQ(messages(Log::recent(C::sync)), "dne");
    EXPECT_EQ(messages(Log::recent(C::api, L::notice)), "w");
    EXPECT_EQ(messages(Log::recent(C::ui)), "");
    auto all = Log::recent();
    // Ids without gaps show that the five messages were stored in order and that nothing else was
    // appended between them.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].id, all[i - 1].id + 1);
}

TEST_F(LogTest, ExportFormatsEveryLevel) {
    EXPECT_EQ(Log::exportText(), "");
    // Appending straight to a buffer bypasses the facade's minimum level, so the debug entry below
    // is kept although the minimum is info.
    LogBuffer buffer(10);
    // 2024-01-02T03:04:05Z
    const Date at = Date::fromTimeIntervalSince1970(1704164645.75);
    // The .75 in the date is rounded down to second 05, and the next entry, one second later,
    // shows 06.
    buffer.append(L::warning, C::sync, "retry", "Sync/Runner", 12, at);
    buffer.append(L::debug, C::api, "low", "Api/Client", 3, at + 1);
    EXPECT_EQ(buffer.exportText(std::nullopt),
              "2024-01-02T03:04:05Z [WARN][sync] retry  (Sync/Runner:12)\n"
              "2024-01-02T03:04:06Z [DEBUG][api] low  (Api/Client:3)");
    EXPECT_EQ(buffer.exportText(C::api), "2024-01-02T03:04:06Z [DEBUG][api] low  (Api/Client:3)");

    // Debug entries recorded while the minimum was debug stay in the export after it is raised.
    Log::setMinimumLevel(L::debug);
    Log::debug(C::download, "fetched");
    Log::setMinimumLevel(L::error);
    // The export does not consult the minimum level. The search text stops at the colon because
    // the line number would change with every edit above the call.
    const std::string text = Log::exportText(C::download);
    EXPECT_NE(text.find(" [DEBUG][download] fetched  (VeltraneKernel/Log_test.cpp:"), std::string::npos) << text;
}

TEST_F(LogTest, SmallBufferTrimsAllItHolds) {
    LogBuffer buffer(3);
    // The fourth append finds the buffer full, so trimming removes min(500, 4) = 4 entries, the
    // new one among them. The ids 0 to 3 are used up, so the next append returns 4.
    for (int i = 0; i < 4; ++i) buffer.append(L::info, C::app, "x", "f", i, Date{});
    EXPECT_EQ(buffer.count(), 0u);
    EXPECT_EQ(buffer.append(L::info, C::app, "x", "f", 9, Date{}), 4u);
}

TEST_F(LogTest, Loggers) {
    Log::setMinimumLevel(L::debug);
    SystemLogger system;
    system.log(L::notice, C::rules, "forwarded");
    auto recent = Log::recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].level, L::notice);
    // The logger calls the facade from its own source file, so the entry names that file rather
    // than this one.
    EXPECT_EQ(recent[0].file, "VeltraneKernel/Log.cpp");

    Log::setMinimumLevel(L::error);
    CollectingLogger collecting;
    collecting.log(L::debug, C::ui, "kept");
    collecting.log(L::error, C::ui, "also");
    EXPECT_EQ(collecting.entries(), (std::vector<CollectingLogger::Entry>{{L::debug, C::ui, "kept"},
                                                                         {L::error, C::ui, "also"}}));
    // The collecting logger writes only to its own list, so the ring still holds just the
    // forwarded message.
    EXPECT_EQ(Log::recent().size(), 1u);
}
