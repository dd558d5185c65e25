/*
 * Keeps the latest parsed document together with the video size and paints it on the overlay's
 * frames. overlay_attach hangs two signal handlers on the overlay element and a buffer probe on
 * the document pad, all three sharing one Overlay. The probe parses a document and swaps the
 * picture, the caps handler stores the size, and the draw handler copies both under the mutex
 * before it paints.
 */
#include "onvifoverlay.h"

#include <cairo.h>

#include <memory>
#include <mutex>
#include <string>

#include "onvifdraw.h"

GST_DEBUG_CATEGORY_STATIC (onvifoverlay_debug);
#define GST_CAT_DEFAULT onvifoverlay_debug

namespace onvifdraw {

namespace {

/* Shared by the overlay's signal handlers and the pad's probe. */
struct Overlay {
  std::mutex mutex;
  // Null before the first document and after one that does not parse; on_draw then paints nothing.
  // The Picture is const, so a frame can go on drawing its copy of the pointer while on_document
  // installs a new one.
  std::shared_ptr<const Picture> picture;       /* the latest document's */
  int width = 0;
  int height = 0;
};
using OverlayRef = std::shared_ptr<Overlay>;

void
release (gpointer data)
{
  delete static_cast<OverlayRef *> (data);
}

void
release_closure (gpointer data, GClosure *)
{
  release (data);
}

Overlay &
overlay_of (gpointer data)
{
  return **static_cast<OverlayRef *> (data);
}

void
on_caps_changed (GstElement *, GstCaps * caps, gpointer data)
{
  Overlay & self = overlay_of (data);
  const GstStructure *structure = gst_caps_get_structure (caps, 0);
  // A field missing from the caps leaves its zero, and draw returns at once for a size of zero.
  int width = 0, height = 0;
  gst_structure_get_int (structure, "width", &width);
  gst_structure_get_int (structure, "height", &height);
  std::lock_guard<std::mutex> lock (self.mutex);
  self.width = width;
  self.height = height;
}

void
on_draw (GstElement *, cairo_t * cr, guint64, guint64, gpointer data)
{
  Overlay & self = overlay_of (data);
  std::shared_ptr<const Picture> picture;
  int width, height;
  {
    std::lock_guard<std::mutex> lock (self.mutex);
    picture = self.picture;
    width = self.width;
    height = self.height;
  }
  /* Drawn outside the lock: a new document never waits for a frame. */
  if (picture)
    draw (cr, width, height, *picture);
}

// Returns GST_PAD_PROBE_OK on each path, so the buffer travels on downstream even when it cannot
// be mapped or parsed.
GstPadProbeReturn
on_document (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  Overlay & self = overlay_of (data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    GST_WARNING_OBJECT (pad, "cannot map a document");
    return GST_PAD_PROBE_OK;
  }
  std::string error;
  std::optional<Picture> read = parse (std::string_view (
          reinterpret_cast<const char *> (map.data), map.size), error);
  // Unmapped only after parse, which reads straight from the mapped memory.
  gst_buffer_unmap (buffer, &map);
  if (!read)
    GST_WARNING_OBJECT (pad, "document not drawn: %s", error.c_str ());
  auto picture = read ? std::make_shared<const Picture> (std::move (*read))
      : nullptr;
  std::lock_guard<std::mutex> lock (self.mutex);
  self.picture = std::move (picture);
  return GST_PAD_PROBE_OK;
}

}  // namespace

void
overlay_attach (GstElement * overlay, GstPad * documents)
{
  g_return_if_fail (GST_IS_ELEMENT (overlay));
  g_return_if_fail (GST_IS_PAD (documents));
  static std::once_flag registered;
  std::call_once (registered, [] {
    GST_DEBUG_CATEGORY_INIT (onvifoverlay_debug, "onvifoverlay", 0,
        "ONVIF documents drawn on video");
  });
  auto shared = std::make_shared<Overlay> ();
  // Each registration owns a separate heap-allocated reference, freed by its own destroy notify,
  // so the Overlay lives until the last of the three is gone.
  g_signal_connect_data (overlay, "caps-changed", G_CALLBACK (on_caps_changed),
      new OverlayRef (shared), release_closure,
      GConnectFlags (0));
  g_signal_connect_data (overlay, "draw", G_CALLBACK (on_draw),
      new OverlayRef (shared), release_closure,
      GConnectFlags (0));
  gst_pad_add_probe (documents, GST_PAD_PROBE_TYPE_BUFFER, on_document,
      new OverlayRef (shared), release);
}

}  // namespace onvifdraw
