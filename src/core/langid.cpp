// The language-identification interface: labels, allowed lists, candidates.
#include "core/langid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/role_common.h"

namespace ravlin {

ravlin_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                  const std::vector<std::string>& aliases, const char* family, LangidLabels& out) {
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(RAVLIN_LOG_ERROR, "%s: label table: %zu codes vs %zu names", family, codes.size(), names.size());
        return RAVLIN_ERR_GGUF_LOAD;
    }
    auto fail = [family](const char* what, const std::string& text) {
        log_msg(RAVLIN_LOG_ERROR, "%s: label table: %s '%s'", family, what, text.c_str());
        return RAVLIN_ERR_GGUF_LOAD;
    };
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return fail("empty code at index", std::to_string(i));
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return fail("duplicate code", codes[i]);
    }
    for (const std::string& entry : aliases) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= entry.size())
            return fail("malformed alias (want alias=code)", entry);
        const std::string alias = entry.substr(0, eq);
        const std::string code = entry.substr(eq + 1);
        auto it = index.find(code);
        if (it == index.end() || codes[static_cast<size_t>(it->second)] != code)
            return fail("alias names an unknown code", entry);
        const int32_t label = it->second;
        if (!index.emplace(alias, label).second) return fail("alias collides with a code or another alias", entry);
    }
    LangidLabels table;
    table.codes = std::move(codes);
    table.names = std::move(names);
    table.index = std::move(index);
    out = std::move(table);
    return RAVLIN_OK;
}

void masked_softmax(const std::vector<float>& logits, const std::vector<bool>* mask, std::vector<float>& out) {
    out.assign(logits.size(), 0.0f);
    if (logits.empty()) return;
    auto in = [mask](size_t i) { return !mask || (*mask)[i]; };
    double m = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < logits.size(); ++i)
        if (in(i)) m = std::max(m, static_cast<double>(logits[i]));
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (!in(i)) continue;
        out[i] = static_cast<float>(std::exp(static_cast<double>(logits[i]) - m));
        sum += out[i];
    }
    for (size_t i = 0; i < logits.size(); ++i)
        if (in(i)) out[i] = static_cast<float>(static_cast<double>(out[i]) / sum);
}

}  // namespace ravlin
