/*
 * Expands one URL text into a bounded, ordered list of alternative spellings and digests each of
 * them. The work starts in variants: the text and its trimmed form go into an OrderedSet, parse
 * cuts the trimmed form into pieces, addFull combines schemes, hosts, ports and endings, and
 * unwrapTracking supplies URLs carried inside, which pass through parse and addFull once more.
 * digestKeys hashes the finished list and digests turns those keys into hex. Order matters
 * throughout, because the set takes nothing more once it holds maxVariants texts.
 */
#include "VeltraneModels/Library/URLSpelling.h"

#include <algorithm>
#include <cstring>

#include "VeltraneKernel/Hashing/Hashing.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::URLSpelling {

namespace Unicode = VeltraneKernel::Unicode;

namespace {

// Lower case and without the dot, because looksLikeHost looks up the lower-cased last label.
// Without this table a file name such as "b.mp3" would pass for a host of two labels.
const std::unordered_set<std::string>& audioExtensions() {
    static const std::unordered_set<std::string> extensions{"mp3",  "m4a", "aac", "wav", "ogg",
                                                            "opus", "mp4", "m4v", "flac"};
    return extensions;
}

// Escapes written by encode have upper-case digits: a raw "é" becomes "%C3%A9".
constexpr char hexUpper[] = "0123456789ABCDEF";
// What encode leaves alone besides the unreserved characters. "?" is absent here because in a path
// it would start the query; "%" is in neither list, so a literal "%" becomes "%25".
constexpr std::string_view pathExtras = "!$&'()*+,;=/:@";
constexpr std::string_view queryExtras = "!$&'()*+,;=/:@?";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isASCIIHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isASCIIHexDigit has accepted: whatever is not 0-9 or a-f is taken for
// an upper-case letter.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Distinct texts in order of first insertion, at most maxVariants: the list, and an open-addressing
// table of positions in it (kept under half full).
class OrderedSet {
public:
    OrderedSet() { list_.reserve(32); }
    bool full() const { return list_.size() >= maxVariants; }
    void insert(std::string text) {
        if (full()) return;
        // The mask stands for a modulo, which holds only while the table size is a power of two.
        std::size_t slot = std::hash<std::string_view>{}(text) & (slots_.size() - 1);
        // Linear probing: the walk ends at an equal text or at the first empty slot, which then
        // receives the new one. It must end, since at most 400 of the 1024 slots are ever filled.
        for (; slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1))
            if (list_[slots_[slot] - 1] == text) return;
        list_.push_back(std::move(text));
        slots_[slot] = static_cast<std::uint16_t>(list_.size());
    }
    // Has to be the last call on the set: the slots keep their positions into a list that has been
    // moved out.
    std::vector<std::string> take() { return std::move(list_); }

private:
    static_assert(maxVariants * 2 <= 1024);
    std::vector<std::string> list_;
    std::array<std::uint16_t, 1024> slots_{};  // position + 1; 0 is empty
};

// Keeps the first of equal texts and the order of the rest, which decides the pairing in tails and
// the insertion order in addFull.
std::vector<std::string> uniqueStrings(std::vector<std::string> texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (std::string& text : texts)
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    return out;
}

// Percent-decoded as UTF-8; nullopt for a malformed escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // One bad escape gives up the whole text: in "100%.mp3" the "%" is followed by ".m".
        if (i + 2 >= text.size() || !isASCIIHexDigit(text[i + 1]) || !isASCIIHexDigit(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    // Checked after all bytes are in, since one character may span several escapes: "%c3%a9"
    // together make "é", while "%ff" fails.
    if (!Unicode::isValidUTF8(out)) return std::nullopt;
    return out;
}

// A text that cannot be decoded stands for itself, so percentForms still has something to encode:
// "100%.mp3" leads to "100%25.mp3".
std::string decoded(std::string_view text) { return percentDecoded(text).value_or(std::string(text)); }

std::string encode(std::string_view text, std::string_view extras) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        // Taken as unsigned, since a byte from 0x80 up could be a negative char, and shifting that
        // would give an index before the start of hexUpper.
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte) || extras.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += hexUpper[byte >> 4];
            out += hexUpper[byte & 15];
        }
    }
    return out;
}

// Works on the text as written, not on its decoding, so "%ff" still gives "%FF" although it is not
// UTF-8. Letters outside escapes keep their case.
std::string recaseEscapes(std::string_view text, bool upper) {
    std::string out(text);
    for (std::size_t i = 0; i + 2 < out.size(); ++i) {
        if (out[i] != '%' || !isASCIIHexDigit(out[i + 1]) || !isASCIIHexDigit(out[i + 2])) continue;
        for (std::size_t j = i + 1; j <= i + 2; ++j) {
            char& c = out[j];
            if (upper && c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        }
        i += 2;
    }
    return out;
}

// Up to five forms in a fixed order: as written, decoded, escaped again, upper-case hex,
// lower-case hex. Equal forms collapse into the earliest one and the later ones move up: "/a%20b"
// leaves two, itself and "/a b".
std::vector<std::string> percentForms(const std::string& text, std::string_view extras) {
    std::string plain = decoded(text);
    // Must be made before plain is moved into the list below.
    std::string escaped = encode(plain, extras);
    return uniqueStrings(
        {text, std::move(plain), std::move(escaped), recaseEscapes(text, true), recaseEscapes(text, false)});
}

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (std::string_view piece : pieces) out += piece;
    return out;
}

