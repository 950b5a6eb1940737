/*
 * Looks up skip settings by surface, with a policy's own entry ahead of one shared table of
 * defaults.
 */
#include "VeltraneModels/Playback/TransportPolicy.h"

namespace VeltraneModels {

const std::map<TransportPolicy::Surface, TransportPolicy::Setting>& TransportPolicy::defaults() {
    static const std::map<Surface, Setting> table = [] {
        std::map<Surface, Setting> all;
        for (Surface surface : allSurfaces) all.emplace(surface, Setting{15, 30, Mode::fixed});
        return all;
    }();
    return table;
}

const TransportPolicy& TransportPolicy::standard() {
    static const TransportPolicy policy{defaults()};
    return policy;
}

// The at() call finds each listed surface because defaults() fills its table from allSurfaces, so
// a partly filled policy needs no check by callers.
const TransportPolicy::Setting& TransportPolicy::operator[](Surface surface) const {
    const auto own = settings.find(surface);
    return own != settings.end() ? own->second : defaults().at(surface);
}

}  // namespace VeltraneModels
