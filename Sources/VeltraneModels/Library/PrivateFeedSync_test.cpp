/*
 * Checks how a remote row and the device's own state are merged, which fields go on the wire, and
 * that no text form reveals a login. The merge and decision tests walk tables of named rows, and
 * remoteRow supplies the subscription around the two fields that matter. Results are compared as
 * whole values, so an adopted login is checked along with the kind of merge.
 */
#include "VeltraneModels/Library/PrivateFeedSync.h"

#include <gtest/gtest.h>

#include <sstream>

#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {
namespace {

using PrivateFeedSync::CredentialMerge;
using PrivateFeedSync::Login;
using PrivateFeedSync::RowDecision;
using PrivateFeedSync::WireFields;
using Auth = Subscription::PrivateAuth;

// Only the private mark and the login vary; the rest is fixed filler that decide does not read.
Subscription remoteRow(std::optional<bool> isPrivate, std::optional<Auth> auth) {
    return Subscription(PodcastID("p1"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        *BackendDate::parse("2024-03-05T14:07:09Z"), true, false, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, isPrivate, std::move(auth));
}

TEST(PrivateFeedSync, MergeCredentials) {
    const Login mine{"jane", "pw1"};
    // The rows without a local login adopt a remote one only under "basic" in any letter case.
    // With a local login the scheme matters just as much: the same user name and password under
    // "digest" do not count as a match, so the local login is uploaded again.
    struct Case {
        const char* name;
        std::optional<Login> local;
        std::optional<Auth> remote;
        CredentialMerge merge;
    } cases[] = {
        {"adopt basic", std::nullopt, Auth{"basic", "ann", "pw"}, CredentialMerge::adoptRemote({"ann", "pw"})},
        {"adopt Basic", std::nullopt, Auth{"BASIC", "ann", "pw"}, CredentialMerge::adoptRemote({"ann", "pw"})},
        {"other scheme", std::nullopt, Auth{"bearer", "ann", "pw"}, CredentialMerge::nothing()},
        {"none at all", std::nullopt, std::nullopt, CredentialMerge::nothing()},
        {"local only", mine, std::nullopt, CredentialMerge::keepLocalAndReupload()},
        {"equal", mine, Auth{"Basic", "jane", "pw1"}, CredentialMerge::nothing()},
        {"other password", mine, Auth{"basic", "jane", "pw2"}, CredentialMerge::keepLocalAndReupload()},
        {"other user", mine, Auth{"basic", "Jane", "pw1"}, CredentialMerge::keepLocalAndReupload()},
        {"equal but other scheme", mine, Auth{"digest", "jane", "pw1"}, CredentialMerge::keepLocalAndReupload()},
    };
    // A failure prints both merges with the login redacted, so two adopted logins that differ look
    // the same; the row's name is what identifies the case.
    for (const Case& c : cases) EXPECT_EQ(PrivateFeedSync::mergeCredentials(c.local, c.remote), c.merge) << c.name;
}

TEST(PrivateFeedSync, Decide) {
    const Login mine{"jane", "pw1"};
    // Reupload has two independent causes. In "remote public, local private, no login" the merge
    // yields nothing, yet reupload is true because the device holds the mark and the row does not.
    // In "login from the backend" the device takes over both mark and login, so there is nothing
    // to send back.
    struct Case {
        const char* name;
        std::optional<bool> remotePrivate;
        std::optional<Auth> remoteAuth;
        bool localPrivate;
        std::optional<Login> login;
        RowDecision decision;
    } cases[] = {
        {"becomes private", true, std::nullopt, false, std::nullopt, {true, CredentialMerge::nothing(), false}},
        {"already private", true, Auth{"basic", "jane", "pw1"}, true, mine, {false, CredentialMerge::nothing(), false}},
        {"remote lost the mark",
         std::nullopt,
         std::nullopt,
         true,
         mine,
         {false, CredentialMerge::keepLocalAndReupload(), true}},
        {"remote public, local private, no login",
         false,
         std::nullopt,
         true,
         std::nullopt,
         {false, CredentialMerge::nothing(), true}},
        {"public both", false, std::nullopt, false, std::nullopt, {false, CredentialMerge::nothing(), false}},
        {"login from the backend",
         true,
         Auth{"basic", "ann", "pw"},
         false,
         std::nullopt,
         {true, CredentialMerge::adoptRemote({"ann", "pw"}), false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PrivateFeedSync::decide(remoteRow(c.remotePrivate, c.remoteAuth), c.localPrivate, c.login),
                  c.decision)
            << c.name;
}

TEST(PrivateFeedSync, WireFields) {
    const Login mine{"jane", "pw1"};
    // The login is passed on purpose: a public feed must send neither it nor a false mark.
    EXPECT_EQ(PrivateFeedSync::wireFields(false, mine), WireFields{});
    EXPECT_EQ(PrivateFeedSync::wireFields(false, std::nullopt), WireFields{});
    EXPECT_EQ(PrivateFeedSync::wireFields(true, std::nullopt), (WireFields{true, std::nullopt}));
    EXPECT_EQ(PrivateFeedSync::wireFields(true, mine), (WireFields{true, Auth{"basic", "jane", "pw1"}}));
}

TEST(PrivateFeedSync, TextFormsNeverShowTheLogin) {
    // The searches below look for "jane" and "hunter2", fragments that occur in no label of the
    // text forms, so a hit can come only from the login.
    const Login login{"jane@example.com", "hunter2-secret"};
    std::ostringstream streamed;
    streamed << login << CredentialMerge::adoptRemote(login)
             << RowDecision{true, CredentialMerge::adoptRemote(login), false}
             << PrivateFeedSync::wireFields(true, login);
    // PrintToString is how gtest shows values in failed assertions; a type without a stream
    // operator would have its raw bytes dumped there instead.
    const std::string forms[] = {login.description(),
                                 streamed.str(),
                                 ::testing::PrintToString(login),
                                 ::testing::PrintToString(CredentialMerge::adoptRemote(login)),
                                 ::testing::PrintToString(RowDecision{true, CredentialMerge::adoptRemote(login), true}),
                                 ::testing::PrintToString(PrivateFeedSync::wireFields(true, login))};
    for (const std::string& text : forms) {
        // The messages leave out the text itself, so a failure does not write the login to the
        // test log.
        EXPECT_NE(text.find("PrivateAuth(<redacted>)"), std::string::npos) << "a text form lacks the redacted login";
        EXPECT_EQ(text.find("jane"), std::string::npos) << "a text form shows the user name";
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a text form shows the password";
    }
    EXPECT_EQ(login.description(), "PrivateAuth(<redacted>)");
}

}  // namespace
}  // namespace VeltraneModels
