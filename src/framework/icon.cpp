/*
 * Turns PNG bytes into tightly packed RGBA images and picks among them by size. Each file passes
 * the header check before the decoder sees it, and the first failure refuses the whole icon.
 * Loading sorts the images by width, and the lookup by size depends on that order.
 */
#include "framework/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "framework/icon_check.h"

namespace vantorelle::framework {

namespace {

Result<IconImage, std::string> decode_png(std::span<const unsigned char> png) {
    if (auto problem = icon_problem(png)) return Err{*problem};
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) {
        std::string text = error ? error->message : "no PNG decoder";
        if (error) g_error_free(error);
        return Err{"cannot decode the icon: " + text};
    }
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // A loader has to be closed before its last reference goes, even after a failed write. The
    // error is passed only when the write succeeded, because a failed write has already filled it.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!decoded) {
        std::string text = error ? error->message : "the image is damaged";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return Err{"cannot decode the icon: " + text};
    }
    // Every image as 8-bit RGBA, whatever the file held.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    // The loader owns the decoded image, so it may go only now that the RGBA copy exists.
    g_object_unref(loader);
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
        if (rgba) g_object_unref(rgba);
        return Err{std::string("cannot decode the icon: not 8-bit colour")};
    }
    IconImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    // Rows are copied one by one because the decoder may pad them: at width 3 a row is 12 bytes,
    // whatever the stride is.
    const auto row = static_cast<std::size_t>(image.width) * 4;
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.resize(row * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.rgba.data() + row * static_cast<std::size_t>(y), pixels + stride * static_cast<std::size_t>(y), row);
    g_object_unref(rgba);
    return image;
}

}  // namespace

// The pointer leads into `images` and is good only while that vector stays unchanged.
const IconImage* Icon::nearest(int size) const {
    for (const auto& image : images)
        if (image.width >= size) return &image;
    return images.empty() ? nullptr : &images.back();
}

Result<Icon, std::string> load_icon(std::span<const std::span<const unsigned char>> pngs) {
    Icon icon;
    for (const auto& png : pngs) icon.images.push_back(TRY(decode_png(png)));
    // Images of equal width end up in no particular order.
    std::sort(icon.images.begin(), icon.images.end(), [](const IconImage& a, const IconImage& b) { return a.width < b.width; });
    return icon;
}

Icon load_default_window_icon(std::span<const std::span<const unsigned char>> pngs) {
    auto icon = load_icon(pngs);
    if (!icon) fatal(icon.error().c_str());
    return std::move(icon.value());
}

}  // namespace vantorelle::framework
