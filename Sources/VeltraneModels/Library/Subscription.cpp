/*
 * Converts subscriptions from and to JSON and writes them as readable text. Reading remembers
 * which metadata keys held an explicit null, and writing puts those nulls back, so that null and
 * absent stay distinct across a round trip. Dates go through the backend's text format in both the
 * JSON and the readable text. The login is written in full to JSON, while its readable forms share
 * one fixed text without its values.
 */
#include "VeltraneModels/Library/Subscription.h"

#include <sstream>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;

namespace {

// Shared by description() and operator<<, so the two cannot drift apart.
constexpr std::string_view redactedLogin = "PrivateAuth(<redacted>)";

}  // namespace

std::string Subscription::PrivateAuth::description() const { return std::string(redactedLogin); }

// Each part is asked for with decode rather than decodeIfPresent. A DecodingError from here ends
// in Subscription::decode, which then leaves the login out.
Subscription::PrivateAuth Subscription::PrivateAuth::decode(const JSONNode& node) {
    return {node.decode<std::string>("scheme"), node.decode<std::string>("username"),
            node.decode<std::string>("password")};
}

// Writes the real values, since decode needs them back; the fixed text is for description() and
// the stream operator.
void Subscription::PrivateAuth::encode(JSONWriter& w) const {
    w.beginObject().field("scheme", scheme).field("username", username).field("password", password).endObject();
}

// The login parameter is unnamed because nothing of it is printed. FieldList depends on this
// overload when it prints a subscription.
std::ostream& operator<<(std::ostream& out, const Subscription::PrivateAuth&) { return out << redactedLogin; }

// The set of null metadata fields is not a parameter; decode() assigns it after construction.
// Texts are taken by value and moved into place, so callers can hand over theirs without a copy.
Subscription::Subscription(std::optional<PodcastID> podcastId, std::optional<std::string> feedUrl,
                           std::optional<std::string> subscriptionId, std::optional<std::string> title,
                           std::optional<std::string> artworkUrl, Date subscribedAt, bool notificationsEnabled,
                           bool autoDownload, std::optional<std::string> importBatchId, std::optional<Date> importedAt,
                           std::optional<Date> reviewedAt, std::optional<bool> deleted, std::optional<Date> updatedAt,
                           std::optional<bool> isPrivate, std::optional<PrivateAuth> privateAuth)
    : podcastId(std::move(podcastId)),
      feedUrl(std::move(feedUrl)),
      subscriptionId(std::move(subscriptionId)),
      title(std::move(title)),
      artworkUrl(std::move(artworkUrl)),
      subscribedAt(subscribedAt),
      notificationsEnabled(notificationsEnabled),
      autoDownload(autoDownload),
      importBatchId(std::move(importBatchId)),
      importedAt(importedAt),
      reviewedAt(reviewedAt),
      deleted(deleted),
      updatedAt(updatedAt),
      isPrivate(isPrivate),
      privateAuth(std::move(privateAuth)) {}

Subscription Subscription::decode(const JSONNode& node) {
    // Gathered from the raw JSON, because an empty optional cannot tell a null from an absent key.
    // With "title": null the title field goes into the set; with no "title" key it stays out.
    std::set<MetadataField> nulls;
    // For a node that is not an object the set stays empty, and the reads below deal with the
    // node.
    if (const JSONValue::Object* object = node.json().objectValue()) {
        for (MetadataField field : allMetadataFields) {
            const auto it = object->find(metadataFieldTexts.rawValue(field));
            if (it != object->end() && it->second.isNull()) nulls.insert(field);
        }
    }

    auto podcastId = node.decodeIfPresent<PodcastID>("podcastId");
    auto feedUrl = node.decodeIfPresent<std::string>("feedUrl");
    auto subscriptionId = node.decodeIfPresent<std::string>("subscriptionId");
    auto title = node.decodeIfPresent<std::string>("title");
    auto artworkUrl = node.decodeIfPresent<std::string>("artworkUrl");
    // This date and the two flags after it are read as required values; the other members are read
    // through the optional forms.
    const Date subscribedAt = decodeBackendDate(node, "subscribedAt");
    const bool notificationsEnabled = node.decode<bool>("notificationsEnabled");
    const bool autoDownload = node.decode<bool>("autoDownload");
    auto importBatchId = node.decodeIfPresent<std::string>("importBatchId");
    const auto importedAt = decodeBackendDateIfPresent(node, "importedAt");
    // Both are read, so a bad "importReviewedAt" fails the record even beside "reviewedAt".
    const auto reviewed = decodeBackendDateIfPresent(node, "reviewedAt");
    const auto importReviewed = decodeBackendDateIfPresent(node, "importReviewedAt");
    // The presence of the key decides, not whether a date came out of it: if contains reports
    // "reviewedAt", its result is used even when empty. The record keeps one review date and not
    // which key it came from.
    const auto reviewedAt = node.contains("reviewedAt") ? reviewed : importReviewed;
    const auto deleted = node.decodeIfPresent<bool>("deleted");
    const auto updatedAt = decodeBackendDateIfPresent(node, "updatedAt");
    const auto isPrivate = node.decodeIfPresent<bool>("isPrivate");
    std::optional<PrivateAuth> privateAuth;
    if (const auto auth = node.memberIfPresent("privateAuth")) {
        // Just the conversion of the login is guarded, and just against DecodingError; failures in
        // the reads above still reject the whole record.
        try {
            privateAuth = auth->as<PrivateAuth>();
        } catch (const DecodingError&) {
            // A malformed login is dropped; the rest of the record stands.
        }
    }

    Subscription s(std::move(podcastId), std::move(feedUrl), std::move(subscriptionId), std::move(title),
                   std::move(artworkUrl), subscribedAt, notificationsEnabled, autoDownload, std::move(importBatchId),
                   importedAt, reviewedAt, deleted, updatedAt, isPrivate, std::move(privateAuth));
    // Set last, since the constructor has no parameter for it. Without this line encode() would
    // treat the nulls as absent values.
    s.nullMetadataFields = std::move(nulls);
    return s;
}

