/*
 * Plays an RTSP mount through a GStreamer pipeline and keeps what arrives for a test to examine.
 * The constructor starts the pipeline; from then on rtspsrc's signals choose the streams and hang
 * a depayloading branch on each new pad, and the branches' appsinks append documents and frames.
 * Those callbacks run on GStreamer's threads, so mutex_ guards everything they share with the
 * test's thread. The read methods only wait, watching the bus for errors, and the accessors return
 * copies. The first error ends the waits, also later ones. Free functions at the end take metadata
 * text apart.
 */
#include "rtspclient.h"

#include <gst/app/gstappsink.h>

#include <algorithm>

namespace testutil {

namespace {

GstClockTime
ntp_of (GstBuffer * buffer)
{
  // Made once and kept for the whole run, since every document and frame looks its time up with
  // it.
  static GstCaps *ntp = gst_caps_new_empty_simple ("timestamp/x-ntp");
  GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (buffer, ntp);
  return meta ? meta->timestamp : GST_CLOCK_TIME_NONE;
}

// The text belongs to caps: copy it before the caps are released.
const char *
media_of (GstCaps * caps)
{
  const GstStructure *structure = gst_caps_get_structure (caps, 0);
  const char *media = gst_structure_get_string (structure, "media");
  return media ? media : "";
}

}  // namespace

RtspClient::RtspClient (const std::string & url, const ClientOptions & options)
:  options_ (options), pipeline_ (gst_pipeline_new (NULL))
{
  GstElement *source = gst_element_factory_make ("rtspsrc", NULL);
  // The pipeline then stays empty and unstarted; the error already set makes a later read return
  // false at once.
  if (!source) {
    error_ = "no rtspsrc";
    return;
  }
  g_object_set (source, "location", url.c_str (), "latency",
      options.latency_ms, "add-reference-timestamp-meta", TRUE, NULL);
  // Set from text, because the property is a flags type and the option is a string such as "tcp".
  gst_util_set_object_arg (G_OBJECT (source), "protocols", options.protocols);
  g_signal_connect (source, "select-stream", G_CALLBACK (on_select_stream),
      this);
  g_signal_connect (source, "pad-added", G_CALLBACK (on_pad_added), this);
  g_signal_connect (source, "on-sdp", G_CALLBACK (on_sdp), this);
  gst_bin_add (GST_BIN (pipeline_), source);
  // Last, once the signals are connected: streams are selected and pads added only while the
  // source starts, and a handler connected later could miss them.
  gst_element_set_state (pipeline_, GST_STATE_PLAYING);
}

RtspClient::~RtspClient ()
{
  // Stops the streaming threads first, so that no callback is still using this object when its
  // members go.
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  gst_object_unref (pipeline_);
}

gboolean
RtspClient::on_select_stream (GstElement *, guint, GstCaps * caps,
    gpointer data)
{
  auto self = static_cast<RtspClient *> (data);
  const std::string media = media_of (caps);
  // A refused stream is not set up, so it gets no pad and no entry in streams_. Media of other
  // kinds are refused whatever the options.
  return media == "video" ? self->options_.video :
      media == "application" ? self->options_.metadata : FALSE;
}

void
RtspClient::on_sdp (GstElement *, GstSDPMessage * sdp, gpointer data)
{
  auto self = static_cast<RtspClient *> (data);
  gchar *text = gst_sdp_message_as_text (sdp);
  std::lock_guard<std::mutex> lock (self->mutex_);
  self->sdp_ = text;
  g_free (text);
}

void
RtspClient::on_pad_added (GstElement *, GstPad * pad, gpointer data)
{
  auto self = static_cast<RtspClient *> (data);
  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    return;
  const std::string media = media_of (caps);
  guint ssrc = 0;
  // Stays 0 when the caps carry no SSRC.
  gst_structure_get_uint (gst_caps_get_structure (caps, 0), "ssrc", &ssrc);
  gst_caps_unref (caps);
  {
    // Released before link_branch, which locks mutex_ itself to report a failure and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->streams_.emplace_back (media, ssrc);
  }
  // The appsink's name tells link_branch which callback to install. With sync=false samples are
  // handed over as they come, not held until their presentation time.
  if (media == "application")
    self->link_branch (pad, "rtponvifxmldepay ! appsink name=documents "
        "sync=false");
  else if (media == "video")
    self->link_branch (pad, "rtpjpegdepay ! jpegdec ! videoconvert "
        "! video/x-raw,format=RGBx ! appsink name=frames sync=false");
}

/* A branch made from a description, linked to the source's new pad. */
void
RtspClient::link_branch (GstPad * pad, const char *description)
{
  GError *error = NULL;
  // TRUE gives the bin a ghost pad for the depayloader's unlinked input; that is the "sink" pad
  // linked below.
  GstElement *branch = gst_parse_bin_from_description (description, TRUE,
      &error);
  if (!branch) {
    std::lock_guard<std::mutex> lock (mutex_);
    error_ = error ? error->message : description;
    g_clear_error (&error);
    return;
  }
  GstElement *sink = gst_bin_get_by_name (GST_BIN (branch), "documents");
  const bool documents = sink != NULL;
  if (!sink)
    sink = gst_bin_get_by_name (GST_BIN (branch), "frames");
  GstAppSinkCallbacks callbacks = { };
  callbacks.new_sample = documents ?
      reinterpret_cast<GstFlowReturn (*)(GstAppSink *, gpointer)> (on_document)
      : reinterpret_cast<GstFlowReturn (*)(GstAppSink *, gpointer)> (on_frame);
  // Installed before the branch runs, so that its first sample already finds a callback.
  gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, this, NULL);
  gst_object_unref (sink);
  gst_bin_add (GST_BIN (pipeline_), branch);
  // An element added to a running pipeline does not follow its state by itself. Until this call
  // the branch's pads are inactive and would refuse data, so it comes before the link.
  gst_element_sync_state_with_parent (branch);
  GstPad *sink_pad = gst_element_get_static_pad (branch, "sink");
  gst_pad_link (pad, sink_pad);
  gst_object_unref (sink_pad);
}

