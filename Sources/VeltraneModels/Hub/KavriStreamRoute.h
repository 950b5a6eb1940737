#pragma once
// Whether a stream goes through the hub or straight to the publisher.

namespace VeltraneModels::KavriStreamRoute {

// Seconds within which a probe of the hub counts as fresh.
inline constexpr double freshProbeSeconds = 60;

struct Inputs {
    bool proxyEnabled;     // streaming through the hub is enabled
    bool publisherDirect;  // the publisher-direct option is set for this stream
    bool kavriReachable;   // the hub answered
    double probeAgeSeconds;
    bool manifestLoaded;  // the hub's manifest for the episode is loaded
    bool hasProcessedCopy;

    bool operator==(const Inputs&) const = default;
};

enum class Decision { kavri, publisher };

// Through the hub when it is enabled, not bypassed and reachable, and holds a processed copy or has a
// loaded manifest from a probe younger than freshProbeSeconds.
constexpr Decision decide(const Inputs& in) {
    const bool fresh = in.probeAgeSeconds < freshProbeSeconds;  // false for NaN
    const bool served = in.hasProcessedCopy || (in.manifestLoaded && fresh);
    return in.proxyEnabled && !in.publisherDirect && in.kavriReachable && served ? Decision::kavri
                                                                                 : Decision::publisher;
}

}  // namespace VeltraneModels::KavriStreamRoute
