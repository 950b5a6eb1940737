#pragma once
// Turns a compact episode reference that carries only URL digests into the library identifier of
// the one episode it names, over a snapshot of the library's shows:
//   feed reference     "feed." + 32 hex digits (a feed URL digest) + "." + 32 hex digits (an
//                      enclosure URL digest), either letter case;
//   catalog reference  a show identifier (which may hold periods) + "." + 32 hex digits (an
//                      enclosure URL digest).
// Digests are those of URLSpelling.digests, so every spelling the variants cover leads to the same
// show or episode. The feed index is built once, on the first feed reference; each show's episode
// map on the first reference that reaches it. `resolve` calls run one at a time (a mutex).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VeltraneModels/Library/URLSpelling.h"

namespace VeltraneModels {

class FeedEpisodeResolver {
public:
    struct Episode {
        std::string id;
        std::optional<std::string> enclosureURL{};
    };
    struct Show {
        std::string id;
        std::optional<std::string> feedURL{};
        std::vector<Episode> episodes{};
    };

    // The one episode named, several (sorted ascending) or none.
    class Resolution {
    public:
        enum class Kind { match, ambiguous, noMatch };

        static Resolution match(std::string episodeID) { return Resolution(Kind::match, {std::move(episodeID)}); }
        static Resolution ambiguous(std::vector<std::string> sortedIDs) {
            return Resolution(Kind::ambiguous, std::move(sortedIDs));
        }
        static Resolution noMatch() { return Resolution(Kind::noMatch, {}); }

        Kind kind() const { return kind_; }
        // The match's identifier.
        std::optional<std::string> episodeID() const {
            return kind_ == Kind::match ? std::optional(ids_.front()) : std::nullopt;
        }
        // One identifier for a match, the sorted candidates when ambiguous, none otherwise.
        const std::vector<std::string>& episodeIDs() const { return ids_; }

        bool operator==(const Resolution&) const = default;

    private:
        Resolution(Kind kind, std::vector<std::string> ids) : kind_(kind), ids_(std::move(ids)) {}
        Kind kind_;
        std::vector<std::string> ids_;
    };

    // The two halves of a reference: a show digest (feed references, lower case) or a show identifier
    // (catalog references, as written), and the episode digest in lower case.
    struct Reference {
        std::string show;
        std::string episode;
        bool operator==(const Reference&) const = default;
    };

    explicit FeedEpisodeResolver(std::vector<Show> shows) : shows_(std::move(shows)) {}
    FeedEpisodeResolver(const FeedEpisodeResolver&) = delete;
    FeedEpisodeResolver& operator=(const FeedEpisodeResolver&) = delete;

    // Exactly three period-separated pieces, the first exactly "feed", the others 32 hex digits.
    static std::optional<Reference> parse(std::string_view reference);
    // Not a feed reference; a non-empty show identifier before the last period, 32 hex digits after.
    static std::optional<Reference> parseCatalog(std::string_view reference);
    static bool canResolve(std::string_view reference) { return parse(reference) || parseCatalog(reference); }

    // Feed references look the show up by feed digest (or by the digest in a "feed.<32>" show
    // identifier); catalog references by identifier, searching every show when none has it. The
    // episode digest is then looked up in the candidates' episodes; an identifier found in several
    // shows counts once.
    Resolution resolve(std::string_view reference);

private:
    using Key = URLSpelling::DigestKey;
    template <class T>
    using KeyMap = std::unordered_map<Key, T, URLSpelling::DigestKeyHash>;
    // One show's enclosure digests and the positions of the episodes that carry them: a flat
    // open-addressing table of the first episode under each digest, and the rare further ones.
    class EpisodeMap {
    public:
        explicit EpisodeMap(const std::vector<Episode>& episodes);
        // Calls found(position) for every episode carrying the digest.
        template <class Found>
        void forEach(const Key& key, Found&& found) const;

    private:
        std::vector<std::pair<Key, std::uint32_t>> entries_;  // first episode under each digest
        std::vector<std::uint32_t> slots_;                    // entry index + 1; 0 is empty
        std::vector<std::pair<Key, std::uint32_t>> more_;     // further episodes, sorted by digest
        std::size_t find(const Key& key) const;               // the slot of the key or of its gap
    };

    const KeyMap<std::vector<std::size_t>>& feedIndex();
    const EpisodeMap& episodeMap(std::size_t show);

    std::mutex lock_;
    const std::vector<Show> shows_;
    std::optional<KeyMap<std::vector<std::size_t>>> feedIndex_;
    std::unordered_map<std::size_t, EpisodeMap> episodeIndex_;
};

}  // namespace VeltraneModels
