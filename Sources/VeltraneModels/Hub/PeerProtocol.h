#pragma once
// The message layer between two of the user's devices that exchange processing artifacts: five
// messages as JSON, framed on a byte stream by a 4-byte big-endian length, read incrementally from a
// receive buffer, and the proof that a device knows the pairing code. The transport is the caller's.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VeltraneKernel/Hashing/Hashing.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Hub/ProcessingArtifact.h"

namespace VeltraneModels::PeerProtocol {

// The largest payload of one frame, in bytes.
inline constexpr std::size_t maximumFrame = 8388608;

struct Hello {
    std::string device;
    std::string proof;  // see `proof`
    bool operator==(const Hello&) const = default;
};
struct Inventory {
    std::vector<std::string> items;
    bool operator==(const Inventory&) const = default;
};
struct Request {
    std::vector<std::string> items;
    bool operator==(const Request&) const = default;
};
struct Artifacts {
    std::vector<ProcessingArtifact> artifacts;
    bool operator==(const Artifacts&) const = default;
};
struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
};

using Message = std::variant<Hello, Inventory, Request, Artifacts, Refused>;

// A frame whose payload is longer than maximumFrame, written or announced.
class Failure : public std::runtime_error {
public:
    enum class Kind { tooLarge };
    explicit Failure(Kind kind) : std::runtime_error("peer frame too large"), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The message as one JSON object keyed by its case name: {"hello":{"device","proof"}}, else
// {"<case>":{"_0":payload}}. Reading ignores other keys and fails with a type mismatch ("Invalid
// number of keys found, expected one.") unless exactly one case name is present.
Message decodeMessage(const VeltraneKernel::JSONNode& node);
void encodeMessage(const Message& message, VeltraneKernel::JSONWriter& writer);

// One frame: the payload's length, then the compact JSON. Throws Failure (tooLarge).
VeltraneKernel::Bytes encode(const Message& message);

struct Decoded {
    std::vector<Message> messages;  // in stream order
    VeltraneKernel::Bytes rest;     // not consumed yet: keep it and append what arrives next
};
// Every complete frame in the buffer. A length above maximumFrame throws Failure (tooLarge) before
// any payload is read, a payload that is no message the JSON reader's DecodingError; either way the
// messages of the call are lost.
Decoded decode(VeltraneKernel::ByteView buffer);

// The SHA-256 hex of the code trimmed of spaces and tabs, ":", the nonce.
std::string proof(std::string_view code, std::string_view nonce);
// The received proof is `proof` of the code and nonce, compared in constant time; false for an empty
// code.
bool accepts(std::string_view receivedProof, std::string_view code, std::string_view nonce);

}  // namespace VeltraneModels::PeerProtocol