GstFlowReturn
RtspClient::on_document (GstElement * sink, gpointer data)
{
  auto self = static_cast<RtspClient *> (data);
  // Taken before the sample is pulled and copied, so that this work does not count towards the
  // arrival time.
  const gint64 arrival = g_get_monotonic_time ();
  GstSample *sample = gst_app_sink_pull_sample (GST_APP_SINK (sink));
  if (!sample)
    return GST_FLOW_EOS;
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  GstMapInfo map;
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    ClientDocument document {std::string (reinterpret_cast<const char *>
          (map.data), map.size), arrival, ntp_of (buffer)};
    gst_buffer_unmap (buffer, &map);
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->documents_.push_back (std::move (document));
  }
  gst_sample_unref (sample);
  return GST_FLOW_OK;
}

GstFlowReturn
RtspClient::on_frame (GstElement * sink, gpointer data)
{
  auto self = static_cast<RtspClient *> (data);
  GstSample *sample = gst_app_sink_pull_sample (GST_APP_SINK (sink));
  if (!sample)
    return GST_FLOW_EOS;
  const GstStructure *caps = gst_caps_get_structure (gst_sample_get_caps
      (sample), 0);
  ClientFrame frame {{}, 0, 0, ntp_of (gst_sample_get_buffer (sample))};
  gst_structure_get_int (caps, "width", &frame.width);
  gst_structure_get_int (caps, "height", &frame.height);
  GstMapInfo map;
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  // Held from the size check to the push, so the limit is exact. Once max_frames are kept, further
  // samples are dropped but still answered with OK, which keeps the stream flowing.
  std::lock_guard<std::mutex> lock (self->mutex_);
  if (self->frames_.size () < self->options_.max_frames
      && gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    /* Rows without their padding, 4 bytes a pixel. */
    const gsize stride = map.size / std::max (frame.height, 1);
    // The stride comes from the mapped size: 96 bytes for 2 rows of 10 pixels make a stride of 48,
    // of which 40 bytes are copied from offsets 0 and 48. With a height of 0 the divisor is 1 and
    // no row is copied.
    for (int y = 0; y < frame.height; ++y)
      frame.rgbx.insert (frame.rgbx.end (), map.data + y * stride,
          map.data + y * stride + frame.width * 4);
    gst_buffer_unmap (buffer, &map);
    self->frames_.push_back (std::move (frame));
  }
  gst_sample_unref (sample);
  return GST_FLOW_OK;
}

size_t
RtspClient::received () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  // With both tracks on, only documents count, so frames alone do not start the duration in read.
  return options_.metadata ? documents_.size () : frames_.size ();
}

/* Waits up to 50 ms for an error on the bus; false once there is one. */
bool
RtspClient::still_fine (GstBus * bus)
{
  // Also catches errors that never reach the bus: those stored by the constructor and link_branch.
  if (!error ().empty ())
    return false;
  // This wait also paces the loops of read and read_frames, which would otherwise spin.
  GstMessage *message = gst_bus_timed_pop_filtered (bus, 50 * GST_MSECOND,
      GST_MESSAGE_ERROR);
  if (!message)
    return true;
  GError *failure = NULL;
  gst_message_parse_error (message, &failure, NULL);
  std::lock_guard<std::mutex> lock (mutex_);
  error_ = failure->message;
  g_error_free (failure);
  gst_message_unref (message);
  return false;
}

