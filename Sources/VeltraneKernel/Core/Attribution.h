#pragma once
// Who contributed a piece of content, whether it is verified and when it was made.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneKernel {

struct Attribution {
    enum class Kind { firstParty, community, publisher };
    static constexpr auto kindTexts = enumTable<Kind>(
        "Kind", {{Kind::firstParty, "firstParty"}, {Kind::community, "community"}, {Kind::publisher, "publisher"}});
    static constexpr auto allKinds = kindTexts.cases();
    friend constexpr decltype(kindTexts)& rawTextTable(Kind) { return kindTexts; }

    enum class Badge { firstParty, verified, community, none };
    static constexpr auto badgeTexts = enumTable<Badge>("Badge", {{Badge::firstParty, "firstParty"},
                                                                  {Badge::verified, "verified"},
                                                                  {Badge::community, "community"},
                                                                  {Badge::none, "none"}});
    friend constexpr decltype(badgeTexts)& rawTextTable(Badge) { return badgeTexts; }

    Kind kind;
    std::optional<std::string> displayName;
    std::optional<std::string> contributorID;
    bool isVerified;
    Date createdAt;

    Attribution(Kind kind, std::optional<std::string> displayName, std::optional<std::string> contributorID,
                bool isVerified, Date createdAt)
        : kind(kind),
          displayName(std::move(displayName)),
          contributorID(std::move(contributorID)),
          isVerified(isVerified),
          createdAt(createdAt) {}
    Attribution(Kind kind, bool isVerified, Date createdAt)
        : Attribution(kind, std::nullopt, std::nullopt, isVerified, createdAt) {}

    Badge badge() const;

    // Content made by the app itself, under the application's display name.
    static Attribution appAttribution(Date createdAt);

    bool operator==(const Attribution&) const = default;

    // Every key may be missing or null: kind reads as community, the flag as false, the texts as
    // absent and createdAt as the current time of the decoder's clock (the system clock when the
    // decoder names none). A present key of the wrong type or an unknown kind fails.
    static Attribution decode(const JSONNode& node);
    // "kind", "displayName", "contributorID", "isVerified", "createdAt"; absent texts left out.
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel

template <>
struct std::hash<VeltraneKernel::Attribution> {
    std::size_t operator()(const VeltraneKernel::Attribution& a) const noexcept;
};
