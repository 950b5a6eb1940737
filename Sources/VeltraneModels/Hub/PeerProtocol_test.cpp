/*
 * Checks the exact bytes of a frame, reading from whole and divided streams, the size limit, the
 * errors for malformed messages and the pairing proof. Expected frames are built by a separate
 * helper, so an error made alike in encode and decode would still show. One list with a message of
 * each type feeds the round trip and both piecewise tests.
 */
#include "VeltraneModels/Hub/PeerProtocol.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {
namespace {

using namespace PeerProtocol;
using VeltraneKernel::Bytes;
using VeltraneKernel::DecodingError;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Unlike encode, frames any text, including payloads that are not valid messages or not JSON at
// all.
Bytes frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes out;
    out.reserve(4 + payload.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The quarter second is exact in binary, so equality after a round trip is fair. The bytes 250 and
// 255 bring a "+" and padding into the Base64 text.
const ProcessingArtifact artifact{"e42",      ProcessingArtifact::Kind::loudness, 1,
                                  "mac-mini", VeltraneKernel::Date{700000000.25}, Bytes{0, 1, 2, 250, 255}};

// Includes edge values: an empty list, an artifact with a default date and no payload, and a
// reason with a non-ASCII dash and quotes that need escaping.
const std::vector<Message> everyMessage{
    Hello{"iPhone", std::string(64, 'a')},
    Inventory{{"e1.silence", "e2.loudness"}},
    Request{{}},
    Artifacts{{artifact, ProcessingArtifact{"e1", ProcessingArtifact::Kind::silence, 2, "p", {}, {}}}},
    Refused{"not paired \u2014 \"retry\""},
};

// Returns the error so that callers can inspect it. A Failure is not caught and would end the
// test; the final return only satisfies the signature, as the test has failed by then.
DecodingError decodeError(const Bytes& buffer) {
    try {
        decode(buffer);
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error";
    return DecodingError::dataCorrupted({}, "");
}

TEST(PeerProtocol, EncodesOneCompactFrame) {
    const Bytes refused = encode(Refused{"x"});
    // 0x16 is 22, the length of the JSON below.
    Bytes expected{0x00, 0x00, 0x00, 0x16};
    const Bytes payload = bytesOf(R"({"refused":{"_0":"x"}})");
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(refused, expected);
    EXPECT_EQ(encode(Hello{"d", "p"}), frame(R"({"hello":{"device":"d","proof":"p"}})"));
    // The writer escapes the slash, and the added backslash counts in the frame's length.
    EXPECT_EQ(encode(Inventory{{"a/b"}}), frame(R"({"inventory":{"_0":["a\/b"]}})"));
    EXPECT_EQ(encode(Artifacts{{artifact}}),
              frame(R"({"artifacts":{"_0":[{"episodeID":"e42","kind":"loudness","schema":1,"producer":"mac-mini",)"
                    R"("created":700000000.25,"payload":"AAEC+v8="}]}})"));
    // {"refused":{"_0":""}} is 21 bytes: a payload of exactly maximumFrame bytes is allowed, one more is not.
    EXPECT_EQ(encode(Refused{std::string(maximumFrame - 21, 'x')}).size(), 4 + maximumFrame);
    // With 21 bytes around it, this reason makes maximumFrame + 1. The four length bytes do not
    // count toward the limit, as the size above shows.
    EXPECT_THROW(encode(Refused{std::string(maximumFrame - 20, 'x')}), Failure);
}

TEST(PeerProtocol, EveryMessageRoundTrips) {
    Bytes stream;
    for (const Message& m : everyMessage) {
        const Bytes one = encode(m);
        const Decoded back = decode(one);
        EXPECT_EQ(back.messages, std::vector<Message>{m});
        EXPECT_TRUE(back.rest.empty());
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // Joined without separators, so the lengths alone mark where each message ends.
    EXPECT_EQ(decode(stream).messages, everyMessage);
}

TEST(PeerProtocol, BytesArrivingInPiecesGiveTheSameMessages) {
    Bytes stream;
    for (const Message& m : everyMessage) {
        const Bytes one = encode(m);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    // Tries each cut, inside a length as well as inside the JSON. At 0 the first call gets
    // nothing; at the full size the second does.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        Decoded first = decode(VeltraneKernel::ByteView(stream).first(split));
        // The leftover must come before the new bytes, or the second call would not start at a
        // frame's length.
        Bytes buffer = first.rest;
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
        Decoded second = decode(buffer);
        std::vector<Message> all = first.messages;
        all.insert(all.end(), second.messages.begin(), second.messages.end());
        // Stops at the first bad split instead of reporting all that follow.
        ASSERT_EQ(all, everyMessage) << "split at " << split;
        EXPECT_TRUE(second.rest.empty());
    }
    // Fed one byte at a time.
    Bytes buffer;
    std::vector<Message> all;
    for (std::uint8_t byte : stream) {
        buffer.push_back(byte);
        Decoded d = decode(buffer);
        all.insert(all.end(), d.messages.begin(), d.messages.end());
        // Replacing the buffer with the rest keeps a finished frame from being returned again;
        // each message appears once, on the call that gets its last byte.
        buffer = std::move(d.rest);
    }
    EXPECT_EQ(all, everyMessage);
    EXPECT_TRUE(buffer.empty());
}

TEST(PeerProtocol, IncompleteFramesComeBackAsRest) {
    const Bytes a = encode(Refused{"a"}), b = encode(Inventory{{"x"}}), c = encode(Hello{"dev", "proof"});
    Bytes buffer = a;
    buffer.insert(buffer.end(), b.begin(), b.end());
    // Ten bytes of the third frame: its length and six bytes of JSON.
    buffer.insert(buffer.end(), c.begin(), c.begin() + 10);
    Decoded d = decode(buffer);
    EXPECT_EQ(d.messages, (std::vector<Message>{Refused{"a"}, Inventory{{"x"}}}));
    EXPECT_EQ(d.rest, Bytes(c.begin(), c.begin() + 10));
    d.rest.insert(d.rest.end(), c.begin() + 10, c.end());
    Decoded rest = decode(d.rest);
    EXPECT_EQ(rest.messages, (std::vector<Message>{Hello{"dev", "proof"}}));
    EXPECT_TRUE(rest.rest.empty());

    // Nothing at all, less than a length, and a length of 0x800000 with one payload byte. That
    // length is exactly maximumFrame, so the frame is legal and merely unfinished.
    for (const Bytes& partial : {Bytes{}, Bytes{0, 0, 0}, Bytes{0x00, 0x80, 0x00, 0x00, '{'}}) {
        Decoded none = decode(partial);
        EXPECT_TRUE(none.messages.empty());
        EXPECT_EQ(none.rest, partial);
    }
}

TEST(PeerProtocol, OversizedLengthFailsBeforeThePayload) {
    // 0x800001 is one above the limit, and no payload byte is needed for it to fail. The second
    // length has all bits set and must be read as unsigned, not as -1.
    for (const Bytes& buffer : {Bytes{0x00, 0x80, 0x00, 0x01}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, '{'}}) {
        try {
            decode(buffer);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_EQ(f.kind(), Failure::Kind::tooLarge);
        }
    }
    // The messages before the bad frame are not returned either.
    Bytes buffer = encode(Refused{"a"});
    buffer.insert(buffer.end(), {0x00, 0x80, 0x00, 0x01});
    EXPECT_THROW(decode(buffer), Failure);
}

TEST(PeerProtocol, MessageReading) {
    // Despite its name, also the text for no known key. The table keeps pointers into this string,
    // so it has to outlive the cases.
    const std::string twoKeys = "Invalid number of keys found, expected one.";
    // A missing member is keyNotFound and null is valueNotFound. A value of the wrong JSON type is
    // typeMismatch, while an unknown artifact kind or broken JSON is dataCorrupted.
    struct Case {
        const char* payload;
        DecodingError::Kind kind;
        const char* description;  // checked when set
    } failures[] = {
        {R"({"hello":{"device":"d","proof":"p"},"refused":{"_0":"x"}})", DecodingError::Kind::typeMismatch,
         twoKeys.c_str()},
        {R"({"other":{}})", DecodingError::Kind::typeMismatch, twoKeys.c_str()},
        {R"({})", DecodingError::Kind::typeMismatch, twoKeys.c_str()},
        {R"([])", DecodingError::Kind::typeMismatch, nullptr},
        {R"({"hello":{"device":"d"}})", DecodingError::Kind::keyNotFound, nullptr},
        {R"({"hello":"d"})", DecodingError::Kind::typeMismatch, nullptr},
        {R"({"inventory":{"_0":["a",1]}})", DecodingError::Kind::typeMismatch, nullptr},
        {R"({"refused":{"_0":null}})", DecodingError::Kind::valueNotFound, nullptr},
        {R"({"artifacts":{"_0":[{"episodeID":"e","kind":"pitch","schema":1,"producer":"p","created":0,"payload":""}]}})",
         DecodingError::Kind::dataCorrupted, nullptr},
        {R"({"refused":{"_0":"x"})", DecodingError::Kind::dataCorrupted, nullptr},  // not JSON
    };
    for (const Case& c : failures) {
        const DecodingError e = decodeError(frame(c.payload));
        EXPECT_EQ(e.kind(), c.kind) << c.payload;
        if (c.description) {
            EXPECT_EQ(e.debugDescription(), c.description) << c.payload;
        }
    }
    // Unknown keys are ignored inside the payload too, not just beside the case name.
    EXPECT_EQ(decode(frame(R"({"hello":{"device":"d","proof":"p","x":1},"version":2})")).messages,
              std::vector<Message>{(Hello{"d", "p"})});
    // A payload that is not UTF-8 is not a message.
    EXPECT_EQ(decodeError(frame("{\"refused\":{\"_0\":\"\xff\"}}")).kind(), DecodingError::Kind::dataCorrupted);
}

TEST(PeerProtocol, PairingProof) {
    const std::string nonce = "n-123";
    EXPECT_EQ(proof("  4711\t", nonce), proof("4711", nonce));
    EXPECT_EQ(proof("4711", nonce), VeltraneKernel::SHA256::hex(VeltraneKernel::bytesOf("4711:n-123")));
    // A newline is not among the trimmed characters, so it changes the proof.
    EXPECT_NE(proof("4711\n", nonce), proof("4711", nonce));
    EXPECT_EQ(proof("4711", " n "), VeltraneKernel::SHA256::hex(VeltraneKernel::bytesOf("4711: n ")));

    // The received proof must match in full: one made with another nonce, an empty one and one cut
    // to 63 of its 64 digits are refused. An empty code is refused even with the proof that
    // belongs to it.
    struct Case {
        std::string received, code;
        bool accepted;
    } cases[] = {
        {proof("4711", nonce), "4711", true},
        {proof("4711", nonce), " 4711 ", true},
        {proof("4711", "other"), "4711", false},
        {proof("", nonce), "", false},
        {proof(" ", nonce), " ", true},
        {"", "4711", false},
        {proof("4711", nonce).substr(0, 63), "4711", false},
    };
    // Failures name the case, not the code.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(accepts(cases[i].received, cases[i].code, nonce), cases[i].accepted) << "case " << i;
    // The digest is lowercase hex and compared byte by byte, so the same digits in capitals do not
    // match.
    std::string upper = proof("4711", nonce);
    // toupper needs a value in the unsigned char range, hence the inner cast.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(accepts(upper, "4711", nonce));
}

}  // namespace
}  // namespace VeltraneModels
