#pragma once
// Why playback started, stopped or moved: the source that acted and, for rules, which rule; with a
// short phrase that completes a sentence after "because".

#include <optional>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/ModuleBundle.h"

namespace VeltraneModels {

struct PlaybackCause {
    enum class Source {
        user,
        remote,
        carAudioReturn,
        interruption,
        interruptionEnd,
        rule,
        finished,
        queue,
        sync,
        mcp,
        siri,
        system,
        unknown,
    };
    static constexpr auto sourceTexts =
        VeltraneKernel::enumTable<Source>("Source", {
                                                        {Source::user, "user"},
                                                        {Source::remote, "remote"},
                                                        {Source::carAudioReturn, "carAudioReturn"},
                                                        {Source::interruption, "interruption"},
                                                        {Source::interruptionEnd, "interruptionEnd"},
                                                        {Source::rule, "rule"},
                                                        {Source::finished, "finished"},
                                                        {Source::queue, "queue"},
                                                        {Source::sync, "sync"},
                                                        {Source::mcp, "mcp"},
                                                        {Source::siri, "siri"},
                                                        {Source::system, "system"},
                                                        {Source::unknown, "unknown"},
                                                    });
    friend constexpr decltype(sourceTexts)& rawTextTable(Source) { return sourceTexts; }

    Source source;
    std::optional<std::string> ruleID{};
    std::optional<std::string> ruleName{};
    std::optional<std::string> detail{};   // appended to the phrase
    std::optional<std::string> causeID{};  // the activity row that caused the change

    bool operator==(const PlaybackCause&) const = default;

    // The source's title; with a rule name, the rule sentence instead; then " — " and the detail.
    std::string becauseText() const;

    // "source" required, a text naming no source reads as unknown; the other four may be missing or
    // null. Writing leaves absent fields out.
    static PlaybackCause decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels

// Titles are phrases that read after "because".
template <>
struct VeltraneKernel::LocalizedLabel<VeltraneModels::PlaybackCause::Source> : VeltraneModels::ModuleLabel {
    static constexpr std::string_view qualifiedTypeName = "VeltraneModels.PlaybackCause.Source";
    static std::string titleFallback(VeltraneModels::PlaybackCause::Source source);
};
