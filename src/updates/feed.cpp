/*
 * Turns the text of an update feed into a Release for one target, or into an error text that names
 * the first thing wrong. parse_feed bounds and parses the JSON, reads the release's own members,
 * then picks the target's package and checks its address, size and signature in that order.
 * Relative addresses go through resolve_reference. Nothing is downloaded or verified here: the
 * signature is only parsed.
 */
#include "updates/feed.h"

#include "base/json.h"
#include "base/url.h"
#include "updates/minisign.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>

namespace vantorelle::updates {

namespace {

// An absent member and a null one count as the same: an error when required, otherwise an empty
// string. A member of another type is an error even when optional.
Result<std::string, std::string> string_member(const json& object, const char* name, bool required) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        if (required) return Err{fmt::format("the update feed has no \"{}\"", name)};
        return std::string();
    }
    if (!it->is_string()) return Err{fmt::format("the update feed's \"{}\" is not a string", name)};
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
    // c_str() would end at an embedded NUL, and curl would then resolve a shorter text than the
    // feed holds.
    if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a relative reference on a URL handle resolves it against what is there.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    // Copied before curl_free, as the text belongs to curl's allocator.
    std::string out(text);
    curl_free(text);
    return out;
}

Result<std::optional<Release>, std::string> parse_feed(std::string_view text, const std::string& feed_url,
                                                       std::string_view target) {
    // The feed nests three levels (the release, its packages, one package); 16 leaves room for
    // members a later feed adds.
    auto read = parse_json_bounded(text, JsonLimits{kFeedDepth, kFeedLimit});
    if (!read) {
        // not_json leaves the switch and shares the message given for a document that is not an
        // object.
        switch (read.error()) {
            case JsonFault::too_long: return Err{std::string("the update feed is too large")};
            case JsonFault::too_deep: return Err{std::string("the update feed nests too deeply")};
            case JsonFault::not_json: break;
        }
        return Err{std::string("the update feed is not a JSON object")};
    }
    const json doc = std::move(read).value();
    if (!doc.is_object()) return Err{std::string("the update feed is not a JSON object")};

    Release release;
    release.version = TRY(string_member(doc, "version", true));
    auto version = parse_semver(release.version);
    if (!version) return Err{fmt::format("the update feed's version: {}", version.error())};
    release.semver = std::move(version).value();
    release.notes = TRY(string_member(doc, "notes", false));
    release.published = TRY(string_member(doc, "published", false));

    auto packages = doc.find("packages");
    if (packages == doc.end() || !packages->is_object()) return Err{std::string("the update feed has no \"packages\" object")};
    auto entry = packages->find(std::string(target));
    // A missing target is a success without a release. The version has been checked by now, so a
    // bad one fails for such a target too.
    if (entry == packages->end()) return std::optional<Release>();
    if (!entry->is_object()) return Err{fmt::format("the update feed's package for {} is not an object", target)};

    std::string reference = TRY(string_member(*entry, "url", true));
    auto resolved = resolve_reference(feed_url, reference);
    if (!resolved) return Err{fmt::format("the package address {} is not a URL", reference)};
    // Only https downloads, whatever else the address could name (file:, ftp:, http:).
    if (!resolved->starts_with("https://")) return Err{fmt::format("the package address {} is not https", *resolved)};
    // Curl and parse_url must both accept the address; the normalized form is what the release
    // carries.
    auto parsed = parse_url(*resolved);
    if (!parsed || parsed->scheme != "https") return Err{fmt::format("the package address {} is not a URL", reference)};
    release.url = parsed->normalized;

    auto size = entry->find("size");
    // Only a non-negative JSON integer passes; -5 and the string "12" both end here.
    if (size == entry->end() || !size->is_number_unsigned())
        return Err{fmt::format("the update feed's package for {} has no size", target)};
    release.size = size->get<std::uint64_t>();
    // A package of exactly kPackageLimit bytes, 2 GiB, is still accepted.
    if (release.size == 0 || release.size > kPackageLimit)
        return Err{fmt::format("the package's size {} is outside what the updater accepts", release.size)};

    release.signature = TRY(string_member(*entry, "signature", true));
    // A signature that cannot be read fails the check, not a later install.
    if (auto sig = parse_signature(release.signature); !sig)
        return Err{fmt::format("the package's signature: {}", sig.error())};
    return std::optional<Release>(std::move(release));
}

}  // namespace vantorelle::updates
