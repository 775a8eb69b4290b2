#include "ostrel/ui/services/icon_image.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ostrel/ui/services/tracker_icons.hpp"

namespace ostrel::ui {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct BufferFree {
    void operator()(gchar* buffer) const { g_free(buffer); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ImageKind {
    std::string_view magic;
    const char* loader;
    // Whether the loader reports every row it decodes, so that an image cut
    // short is told from a whole one. A GIF reports frames, which may cover
    // only part of the picture.
    bool reports_rows;
};

// Only these loaders ever see a downloaded file: the library would
// otherwise pick one by sniffing, and among the installed ones are SVG,
// TIFF and other formats no site icon needs.
constexpr ImageKind IMAGE_KINDS[] = {
    {"\x89PNG\r\n\x1a\n", "png", true},
    {"GIF87a", "gif", false},
    {"GIF89a", "gif", false},
    {"\xff\xd8\xff", "jpeg", true},
    {std::string_view("\0\0\1\0", 4), "ico", true},
};

const ImageKind* kind_of(std::string_view bytes)
{
    for (const auto& kind : IMAGE_KINDS)
        if (bytes.starts_with(kind.magic)) return &kind;
    return nullptr;
}

std::string error_text(const ErrorPtr& error)
{
    return error && error->message ? error->message : "unknown error";
}

bool too_large(int width, int height)
{
    return width > MAX_ICON_SOURCE_PIXELS || height > MAX_ICON_SOURCE_PIXELS;
}

struct Progress {
    int width = 0;
    int height = 0;
    // The lowest row decoded so far, plus one.
    int rows = 0;
};

// Runs once the header is read and before any pixel memory is allocated:
// asking for a size of 0 by 0 makes every loader stop there.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data)
{
    auto* progress = static_cast<Progress*>(data);
    progress->width = width;
    progress->height = height;
    if (too_large(width, height)) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The pixel memory is not cleared by the library: rows a short file never
// reaches would otherwise carry whatever the process had there before into
// the stored icon.
void on_area_prepared(GdkPixbufLoader* loader, gpointer)
{
    if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) gdk_pixbuf_fill(image, 0);
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data)
{
    auto* progress = static_cast<Progress*>(data);
    progress->rows = std::max(progress->rows, y + height);
}

// The first image of the file, owned by the caller.
ObjectPtr<GdkPixbuf> decode(std::string_view bytes, const ImageKind& kind)
{
    GError* raw_error = nullptr;
    const ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(kind.loader, &raw_error));
    ErrorPtr error(raw_error);
    if (!loader) throw InvalidIconError(fmt::format("cannot read {} images: {}", kind.loader, error_text(error)));
    Progress seen;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &seen);
    g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_area_prepared), nullptr);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &seen);

    // A loader must be closed whatever happened, or it complains as it goes.
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw_error);
    error.reset(raw_error);
    raw_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    if (!error) error.reset(raw_error);
    if (too_large(seen.width, seen.height))
        throw InvalidIconError(fmt::format("icon too large: {}x{}", seen.width, seen.height));
    if (!written || !closed)
        throw InvalidIconError(fmt::format("not a valid {} image: {}", kind.loader, error_text(error)));
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!image) throw InvalidIconError("the icon holds no image");
    if (kind.reports_rows && seen.rows < gdk_pixbuf_get_height(image))
        throw InvalidIconError(fmt::format("the {} image is cut short", kind.loader));
    return ObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(image)));
}

ObjectPtr<GdkPixbuf> scaled_to_icon(ObjectPtr<GdkPixbuf> image)
{
    const int width = gdk_pixbuf_get_width(image.get());
    const int height = gdk_pixbuf_get_height(image.get());
    if (too_large(width, height)) throw InvalidIconError(fmt::format("icon too large: {}x{}", width, height));
    if (width <= ICON_SIZE && height <= ICON_SIZE) return image;
    ObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(image.get(), ICON_SIZE, ICON_SIZE, GDK_INTERP_HYPER));
    if (!scaled) throw InvalidIconError("cannot scale the icon");
    return scaled;
}

std::string png_bytes(GdkPixbuf* image)
{
    gchar* raw_buffer = nullptr;
    gsize size = 0;
    GError* raw_error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(image, &raw_buffer, &size, "png", &raw_error, nullptr);
    const std::unique_ptr<gchar, BufferFree> buffer(raw_buffer);
    const ErrorPtr error(raw_error);
    if (!saved) throw InvalidIconError("cannot encode the icon as PNG: " + error_text(error));
    return std::string(buffer.get(), size);
}

}  // namespace

std::string icon_to_png(std::string_view bytes)
{
    if (bytes.empty()) throw InvalidIconError("empty icon");
    const ImageKind* kind = kind_of(bytes);
    if (!kind) throw InvalidIconError("not a PNG, GIF, JPEG or ICO image");
    const auto image = scaled_to_icon(decode(bytes, *kind));
    return png_bytes(image.get());
}

}  // namespace ostrel::ui
