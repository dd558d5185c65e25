/* A client of the RTSP server for tests, as a video-management system plays
 * a mount: GStreamer's rtspsrc over TCP or UDP, the metadata track through
 * the depayloader, the video track decoded to RGB, and for each document and
 * frame the NTP time that the sender reports give its RTP timestamp. */
#ifndef __RTSPCLIENT_H__
#define __RTSPCLIENT_H__

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <mutex>
#include <string>
#include <vector>

namespace testutil {

/* The NTP time (nanoseconds since 1900) of a time on the Unix epoch. */
constexpr GstClockTime kNtpFromUnix = G_GUINT64_CONSTANT (2208988800) *
    GST_SECOND;

struct ClientDocument {
  std::string text;
  gint64 arrival_us;            /* g_get_monotonic_time () as it came */
  GstClockTime ntp;             /* none before the first sender report */
};

struct ClientFrame {
  std::vector<guint8> rgbx;
  int width;
  int height;
  GstClockTime ntp;             /* none before the first sender report */
};

struct ClientOptions {
  const char *protocols = "tcp";        /* or "udp" */
  guint latency_ms = 100;               /* the jitter buffer's */
  bool metadata = true;                 /* set up the metadata track */
  bool video = false;                   /* set up and decode the video track */
  size_t max_frames = 60;               /* frames kept; later ones are not */
};

class RtspClient {
public:
  RtspClient (const std::string & url, const ClientOptions & options);
  ~RtspClient ();
  RtspClient (const RtspClient &) = delete;
  RtspClient & operator= (const RtspClient &) = delete;

  /* Plays until documents (or, with only video, frames) have come for
   * duration_us from the first one, an error comes, or patience_us passes
   * without any. False with error () set when no document or frame came. */
  bool read (gint64 duration_us, gint64 patience_us = 15 * G_USEC_PER_SEC);

  /* Plays until count frames are kept (at most max_frames), an error
   * comes, or patience_us passes: however slow the machine, within the
   * patience. False with error () set when fewer came. */
  bool read_frames (size_t count, gint64 patience_us);

  std::vector<ClientDocument> documents () const;
  std::vector<ClientFrame> frames () const;
  std::string error () const;
  std::string sdp () const;
  /* The media ("video", "application") and SSRC of each stream played. */
  std::vector<std::pair<std::string, guint>> streams () const;

private:
  static void on_pad_added (GstElement *, GstPad * pad, gpointer self);
  static gboolean on_select_stream (GstElement *, guint, GstCaps * caps,
      gpointer self);
  static void on_sdp (GstElement *, GstSDPMessage * sdp, gpointer self);
  static GstFlowReturn on_document (GstElement * sink, gpointer self);
  static GstFlowReturn on_frame (GstElement * sink, gpointer self);
  void link_branch (GstPad * pad, const char *description);
  size_t received () const;
  bool still_fine (GstBus * bus);

  ClientOptions options_;
  GstElement *pipeline_;
  mutable std::mutex mutex_;
  std::vector<ClientDocument> documents_;
  std::vector<ClientFrame> frames_;
  std::string error_;
  std::string sdp_;
  std::vector<std::pair<std::string, guint>> streams_;
};

/* The UtcTime of a document's first frame as microseconds since the epoch,
 * or -1. */
gint64 utc_time_us (const std::string & document);

/* A buffer's bytes as text, or "" when it cannot be read. */
std::string buffer_text (GstBuffer * buffer);

/* The documents one after the other: the text that a stream of them makes
 * split at each root, each part from one root to the next. Bytes before the
 * first root are left out. */
std::vector<std::string> split_documents (const std::string & stream);

}  // namespace testutil

#endif /* __RTSPCLIENT_H__ */