bool
RtspClient::read (gint64 duration_us, gint64 patience_us)
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  const gint64 give_up = g_get_monotonic_time () + patience_us;
  gint64 end = give_up;
  bool started = false;
  while (g_get_monotonic_time () < end && still_fine (bus)) {
    if (!started && received () > 0) {
      started = true;
      // The patience caps the whole call. With a patience of 15 s and a duration of 2 s, a first
      // document noticed at 3 s ends the read at 5 s, one noticed at 14 s ends it at 15 s, and
      // both succeed.
      end = std::min (give_up, g_get_monotonic_time () + duration_us);
    }
  }
  gst_object_unref (bus);
  std::lock_guard<std::mutex> lock (mutex_);
  // An earlier error is kept, as it says more than the timeout does.
  if (!started && error_.empty ())
    error_ = "nothing came within the patience";
  return started && error_.empty ();
}

// A count above max_frames cannot be reached: asking for 61 with a limit of 60 waits out the
// patience and returns false.
bool
RtspClient::read_frames (size_t count, gint64 patience_us)
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  const gint64 give_up = g_get_monotonic_time () + patience_us;
  while (g_get_monotonic_time () < give_up && frames ().size () < count &&
      still_fine (bus)) {
  }
  gst_object_unref (bus);
  std::lock_guard<std::mutex> lock (mutex_);
  // Reads frames_ directly, because frames () would lock the mutex already held here.
  if (frames_.size () < count && error_.empty ())
    error_ = std::to_string (frames_.size ()) + " frames within the patience";
  return frames_.size () >= count && error_.empty ();
}

std::vector<ClientDocument>
RtspClient::documents () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return documents_;
}

std::vector<ClientFrame>
RtspClient::frames () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return frames_;
}

std::string
RtspClient::error () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return error_;
}

std::string
RtspClient::sdp () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return sdp_;
}

std::vector<std::pair<std::string, guint>>
RtspClient::streams () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return streams_;
}

gint64
utc_time_us (const std::string & document)
{
  // The first match in the text is the one used, wherever it stands.
  const std::string key = "UtcTime=\"";
  size_t start = document.find (key);
  if (start == std::string::npos)
    return -1;
  start += key.size ();
  const size_t end = document.find ('"', start);
  if (end == std::string::npos)
    return -1;
  // Without a default time zone, a text that names no zone or offset is refused and gives -1.
  GDateTime *time = g_date_time_new_from_iso8601
      (document.substr (start, end - start).c_str (), NULL);
  if (!time)
    return -1;
  // 1970-01-01T00:00:01.5Z gives 1 * 1000000 + 500000 = 1500000.
  const gint64 us = g_date_time_to_unix (time) * G_USEC_PER_SEC +
      g_date_time_get_microsecond (time);
  g_date_time_unref (time);
  return us;
}

std::string
buffer_text (GstBuffer * buffer)
{
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return "";
  std::string text (reinterpret_cast<const char *> (map.data), map.size);
  gst_buffer_unmap (buffer, &map);
  return text;
}

std::vector<std::string>
split_documents (const std::string & stream)
{
  // The trailing space keeps longer element names from matching; closing tags do not match either,
  // as they begin with "</".
  const std::string root = "<tt:MetadataStream ";
  std::vector<std::string> documents;
  size_t at = stream.find (root);
  while (at != std::string::npos) {
    // Searches past the current root, or it would find the same one again. The last part runs to
    // the end of the text, and a text without a root gives an empty list.
    const size_t next = stream.find (root, at + root.size ());
    documents.push_back (stream.substr (at, next == std::string::npos ?
            std::string::npos : next - at));
    at = next;
  }
  return documents;
}

}  // namespace testutil

/* Under AddressSanitizer, allocation stacks are unwound in full: GLib has no
 * frame pointers, so the fast unwinder stops at g_malloc, and LeakSanitizer
 * cannot match GLib's first quark block (dropped by design when the table
 * outgrows it, as the many plug-ins of the RTSP suites make it) to its
 * suppression, which names the loader that allocated it. */
extern "C" const char *
__asan_default_options ()
{
  // The sanitizer's runtime looks this function up by its C name at startup; in a build without it
  // nothing calls it.
  return "fast_unwind_on_malloc=0";
}
