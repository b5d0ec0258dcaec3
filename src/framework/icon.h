#pragma once
// Icons as the host uses them: PNG files checked (icon_check.h) and decoded into pixels once,
// when the hosting manifest's record is built.

#include <span>
#include <string>

#include "base/result.h"
#include "framework/context.h"

namespace vantorelle::framework {

// Decodes each PNG (refused as icon_problem says) into one image of the icon; smallest first.
Result<Icon, std::string> load_icon(std::span<const std::span<const unsigned char>> pngs);

// The record's default window icon: the icon, or the process ends with the reason (an icon the
// build let through but this host cannot use is a broken build).
Icon load_default_window_icon(std::span<const std::span<const unsigned char>> pngs);

}  // namespace vantorelle::framework
