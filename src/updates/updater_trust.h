#pragma once
// The updater's extra TLS trust anchor: a development build trusts the dev service's test CA
// for its feed. A release build has none and trusts the system's anchors only.

#include <optional>
#include <string>

namespace vantorelle::updates {

std::optional<std::string> extra_trust_anchor();

}  // namespace vantorelle::updates
