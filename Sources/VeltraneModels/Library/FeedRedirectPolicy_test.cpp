/*
 * Checks the redirect policy with tables of cases: a row holds an input and its expected answer,
 * and a loop runs the rows and prints the URL or text of one that fails. Two tables drive the
 * overloads of isExpiringSigned, with URL queries and with raw texts; the third drives
 * adoptableMove with hop statuses and a final URL, starting from one fixed address. The tests
 * share the url helper but no state, so their order does not matter.
 */
#include "VeltraneModels/Library/FeedRedirectPolicy.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using VeltraneKernel::URL;

// Dereferences the parse result unchecked, so it takes only texts that parse; malformed ones go to
// the text overload in ExpiringSignedTexts.
URL url(const char* text) { return *URL::fromString(text); }

// A rule needs its whole set of names from one family: X-Goog-Signature with X-Amz-Expires is
// false, and so is sig given twice with se, as sv is still absent. Names after "#" belong to the
// fragment and do not count.
TEST(FeedRedirectPolicy, ExpiringSignedQueries) {
    struct Case {
        const char* url;
        bool expiring;
    } cases[] = {
        {"https://bucket.example.com/feed.xml?X-Amz-Signature=abc&X-Amz-Expires=300", true},
        {"https://bucket.example.com/feed.xml?x-AMZ-signature=abc&X-amz-DATE=20240101", true},
        {"https://bucket.example.com/feed.xml?X-Amz-Signature=abc", false},
        {"https://bucket.example.com/feed.xml?X-Amz-Date=20240101&X-Amz-Credential=k&X-Amz-Expires=60", false},
        {"https://storage.example.com/f?X-Goog-Signature=s&X-Goog-Expires=60", true},
        {"https://storage.example.com/f?x-goog-signature=s&x-goog-date=1", true},
        {"https://storage.example.com/f?X-Goog-Signature=s&X-Amz-Expires=60", false},
        {"https://blob.example.com/f?sv=2020&se=2024&sig=x", true},
        {"https://blob.example.com/f?SIG=x&SE=2024&SV=1", true},
        {"https://blob.example.com/f?sig=x&se=2024", false},
        {"https://cdn.example.com/f?Signature=s&Expires=1&Key-Pair-Id=k", true},
        {"https://cdn.example.com/f?signature=s&expires=1&KEY-PAIR-ID=k", true},
        {"https://cdn.example.com/f?Signature=s&Expires=1&AWSAccessKeyId=k", true},
        {"https://cdn.example.com/f?Signature=s&Expires=1&GoogleAccessId=k", true},
        {"https://cdn.example.com/f?Signature=s&Expires=1", false},
        {"https://cdn.example.com/f?Signature=s&Key-Pair-Id=k", false},
        // Names are percent-decoded; "+" is no blank and values do not count.
        {"https://cdn.example.com/f?%53ignature=s&Expire%73=1&key-pair-%69d=k", true},
        {"https://cdn.example.com/f?sig=x&se=1&s+v=2", false},
        {"https://cdn.example.com/f?a=sig&b=se&c=sv", false},
        {"https://cdn.example.com/f?sig&se&sv", true},
        {"https://cdn.example.com/f?sig=1&sig=2&se=3", false},
        {"https://cdn.example.com/f#sig=x&se=2024&sv=1", false},
        {"https://cdn.example.com/feed.xml", false},
        {"https://cdn.example.com/feed.xml?", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FeedRedirectPolicy::isExpiringSigned(url(c.url)), c.expiring) << c.url;
        // The rows are all well-formed URLs, so the text overload has to give the same answer as
        // the parsed one.
        EXPECT_EQ(FeedRedirectPolicy::isExpiringSigned(std::string_view(c.url)), c.expiring) << c.url;
    }
}

// White space around the URL is trimmed before parsing, U+2028 and U+00A0 included. A blank inside
// the path or the broken escape %zz makes the text no URL, so the answer is false even with sv, se
// and sig present.
TEST(FeedRedirectPolicy, ExpiringSignedTexts) {
    struct Case {
        const char* text;
        bool expiring;
    } cases[] = {
        {"  https://blob.example.com/f?sv=1&se=2&sig=3\n", true},
        {"\u2028https://blob.example.com/f?sv=1&se=2&sig=3\u00A0", true},
        {"https://blob.example.com/a b?sv=1&se=2&sig=3", false},  // no URL
        {"https://blob.example.com/f?sv=1&se=2&sig=%zz", false},
        {"", false},
        {"   ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FeedRedirectPolicy::isExpiringSigned(std::string_view(c.text)), c.expiring) << c.text;
}

// One status other than 301 and 308 blocks the move wherever it stands: {301, 302} and {307, 301}
// both fail. The last row repeats the hops of the first, so only the signed query of its final URL
// makes the difference.
TEST(FeedRedirectPolicy, AdoptableMove) {
    const URL from = url("http://old.example.com/feed");
    const URL lasting = url("https://new.example.com/feed");
    const URL expiring = url("https://bucket.example.com/feed?X-Amz-Signature=a&X-Amz-Expires=60");
    struct Case {
        std::vector<int> hops;
        URL final;
        bool adopted;
    } cases[] = {
        {{301, 308}, lasting, true},   {{308}, lasting, true},  {{}, lasting, true},
        {{301, 302}, lasting, false},  {{303}, lasting, false}, {{307, 301}, lasting, false},
        {{200}, lasting, false},       {{301}, from, false},    {{}, from, false},
        {{301, 308}, expiring, false},
    };
    for (const Case& c : cases) {
        const auto adopted = FeedRedirectPolicy::adoptableMove(from, c.hops, c.final);
        // nullopt converts to the optional type of the other branch, so the comparison covers the
        // adopted URL itself and not just whether there is one.
        EXPECT_EQ(adopted, c.adopted ? std::optional(c.final) : std::nullopt) << c.final.absoluteString();
    }
}

}  // namespace
}  // namespace VeltraneModels
