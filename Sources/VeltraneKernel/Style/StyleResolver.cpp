/*
 * Answers style queries from a rule index built once. The constructor digests the layers, parses
 * each selector and files the rule's position by the id it names; nothing changes those tables
 * afterwards, so merge reads them without the lock. resolve looks in the cache and, on a miss,
 * merges and then stores, with the lock released in between. lock_ guards the cache, and the merge
 * counter is atomic.
 */
#include "VeltraneKernel/Style/StyleResolver.h"

#include <cmath>
#include <tuple>

#include "VeltraneKernel/Hashing/KeyedHasher.h"
#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

// ---- rules and stylesheets ---------------------------------------------------------------------------

StyleRule StyleRule::decode(const JSONNode& node) { return StyleFields::decode<StyleRule>(node); }
void StyleRule::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

Stylesheet Stylesheet::decode(const JSONNode& node) { return StyleFields::decode<Stylesheet>(node); }
void Stylesheet::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

// ---- the resolver ------------------------------------------------------------------------------------

namespace {
// Holds references, not copies. A context member that can affect a match has to be listed here, or
// contexts differing only in it would share one cached block.
auto allButWidth(const StyleContext& c) {
    return std::tie(c.id, c.part, c.placementID, c.canvas, c.area, c.scope, c.states, c.dynamicType, c.colorScheme);
}
}  // namespace

// Borrows the context, so the key must not outlive it. Contexts that CacheKeyEqual treats as equal
// must hash alike, including widths 0 and -0 and any two NaNs.
StyleResolver::CacheKey::CacheKey(const StyleContext& c, std::int64_t digest)
    : context(&c),
      layersDigest(digest),
      hash((std::hash<StyleContext>{}(c) ^ static_cast<std::size_t>(digest)) * 0x9e3779b97f4a7c15ull) {}

StyleResolver::CacheKey StyleResolver::CacheKey::owning() const {
    CacheKey key = *this;
    // Copies of a stored key share this context, which keeps their raw pointer valid. The hash
    // carries over because the contents are the same.
    key.owned = std::make_shared<const StyleContext>(*context);
    key.context = key.owned.get();
    return key;
}

std::size_t StyleResolver::CacheKeyHash::operator()(const CacheKey& key) const { return key.hash; }

bool StyleResolver::CacheKeyEqual::operator()(const CacheKey& a, const CacheKey& b) const noexcept {
    double wa = a.context->width, wb = b.context->width;
    bool sameWidth = wa == wb || (std::isnan(wa) && std::isnan(wb));
    return sameWidth && a.layersDigest == b.layersDigest && allButWidth(*a.context) == allButWidth(*b.context);
}

StyleResolver::StyleResolver(std::vector<Stylesheet> layers, std::int64_t cacheCapacity)
    : layers_(std::move(layers)), capacity_(cacheCapacity >= 1 ? cacheCapacity : 1) {
    KeyedHasher hasher;
    for (const Stylesheet& sheet : layers_) {
        hasher.combine(std::string_view(sheet.id));
        hasher.combine(static_cast<std::uint64_t>(sheet.version));
    }
    digest_ = hasher.finalize();

    for (const Stylesheet& sheet : layers_) {
        for (const StyleRule& rule : sheet.rules) {
            std::optional<Selector> selector = Selector::parse(rule.select);
            // A rule that does not parse goes on neither list but still takes a slot below, so
            // positions follow rule order.
            if (!selector)
                collectedDiagnostics_.push_back("[" + sheet.id + "] unparseable selector \"" + rule.select +
                                                "\" \u2014 rule skipped");
            else if (selector->id)
                rulesByID_[*selector->id].push_back(parsedRules_.size());
            else
                rulesWithoutID_.push_back(parsedRules_.size());
            // Must come after the filing above, which reads size() as this rule's position and
            // still needs the selector that is moved here.
            parsedRules_.push_back(ParsedRule{sheet.id, std::move(selector), rule.select, rule.when, rule.style});
        }
    }
}

StyleBlock StyleResolver::merge(const StyleContext& context) const {
    // The candidate lists are each in rule order and disjoint; walk them together in that order.
    static const std::vector<std::size_t> none;
    auto rulesFor = [&](const std::string& id) -> const std::vector<std::size_t>& {
        auto it = rulesByID_.find(id);
        return it == rulesByID_.end() ? none : it->second;
    };
    // For id "a" in scope "settings" these are the rules without an id, those for "a" and those
    // for "settings.a".
    const std::vector<std::size_t>* lists[3] = {&rulesWithoutID_, &rulesFor(context.id),
                                                context.scope ? &rulesFor(*context.scope + "." + context.id) : &none};
    std::size_t next[3] = {0, 0, 0};

    std::optional<StyleBlock> block;
    for (;;) {
        int pick = -1;
        // Picks the smallest unread position: lists {0, 5}, {1} and {2} are read as 0, 1, 2, 5.
        // The order matters because overlay lets the last rule win.
        for (int l = 0; l < 3; ++l)
            if (next[l] < lists[l]->size() && (pick < 0 || (*lists[l])[next[l]] < (*lists[pick])[next[pick]])) pick = l;
        if (pick < 0) break;
        const ParsedRule& rule = parsedRules_[(*lists[pick])[next[pick]++]];
        // The lists narrow by id alone, so the whole selector still has to match. It is present
        // here, since only parsed rules are listed.
        if (!rule.selector->matches(context)) continue;
        if (rule.when && !rule.when->matches(context)) continue;
        if (block)
            StyleFields::overlay(*block, rule.style);
        else
            block = rule.style;
    }
    return block ? block->clamped() : StyleBlock{}.clamped();
}

StyleBlock StyleResolver::resolve(const StyleContext& context) const {
    const CacheKey key(context, digest_);
    std::shared_ptr<const StyleBlock> cached;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The shared pointer keeps the block alive if another thread evicts its entry before the
        // copy is made.
        if (auto hit = cache_.get(key)) cached = std::move(*hit);
    }
    if (cached) return *cached;  // copied outside the lock
    merges_.fetch_add(1, std::memory_order_relaxed);
    // Two threads that miss the same key may both merge it; their blocks are equal, so it does not
    // matter which store comes last.
    auto block = std::make_shared<const StyleBlock>(merge(context));
    CacheKey stored = key.owning();
    {
        std::lock_guard<std::mutex> guard(lock_);
        cache_.set(stored, block);
        // removeOldest gives nothing only on an empty cache; stop then rather than spin.
        while (cache_.count() > static_cast<std::size_t>(capacity_))
            if (!cache_.removeOldest()) break;
    }
    return *block;
}

std::vector<std::string> StyleResolver::diagnostics() const {
    std::lock_guard<std::mutex> guard(lock_);
    return collectedDiagnostics_;
}

std::size_t StyleResolver::cachedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cache_.count();
}

}  // namespace VeltraneKernel
