/*
 * Runs the plan over one fixed set of local feeds with varying links and existing identifiers,
 * then checks how adopted keys leave the known set.
 */
#include "VeltraneModels/Library/CatalogAdoptionPlan.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using CatalogAdoptionPlan::Adoption;
using CatalogAdoptionPlan::Link;
using CatalogAdoptionPlan::LocalFeed;

TEST(CatalogAdoptionPlan, Plan) {
    // The feeds differ where the filters look: "c" already has an identifier without the "feed."
    // prefix, and "private" is feed-derived but marked private.
    const std::unordered_map<std::string, LocalFeed> local{
        {"a", {"a", "feed.aaa", false}},          {"b", {"b", "feed.bbb", false}}, {"c", {"c", "cat-c", false}},
        {"private", {"private", "feed.p", true}}, {"d", {"d", "feed.ddd", false}},
    };
    // In the first row "a" is tried before "b" although it is given second, takes cat-1, and
    // leaves "b" with nothing. In the last row "a" is refused because the remote side is private,
    // so cat-1 is still free for "b".
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::set<std::string> existing;
        std::vector<Adoption> adoptions;
    } cases[] = {
        {"smallest key wins one identifier",
         {{"b", "cat-1", false}, {"a", "cat-1", false}},
         {},
         {{"a", "feed.aaa", "cat-1"}}},
        {"ascending keys",
         {{"d", "cat-4", false}, {"a", "cat-1", false}},
         {},
         {{"a", "feed.aaa", "cat-1"}, {"d", "feed.ddd", "cat-4"}}},
        // Only identifiers are used up, so one key may adopt twice.
        {"equal keys keep input order",
         {{"a", "cat-2", false}, {"b", "cat-3", false}, {"a", "cat-1", false}},
         {},
         {{"a", "feed.aaa", "cat-2"}, {"a", "feed.aaa", "cat-1"}, {"b", "feed.bbb", "cat-3"}}},
        {"local show has a catalog identifier already", {{"c", "cat-9", false}}, {}, {}},
        {"identifier held by an existing show", {{"a", "cat-1", false}}, {"cat-1"}, {}},
        {"private local feed", {{"private", "cat-1", false}}, {}, {}},
        {"remote says private", {{"a", "cat-1", true}}, {}, {}},
        {"no local feed", {{"zzz", "cat-1", false}}, {}, {}},
        {"empty identifier", {{"a", "", false}}, {}, {}},
        {"feed-derived identifier", {{"a", "feed.other", false}}, {}, {}},
        {"a skipped link leaves its identifier free",
         {{"a", "cat-1", true}, {"b", "cat-1", false}},
         {},
         {{"b", "feed.bbb", "cat-1"}}},
    };
    // Vector equality also checks the order of the adoptions, which should follow the sorted keys.
    for (const Case& c : cases) EXPECT_EQ(CatalogAdoptionPlan::plan(c.links, local, c.existing), c.adoptions) << c.name;
}

TEST(CatalogAdoptionPlan, Baseline) {
    // The key "x" is not among the known ones, and removing it must have no effect; from "a" and
    // "b" only "b" remains.
    const std::vector<Adoption> adopted{{"a", "feed.aaa", "cat-1"}, {"x", "feed.x", "cat-2"}};
    EXPECT_EQ(CatalogAdoptionPlan::baseline(adopted, {"a", "b"}), (std::set<std::string>{"b"}));
    EXPECT_EQ(CatalogAdoptionPlan::baseline({}, {"a", "b"}), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(CatalogAdoptionPlan::baseline(adopted, {}), std::set<std::string>{});
}

}  // namespace
}  // namespace VeltraneModels
