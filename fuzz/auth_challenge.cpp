// The reader of a 401's WWW-Authenticate challenges: whatever it accepts, written again in the
// header's own grammar, reads back as the same challenges; and it reads no text past its cap.

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mcp/www_authenticate.h"

using namespace vantorelle::runtime::mcp;

namespace {

std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string written(const std::vector<AuthChallenge>& challenges) {
    std::string out;
    for (const AuthChallenge& c : challenges) {
        if (!out.empty()) out += ", ";
        out += c.scheme;
        if (!c.token68.empty()) {
            out += " " + c.token68;
            continue;
        }
        for (std::size_t i = 0; i < c.params.size(); ++i)
            out += (i == 0 ? " " : ", ") + c.params[i].first + "=" + quoted(c.params[i].second);
    }
    return out;
}

bool same(const std::vector<AuthChallenge>& a, const std::vector<AuthChallenge>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].scheme != b[i].scheme || a[i].token68 != b[i].token68 || a[i].params != b[i].params) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    auto challenges = parse_www_authenticate(header);
    if (header.size() > kMaxChallengeText) FUZZ_CHECK(!challenges);
    if (!challenges) return 0;
    for (const AuthChallenge& c : *challenges) {
        FUZZ_CHECK(!c.scheme.empty());
        FUZZ_CHECK(c.token68.empty() || c.params.empty());
        for (const auto& [name, value] : c.params) {
            FUZZ_CHECK(!name.empty());
            // What the server sent is what the caller reads, under any spelling of the names.
            std::string shouted = name;
            for (char& ch : shouted)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            const std::string found = challenge_param(*challenges, c.scheme, shouted);
            FUZZ_CHECK(found == challenge_param(*challenges, c.scheme, name));
        }
    }
    const std::string again = written(*challenges);
    if (again.size() <= kMaxChallengeText) {
        auto reread = parse_www_authenticate(again);
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(same(*challenges, *reread));
    }
    return 0;
}
