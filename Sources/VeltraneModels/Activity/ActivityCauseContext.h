#pragma once
// The two call-scope values that tell logging code what started the current work: the playback
// source on whose behalf it runs and the kind of refresh under way. Absent unless a scope binds them;
// code sees only the values of its own enclosing scopes (Concurrency/TaskLocal.h):
//
//   auto scope = ActivityCauseContext::source.bind(PlaybackCause::Source::siri);
//   co_await ActivityCauseContext::refresh.withValue(ActivityCauseContext::RefreshKind::push, refreshing());

#include <optional>

#include "VeltraneKernel/Concurrency/TaskLocal.h"
#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/Activity/PlaybackCause.h"

namespace VeltraneModels::ActivityCauseContext {

enum class RefreshKind { scheduled, foreground, push, manual };
inline constexpr auto refreshKindTexts =
    VeltraneKernel::enumTable<RefreshKind>("RefreshKind", {{RefreshKind::scheduled, "scheduled"},
                                                           {RefreshKind::foreground, "foreground"},
                                                           {RefreshKind::push, "push"},
                                                           {RefreshKind::manual, "manual"}});
constexpr decltype(refreshKindTexts)& rawTextTable(RefreshKind) { return refreshKindTexts; }

inline constexpr VeltraneKernel::TaskLocal<std::optional<PlaybackCause::Source>> source{};
inline constexpr VeltraneKernel::TaskLocal<std::optional<RefreshKind>> refresh{};

}  // namespace VeltraneModels::ActivityCauseContext
