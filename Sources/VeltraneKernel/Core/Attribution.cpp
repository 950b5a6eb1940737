/*
 * Derives the badge of an attribution, reads and writes it as JSON and hashes it. Decoding fills
 * in defaults for what the JSON lacks and then goes through the full constructor, while encoding
 * writes the same five keys back.
 */
#include "VeltraneKernel/Core/Attribution.h"

#include "VeltraneKernel/Text/L10n.h"
#include "VeltraneKernel/Time/Clock.h"

namespace VeltraneKernel {

// The verified flag counts only for community content; first-party and publisher content get the
// same badge either way.
Attribution::Badge Attribution::badge() const {
    switch (kind) {
        case Kind::firstParty: return Badge::firstParty;
        case Kind::community: return isVerified ? Badge::verified : Badge::community;
        case Kind::publisher: return Badge::none;
    }
    // Reached only if kind holds a value outside the enumeration.
    return Badge::none;
}

Attribution Attribution::appAttribution(Date createdAt) {
    return Attribution(Kind::firstParty, AppName::current(), std::nullopt, false, createdAt);
}

Attribution Attribution::decode(const JSONNode& node) {
    Kind kind = Kind::community;
    if (auto kindNode = node.memberIfPresent("kind")) kind = kindNode->as<Kind>();
    auto displayName = node.decodeIfPresent<std::string>("displayName");
    auto contributorID = node.decodeIfPresent<std::string>("contributorID");
    bool isVerified = node.decodeIfPresent<bool>("isVerified").value_or(false);
    std::optional<Date> createdAt = node.decodeIfPresent<Date>("createdAt");
    // The clock is consulted only without a stored date, so JSON that carries one decodes the same
    // at any time.
    if (!createdAt) {
        const Clock* clock = node.context() ? node.context()->clock : nullptr;
        createdAt = clock ? clock->now() : SystemClock().now();
    }
    return Attribution(kind, std::move(displayName), std::move(contributorID), isVerified, *createdAt);
}

void Attribution::encode(JSONWriter& writer) const {
    writer.beginObject()
        .field("kind", kind)
        .field("displayName", displayName)
        .field("contributorID", contributorID)
        .field("isVerified", isVerified)
        .field("createdAt", createdAt)
        .endObject();
}

}  // namespace VeltraneKernel

// Feeds in the five fields that the defaulted == compares. Multiplying before the exclusive or
// makes the order count: mixing 1 then 0 gives 1000003, mixing 0 then 1 gives 1.
std::size_t std::hash<VeltraneKernel::Attribution>::operator()(const VeltraneKernel::Attribution& a) const noexcept {
    auto mix = [](std::size_t h, std::size_t v) { return h * 1000003u ^ v; };
    std::size_t h = static_cast<std::size_t>(a.kind);
    // An absent text has nothing to hash and contributes a fixed number, a different one for each
    // text field.
    h = mix(h, a.displayName ? std::hash<std::string>{}(*a.displayName) : 0x9e37u);
    h = mix(h, a.contributorID ? std::hash<std::string>{}(*a.contributorID) : 0x7f4au);
    h = mix(h, a.isVerified ? 1 : 0);
    return mix(h, std::hash<VeltraneKernel::Date>{}(a.createdAt));
}
