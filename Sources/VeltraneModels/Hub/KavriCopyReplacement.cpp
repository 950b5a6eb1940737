/*
 * Holds the decisions around swapping a downloaded episode for its processed copy. plan sorts the
 * downloads that differ into those to replace now and those just to flag, and swapRefusal says
 * whether a finished replacement must wait or be dropped. isPublisherOriginal judges whether a
 * served file is the expected one, from its hashes, its format and its content type. Hashes are
 * compared in their normalized form throughout, and a missing hash never counts as a match.
 */
#include "VeltraneModels/Hub/KavriCopyReplacement.h"

#include <algorithm>

#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Hub/CueTimingGate.h"

namespace VeltraneModels::KavriCopyReplacement {

namespace {

using CueTimingGate::normalized;

// Two missing hashes are not the same hash: without the checks on x and y, the dereference would
// be undefined.
bool sameHash(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    auto x = normalized(a), y = normalized(b);
    return x && y && *x == *y;
}

bool names(const std::optional<std::string>& id, std::string_view episodeID) { return id && *id == episodeID; }

// The format family of a file extension or a sniffed format.
std::optional<std::string_view> formatFamily(std::string_view text) {
    // Families let names that differ agree: sniffFormat answers "m4a" for a file whose extension
    // is "m4b", and both map to "mp4".
    const std::string lower = VeltraneKernel::Unicode::lowercased(text);
    if (lower == "mp3") return "mpeg";
    if (lower == "m4a" || lower == "mp4" || lower == "m4b") return "mp4";
    if (lower == "aac") return "adts";
    if (lower == "ogg" || lower == "opus" || lower == "oga") return "ogg";
    if (lower == "wav") return "wav";
    return std::nullopt;
}

// The media type of a content type: its first non-empty ";" piece, trimmed of blanks, lower-cased.
std::string mediaType(std::string_view contentType) {
    std::string_view first;
    // Skips empty pieces, so ";Audio/MPEG; x=1" gives "audio/mpeg". A piece of blanks is not
    // empty: it ends the search and trims to "".
    while (!contentType.empty()) {
        const std::size_t semicolon = contentType.find(';');
        std::string_view piece = contentType.substr(0, semicolon);
        contentType = semicolon == std::string_view::npos ? std::string_view{} : contentType.substr(semicolon + 1);
        if (!piece.empty()) {
            first = piece;
            break;
        }
    }
    return VeltraneKernel::Unicode::lowercased(VeltraneKernel::Unicode::trimmingBlanks(first));
}

// The length test comes first and keeps std::equal inside the bytes, so callers may ask at offsets
// past the end. The cast avoids comparing a negative char with an unsigned byte.
bool startsWith(VeltraneKernel::ByteView bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// Reads two bytes unchecked, so the caller must have made sure of them. After 0xFF, a second byte
// of 0xFB gives 0xFB & 0x06 = 0x02 and "mp3", while 0xF1 gives 0 and "aac".
std::optional<std::string> mpegFrame(VeltraneKernel::ByteView bytes) {
    if (bytes[0] != 0xFF || bytes[1] < 0xE0) return std::nullopt;
    return (bytes[1] & 0x06) != 0 ? "mp3" : "aac";
}

}  // namespace

// False when either hash is missing, so plan neither replaces nor flags such a download.
bool Download::differs() const {
    auto local = normalized(localSha256), processed = normalized(processedSha256);
    return local && processed && *local != *processed;
}

Plan plan(std::span<const Download> downloads, const std::optional<std::string>& playingEpisodeID, bool onWiFi,
          bool kavriReachable, const std::set<std::string, std::less<>>& inFlight, std::int64_t budget) {
    const std::int64_t running = static_cast<std::int64_t>(inFlight.size());
    // Replacements already in flight use up the budget: with a budget of 3 and one running, the
    // first two eligible downloads are replaced and later ones flagged. A budget at or below the
    // running count gives 0, not a negative number.
    std::int64_t remaining = budget > running ? budget - running : 0;
    Plan out;
    for (const Download& download : downloads) {
        if (!download.differs() || inFlight.contains(download.episodeID)) continue;
        if (!(onWiFi && kavriReachable) || names(playingEpisodeID, download.episodeID) || remaining <= 0) {
            out.flag.push_back(download.episodeID);
        } else {
            out.replace.push_back(download.episodeID);
            --remaining;
        }
    }
    return out;
}

std::optional<SwapRefusal> swapRefusal(const SwapState& state) {
    // The first reason that holds is the one reported, so the order is a priority. A wrong or
    // missing hash outranks the reasons that depend on current use.
    if (!sameHash(state.replacementSha256, state.processedSha256)) return SwapRefusal::notTheProcessedCopy;
    if (names(state.playingEpisodeID, state.episodeID)) return SwapRefusal::playing;
    if (names(state.nextUpEpisodeID, state.episodeID)) return SwapRefusal::nextUp;
    if (state.watchTransferActive) return SwapRefusal::watchTransfer;
    if (state.downloadActive) return SwapRefusal::downloadInFlight;
    if (state.fileInUse) return SwapRefusal::fileInUse;
    return std::nullopt;
}

bool isPublisherOriginal(const ServedCopy& copy, std::string_view processedSha256) {
    const std::optional<std::string> expected = normalized(processedSha256);
    if (!expected || copy.manifestComplete != true) return false;
    // All three hashes must be present and agree, since an absent one normalizes to nullopt and
    // differs from expected.
    for (const auto* hash : {&copy.manifestSha256, &copy.headerSha256, &copy.receivedSha256})
        if (normalized(*hash) != expected) return false;
    const std::optional<std::string_view> family = formatFamily(copy.expectedExtension);
    if (!family) return false;
    // An unrecognized sniffed format has no family and fails here too.
    if (!copy.sniffedFormat || formatFamily(*copy.sniffedFormat) != family) return false;
    // A missing or uninformative content type is accepted because hashes and format have already
    // agreed; a type that is in neither table is refused.
    if (!copy.contentType) return true;
    const std::string type = mediaType(*copy.contentType);
    if (std::find(std::begin(uninformative), std::end(uninformative), type) != std::end(uninformative)) return true;
    for (const MediaTypeFamily& entry : contentTypeFamily)
        if (entry.mediaType == type) return entry.family == *family;
    return false;
}

std::optional<std::string> sniffFormat(VeltraneKernel::ByteView bytes) {
    const std::size_t n = bytes.size();
    if (n < 2) return std::nullopt;
    // Two bytes are enough for the frame test but not for any of the text signatures.
    if (n == 2) return mpegFrame(bytes);
    if (startsWith(bytes, 0, "ID3")) return "mp3";
    if (n == 3) return mpegFrame(bytes);
    if (startsWith(bytes, 4, "ftyp")) return "m4a";
    if (startsWith(bytes, 0, "OggS")) return "ogg";
    if (n >= 12 && bytes[0] == 'R') {
        if (startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WAVE")) return "wav";
        return std::nullopt;
    }
    return mpegFrame(bytes);
}

}  // namespace VeltraneModels::KavriCopyReplacement
