/*
 * Checks the sharing rules for private feeds: settings, show keys and feed addresses go in, and
 * the permission, route, links or JSON text that comes out is compared with a fixed expectation.
 * The table tests stream the row's name, input text or flags into the failure message, so a
 * failing row can be told from its neighbours. Settings are built by position, in the order
 * shareFingerprints, shareTranscripts, shareLinksWithAI, showOverrides; swapping two of the
 * switches in the struct would still compile but change what the rows mean.
 */
#include "VeltraneModels/Library/PrivateFeedPolicy.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using PrivateFeedPolicy::Contribution;
using PrivateFeedPolicy::KavriRoute;
using Override = PrivateFeedSettings::ShowOverride;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;

TEST(PrivateFeedPolicy, PublicFeedsPassEverything) {
    // Every switch is off, both globally and for the show "a", so a true answer can come only from
    // the feed being public.
    PrivateFeedSettings closed{false, false, false, {{"a", Override{false, false, false}}}};
    for (Contribution c : PrivateFeedPolicy::allContributions)
        EXPECT_TRUE(PrivateFeedPolicy::allowsContribution(c, false, closed, {"a"}));
    EXPECT_TRUE(PrivateFeedPolicy::allowsLinksToAI(false, closed, {"a"}));
}

TEST(PrivateFeedPolicy, OverridesOfTheFirstKeyThatHasOne) {
    const PrivateFeedSettings defaults = PrivateFeedSettings::defaults();
    // With the keys {"a", "b"} the override of "a" is the one used: it holds only the link switch,
    // so links give true while transcripts fall back to the global false, although "b" says true.
    // The search does not go on to "b" for the switches that "a" lacks.
    const PrivateFeedSettings atAB{
        true, false, false, {{"a", Override{std::nullopt, std::nullopt, true}}, {"b", Override{false, true, false}}}};
    // "x" has no entry, so {"x", "b"} reaches "b", whose transcript switch beats the global false;
    // {"x"} alone leaves the global switches to answer.
    const PrivateFeedSettings onlyB{true, false, false, {{"b", Override{std::nullopt, true, std::nullopt}}}};
    struct Case {
        const char* name;
        // A reference, so the settings declared above must outlive the table.
        const PrivateFeedSettings& settings;
        std::vector<std::string> keys;
        // The answers expected for a private feed; transcript also covers chapters and segments,
        // which share its switch.
        bool fingerprint, transcript, links;
    } cases[] = {
        {"defaults", defaults, {}, true, false, false},
        {"defaults with keys", defaults, {"a", "b"}, true, false, false},
        {"first found, absent fields fall back to global", atAB, {"a", "b"}, true, false, true},
        {"the other order", atAB, {"b", "a"}, false, true, false},
        {"keys without entries are passed over", onlyB, {"x", "b"}, true, true, false},
        {"no key found", onlyB, {"x"}, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrivateFeedPolicy::allowsContribution(Contribution::fingerprint, true, c.settings, c.keys),
                  c.fingerprint)
            << c.name;
        for (Contribution governed : {Contribution::transcript, Contribution::chapters, Contribution::segments})
            EXPECT_EQ(PrivateFeedPolicy::allowsContribution(governed, true, c.settings, c.keys), c.transcript)
                << c.name;
        EXPECT_EQ(PrivateFeedPolicy::allowsLinksToAI(true, c.settings, c.keys), c.links) << c.name;
    }
}

TEST(PrivateFeedPolicy, SettingOverrides) {
    const PrivateFeedSettings base = PrivateFeedSettings::defaults();
    const PrivateFeedSettings set = base.setting(Override{std::nullopt, true}, "show");
    EXPECT_EQ(set.override({"other", "show"}), (Override{std::nullopt, true}));
    EXPECT_EQ(base.showOverrides.size(), 0u);  // a copy
    // An empty override erases the entry instead of storing an empty one; otherwise the result
    // would not equal base, whose map is empty.
    const PrivateFeedSettings removed = set.setting(Override{}, "show");
    EXPECT_EQ(removed.override({"show"}), std::nullopt);
    EXPECT_EQ(removed, base);
    EXPECT_TRUE(Override{}.isEmpty());
    // isEmpty asks whether a switch is present, not whether it is on, so an explicit false is a
    // real exception.
    EXPECT_FALSE((Override{false}).isEmpty());
    // Removing a key that was never stored adds no entry.
    EXPECT_EQ(base.setting(Override{}, "never").showOverrides.size(), 0u);
}

