#include "VeltraneModels/Skips/Ordering.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::SkipsOrder {

namespace {

bool isASCII(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void sortUniqueCanonically(std::vector<std::string>& texts) {
    if (std::all_of(texts.begin(), texts.end(), isASCII)) {
        // ASCII is its own composed form, and bytes order as code points.
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        return;
    }
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        keyed.emplace_back(isASCII(texts[i]) ? texts[i] : VeltraneKernel::Unicode::canonicallyComposed(texts[i]), i);
    // Composed UTF-8 bytes order as their code points; equal keys keep the first text.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i)
        if (i == 0 || keyed[i].first != keyed[i - 1].first) out.push_back(std::move(texts[keyed[i].second]));
    texts = std::move(out);
}

}  // namespace VeltraneModels::SkipsOrder
