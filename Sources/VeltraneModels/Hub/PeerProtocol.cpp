/*
 * Turns messages into length-prefixed JSON frames and back, and computes and checks the pairing
 * proof. Writing builds the whole JSON text first, because its length goes in front. Reading walks
 * the buffer frame by frame, parses each payload and picks the message type from the key found. No
 * state is kept between calls: bytes of an unfinished frame go back to the caller, who passes them
 * in again with what follows.
 */
#include "VeltraneModels/Hub/PeerProtocol.h"

#include <array>
#include <optional>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::PeerProtocol {

using VeltraneKernel::Bytes;
using VeltraneKernel::ByteView;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

namespace {

// Name i belongs to alternative i of Message: encodeMessage looks it up by variant index and
// decodeMessage switches on it. Change this order, the variant's and the case labels together.
constexpr std::array<std::string_view, 5> caseNames{"hello", "inventory", "request", "artifacts", "refused"};

// Case must be an aggregate whose one member can be initialized from Payload.
template <class Case, class Payload>
Case single(const JSONNode& value) {
    return Case{value.decode<Payload>("_0")};
}

}  // namespace

Message decodeMessage(const JSONNode& node) {
    const VeltraneKernel::JSONValue::Object& object = node.object();
    std::optional<std::size_t> which;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        if (!object.contains(caseNames[i])) continue;
        if (which)
            throw VeltraneKernel::DecodingError::typeMismatch(node.codingPath(),
                                                              "Invalid number of keys found, expected one.");
        which = i;
    }
    if (!which)
        throw VeltraneKernel::DecodingError::typeMismatch(node.codingPath(),
                                                          "Invalid number of keys found, expected one.");
    const JSONNode value = node.member(caseNames[*which]);
    switch (*which) {
        case 0: return Hello{value.decode<std::string>("device"), value.decode<std::string>("proof")};
        case 1: return single<Inventory, std::vector<std::string>>(value);
        case 2: return single<Request, std::vector<std::string>>(value);
        case 3: return single<Artifacts, std::vector<ProcessingArtifact>>(value);
        // Index 4, refused. A name added to caseNames without its own label would end up here.
        default: return single<Refused, std::string>(value);
    }
}

void encodeMessage(const Message& message, JSONWriter& w) {
    w.beginObject().key(caseNames[message.index()]).beginObject();
    std::visit(
        [&w](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The final else takes whatever alternative is left, which is Refused.
            if constexpr (std::is_same_v<M, Hello>) {
                w.field("device", m.device).field("proof", m.proof);
            } else if constexpr (std::is_same_v<M, Inventory> || std::is_same_v<M, Request>) {
                w.field("_0", m.items);
            } else if constexpr (std::is_same_v<M, Artifacts>) {
                w.field("_0", m.artifacts);
            } else {
                w.field("_0", m.reason);
            }
        },
        message);
    w.endObject().endObject();
}

Bytes encode(const Message& message) {
    JSONWriter writer;
    encodeMessage(message, writer);
    const std::string& payload = writer.text();
    // Checked before the narrowing below, so the length fits 32 bits.
    if (payload.size() > maximumFrame) throw Failure(Failure::Kind::tooLarge);
    Bytes frame;
    frame.reserve(4 + payload.size());
    const auto n = static_cast<std::uint32_t>(payload.size());
    // High byte first: a payload of 22 bytes gives 00 00 00 16.
    frame.push_back(static_cast<std::uint8_t>(n >> 24));
    frame.push_back(static_cast<std::uint8_t>(n >> 16));
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Decoded decode(ByteView buffer) {
    Decoded out;
    std::size_t at = 0;
    // at never passes the end of the buffer, so the unsigned subtraction cannot wrap.
    while (buffer.size() - at >= 4) {
        // Widened to 32 unsigned bits before shifting; a byte promoted to int could overflow at <<
        // 24.
        const std::uint32_t n = std::uint32_t{buffer[at]} << 24 | std::uint32_t{buffer[at + 1]} << 16 |
                                std::uint32_t{buffer[at + 2]} << 8 | std::uint32_t{buffer[at + 3]};
        // Comes before the completeness check, so an oversized length fails as soon as its four
        // bytes are there instead of waiting for a payload.
        if (n > maximumFrame) throw Failure(Failure::Kind::tooLarge);
        // at still points to the length, so the unfinished frame goes into rest with its header
        // and the next call starts on a frame boundary.
        if (buffer.size() - at - 4 < n) break;
        const std::string_view payload(reinterpret_cast<const char*>(buffer.data() + at + 4), n);
        const VeltraneKernel::JSONValue root = VeltraneKernel::JSONValue::parse(payload);
        out.messages.push_back(decodeMessage(JSONNode(root)));
        at += 4 + n;
    }
    out.rest.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end());
    return out;
}

std::string proof(std::string_view code, std::string_view nonce) {
    // Only the code is trimmed; blanks in the nonce count.
    std::string text(VeltraneKernel::Unicode::trimmingBlanks(code));
    text += ':';
    text += nonce;
    return VeltraneKernel::SHA256::hex(VeltraneKernel::bytesOf(text));
}

bool accepts(std::string_view receivedProof, std::string_view code, std::string_view nonce) {
    if (code.empty()) return false;
    const std::string expected = proof(code, nonce);
    return VeltraneKernel::HMACSHA256::equal(VeltraneKernel::bytesOf(receivedProof), VeltraneKernel::bytesOf(expected));
}

}  // namespace VeltraneModels::PeerProtocol
