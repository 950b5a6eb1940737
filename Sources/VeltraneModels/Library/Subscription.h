#pragma once
// One subscription as the backend's subscription sync exchanges it: which podcast or feed, when it
// was subscribed, the per-show switches, the bookkeeping of an import, a deletion mark and, for a
// private feed, the login that opens it. The record remembers which metadata fields arrived as an
// explicit JSON null and writes exactly those back as null (clear the field) apart from absent ones
// (leave it unchanged).
//
// The login is the user's data: JSON carries it in the clear because the backend needs it, but every
// text form (operator<<, description()) shows it only as "PrivateAuth(<redacted>)".

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

class Subscription {
public:
    // The fields whose explicit nulls are remembered; each names its JSON key.
    enum class MetadataField { title, artworkUrl, importBatchId, importedAt, reviewedAt };
    static constexpr auto metadataFieldTexts =
        VeltraneKernel::enumTable<MetadataField>("MetadataField", {{MetadataField::title, "title"},
                                                                   {MetadataField::artworkUrl, "artworkUrl"},
                                                                   {MetadataField::importBatchId, "importBatchId"},
                                                                   {MetadataField::importedAt, "importedAt"},
                                                                   {MetadataField::reviewedAt, "reviewedAt"}});
    static constexpr auto allMetadataFields = metadataFieldTexts.cases();
    friend constexpr decltype(metadataFieldTexts)& rawTextTable(MetadataField) { return metadataFieldTexts; }

    // A private feed's login.
    struct PrivateAuth {
        std::string scheme;  // "basic" for the logins the library makes
        std::string username;
        std::string password;

        bool operator==(const PrivateAuth&) const = default;

        // Always "PrivateAuth(<redacted>)".
        std::string description() const;

        // "scheme", "username" and "password", each a required string; all three always written.
        static PrivateAuth decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    std::optional<PodcastID> podcastId;
    std::optional<std::string> feedUrl;  // as stored, not checked as a URL
    std::optional<std::string> subscriptionId;
    std::optional<std::string> title;
    std::optional<std::string> artworkUrl;
    VeltraneKernel::Date subscribedAt;
    bool notificationsEnabled;
    bool autoDownload;
    std::optional<std::string> importBatchId;
    std::optional<VeltraneKernel::Date> importedAt;
    std::optional<VeltraneKernel::Date> reviewedAt;
    std::optional<bool> deleted;
    std::optional<VeltraneKernel::Date> updatedAt;
    std::optional<bool> isPrivate;
    std::optional<PrivateAuth> privateAuth;
    // The metadata fields that arrived as JSON null; filled by reading, never written itself.
    std::set<MetadataField> nullMetadataFields;

    // Every field but nullMetadataFields, which starts empty; no argument has a default.
    Subscription(std::optional<PodcastID> podcastId, std::optional<std::string> feedUrl,
                 std::optional<std::string> subscriptionId, std::optional<std::string> title,
                 std::optional<std::string> artworkUrl, VeltraneKernel::Date subscribedAt, bool notificationsEnabled,
                 bool autoDownload, std::optional<std::string> importBatchId,
                 std::optional<VeltraneKernel::Date> importedAt, std::optional<VeltraneKernel::Date> reviewedAt,
                 std::optional<bool> deleted, std::optional<VeltraneKernel::Date> updatedAt,
                 std::optional<bool> isPrivate, std::optional<PrivateAuth> privateAuth);

    bool operator==(const Subscription&) const = default;

    // The fields in order, the login as "PrivateAuth(<redacted>)".
    std::string description() const;

    // Strict but for two things: a malformed "privateAuth" reads as absent, and "importReviewedAt"
    // stands in for "reviewedAt" when that key is missing altogether. Instants are backend
    // timestamps. Stops at the first field in error, in field order.
    static Subscription decode(const VeltraneKernel::JSONNode& node);
    // Keys in field order; a remembered null is written as null (over a value too), other absent
    // fields are left out; instants as backend timestamp text whatever the writer's date form.
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

std::ostream& operator<<(std::ostream& out, const Subscription::PrivateAuth& auth);
std::ostream& operator<<(std::ostream& out, const Subscription& subscription);

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::Subscription::MetadataField> {
    std::size_t operator()(VeltraneModels::Subscription::MetadataField field) const noexcept {
        return std::hash<std::string_view>{}(VeltraneModels::Subscription::metadataFieldTexts.rawValue(field));
    }
};
