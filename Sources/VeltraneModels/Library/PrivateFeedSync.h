#pragma once
// How one remote subscription row brings the device's private-feed state and login in line with the
// backend's, and the two fields a private feed puts on the wire. Logins travel only under the
// "basic" scheme. Like PrivateAuth, a Login and every record holding one show it only as
// "PrivateAuth(<redacted>)" in their text forms. Pure; safe from any thread.

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "VeltraneModels/Library/Subscription.h"

namespace VeltraneModels::PrivateFeedSync {

// The login entered on this device.
struct Login {
    std::string username;
    std::string password;

    bool operator==(const Login&) const = default;

    // Always "PrivateAuth(<redacted>)".
    std::string description() const;
};

class CredentialMerge {
public:
    enum class Kind { adoptRemote, nothing, keepLocalAndReupload };

    // Store the backend's login on the device.
    static CredentialMerge adoptRemote(Login login) { return CredentialMerge(Kind::adoptRemote, std::move(login)); }
    static CredentialMerge nothing() { return CredentialMerge(Kind::nothing, std::nullopt); }
    // Keep the device's login and send it to the backend again.
    static CredentialMerge keepLocalAndReupload() { return CredentialMerge(Kind::keepLocalAndReupload, std::nullopt); }

    Kind kind() const { return kind_; }
    // The payload of adoptRemote.
    const std::optional<Login>& login() const { return login_; }

    bool operator==(const CredentialMerge&) const = default;

private:
    CredentialMerge(Kind kind, std::optional<Login> login) : kind_(kind), login_(std::move(login)) {}
    Kind kind_;
    std::optional<Login> login_;
};

struct RowDecision {
    bool markPrivate;  // mark the local show private
    CredentialMerge credentials;
    bool reupload;  // write the local private state and login back

    bool operator==(const RowDecision&) const = default;
};

// The remote login counts only under the scheme "basic" (any letter case). Without a local login:
// adopt a counting remote one, else nothing. With one: nothing when a counting remote login has the
// same user name and password, else keep the local one and upload it again.
CredentialMerge mergeCredentials(const std::optional<Login>& local,
                                 const std::optional<Subscription::PrivateAuth>& remote);

// markPrivate: the remote row is private and the device does not hold the show as private yet;
// reupload: the credentials say so, or the device holds it private and the remote row does not.
RowDecision decide(const Subscription& remote, bool localIsPrivate, const std::optional<Login>& localLogin);

// The isPrivate and privateAuth fields to send: nothing for a public feed (no false, no login);
// true and the login under "basic" for a private one.
struct WireFields {
    std::optional<bool> isPrivate;
    std::optional<Subscription::PrivateAuth> auth;

    bool operator==(const WireFields&) const = default;
};
WireFields wireFields(bool isPrivate, const std::optional<Login>& login);

std::ostream& operator<<(std::ostream& out, const Login& login);
std::ostream& operator<<(std::ostream& out, const CredentialMerge& merge);
std::ostream& operator<<(std::ostream& out, const RowDecision& decision);
std::ostream& operator<<(std::ostream& out, const WireFields& fields);

}  // namespace VeltraneModels::PrivateFeedSync
