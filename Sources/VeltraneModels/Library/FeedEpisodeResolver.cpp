#include "VeltraneModels/Library/FeedEpisodeResolver.h"

#include <algorithm>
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
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return out;
}

std::optional<URLSpelling::DigestKey> keyOf(std::string_view text) {
    const auto digest = digestText(text);
    if (!digest) return std::nullopt;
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
    if (parse(reference)) return std::nullopt;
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
    feedIndex_ = std::move(index);
    return *feedIndex_;
}

const FeedEpisodeResolver::EpisodeMap& FeedEpisodeResolver::episodeMap(std::size_t show) {
    auto [it, made] = episodeIndex_.try_emplace(show);
    if (!made) return it->second;
    const std::vector<Episode>& episodes = shows_[show].episodes;
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        const auto& url = episodes[i].enclosureURL;
        if (!url || url->empty()) continue;
        for (const Key& key : URLSpelling::digestKeys(*url)) it->second[key].push_back(static_cast<std::uint32_t>(i));
    }
    return it->second;
}

FeedEpisodeResolver::Resolution FeedEpisodeResolver::resolve(std::string_view reference) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::size_t> candidates;
    std::optional<Key> episodeKey;
    if (const auto feed = parse(reference)) {
        const auto& index = feedIndex();
        if (auto it = index.find(*keyOf(feed->show)); it != index.end()) candidates = it->second;
        episodeKey = keyOf(feed->episode);
    } else if (const auto catalog = parseCatalog(reference)) {
        for (std::size_t position = 0; position < shows_.size(); ++position)
            if (shows_[position].id == catalog->show) candidates.push_back(position);
        if (candidates.empty()) {
            candidates.resize(shows_.size());
            std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        }
        episodeKey = keyOf(catalog->episode);
    }
    if (candidates.empty() || !episodeKey) return Resolution::noMatch();

    std::set<std::string> found;
    for (std::size_t position : candidates) {
        const EpisodeMap& episodes = episodeMap(position);
        if (auto it = episodes.find(*episodeKey); it != episodes.end())
            for (std::uint32_t i : it->second) found.insert(shows_[position].episodes[i].id);
    }
    if (found.empty()) return Resolution::noMatch();
    if (found.size() == 1) return Resolution::match(*found.begin());
    return Resolution::ambiguous(std::vector<std::string>(found.begin(), found.end()));
}

}  // namespace VeltraneModels