// Path-and-query endings of full spellings, from the path forms.
std::vector<std::string> tails(const std::vector<std::string>& pathForms, const std::optional<std::string>& query) {
    if (!query) return pathForms;
    const std::vector<std::string> queryForms = percentForms(*query, queryExtras);
    std::vector<std::string> out;
    // A path form goes alone, with the query form at its own position, and with the query as
    // written. Pairing by position keeps the list short: five forms on each side give 14 distinct
    // endings, where combining them all would give 30. Query forms beyond the last path form are
    // left out.
    for (std::size_t i = 0; i < pathForms.size(); ++i) {
        out.push_back(pathForms[i]);
        if (i < queryForms.size()) out.push_back(joined({pathForms[i], "?", queryForms[i]}));
        out.push_back(joined({pathForms[i], "?", *query}));
    }
    return uniqueStrings(std::move(out));
}

// Endings of host-only spellings, from the path forms.
std::vector<std::string> hostPathForms(std::vector<std::string> pathForms, const std::optional<std::string>& query) {
    if (query) {
        // Fixed before the loop, which appends to the vector it reads from.
        const std::size_t count = pathForms.size();
        for (std::size_t i = 0; i < count; ++i) pathForms.push_back(joined({pathForms[i], "?", *query}));
    }
    return uniqueStrings(std::move(pathForms));
}

// Inserts the combinations with the scheme outermost and the ending innermost, so a set that fills
// up loses the later schemes first. "http" and "https" are added whatever scheme was written: an
// ftp URL gets both. The host-only spellings come last and carry neither user nor port.
void addFull(const Parts& parts, OrderedSet& set) {
    std::vector<std::string> pathForms = percentForms(parts.path, pathExtras);
    const std::vector<std::string> endings = tails(pathForms, parts.query);
    const std::string lowerHost = Unicode::lowercased(parts.host);
    const std::vector<std::string> hosts = uniqueStrings({parts.host, lowerHost, Unicode::uppercased(parts.host)});
    for (const std::string& scheme : uniqueStrings(
             {parts.scheme, Unicode::lowercased(parts.scheme), Unicode::uppercased(parts.scheme), "http", "https"})) {
        const std::string lowerScheme = Unicode::lowercased(scheme);
        // With no port written the first two entries are equal, and uniqueStrings drops the
        // repeated authorities. The default port goes by the lower-cased scheme, so "HTTPS" gets
        // 443 too.
        std::vector<std::optional<std::string>> ports{parts.port, std::nullopt};
        if (lowerScheme == "http") ports.emplace_back("80");
        if (lowerScheme == "https") ports.emplace_back("443");
        std::vector<std::string> authorities;
        for (const std::string& host : hosts) {
            for (const auto& port : ports) {
                authorities.push_back(
                    joined({parts.userinfo ? std::string_view(*parts.userinfo) : "", parts.userinfo ? "@" : "", host,
                            port ? ":" : "", port ? std::string_view(*port) : ""}));
            }
        }
        for (const std::string& authority : uniqueStrings(std::move(authorities))) {
            for (const std::string& ending : endings) {
                if (set.full()) return;
                set.insert(joined({scheme, "://", authority, ending}));
            }
        }
    }
    // The path forms can be moved now, since the full endings have already been built from them.
    const std::vector<std::string> hostEndings = hostPathForms(std::move(pathForms), parts.query);
    for (const std::string& ending : hostEndings) set.insert(joined({lowerHost, ending}));
    for (const std::string& ending : hostEndings) set.insert(joined({parts.host, ending}));
}

// The byte offset of the first match. Only ASCII letters are folded, on both sides.
std::optional<std::size_t> findIgnoringCase(std::string_view text, std::string_view pattern) {
    auto it = std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), [](char a, char b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
    if (it == text.end()) return std::nullopt;
    return static_cast<std::size_t>(it - text.begin());
}

// Judges the first non-empty stretch between colons, so "cdn.example.com:8080" and
// "::cdn.example.com" are both judged by "cdn.example.com". That name needs two or more non-empty
// labels of ASCII letters, digits and hyphens, the last of them not an audio extension.
bool looksLikeHost(std::string_view piece) {
    std::string_view name = piece;
    for (std::size_t start = 0; start <= piece.size();) {
        const std::size_t colon = std::min(piece.find(':', start), piece.size());
        if (colon > start) {
            name = piece.substr(start, colon - start);
            break;
        }
        start = colon + 1;
    }
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() < 2) return false;
    for (std::string_view label : labels) {
        if (label.empty()) return false;
        for (char c : label)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return !audioExtensions().contains(Unicode::lowercased(labels.back()));
}

