#pragma once
// Stylesheets (an id, a version and ordered rules) and the resolver that stacks them as layers and
// answers one merged, clamped style block per element, caching the answers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeltraneKernel/Core/LRUCache.h"
#include "VeltraneKernel/Style/StyleBlock.h"
#include "VeltraneKernel/Style/StyleSelector.h"

namespace VeltraneKernel {

struct StyleRule {
    // Parsed only by a resolver: a text that does not parse decodes and is reported there.
    std::string select;
    std::optional<StyleCondition> when{};
    StyleBlock style{};

    bool operator==(const StyleRule&) const = default;

    // "select" and "style" required, "when" may be missing or null.
    static StyleRule decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

struct Stylesheet {
    std::string id;
    std::int64_t version = 1;
    std::vector<StyleRule> rules{};

    bool operator==(const Stylesheet&) const = default;

    // Version 1, no rules.
    static Stylesheet empty(std::string id) { return Stylesheet{std::move(id), 1, {}}; }

    // "id", "version" (an integer) and "rules" (an array, may be empty), all required.
    static Stylesheet decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

// Shared by any number of threads. Later layers and, within a layer, later rules win field by field;
// selectors carry no specificity.
class StyleResolver {
public:
    static constexpr std::int64_t defaultCacheCapacity = 256;

    // First layer lowest. A capacity below 1 is taken as 1.
    explicit StyleResolver(std::vector<Stylesheet> layers, std::int64_t cacheCapacity = defaultCacheCapacity);
    StyleResolver(const StyleResolver&) = delete;
    StyleResolver& operator=(const StyleResolver&) = delete;

    const std::vector<Stylesheet>& layers() const { return layers_; }
    std::int64_t capacity() const { return capacity_; }
    // Over each layer's id and version, in order; comparable within one process only.
    std::int64_t digest() const { return digest_; }

    // The blocks of every matching rule merged in order and clamped; the clamped empty block when no
    // rule matches. Never fails.
    StyleBlock resolve(const StyleContext& context) const;

    // One line per rule whose selector does not parse, collected at construction.
    std::vector<std::string> diagnostics() const;

    // Statistics: merges run so far (one per cache miss) and entries cached now.
    std::int64_t mergeCount() const { return merges_.load(std::memory_order_relaxed); }
    std::size_t cachedCount() const;

private:
    struct ParsedRule {
        std::string sheetID;
        std::optional<Selector> selector;
        std::string rawSelect;
        std::optional<StyleCondition> when;
        StyleBlock style;
    };

    // Two widths are the same key when numerically equal or both NaN, so every key equals itself. A
    // key for a lookup refers to the caller's context; a stored key holds its own copy. The hash is
    // worked out once, before the lock is taken.
    struct CacheKey {
        std::shared_ptr<const StyleContext> owned;
        const StyleContext* context;
        std::int64_t layersDigest;
        std::size_t hash;

        CacheKey(const StyleContext& context, std::int64_t layersDigest);
        // The same key over its own copy of the context.
        CacheKey owning() const;
    };
    // Not noexcept, so that the index keeps each entry's hash beside it.
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };
    struct CacheKeyEqual {
        bool operator()(const CacheKey& a, const CacheKey& b) const noexcept;
    };

    std::vector<Stylesheet> layers_;
    std::int64_t capacity_;
    std::int64_t digest_;
    std::vector<ParsedRule> parsedRules_;
    mutable std::mutex lock_;
    mutable LRUCache<CacheKey, std::shared_ptr<const StyleBlock>, CacheKeyHash, CacheKeyEqual> cache_;
    std::vector<std::string> collectedDiagnostics_;
    mutable std::atomic<std::int64_t> merges_{0};
    // Positions in parsedRules_ of the rules a context may match: those whose selector names no id,
    // and by id those that name one (a selector id matches only the context's id or scope.id).
    std::vector<std::size_t> rulesWithoutID_;
    std::unordered_map<std::string, std::vector<std::size_t>> rulesByID_;

    StyleBlock merge(const StyleContext& context) const;
};

}  // namespace VeltraneKernel
