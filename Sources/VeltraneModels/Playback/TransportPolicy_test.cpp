/*
 * Checks the lookup with no own settings, with one own setting and with the standard policy, on
 * each surface in turn.
 */
#include "VeltraneModels/Playback/TransportPolicy.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using Setting = TransportPolicy::Setting;
using Surface = TransportPolicy::Surface;
using Mode = TransportPolicy::Mode;

TEST(TransportPolicy, OwnSettingsOverTheDefaults) {
    const Setting standardSetting{15, 30, Mode::fixed};
    const Setting carSetting{30, 60, Mode::chapter};
    const TransportPolicy empty{{}};
    // Only carPlay has an entry here, so it must give 30 and 60 while the other three surfaces
    // still give 15 and 30, untouched by their neighbour.
    const TransportPolicy carOnly{{{Surface::carPlay, carSetting}}};
    for (Surface surface : TransportPolicy::allSurfaces) {
        SCOPED_TRACE(std::string(VeltraneKernel::rawValue(surface)));
        EXPECT_EQ(empty[surface], standardSetting);
        EXPECT_EQ(TransportPolicy::standard()[surface], standardSetting);
        EXPECT_EQ(carOnly[surface], surface == Surface::carPlay ? carSetting : standardSetting);
    }
    EXPECT_EQ(TransportPolicy::standard().settings, TransportPolicy::defaults());
}

}  // namespace
}  // namespace VeltraneModels
