/*
 * Chooses how WebKit draws, from whether a GPU render device is available, and switches WebKit
 * features on in a settings object. choose_rendering has to run before WebKit reads its
 * environment: it stores the choice, sets the variables and returns the description. The web
 * features in that choice are not applied by it; they take effect when passed to
 * enable_web_features.
 */
#include "framework/rendering.h"

#include "platform/environment.h"
#include "platform/gpu.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

namespace vantorelle::framework {

namespace {

// Written by choose_rendering without a lock, which is why that call comes before other threads
// exist.
Rendering g_chosen;

// Calls `found` with each of `features` this WebKit has; answers the others.
template <typename Found>
std::vector<std::string> each_web_feature(const std::vector<std::string>& features, Found found) {
    // Starts with all the names and loses one entry per feature found, so a name listed twice is
    // still answered once as missing.
    std::vector<std::string> missing = features;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        const char* id = webkit_feature_get_identifier(feature);
        auto wanted = std::find(missing.begin(), missing.end(), id ? id : "");
        if (wanted == missing.end()) continue;
        found(feature);
        missing.erase(wanted);
    }
    // The features belong to the list, so it is released only after the last one has been used.
    webkit_feature_list_unref(all);
    return missing;
}

}  // namespace

Rendering rendering_for(bool gpu_available) {
    if (gpu_available) return {{}, {}, "a GPU render device is available: WebKit's own rendering"};
    return {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}},
            {"UseDamagingInformationForCompositing"},
            "no GPU render device: the web view paints on the processor and composites what changed"};
}

void apply_rendering(const Rendering& rendering) {
    // For this process and the web view's; programs the host starts do not inherit them.
    for (const auto& [name, value] : rendering.environment) platform::set_own_variable(name, value);
}

std::string choose_rendering() {
    g_chosen = rendering_for(platform::gpu_render_device_available());
    apply_rendering(g_chosen);
    return g_chosen.description;
}

const Rendering& chosen_rendering() { return g_chosen; }

std::vector<std::string> enable_web_features(WebKitSettings* settings, const std::vector<std::string>& features) {
    return each_web_feature(features, [&](WebKitFeature* feature) { webkit_settings_set_feature_enabled(settings, feature, TRUE); });
}

std::vector<std::string> missing_web_features(const std::vector<std::string>& features) {
    // Matches need no action here; only the leftover names matter.
    return each_web_feature(features, [](WebKitFeature*) {});
}

}  // namespace vantorelle::framework
