#pragma once
// A 64-bit hash (SipHash-2-4) under a key drawn at random once per process: hashes are comparable
// only within one run of the program.

#include <cstdint>
#include <string_view>

#include "VeltraneKernel/Hashing/Hashing.h"

namespace VeltraneKernel {

class KeyedHasher {
public:
    void combine(ByteView bytes);
    // Text is followed by a terminator, so successive texts cannot run into each other.
    void combine(std::string_view text);
    // Eight bytes, least significant first.
    void combine(std::uint64_t value);
    void combine(double value);  // its bit pattern
    std::int64_t finalize() const;

private:
    Bytes bytes_;
};

}  // namespace VeltraneKernel
