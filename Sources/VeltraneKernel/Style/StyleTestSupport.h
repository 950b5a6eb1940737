#pragma once
// For the styling tests: fakes of the caller's signal source and token resolver over maps, and JSON
// reading and writing in one call.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneKernel/Style/SignalSource.h"
#include "VeltraneKernel/Style/StyleValues.h"

namespace VeltraneKernel {

using ValueMap = std::map<std::string, double, std::less<>>;

inline std::optional<double> lookUp(const ValueMap& values, std::string_view name) {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<double>(it->second);
}

class MapSignals : public SignalSource {
public:
    explicit MapSignals(ValueMap values = {}) : values_(std::move(values)) {}
    std::optional<double> signalValue(std::string_view name) const override { return lookUp(values_, name); }

private:
    ValueMap values_;
};

class MapTokens : public LengthResolving {
public:
    explicit MapTokens(ValueMap values = {}) : values_(std::move(values)) {}
    std::optional<double> pointsForToken(std::string_view name) const override { return lookUp(values_, name); }

private:
    ValueMap values_;
};

template <class T>
T decoded(std::string_view text) {
    return JSONDecoder().decode<T>(text);
}

template <class T>
std::string encoded(const T& value) {
    return JSONWriter::encodeText(value);
}

// The coding path as "a.b.0".
inline std::string pathOf(const DecodingError& e) { return codingPathLabel(e.codingPath()); }

// One text that must fail to decode, with the kind of error and where it is reported.
struct DecodeFailureCase {
    std::string_view text;
    DecodingError::Kind kind;
    std::string_view path;
};

template <class T>
void expectDecodeFailures(std::initializer_list<DecodeFailureCase> cases) {
    for (const DecodeFailureCase& c : cases) {
        DecodingError e = decodeFailure<T>(c.text);
        EXPECT_EQ(e.kind(), c.kind) << c.text << ": " << e.what();
        EXPECT_EQ(pathOf(e), c.path) << c.text << ": " << e.what();
    }
}

// Decodes each text, checks the value, and checks that encoding gives `written` (the text itself when empty).
template <class T>
struct RoundTripCase {
    std::string_view text;
    T value;
    std::string_view written = {};
};

template <class T>
void expectRoundTrips(std::initializer_list<RoundTripCase<T>> cases) {
    for (const RoundTripCase<T>& c : cases) {
        T value = decoded<T>(c.text);
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(encoded(value), c.written.empty() ? c.text : c.written) << c.text;
    }
}

// The rule of `resolve` on a record type: absent with absent, one side unchanged, else merging.
template <class T>
void expectResolveRule(const T& base, const T& overlay) {
    EXPECT_EQ(T::resolve(std::nullopt, overlay), overlay);
    EXPECT_EQ(T::resolve(base, std::nullopt), base);
    EXPECT_EQ(T::resolve(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(T::resolve(base, overlay), base.merging(overlay));
}

// The three tests of a decoration or transform on one value.
template <class T>
struct EffectCase {
    const char* what;
    T value;
    bool effective;
    bool binding;
    bool clockPaused;
    bool clockPlaying;
};

template <class T>
void expectEffects(std::initializer_list<EffectCase<T>> cases) {
    for (const EffectCase<T>& c : cases) {
        EXPECT_EQ(c.value.isEffective(), c.effective) << c.what;
        EXPECT_EQ(c.value.hasBinding(), c.binding) << c.what;
        EXPECT_EQ(c.value.needsClock(false), c.clockPaused) << c.what;
        EXPECT_EQ(c.value.needsClock(true), c.clockPlaying) << c.what;
    }
}

}  // namespace VeltraneKernel
