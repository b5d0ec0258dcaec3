/*
 * Parses semantic versions strictly and writes them back as text. The parser cuts from the right,
 * first the build metadata at "+", then the pre-release at "-", and reads what remains as three
 * numbers. Helpers return only the reason for a failure, and parse_semver puts the offending text
 * in front of it.
 */
#include "updates/semver.h"

#include <fmt/format.h>

namespace vantorelle::updates {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty text, so in "1..0" the minor part is reported as not a number.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

Result<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
    if (!all_digits(part)) return Err{fmt::format("the {} version is not a number", what)};
    if (part.size() > 1 && part[0] == '0') return Err{fmt::format("the {} version has a leading zero", what)};
    // The largest 19-digit number is below 2^64 (about 1.8e19), so stoull cannot overflow and
    // throw here. Every 20-digit number is refused, even one that would fit.
    if (part.size() > 19) return Err{fmt::format("the {} version is too large", what)};
    return static_cast<std::uint64_t>(std::stoull(std::string(part)));
}

Result<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool numeric_rule,
                                                                std::string_view what) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        // After a trailing dot, start equals the length and substr gives an empty view, so "rc."
        // is refused like "rc..1".
        std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return Err{fmt::format("the {} has an empty identifier", what)};
        for (char c : id)
            if (!is_identifier_char(c)) return Err{fmt::format("the {} holds a character other than letters, digits and -", what)};
        // Numeric pre-release identifiers have no leading zeros; build metadata may.
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
            return Err{fmt::format("a numeric {} identifier has a leading zero", what)};
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // An empty result stands for "no part yet", which works because parsed identifiers are
        // never empty.
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + join(pre_release);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

Result<SemVer, std::string> parse_semver(std::string_view text) {
    auto invalid = [&](const std::string& why) { return Err{fmt::format("{} is not a semantic version: {}", text, why)}; };
    if (text.empty()) return Err{std::string("an empty text is not a semantic version")};
    SemVer v;
    std::string_view rest = text;
    // The "+" has to be cut off first: build metadata may contain "-", and in "1.4.0+a-b" that
    // dash must not start a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), false, "build metadata");
        if (!build) return invalid(build.error());
        v.build = std::move(build).value();
        rest = rest.substr(0, plus);
    }
    // Only the first "-" separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
    // pre-release "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), true, "pre-release");
        if (!pre) return invalid(pre.error());
        v.pre_release = std::move(pre).value();
        rest = rest.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return invalid("it needs exactly major.minor.patch");
        auto n = parse_number(rest.substr(0, dot), names[i]);
        if (!n) return invalid(n.error());
        *fields[i] = *n;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return v;
}

// Identifiers compare as text, so the builds "001" and "1" count as different.
bool release_version_differs(const SemVer& running, const SemVer& release) { return !(running == release); }

}  // namespace vantorelle::updates
