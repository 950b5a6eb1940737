#pragma once
// One analysis result for one episode that devices share with each other: a typed, versioned,
// opaque payload.

#include <cstdint>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Hashing/Hashing.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

struct ProcessingArtifact {
    enum class Kind { silence, loudness };
    static constexpr auto kindTexts =
        VeltraneKernel::enumTable<Kind>("Kind", {{Kind::silence, "silence"}, {Kind::loudness, "loudness"}});
    static constexpr auto allKinds = kindTexts.cases();
    friend constexpr decltype(kindTexts)& rawTextTable(Kind) { return kindTexts; }

    // The payload layout this build reads, for every kind.
    static constexpr std::int64_t currentSchema(Kind) { return 1; }

    std::string episodeID;
    Kind kind;
    std::int64_t schema;
    std::string producer;
    VeltraneKernel::Date created;
    VeltraneKernel::Bytes payload;

    // episodeID "." kind: one artifact per episode and kind.
    std::string id() const;
    bool isReadable() const { return schema == currentSchema(kind); }

    bool operator==(const ProcessingArtifact&) const = default;

    // All six keys required: "created" in the JSON coder's date form, "payload" as padded base64.
    static ProcessingArtifact decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
