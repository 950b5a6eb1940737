/*
 * Resolves a reference in two steps: the show part selects positions in shows_, then the episode
 * digest is looked up in the EpisodeMap of each selected show, and the identifiers found are
 * gathered in a set. The feed index and the episode maps are filled on demand while resolve holds
 * the mutex, so feedIndex and episodeMap take no lock and must be called under it. Both refer to
 * shows and episodes by position, which stays valid because shows_ is const.
 */
#include "VeltraneModels/Library/FeedEpisodeResolver.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <unordered_set>

#include "VeltraneKernel/Hashing/Hashing.h"

namespace VeltraneModels {

namespace {

constexpr std::size_t digestLength = 32;
constexpr std::string_view feedPrefix = "feed.";

// 32 ASCII hex digits, lower-cased; nullopt otherwise.
std::optional<std::string> digestText(std::string_view text) {
    if (text.size() != digestLength) return std::nullopt;
    std::string out(text);
    // Lowering a letter before testing it lets one range cover both cases, and makes references
    // that differ only in digest case parse to equal values.
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return out;
}

// Digest keys ordered as two 64-bit words: any strict order serves a sorted map.
struct KeyOrder {
    // Copying with memcpy puts no alignment demand on the key bytes. The resulting order depends
    // on the machine's byte order, which does not matter as long as the sort and the search of
    // more_ both use it.
    static std::pair<std::uint64_t, std::uint64_t> words(const URLSpelling::DigestKey& key) {
        std::uint64_t a, b;
        std::memcpy(&a, key.data(), 8);
        std::memcpy(&b, key.data() + 8, 8);
        return {a, b};
    }
    // Compares two entries for std::sort; the overload below compares an entry with a bare key for
    // std::lower_bound. Positions are left out, so episodes under one digest have no fixed order
    // among themselves.
    template <class Entry>
    bool operator()(const Entry& a, const Entry& b) const {
        return words(a.first) < words(b.first);
    }
    template <class Entry>
    bool operator()(const Entry& entry, const URLSpelling::DigestKey& key) const {
        return words(entry.first) < words(key);
    }
};

std::optional<URLSpelling::DigestKey> keyOf(std::string_view text) {
    const auto digest = digestText(text);
    if (!digest) return std::nullopt;
    // digestText passes only 32 hex digits, which is 16 bytes; the unchecked dereference and the
    // copy into the key rely on that.
    const auto bytes = VeltraneKernel::bytesFromHex(*digest);
    URLSpelling::DigestKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

std::optional<FeedEpisodeResolver::Reference> FeedEpisodeResolver::parse(std::string_view reference) {
    if (!reference.starts_with(feedPrefix)) return std::nullopt;
    const std::string_view rest = reference.substr(feedPrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto show = digestText(rest.substr(0, dot));
    auto episode = digestText(rest.substr(dot + 1));  // a further period fails the length or hex check
    if (!show || !episode) return std::nullopt;
    return Reference{std::move(*show), std::move(*episode)};
}

std::optional<FeedEpisodeResolver::Reference> FeedEpisodeResolver::parseCatalog(std::string_view reference) {
    // Keeps the two forms apart: a feed reference would otherwise also read as the show
    // "feed.<32>" followed by an episode digest.
    if (parse(reference)) return std::nullopt;
    // The last period is the divider because identifiers may contain periods: "a.b.c.<32>" names
    // show "a.b.c". A period at position 0 would leave an empty identifier.
    const std::size_t dot = reference.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto episode = digestText(reference.substr(dot + 1));
    if (!episode) return std::nullopt;
    return Reference{std::string(reference.substr(0, dot)), std::move(*episode)};
}

const FeedEpisodeResolver::KeyMap<std::vector<std::size_t>>& FeedEpisodeResolver::feedIndex() {
    if (feedIndex_) return *feedIndex_;
    KeyMap<std::vector<std::size_t>> index;
    for (std::size_t position = 0; position < shows_.size(); ++position) {
        const Show& show = shows_[position];
        // A show can yield the same key twice, for instance when its identifier carries the digest
        // of its own feed URL; the set keeps its position from being listed twice. Different shows
        // may still share a key, and their positions then stand in ascending order.
        std::unordered_set<Key, URLSpelling::DigestKeyHash> used;
        const auto add = [&](const Key& key) {
            if (used.insert(key).second) index[key].push_back(position);
        };
        if (show.feedURL && !show.feedURL->empty())
            for (const Key& key : URLSpelling::digestKeys(*show.feedURL)) add(key);
        // A show is also found under the digest written into its own "feed.<32>" identifier.
        if (show.id.size() == feedPrefix.size() + digestLength && show.id.starts_with(feedPrefix))
            if (const auto key = keyOf(std::string_view(show.id).substr(feedPrefix.size()))) add(*key);
    }
    // Stored only when complete, so an exception during the build leaves feedIndex_ empty and the
    // next call starts afresh.
    feedIndex_ = std::move(index);
    return *feedIndex_;
}

FeedEpisodeResolver::EpisodeMap::EpisodeMap(const std::vector<Episode>& episodes) {
    // All keys are gathered first because the table is sized once from their number and does not
    // grow afterwards.
    std::vector<std::pair<Key, std::uint32_t>> all;
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        const auto& url = episodes[i].enclosureURL;
        if (!url || url->empty()) continue;
        for (const Key& key : URLSpelling::digestKeys(*url)) all.emplace_back(key, static_cast<std::uint32_t>(i));
    }
    // Kept a power of two, since find wraps with a mask, and at least twice the number of keys, so
    // that a gap always remains to end a probe: 8 keys fit in 16 slots, 9 need 18 and get 32.
    std::size_t capacity = 16;
    while (capacity < all.size() * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    entries_.reserve(all.size());
    for (const auto& entry : all) {
        const std::size_t slot = find(entry.first);
        // An occupied slot here holds this same digest, so the episode is a further one and goes
        // to more_.
        if (slots_[slot] != 0) {
            more_.push_back(entry);
        } else {
            entries_.push_back(entry);
            // Taken after the push, so the first entry is stored as 1 and 0 stays free to mean
            // empty.
            slots_[slot] = static_cast<std::uint32_t>(entries_.size());
        }
    }
    std::sort(more_.begin(), more_.end(), KeyOrder{});
}

// Probes linearly from the hash, wrapping at the end: with 16 slots, 15 is followed by (15 + 1) &
// 15 = 0. The loop has no other exit than a match or a gap, so slots_ must never be full.
std::size_t FeedEpisodeResolver::EpisodeMap::find(const Key& key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = URLSpelling::DigestKeyHash{}(key)&mask;; slot = (slot + 1) & mask)
        if (slots_[slot] == 0 || entries_[slots_[slot] - 1].first == key) return slot;
}

template <class Found>
void FeedEpisodeResolver::EpisodeMap::forEach(const Key& key, Found&& found) const {
    const std::size_t slot = find(key);
    // A digest without a slot cannot be in more_ either, because entries go there only once their
    // digest has one.
    if (slots_[slot] == 0) return;
    found(entries_[slots_[slot] - 1].second);
    for (auto it = std::lower_bound(more_.begin(), more_.end(), key, KeyOrder{}); it != more_.end() && it->first == key;
         ++it)
        found(it->second);
}

const FeedEpisodeResolver::EpisodeMap& FeedEpisodeResolver::episodeMap(std::size_t show) {
    auto it = episodeIndex_.find(show);
    // Built from the show's episodes on first use and then kept; references into an unordered_map
    // survive later insertions.
    if (it == episodeIndex_.end()) it = episodeIndex_.emplace(show, EpisodeMap(shows_[show].episodes)).first;
    return it->second;
}

FeedEpisodeResolver::Resolution FeedEpisodeResolver::resolve(std::string_view reference) {
    // Held for the whole call, since even a lookup may build an index and the references returned
    // by the helpers are read afterwards.
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::size_t> candidates;
    std::optional<Key> episodeKey;
    if (const auto feed = parse(reference)) {
        const auto& index = feedIndex();
        // parse has already checked the digest, so keyOf yields a key. An unknown feed leaves the
        // candidates empty and ends in noMatch, with no search of the other shows.
        if (auto it = index.find(*keyOf(feed->show)); it != index.end()) candidates = it->second;
        episodeKey = keyOf(feed->episode);
    } else if (const auto catalog = parseCatalog(reference)) {
        // Runs through to the end because several shows may have the same identifier.
        for (std::size_t position = 0; position < shows_.size(); ++position)
            if (shows_[position].id == catalog->show) candidates.push_back(position);
        if (candidates.empty()) {
            candidates.resize(shows_.size());
            std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        }
        episodeKey = keyOf(catalog->episode);
    }
    if (candidates.empty() || !episodeKey) return Resolution::noMatch();

    // The set drops repeated identifiers and sorts the rest, as Resolution::ambiguous expects; one
    // identifier found in two shows therefore ends as a match.
    std::set<std::string> found;
    for (std::size_t position : candidates) {
        episodeMap(position).forEach(*episodeKey,
                                     [&](std::uint32_t i) { found.insert(shows_[position].episodes[i].id); });
    }
    if (found.empty()) return Resolution::noMatch();
    if (found.size() == 1) return Resolution::match(*found.begin());
    return Resolution::ambiguous(std::vector<std::string>(found.begin(), found.end()));
}

}  // namespace VeltraneModels
