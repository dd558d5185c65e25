#include "draw/onvifoverlay.h"

#include <cairo.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "draw/onvifdraw.h"

GST_DEBUG_CATEGORY_STATIC (onvifoverlay_debug);
#define GST_CAT_DEFAULT onvifoverlay_debug

namespace onvifdraw {

namespace {

using PictureRef = std::shared_ptr<const Picture>;

/* A document that waits for the frame of its moment. */
struct Timed {
  GstClockTime running_time;
  PictureRef picture;           /* null: the document did not parse */
};

/* Documents waiting beyond this many (a video branch that stalls) are drawn
 * in the order they came, the oldest first, rather than held without end. */
constexpr std::size_t kMaxWaiting = 256;

/* Shared by the overlay's signal handlers and the pad's probe. */
struct Overlay {
  explicit Overlay (const OverlayOptions & options) : options (options)
  {
  }

  const OverlayOptions options;
  std::mutex mutex;
  PictureRef shown;             /* the newest document due by the last frame */
  std::deque<Timed> waiting;    /* in the order they came */
  /* Objects a rule event named, by ObjectId: until when they stay marked. */
  std::map<std::string, GstClockTime> marked_until;

  /* The picture for the frame at running time t: every document due by t
   * has its turn, the newest of them stays, with the objects that events
   * named within the mark duration marked. */
  PictureRef due (GstClockTime t)
  {
    while (!waiting.empty () && (!GST_CLOCK_TIME_IS_VALID (t)
            || waiting.front ().running_time <= t)) {
      shown = std::move (waiting.front ().picture);
      remember_marks (shown, waiting.front ().running_time);
      waiting.pop_front ();
    }
    return with_marks (shown, t);
  }

  void remember_marks (const PictureRef & picture, GstClockTime t)
  {
    if (!picture || options.mark_duration == 0 || !GST_CLOCK_TIME_IS_VALID (t))
      return;
    for (const Object & object : picture->objects)
      if (object.marked && !object.id.empty ())
        marked_until[object.id] = t + options.mark_duration;
  }

  PictureRef with_marks (const PictureRef & picture, GstClockTime t)
  {
    if (!picture || marked_until.empty () || !GST_CLOCK_TIME_IS_VALID (t))
      return picture;
    for (auto it = marked_until.begin (); it != marked_until.end ();)
      it = it->second < t ? marked_until.erase (it) : std::next (it);
    auto marked = std::make_shared<Picture> (*picture);
    for (Object & object : marked->objects)
      object.marked = object.marked || marked_until.count (object.id) > 0;
    return marked;
  }

  void add (GstClockTime t, PictureRef picture)
  {
    if (!GST_CLOCK_TIME_IS_VALID (t)) {
      waiting.clear ();
      shown = std::move (picture);
      return;
    }
    if (waiting.size () == kMaxWaiting) {
      shown = std::move (waiting.front ().picture);
      waiting.pop_front ();
    }
    waiting.push_back ( {t, std::move (picture)});
  }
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

/* The running time of a time stamp in the segment on pad; none when the
 * stream is not in time or the buffer has no time stamp. */
GstClockTime
running_time_on (GstPad * pad, GstClockTime timestamp)
{
  GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  GstClockTime time = GST_CLOCK_TIME_NONE;
  if (event) {
    const GstSegment *segment;
    gst_event_parse_segment (event, &segment);
    if (segment->format == GST_FORMAT_TIME)
      time = gst_segment_to_running_time (segment, GST_FORMAT_TIME, timestamp);
    gst_event_unref (event);
  }
  return time;
}

/* The frame's running time, from the overlay's input. */
GstClockTime
frame_running_time (GstElement * overlay, guint64 timestamp)
{
  GstPad *pad = gst_element_get_static_pad (overlay, "sink");
  if (!pad)
    return GST_CLOCK_TIME_NONE;
  const GstClockTime time = running_time_on (pad, timestamp);
  gst_object_unref (pad);
  return time;
}

void
on_draw (GstElement * overlay, cairo_t * cr, guint64 timestamp, guint64,
    gpointer data)
{
  Overlay & self = overlay_of (data);
  const GstClockTime frame_time = frame_running_time (overlay, timestamp);
  PictureRef picture;
  {
    std::lock_guard<std::mutex> lock (self.mutex);
    picture = self.due (frame_time);
  }
  /* The overlay draws on an image surface of the frame. */
  cairo_surface_t *frame = cairo_get_target (cr);
  const int width = cairo_image_surface_get_width (frame);
  const int height = cairo_image_surface_get_height (frame);
  /* Drawn outside the lock: a new document never waits for a frame. */
  if (self.options.rules)
    draw_rules (cr, width, height, *self.options.rules);
  if (picture)
    draw (cr, width, height, *picture);
}

GstPadProbeReturn
on_document (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  Overlay & self = overlay_of (data);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    /* A flush drops the documents that wait. */
    if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) ==
        GST_EVENT_FLUSH_STOP) {
      std::lock_guard<std::mutex> lock (self.mutex);
      self.waiting.clear ();
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  const GstClockTime time = running_time_on (pad, GST_BUFFER_PTS (buffer));
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    GST_WARNING_OBJECT (pad, "cannot map a document");
    return GST_PAD_PROBE_OK;
  }
  std::string error;
  std::optional<Picture> read = parse (std::string_view (
          reinterpret_cast<const char *> (map.data), map.size), error);
  gst_buffer_unmap (buffer, &map);
  if (!read)
    GST_WARNING_OBJECT (pad, "document not drawn: %s", error.c_str ());
  PictureRef picture = read ?
      std::make_shared<const Picture> (std::move (*read)) : nullptr;
  std::lock_guard<std::mutex> lock (self.mutex);
  self.add (time, std::move (picture));
  return GST_PAD_PROBE_OK;
}

}  // namespace

void
overlay_attach (GstElement * overlay, GstPad * documents,
    const OverlayOptions & options)
{
  g_return_if_fail (GST_IS_ELEMENT (overlay));
  g_return_if_fail (GST_IS_PAD (documents));
  static std::once_flag registered;
  std::call_once (registered, [] {
    GST_DEBUG_CATEGORY_INIT (onvifoverlay_debug, "onvifoverlay", 0,
        "ONVIF documents drawn on video");
  });
  auto shared = std::make_shared<Overlay> (options);
  g_signal_connect_data (overlay, "draw", G_CALLBACK (on_draw),
      new OverlayRef (shared), release_closure,
      GConnectFlags (0));
  gst_pad_add_probe (documents, static_cast<GstPadProbeType> (
          GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      on_document, new OverlayRef (shared), release);
}

}  // namespace onvifdraw
