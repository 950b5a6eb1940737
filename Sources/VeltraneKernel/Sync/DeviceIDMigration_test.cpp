/*
 * Checks the planner on plain maps, with no real store behind them. The first test walks both key
 * tables, the second compares whole plans for chosen inputs, and the third applies a plan by hand
 * and plans again. The last covers the alias map built from a record.
 */
#include "VeltraneKernel/Sync/DeviceIDMigration.h"

#include <gtest/gtest.h>

namespace M = VeltraneKernel::DeviceIDMigration;
using Record = M::Record;
using Keys = std::vector<std::string>;

// Every listed key is recorded from either store but removed only from the store its table names.
TEST(DeviceIDMigration, EachLegacyKeyIsRecordedAndRemovedFromItsOwnStore) {
    // The two arrays have different lengths and so different types; a pointer with a count lets
    // one loop cover both.
    struct Table {
        const std::string_view* keys;
        std::size_t count;
        bool defaults;
    } tables[] = {{M::legacyDefaultsKeys.data(), M::legacyDefaultsKeys.size(), true},
                  {M::legacyPreferenceKeys.data(), M::legacyPreferenceKeys.size(), false}};
    for (const auto& table : tables) {
        for (std::size_t i = 0; i < table.count; ++i) {
            const std::string key(table.keys[i]);
            // The key sits in both stores, so a removal listed for the wrong store would make the
            // plans differ.
            const Record both{{key, "old"}};
            const M::Plan expected{Record{{key, "old"}}, table.defaults ? Keys{key} : Keys{},
                                   table.defaults ? Keys{} : Keys{key}};
            EXPECT_EQ(M::plan(both, both, std::nullopt, "canon"), expected) << key;
        }
    }
}

TEST(DeviceIDMigration, Plans) {
    const std::string C = "canon";
    // Each case compares the complete plan. An absent expected record means nothing new was
    // recorded, even when keys are still removed, as when an earlier record already holds that
    // key.
    struct Case {
        const char* name;
        Record defaults, preferences;
        std::optional<Record> existing;
        M::Plan expected;
    } cases[] = {
        {"empty", {}, {}, std::nullopt, M::Plan{}},
        {"canonical value is removed, not recorded", {{"ruleSync.deviceID", C}}, {}, std::nullopt,
         M::Plan{std::nullopt, {"ruleSync.deviceID"}, {}}},
        {"empty value is removed, not recorded", {{"ruleSync.deviceID", ""}}, {}, Record{{"x", "y"}},
         M::Plan{std::nullopt, {"ruleSync.deviceID"}, {}}},
        {"earlier record stands", {{"playbackSync.deviceID", "new"}}, {}, Record{{"playbackSync.deviceID", "old"}},
         M::Plan{std::nullopt, {"playbackSync.deviceID"}, {}}},
        {"defaults win; removal per table", {{"packSync.deviceID", "d"}}, {{"packSync.deviceID", "p"}}, std::nullopt,
         M::Plan{Record{{"packSync.deviceID", "d"}}, {}, {"packSync.deviceID"}}},
        {"foreign keys ignored", {{"other.deviceID", "z"}, {"ruleSync", "z"}}, {{"misc", "q"}}, std::nullopt, M::Plan{}},
        {"table order and additions to an existing record",
         {{"upNextSync.deviceID", "u"}, {"ruleSync.deviceID", "r"}},
         {{"subscriptionSync.deviceID", "s"}, {"packSync.deviceID", C}},
         Record{{"layoutSync.deviceID", "l"}},
         M::Plan{Record{{"layoutSync.deviceID", "l"}, {"ruleSync.deviceID", "r"}, {"subscriptionSync.deviceID", "s"},
                        {"upNextSync.deviceID", "u"}},
                 {"ruleSync.deviceID", "upNextSync.deviceID"},
                 {"packSync.deviceID", "subscriptionSync.deviceID"}}},
    };
    for (const auto& c : cases) {
        M::Plan p = M::plan(c.defaults, c.preferences, c.existing, C);
        EXPECT_EQ(p, c.expected) << c.name;
        // isEmpty must agree with equality to a default plan, which has no record and no removals.
        EXPECT_EQ(p.isEmpty(), c.expected == M::Plan{}) << c.name;
    }
}

TEST(DeviceIDMigration, ApplyingAPlanLeavesNothingToDo) {
    Record defaults{{"ruleSync.deviceID", "A"}, {"keep", "1"}};
    Record preferences{{"widgetDesignSync.deviceID", "B"}};
    M::Plan p = M::plan(defaults, preferences, std::nullopt, "C");
    // Stops the test here if no record was planned, since the second plan takes it as the existing
    // one.
    ASSERT_TRUE(p.record);
    for (const auto& k : p.removeDefaults) defaults.erase(k);
    for (const auto& k : p.removePreferences) preferences.erase(k);
    // Only "keep" is left in the stores and it is in neither table, so the record stays equal and
    // no removal is listed. Running the migration again therefore changes nothing.
    EXPECT_TRUE(M::plan(defaults, preferences, p.record, "C").isEmpty());
}

TEST(DeviceIDMigration, Aliases) {
    // "A" is stored under two keys but must give a single alias.
    Record record{{"ruleSync.deviceID", "A"}, {"layoutSync.deviceID", "A"}, {"packSync.deviceID", "B"}};
    EXPECT_EQ(M::aliases(record, "C"), (std::map<std::string, std::string, std::less<>>{{"A", "C"}, {"B", "C"}}));
    EXPECT_TRUE(M::aliases({}, "C").empty());
}