std::vector<std::string> unwrapTracking(const Parts& parts) {
    const std::string s = parts.query ? joined({parts.path, "?", *parts.query}) : parts.path;
    for (std::string_view scheme : {"https://", "http://"}) {
        const auto at = findIgnoringCase(s, scheme);
        if (at && *at > 0) return {s.substr(*at)};
    }
    if (!trackerHosts().contains(Unicode::lowercased(parts.host))) return {};
    std::vector<std::string_view> pieces;
    const std::string_view all = s;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t slash = std::min(all.find('/', start), all.size());
        if (slash > start) pieces.push_back(all.substr(start, slash - start));
        start = slash + 1;
    }
    // The first piece is passed over even when it looks like a host. Empty pieces were dropped by
    // the split, so doubled slashes collapse: "//a//cdn.example.com//e" gives "cdn.example.com/e".
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (!looksLikeHost(pieces[i])) continue;
        std::string rest(pieces[i]);
        for (std::size_t j = i + 1; j < pieces.size(); ++j) {
            rest += '/';
            rest += pieces[j];
        }
        // The path names no scheme here, so both are offered, https first.
        return {"https://" + rest, "http://" + rest};
    }
    return {};
}

// Number characters of other scripts pass as well, such as full-width digits, and the value is
// held to no range.
bool isPort(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = Unicode::next(text, i);
        if (!step || !Unicode::isNumeric(step->codePoint)) return false;
        i = step->next;
    }
    return true;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
    const std::size_t mark = text.find("://");
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    Parts parts;
    parts.scheme = std::string(text.substr(0, mark));
    for (char c : parts.scheme)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return std::nullopt;

    std::string_view rest = text.substr(mark + 3);
    rest = rest.substr(0, rest.find('#'));
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    std::string_view authority = rest;
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        parts.path = std::string(rest.substr(slash));
        authority = rest.substr(0, slash);
    }
    std::string_view hostAndPort = authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = std::string(authority.substr(0, at));
        hostAndPort = authority.substr(at + 1);
    }
    std::string_view host = hostAndPort;
    const std::size_t colon = hostAndPort.rfind(':');
    // A bracketed host contains colons of its own, so no port is cut from it. Elsewhere the last
    // colon decides: "h:1:2" gives host "h:1" and port "2".
    if (!hostAndPort.starts_with('[') && colon != std::string_view::npos) {
        const std::string_view port = hostAndPort.substr(colon + 1);
        // A colon with nothing behind it is dropped and the port stays unset.
        if (port.empty()) {
            host = hostAndPort.substr(0, colon);
        } else if (isPort(port)) {
            host = hostAndPort.substr(0, colon);
            parts.port = std::string(port);
        }
    }
    if (host.empty()) return std::nullopt;
    parts.host = std::string(host);
    return parts;
}

std::vector<std::string> variants(std::string_view url) {
    OrderedSet set;
    set.insert(std::string(url));
    const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(url);
    set.insert(std::string(trimmed));
    if (const auto parts = parse(trimmed)) {
        addFull(*parts, set);
        for (std::string& inner : unwrapTracking(*parts)) {
            if (set.full()) break;
            // Parsed before inner is moved into the set; the parts own their strings and outlive
            // the move.
            const auto innerParts = parse(inner);
            set.insert(std::move(inner));
            if (innerParts) addFull(*innerParts, set);
        }
    }
    return set.take();
}

std::vector<DigestKey> digestKeys(std::string_view url) {
    std::vector<DigestKey> keys;
    const std::vector<std::string> texts = variants(url);
    keys.reserve(texts.size());
    for (const std::string& text : texts) {
        const auto hash = VeltraneKernel::SHA256::digest(VeltraneKernel::bytesOf(text));
        DigestKey key;
        // Keeps the first 16 of the 32 bytes of the SHA-256.
        std::memcpy(key.data(), hash.data(), key.size());
        keys.push_back(key);
    }
    return keys;
}

std::unordered_set<std::string> digests(std::string_view url) {
    std::unordered_set<std::string> out;
    for (const DigestKey& key : digestKeys(url)) out.insert(VeltraneKernel::hexString(key));
    return out;
}

// Copied with memcpy because the bytes need not be aligned for a std::size_t. The value depends on
// the machine's byte order, so it serves tables in memory, not stored data.
std::size_t DigestKeyHash::operator()(const DigestKey& key) const noexcept {
    // The bytes are a cryptographic digest already: any eight of them spread evenly.
    std::size_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
}

// Matched against the whole lower-cased host without its port: an entry does not cover its
// subdomains.
const std::unordered_set<std::string>& trackerHosts() {
    static const std::unordered_set<std::string> hosts{
        "dts.podtrac.com",
        "www.podtrac.com",
        "chtbl.com",
        "chrt.fm",
        "pdst.fm",
        "pscrb.fm",
        "op3.dev",
        "mgln.ai",
        "arttrk.com",
        "clrtpod.com",
        "pdrl.fm",
        "2.gum.fm",
        "pfx.vpixl.com",
        "prfx.byspotify.com",
        "verifi.podscribe.com",
    };
    return hosts;
}

}  // namespace VeltraneModels::URLSpelling
