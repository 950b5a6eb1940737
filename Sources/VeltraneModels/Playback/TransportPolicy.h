#pragma once
// How far and in which mode the skip-back and skip-forward controls jump on each surface, with the
// built-in 15 s back, 30 s forward, fixed, for every surface without a setting of its own.

#include <map>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

struct TransportPolicy {
    // Jump by the fixed seconds, by chapters, or as the context decides.
    enum class Mode { fixed, chapter, contextual };
    static constexpr auto modeTexts = VeltraneKernel::enumTable<Mode>(
        "Mode", {{Mode::fixed, "fixed"}, {Mode::chapter, "chapter"}, {Mode::contextual, "contextual"}});
    friend constexpr decltype(modeTexts)& rawTextTable(Mode) { return modeTexts; }

    enum class Surface { app, gesturePad, lockScreen, carPlay };
    static constexpr auto surfaceTexts = VeltraneKernel::enumTable<Surface>(
        "Surface", {{Surface::app, "app"},
                    {Surface::gesturePad, "gesturePad"},
                    {Surface::lockScreen, "lockScreen"},
                    {Surface::carPlay, "carPlay"}});
    friend constexpr decltype(surfaceTexts)& rawTextTable(Surface) { return surfaceTexts; }
    static constexpr auto allSurfaces = surfaceTexts.cases();

    struct Setting {
        double backSeconds;
        double forwardSeconds;
        Mode mode;
        bool operator==(const Setting&) const = default;
    };

    // May lack surfaces.
    std::map<Surface, Setting> settings;

    // Every surface at 15 s back, 30 s forward, fixed; built once and shared.
    static const std::map<Surface, Setting>& defaults();
    // A policy whose settings are the defaults.
    static const TransportPolicy& standard();

    // The policy's own setting for the surface, else the default.
    const Setting& operator[](Surface surface) const;

    bool operator==(const TransportPolicy&) const = default;
};

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::TransportPolicy::Mode> : VeltraneModels::RawTextHash<VeltraneModels::TransportPolicy::Mode> {
};
template <>
struct std::hash<VeltraneModels::TransportPolicy::Surface>
    : VeltraneModels::RawTextHash<VeltraneModels::TransportPolicy::Surface> {};
