/*
 * Reads a header into challenges with one cursor, and looks up parameters in the result.
 * parse_www_authenticate takes a scheme, then looks one token ahead to decide between a token68
 * and auth-params, and sets the cursor back so that the chosen branch reads the text itself.
 * Reader holds the position that the helpers share, and a grammar error drops the challenges read
 * so far. challenge_param works on the finished list alone.
 */
#include "mcp/www_authenticate.h"

namespace vantorelle::runtime::mcp {

namespace {

// The characters of an HTTP token. "=", ",", "/" and the double quote are not among them, so a
// token stops in front of each.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Has "/" where a token has not. "=" is left out because it may only stand at the end of a
// token68, where the parser reads it in a loop of its own.
bool is_token68_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// A cursor over the header; every step moves forward, so the whole read is linear.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_at >= m_text.size(); }
    // The '\0' at the end matches no token character, quote, comma or "=", so callers can test it
    // without asking at_end first.
    char peek() const { return at_end() ? '\0' : m_text[m_at]; }
    std::size_t position() const { return m_at; }
    // Also moves forward: skip_separators and the token68 loops step over one character with it.
    void rewind(std::size_t at) { m_at = at; }

    // Skips spaces and tabs; answers how many.
    std::size_t skip_space() {
        std::size_t start = m_at;
        while (!at_end() && is_space(m_text[m_at])) ++m_at;
        return m_at - start;
    }

    // Empty when no token character stands here. The view points into the header's text and must
    // not outlive it.
    std::string_view token() {
        std::size_t start = m_at;
        while (!at_end() && is_tchar(m_text[m_at])) ++m_at;
        return m_text.substr(start, m_at - start);
    }

    // A quoted string after its opening quote was seen; nullopt when it never closes or holds a
    // control character.
    std::optional<std::string> quoted() {
        ++m_at;  // the opening quote
        std::string out;
        while (!at_end()) {
            char c = m_text[m_at++];
            if (c == '"') return out;
            // The character after a backslash is taken as it is, so \" does not close the string.
            // It still goes through the control character check below.
            if (c == '\\') {
                if (at_end()) return std::nullopt;
                c = m_text[m_at++];
            }
            auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7f) return std::nullopt;
            out += c;
        }
        return std::nullopt;
    }

    // After a token: "=" (spaces around it allowed) followed by a value, which makes it an
    // auth-param. Leaves the cursor on the value when so, else where it was.
    bool param_follows() {
        std::size_t start = m_at;
        skip_space();
        if (peek() == '=') {
            ++m_at;
            skip_space();
            // A value must begin here, which keeps token68 padding apart from a parameter: in
            // "abc==" a second "=" follows, and in "abc=" nothing does, so both answer false.
            if (peek() == '"' || is_tchar(peek())) return true;
        }
        m_at = start;
        return false;
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

// Skips spaces and empty list elements; answers whether a comma was among them.
bool skip_separators(Reader& r) {
    bool comma = false;
    for (;;) {
        r.skip_space();
        if (r.peek() != ',') return comma;
        comma = true;
        r.rewind(r.position() + 1);
    }
}

}  // namespace

std::optional<std::vector<AuthChallenge>> parse_www_authenticate(std::string_view header) {
    if (header.size() > kMaxChallengeText) return std::nullopt;
    std::vector<AuthChallenge> out;
    Reader r(header);
    // Leading commas are empty list elements; a header of nothing but commas and spaces gives an
    // empty list, not nullopt.
    skip_separators(r);
    while (!r.at_end()) {
        std::string_view scheme = r.token();
        if (scheme.empty()) return std::nullopt;
        AuthChallenge challenge{lower(scheme), {}, {}};
        bool spaced = r.skip_space() > 0;
        // A scheme standing alone, as in "Negotiate, Basic realm=x", is a whole challenge.
        if (r.at_end() || r.peek() == ',') {
            out.push_back(std::move(challenge));
            skip_separators(r);
            continue;
        }
        if (!spaced) return std::nullopt;
        // A token68 or the first auth-param.
        std::size_t start = r.position();
        std::string_view name = r.token();
        if (!name.empty() && r.param_follows()) {
            // Only a look ahead: the loop below reads this first parameter again, like the ones
            // after it.
            r.rewind(start);
        } else {
            r.rewind(start);
            std::size_t end = start;
            while (!r.at_end() && is_token68_char(r.peek())) r.rewind(++end);
            if (end == start) return std::nullopt;
            while (!r.at_end() && r.peek() == '=') r.rewind(++end);
            challenge.token68 = std::string(header.substr(start, end - start));
            r.skip_space();
            if (!r.at_end() && r.peek() != ',') return std::nullopt;
            out.push_back(std::move(challenge));
            skip_separators(r);
            continue;
        }
        // Auth-params until the text ends or a token without "=" starts the next challenge.
        for (;;) {
            std::size_t at = r.position();
            std::string_view param = r.token();
            // After a comma, only what follows the token tells a parameter from a new scheme. In
            // `Basic realm="a", Bearer scope="b"`, "Bearer" is followed by "s" and not "=", so the
            // cursor returns to it and the outer loop reads it as a scheme.
            if (param.empty() || !r.param_follows()) {
                // No token at the end of the text is just a trailing comma; anywhere else it is a
                // character that cannot start a parameter or a scheme.
                if (param.empty() && !r.at_end()) return std::nullopt;
                r.rewind(at);
                break;
            }
            std::string value;
            if (r.peek() == '"') {
                auto text = r.quoted();
                if (!text) return std::nullopt;
                value = std::move(*text);
            } else {
                value = std::string(r.token());
            }
            challenge.params.emplace_back(lower(param), std::move(value));
            r.skip_space();
            if (r.at_end()) break;
            if (r.peek() != ',') return std::nullopt;
            skip_separators(r);
        }
        out.push_back(std::move(challenge));
    }
    return out;
}

std::string challenge_param(const std::vector<AuthChallenge>& challenges, std::string_view scheme, std::string_view name) {
    // Points into `challenges`, so a parameter found with an empty value differs from none found:
    // it ends the search in the asked scheme and the second pass does not run.
    auto find = [&](bool any_scheme) -> const std::string* {
        for (const AuthChallenge& c : challenges) {
            if (!any_scheme && !equal_ignoring_case(c.scheme, scheme)) continue;
            for (const auto& [key, value] : c.params)
                if (equal_ignoring_case(key, name)) return &value;
        }
        return nullptr;
    };
    if (const std::string* v = find(false)) return *v;
    if (const std::string* v = find(true)) return *v;
    return {};
}

}  // namespace vantorelle::runtime::mcp