namespace {

// Turns an optional date into an optional text, so that an absent date stays absent and can go
// through the same writing path as the text fields.
std::optional<std::string> backendText(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return BackendDate::format(*date);
}

}  // namespace

// Metadata fields go through the lambda, which knows the remembered nulls; the other fields are
// written directly. subscribedAt and the two flags are not optional and so are written each time.
void Subscription::encode(JSONWriter& w) const {
    // A remembered null, else the value when present.
    const auto metadata = [&](MetadataField field, const std::optional<std::string>& value) {
        const std::string_view key = metadataFieldTexts.rawValue(field);
        // The remembered null is tested first and wins over a value. A title set after decoding is
        // therefore written as null for as long as its field remains in nullMetadataFields.
        if (nullMetadataFields.contains(field))
            w.key(key).null();
        else
            w.field(key, value);
    };
    w.beginObject().field("podcastId", podcastId).field("feedUrl", feedUrl).field("subscriptionId", subscriptionId);
    metadata(MetadataField::title, title);
    metadata(MetadataField::artworkUrl, artworkUrl);
    w.field("subscribedAt", BackendDate::format(subscribedAt))
        .field("notificationsEnabled", notificationsEnabled)
        .field("autoDownload", autoDownload);
    metadata(MetadataField::importBatchId, importBatchId);
    // The lambda takes optional texts, so the dates are formatted before the call; for a
    // remembered null that text is not used.
    metadata(MetadataField::importedAt, backendText(importedAt));
    metadata(MetadataField::reviewedAt, backendText(reviewedAt));
    w.field("deleted", deleted)
        .field("updatedAt", backendText(updatedAt))
        .field("isPrivate", isPrivate)
        .field("privateAuth", privateAuth)
        .endObject();
}

namespace {

// "label: value" pairs joined by ", "; texts quoted, absent values as nil, instants as backend text.
class FieldList {
public:
    // Keeps a reference to the stream, which must outlive the list.
    explicit FieldList(std::ostream& out) : out_(out) {}

    // Returns the list itself, so that calls can be chained: ("a", 1)("b", true) prints "a: 1, b:
    // true".
    template <class T>
    FieldList& operator()(std::string_view label, const T& value) {
        // The separator is empty for the first pair and ", " from then on, so there is no comma at
        // either end.
        out_ << separator_ << label << ": ";
        separator_ = ", ";
        write(value);
        return *this;
    }

private:
    // Quotes inside the text are not escaped: the output is for reading, not for parsing back.
    void write(const std::string& text) { out_ << '"' << text << '"'; }
    void write(bool flag) { out_ << (flag ? "true" : "false"); }
    void write(Date date) { out_ << BackendDate::format(date); }
    // A std::set iterates in ascending order, so equal sets print alike whatever the order of
    // insertion.
    void write(const std::set<Subscription::MetadataField>& fields) {
        out_ << '[';
        const char* separator = "";
        for (Subscription::MetadataField field : fields) {
            out_ << separator << Subscription::metadataFieldTexts.rawValue(field);
            separator = ", ";
        }
        out_ << ']';
    }
    template <class T>
    void write(const std::optional<T>& value) {
        // Unwraps the value and picks the overload for its type: an optional string comes out
        // quoted, an optional date as backend text. This template is more specialised than the
        // general one below, so optionals come here.
        if (value)
            write(*value);
        else
            out_ << "nil";
    }
    // Identifiers; the login through its redacted form.
    template <class T>
    void write(const T& value) {
        out_ << value;
    }

    std::ostream& out_;
    const char* separator_ = "";
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Subscription& s) {
    out << "Subscription(";
    // One named list serves all the statements below, because it carries the separator; a new list
    // per statement would lose the comma between them.
    FieldList fields(out);
    fields("podcastId", s.podcastId)("feedUrl", s.feedUrl)("subscriptionId", s.subscriptionId)("title", s.title);
    fields("artworkUrl", s.artworkUrl)("subscribedAt", s.subscribedAt)("notificationsEnabled", s.notificationsEnabled);
    fields("autoDownload", s.autoDownload)("importBatchId", s.importBatchId)("importedAt", s.importedAt);
    fields("reviewedAt", s.reviewedAt)("deleted", s.deleted)("updatedAt", s.updatedAt)("isPrivate", s.isPrivate);
    // A present login prints as the fixed text and an absent one as nil, so the output shows
    // whether there is a login but not what it holds.
    fields("privateAuth", s.privateAuth)("nullMetadataFields", s.nullMetadataFields);
    return out << ')';
}

// Goes through the stream operator, so both ways of printing give the same text.
std::string Subscription::description() const {
    std::ostringstream out;
    out << *this;
    return out.str();
}

}  // namespace VeltraneModels