TEST(PrivateFeedPolicy, KavriRoutes) {
    // The rows show the order of precedence: an unavailable hub gives publisherDirect whatever the
    // preference; then only the exact spelling "publisherDirect" does, so "PublisherDirect" still
    // goes through the hub. On that route the login is sent only when the feed is private and has
    // one, as the last two rows show by lacking one of the two.
    struct Case {
        bool isPrivate, hasLogin, available;
        const char* preference;
        KavriRoute route;
    } cases[] = {
        {true, true, false, "kavri", KavriRoute::publisherDirect()},
        {true, true, false, "", KavriRoute::publisherDirect()},
        {true, true, true, "publisherDirect", KavriRoute::publisherDirect()},
        {true, true, true, "PublisherDirect", KavriRoute::viaKavri(true)},
        {true, true, true, "", KavriRoute::viaKavri(true)},
        {true, false, true, "kavri", KavriRoute::viaKavri(false)},
        {false, true, true, "", KavriRoute::viaKavri(false)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(PrivateFeedPolicy::kavriRoute(c.isPrivate, c.hasLogin, c.available, c.preference) == c.route)
            << c.isPrivate << c.hasLogin << c.available << " " << c.preference;
    // Equality covers the payload as well as the kind; without that the table could not tell a
    // route that sends the login from one that does not.
    EXPECT_FALSE(KavriRoute::viaKavri(true) == KavriRoute::viaKavri(false));
    EXPECT_EQ(KavriRoute::publisherDirect().kind(), KavriRoute::Kind::publisherDirect);
}

TEST(SharedFeedLinks, Make) {
    struct Case {
        bool isPrivate, linksAllowed;
        std::optional<std::string> feed;
        SharedFeedLinks links;
    } cases[] = {
        {false,
         false,
         "https://example.com/feed",
         {false, "https://example.com/feed", std::nullopt, "https://a/x.mp3"}},
        {true, true, "https://example.com/feed", {true, "https://example.com/feed", std::nullopt, "https://a/x.mp3"}},
        {true, false, "https://user@Private.Example.com:8443/feed?t=1", {true, std::nullopt, "Private.Example.com"}},
        {true, false, "https://ex%41mple.com/feed", {true, std::nullopt, "ex%41mple.com"}},
        {true, false, "https://[2001:db8::1]/feed", {true, std::nullopt, "[2001:db8::1]"}},
        {true, false, "not a url", {true}},
        {true, false, "/relative/feed", {true}},
        {true, false, "file:///feed.xml", {true}},
        {true, false, std::nullopt, {true}},
    };
    // Every row passes the same audio address, so the closed rows, which expect none, also show
    // that it is withheld.
    for (const Case& c : cases)
        EXPECT_EQ(SharedFeedLinks::make(c.isPrivate, c.linksAllowed, c.feed, "https://a/x.mp3"), c.links)
            << c.feed.value_or("(none)");
}

TEST(PrivateFeedSettings, LenientReading) {
    // A switch with a wrong type falls back to its own default, so 0 for shareFingerprints reads
    // as true. Overrides stand or fall together: the bad "b" also discards the valid "a". In the
    // last row the empty "b" is kept as an entry, whereas setting() would remove it.
    struct Case {
        const char* json;
        PrivateFeedSettings settings;
    } cases[] = {
        {"{}", {}},
        {R"({"shareTranscripts":"yes"})", {}},
        {R"({"shareFingerprints":false,"shareTranscripts":true,"shareLinksWithAI":null})", {false, true, false}},
        {R"({"shareFingerprints":0,"shareLinksWithAI":true,"showOverrides":null})", {true, false, true}},
        {R"({"showOverrides":{"a":{"shareFingerprints":1}}})", {}},
        {R"({"showOverrides":{"a":{"shareTranscripts":true},"b":{"shareTranscripts":"x"}}})", {}},
        {R"({"showOverrides":[]})", {}},
        {R"({"showOverrides":{"a":5}})", {}},
        {R"({"showOverrides":{"a":{"shareTranscripts":true,"shareLinksWithAI":null},"b":{}}})",
         {true, false, false, {{"a", Override{std::nullopt, true}}, {"b", Override{}}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(JSONDecoder().decode<PrivateFeedSettings>(c.json), c.settings) << c.json;
    for (const char* notObject : {"[]", "true", "\"settings\""})
        EXPECT_EQ(VeltraneKernel::decodeFailure<PrivateFeedSettings>(notObject).kind(),
                  VeltraneKernel::DecodingError::Kind::typeMismatch)
            << notObject;
    // Decoded alone, an override is strict; it is the settings decoder that turns such a failure
    // into an empty map.
    EXPECT_EQ(VeltraneKernel::decodeFailure<Override>(R"({"shareFingerprints":1})").kind(),
              VeltraneKernel::DecodingError::Kind::typeMismatch);
    EXPECT_EQ(JSONDecoder().decode<Override>(R"({"shareFingerprints":null,"shareTranscripts":false})"),
              (Override{std::nullopt, false}));
}

TEST(PrivateFeedSettings, Writing) {
    // Comparing the exact text fixes the key order and shows that an empty override map is still
    // written.
    EXPECT_EQ(JSONWriter::encodeText(PrivateFeedSettings::defaults()),
              R"({"shareFingerprints":true,"shareTranscripts":false,"shareLinksWithAI":false,"showOverrides":{}})");
    EXPECT_EQ(JSONWriter::encodeText(Override{std::nullopt, false}), R"({"shareTranscripts":false})");
    // The overrides are listed as "b", "a", but std::map sorts its keys, so their order here does
    // not affect the comparison.
    const PrivateFeedSettings s{false, true, true, {{"b", Override{true}}, {"a", Override{std::nullopt, false, true}}}};
    EXPECT_EQ(JSONDecoder().decode<PrivateFeedSettings>(JSONWriter::encodeText(s)), s);
}

}  // namespace
}  // namespace VeltraneModels
