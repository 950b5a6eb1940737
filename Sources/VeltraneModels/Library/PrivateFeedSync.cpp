/*
 * Settles one remote subscription row against what the device holds, and builds the private-feed
 * fields to send. decide passes both logins to mergeCredentials and combines its outcome with the
 * two private marks; wireFields covers the outgoing direction. The text forms hand any login to
 * the operator of PrivateAuth, so they add no user name or password of their own.
 */
#include "VeltraneModels/Library/PrivateFeedSync.h"

#include <sstream>

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::PrivateFeedSync {

std::string Login::description() const {
    std::ostringstream out;
    out << *this;
    return out.str();
}

// Streams an empty PrivateAuth instead of the login, so the login's values never reach the stream.
std::ostream& operator<<(std::ostream& out, const Login&) { return out << Subscription::PrivateAuth{}; }

std::ostream& operator<<(std::ostream& out, const CredentialMerge& merge) {
    switch (merge.kind()) {
        // The dereference holds because adoptRemote is the one factory of this kind and it fills
        // the login.
        case CredentialMerge::Kind::adoptRemote: return out << "adoptRemote(" << *merge.login() << ")";
        case CredentialMerge::Kind::nothing: return out << "nothing";
        case CredentialMerge::Kind::keepLocalAndReupload: return out << "keepLocalAndReupload";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const RowDecision& d) {
    return out << "RowDecision(markPrivate: " << (d.markPrivate ? "true" : "false")
               << ", credentials: " << d.credentials << ", reupload: " << (d.reupload ? "true" : "false") << ")";
}

std::ostream& operator<<(std::ostream& out, const WireFields& f) {
    out << "WireFields(isPrivate: ";
    if (f.isPrivate)
        out << (*f.isPrivate ? "true" : "false");
    else
        out << "nil";
    out << ", auth: ";
    if (f.auth)
        out << *f.auth;
    else
        out << "nil";
    return out << ")";
}

namespace {

constexpr std::string_view basicScheme = "basic";

}  // namespace

CredentialMerge mergeCredentials(const std::optional<Login>& local,
                                 const std::optional<Subscription::PrivateAuth>& remote) {
    // Only the remote scheme is lowercased, so basicScheme itself must stay in lower case.
    const bool counts = remote && VeltraneKernel::Unicode::lowercased(remote->scheme) == basicScheme;
    if (!local)
        return counts ? CredentialMerge::adoptRemote({remote->username, remote->password}) : CredentialMerge::nothing();
    // User name and password are compared exactly: "Jane" against "jane" is a difference, and the
    // local login wins.
    if (counts && remote->username == local->username && remote->password == local->password)
        return CredentialMerge::nothing();
    return CredentialMerge::keepLocalAndReupload();
}

RowDecision decide(const Subscription& remote, bool localIsPrivate, const std::optional<Login>& localLogin) {
    // An absent mark counts as not private, just like false.
    const bool remoteIsPrivate = remote.isPrivate == true;
    CredentialMerge credentials = mergeCredentials(localLogin, remote.privateAuth);
    // Must be computed before the return, which moves credentials away.
    const bool reupload =
        credentials.kind() == CredentialMerge::Kind::keepLocalAndReupload || (localIsPrivate && !remoteIsPrivate);
    return {remoteIsPrivate && !localIsPrivate, std::move(credentials), reupload};
}

WireFields wireFields(bool isPrivate, const std::optional<Login>& login) {
    // A login is dropped here when the feed is public.
    if (!isPrivate) return {};
    WireFields fields{true, std::nullopt};
    if (login) fields.auth = Subscription::PrivateAuth{std::string(basicScheme), login->username, login->password};
    return fields;
}

}  // namespace VeltraneModels::PrivateFeedSync
