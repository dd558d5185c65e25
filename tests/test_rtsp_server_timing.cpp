/* When the RTSP server's documents arrive, and where its sender reports put
 * them, measured the way a client does: rtspsrc on loopback with
 * add-reference-timestamp-meta, each document's NTP time against its own
 * UtcTime, each arrival against the moment its scene or JSON frame was
 * pushed, and each decoded video frame against the document of its moment.
 * The bounds are generous for a loaded machine; the measured figures are
 * printed. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "metadataserver.h"
#include "rtspclient.h"
#include "rtspserverthread.h"
#include "testutil.h"
#include "videotrack.h"

namespace {

/* Under a sanitizer every allocation costs many times more: the time
 * bounds stretch (the sanitized runs look for memory faults, not speed). */
#ifdef __SANITIZE_ADDRESS__
constexpr double kSlower = 5;
#else
constexpr double kSlower = 1;
#endif

using testutil::ClientDocument;
using testutil::ClientFrame;
using testutil::kNtpFromUnix;

/* What the server's pipelines carried, seen from inside the process: when
 * each document's input was stamped and pushed (its running time plus the
 * pipeline's base time, on the monotonic clock), and when each video frame
 * was captured. */
class ServerSide {
public:
  void watch (GstRTSPServer * server, const char *path)
  {
    auto state = state_;
    testutil::on_media_configure (server, path, [state](GstRTSPMedia * media) {
          GstElement *element = gst_rtsp_media_get_element (media);
          testutil::probe_buffers (element, metadataserver::kPayloaderName,
              [state](GstPad * pad, GstBuffer * buffer) {
                const gint64 utc = testutil::utc_time_us
                    (testutil::buffer_text (buffer));
                const gint64 moment = moment_us (pad, buffer);
                std::lock_guard<std::mutex> lock (state->mutex);
                state->pushed[utc] = moment;
              });
          testutil::probe_buffers (element, videotrack::kPayloaderName,
              [state](GstPad * pad, GstBuffer * buffer) {
                const gint64 moment = moment_us (pad, buffer);
                std::lock_guard<std::mutex> lock (state->mutex);
                state->captures.push_back (moment);
              });
          gst_object_unref (element);
        });
  }

  /* Monotonic microseconds at which the document of this UtcTime was
   * pushed, or -1. */
  gint64 pushed_us (gint64 utc_us) const
  {
    std::lock_guard<std::mutex> lock (state_->mutex);
    auto found = state_->pushed.find (utc_us);
    return found == state_->pushed.end ()? -1 : found->second;
  }

  std::vector<gint64> captures_us () const
  {
    std::lock_guard<std::mutex> lock (state_->mutex);
    return state_->captures;
  }

private:
  /* The buffer's moment on the monotonic clock, in microseconds. */
  static gint64 moment_us (GstPad * pad, GstBuffer * buffer)
  {
    GstElement *element = gst_pad_get_parent_element (pad);
    const GstClockTime base = gst_element_get_base_time (element);
    gst_object_unref (element);
    return static_cast<gint64> ((GST_BUFFER_PTS (buffer) + base) / 1000);
  }

  struct State {
    std::mutex mutex;
    std::map<gint64, gint64> pushed;
    std::vector<gint64> captures;
  };
  std::shared_ptr<State> state_ = std::make_shared<State> ();
};

/* Minimum, median, 99th percentile and maximum, in milliseconds. */
struct Spread {
  double min = 0, median = 0, p99 = 0, max = 0;
  size_t n = 0;
};

Spread
spread_of (std::vector<double> values)
{
  Spread spread;
  spread.n = values.size ();
  if (values.empty ())
    return spread;
  std::sort (values.begin (), values.end ());
  auto at = [&](double q) {
    return values[std::min (values.size () - 1,
            static_cast<size_t> (q * values.size ()))];
  };
  spread = {values.front (), at (0.5), at (0.99), values.back (),
    values.size ()};
  return spread;
}

std::string
text_of (const Spread & spread)
{
  char text[160];
  g_snprintf (text, sizeof text, "min %.3f / median %.3f / p99 %.3f / max "
      "%.3f ms (%zu)", spread.min, spread.median, spread.p99, spread.max,
      spread.n);
  return text;
}

/* The monotonic clock's distance to the wall clock, in microseconds. */
gint64
wall_minus_monotonic_us ()
{
  const gint64 wall = g_get_real_time ();
  return wall - g_get_monotonic_time ();
}

/* The elements that the server's pipelines and the client need from
 * GStreamer's own plug-ins, or the first one missing. */
std::string
missing_element ()
{
  for (const char *name : {"rtspsrc", "rtpbin", "appsink", "videotestsrc",
          "cairooverlay", "jpegenc", "jpegdec", "rtpjpegdepay",
          "videoconvert", "tee"}) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory)
      return name;
    gst_object_unref (factory);
  }
  return "";
}

class ServerTiming : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp () override
  {
    const std::string missing = missing_element ();
    if (!missing.empty ())
      SKIP_FOR_MISSING_PLUGIN (missing);
  }
};

INSTANTIATE_TEST_SUITE_P (Mounts, ServerTiming,
    ::testing::Values (metadataserver::kMetadataPath,
        metadataserver::kJsonPath),
    [](const auto & info) { return std::string (info.param + 1); });

/* Two clients at once, one over TCP and one over UDP, on one mount: each
 * document arrives a few milliseconds after its input was pushed, the
 * sender reports put it at its own UtcTime, and both clients see the same
 * documents. */
TEST_P (ServerTiming, DocumentsLeaveAtOnceAtTheirOwnTime)
{
  testutil::GstLogCapture log ({"rtspmedia"});
  /* GStreamer's RTSP server (1.22) warns "Sticky event misordering" when
   * clients of both transports send their receiver reports to one media:
   * its TCP path gives the reports a segment before their caps. */
  testutil::GLibLogCapture library_warnings;
  ServerSide server_side;
  testutil::ServerThread server;
  server_side.watch (server.server (), GetParam ());
  ASSERT_TRUE (server.start ());

  testutil::ClientOptions tcp, udp;
  tcp.latency_ms = udp.latency_ms = 0;
  udp.protocols = "udp";
  /* The first sender report comes a few seconds in: read beyond it. */
  testutil::RtspClient over_tcp (server.url (GetParam ()), tcp);
  testutil::RtspClient over_udp (server.url (GetParam ()), udp);
  ASSERT_TRUE (over_tcp.read (7 * G_USEC_PER_SEC)) << over_tcp.error ();
  ASSERT_TRUE (over_udp.read (G_USEC_PER_SEC)) << over_udp.error ();
  const auto by_tcp = over_tcp.documents ();
  const auto by_udp = over_udp.documents ();
  server.stop ();

  for (const auto *received : {&by_tcp, &by_udp}) {
    SCOPED_TRACE (received == &by_tcp ? "tcp" : "udp");
    std::vector<double> latencies, ntp_errors;
    for (const ClientDocument & document : *received) {
      const gint64 utc = testutil::utc_time_us (document.text);
      const gint64 pushed = server_side.pushed_us (utc);
      /* The first may have been made while the client set up its session,
       * and waited for its PLAY. */
      if (pushed >= 0 && &document != &received->front ())
        latencies.push_back ((document.arrival_us - pushed) / 1000.0);

      if (GST_CLOCK_TIME_IS_VALID (document.ntp))
        ntp_errors.push_back (std::fabs ((static_cast<double> (document.ntp)
                    - kNtpFromUnix - utc * 1000.0) / GST_MSECOND));
    }
    const Spread latency = spread_of (latencies);
    const Spread ntp = spread_of (ntp_errors);
    printf ("%s over %s: push to arrival %s; |NTP - UtcTime| %s\n",
        GetParam (), received == &by_tcp ? "tcp" : "udp",
        text_of (latency).c_str (), text_of (ntp).c_str ());
    ASSERT_GE (latency.n, 20u);
    /* Today's figures are about 1 ms and 3 ms; a document that waited for
     * the video's frame would take more than 100 ms. */
    EXPECT_LE (latency.median, 20.0 * kSlower) << text_of (latency);
    EXPECT_LE (latency.p99, 60.0 * kSlower) << text_of (latency);
    ASSERT_GE (ntp.n, 5u) << "too few documents after a sender report";
    EXPECT_LE (ntp.median, 1.0) << text_of (ntp);
    EXPECT_LE (ntp.max, 5.0) << text_of (ntp);
  }

  /* The mount is shared: where the two sessions overlap, they carry the
   * same documents. */
  std::map<gint64, std::string> tcp_texts;
  for (const ClientDocument & document : by_tcp)
    tcp_texts[testutil::utc_time_us (document.text)] = document.text;
  size_t common = 0;
  for (const ClientDocument & document : by_udp) {
    auto found = tcp_texts.find (testutil::utc_time_us (document.text));
    if (found == tcp_texts.end ())
      continue;
    ++common;
    EXPECT_EQ (found->second, document.text);
  }
  EXPECT_GE (common, by_udp.size () * 9 / 10) << "of " << by_udp.size ();

  for (const auto & message : library_warnings.messages ())
    EXPECT_NE (message.message.find ("Sticky event misordering"),
        std::string::npos) << message.message;
  /* The pipeline's latency is consistent: no warning about it or queues. */
  for (const auto & line : log.messages ("rtspmedia", GST_LEVEL_WARNING))
    EXPECT_EQ (line.find ("got warning"), std::string::npos) << line;
}

/* While the tracker reports nothing, each mount still sends a document at
 * least once a second: an empty frame with the current UtcTime. */
TEST_P (ServerTiming, ASilentTrackerStillSendsADocumentEverySecond)
{
  testutil::ServerThread server;
  ASSERT_TRUE (metadataserver::silence_tracker (server.server (),
          GetParam (), true));
  ASSERT_TRUE (server.start ());
  testutil::RtspClient client (server.url (GetParam ()), {});
  ASSERT_TRUE (client.read (7 * G_USEC_PER_SEC / 2)) << client.error ();
  const auto documents = client.documents ();
  const gint64 wall_offset = wall_minus_monotonic_us ();
  server.stop ();

  ASSERT_GE (documents.size (), 3u);
  EXPECT_LE (documents.size (), 6u) << "more than a keep-alive";
  gint64 previous = -1;
  std::vector<double> gaps;
  for (const ClientDocument & document : documents) {
    EXPECT_NE (document.text.find ("<tt:Frame "), std::string::npos)
        << document.text;
    EXPECT_EQ (document.text.find ("<tt:Object "), std::string::npos)
        << document.text;
    const gint64 utc = testutil::utc_time_us (document.text);
    /* Of the current time: made a few milliseconds before it came (the
     * first may have been made while the client set up its session). */
    if (&document != &documents.front ()) {
      EXPECT_LE (std::llabs (document.arrival_us + wall_offset - utc),
          250 * 1000 * kSlower) << document.text;
    }
    if (previous >= 0)
      gaps.push_back ((utc - previous) / 1000.0);
    previous = utc;
  }
  const Spread gap = spread_of (gaps);
  printf ("%s, tracker silent: %zu documents in 3.5 s; UtcTime gaps %s\n",
      GetParam (), documents.size (), text_of (gap).c_str ());
  EXPECT_LE (gap.max, 1000.0) << text_of (gap);
}

/* A box of a document, in pixels of the video. */
struct PixelBox {
  double left, top, right, bottom;
};

std::vector<PixelBox>
boxes_of (const std::string & document)
{
  static const std::regex box_tag ("<tt:BoundingBox ([^>]*)/>");
  static const std::regex attribute ("(\\w+)=\"([^\"]*)\"");
  std::vector<PixelBox> boxes;
  for (std::sregex_iterator tag (document.begin (), document.end (), box_tag),
      end; tag != end; ++tag) {
    std::map<std::string, double> value;
    const std::string attributes = (*tag)[1];
    for (std::sregex_iterator a (attributes.begin (), attributes.end (),
            attribute); a != end; ++a)
      value[(*a)[1]] = g_ascii_strtod (std::string ((*a)[2]).c_str (), NULL);
    auto x = [](double onvif) { return (onvif + 1) / 2 * videotrack::kWidth; };
    auto y = [](double onvif) { return (1 - onvif) / 2 * videotrack::kHeight; };
    boxes.push_back ( {x (value["left"]), std::min (y (value["top"]),
                y (value["bottom"])), x (value["right"]),
            std::max (y (value["top"]), y (value["bottom"]))});
  }
  return boxes;
}

/* The share of points along the boxes' left, right and bottom edges (the
 * label sits on the top one) that the frame shows drawn: near 1 for the
 * document drawn on it, less for one whose boxes lie elsewhere. */
double
drawn_share (const ClientFrame & frame, const std::vector<PixelBox> & boxes)
{
  auto lit = [&](double fx, double fy) {
    const int x = static_cast<int> (std::lround (fx));
    const int y = static_cast<int> (std::lround (fy));
    for (int dx = -1; dx <= 0; ++dx)
      for (int dy = -1; dy <= 0; ++dy) {
        const int px = x + dx, py = y + dy;
        if (px < 0 || py < 0 || px >= frame.width || py >= frame.height)
          continue;
        const guint8 *rgb = &frame.rgbx[(py * frame.width + px) * 4];
        if (rgb[0] >= 90 || rgb[1] >= 90 || rgb[2] >= 90)
          return true;
      }
    return false;
  };
  int points = 0, drawn = 0;
  for (const PixelBox & box : boxes) {
    for (double y = box.top + 4; y < box.bottom - 4; y += 3) {
      points += 2;
      drawn += lit (box.left, y) + lit (box.right, y);
    }
    for (double x = box.left + 4; x < box.right - 4; x += 3) {
      points += 1;
      drawn += lit (x, box.bottom);
    }
  }
  return points ? static_cast<double> (drawn) / points : 0.0;
}

/* How far apart two documents' boxes are, in pixels (the largest move of a
 * corner), or infinity when they do not have the same number of boxes. */
double
distance (const std::vector<PixelBox> & a, const std::vector<PixelBox> & b)
{
  if (a.size () != b.size ())
    return INFINITY;
  double largest = 0;
  for (size_t i = 0; i < a.size (); ++i)
    largest = std::max ({largest, std::fabs (a[i].left - b[i].left),
            std::fabs (a[i].right - b[i].right),
            std::fabs (a[i].bottom - b[i].bottom)});
  return largest;
}

/* Read from the client side: each decoded frame shows the boxes of the
 * document whose NTP time is the frame's own or the nearest before it, not
 * those of the one after; and the frames' NTP times are their capture
 * times. */
TEST (ServerVideoTiming, EachFrameShowsTheDocumentOfItsMoment)
{
  const std::string missing = missing_element ();
  if (!missing.empty ())
    SKIP_FOR_MISSING_PLUGIN (missing);
  ServerSide server_side;
  testutil::ServerThread server;
  server_side.watch (server.server (), metadataserver::kMetadataPath);
  ASSERT_TRUE (server.start ());
  const gint64 wall_offset = wall_minus_monotonic_us ();

  testutil::ClientOptions options;
  options.video = true;
  options.max_frames = 80;
  testutil::RtspClient client (server.url (metadataserver::kMetadataPath),
      options);
  ASSERT_TRUE (client.read (8 * G_USEC_PER_SEC)) << client.error ();
  const auto documents = client.documents ();
  const auto frames = client.frames ();
  const auto captures = server_side.captures_us ();
  server.stop ();

  std::vector<std::pair<GstClockTime, std::vector<PixelBox>>> timed;
  for (const ClientDocument & document : documents)
    if (GST_CLOCK_TIME_IS_VALID (document.ntp))
      timed.emplace_back (document.ntp, boxes_of (document.text));
  ASSERT_GE (timed.size (), 10u) << "too few documents after a sender report";

  int compared = 0, own_best = 0;
  std::vector<double> own_shares, capture_errors;
  for (const ClientFrame & frame : frames) {
    if (!GST_CLOCK_TIME_IS_VALID (frame.ntp))
      continue;
    /* Its capture on the server: the nearest one, frames being 100 ms
     * apart. */
    const double frame_wall_us = (frame.ntp - kNtpFromUnix) / 1000.0;
    double nearest = INFINITY;
    for (gint64 capture : captures)
      nearest = std::min (nearest, std::fabs (capture + wall_offset -
              frame_wall_us));
    capture_errors.push_back (nearest / 1000.0);

    auto next = std::upper_bound (timed.begin (), timed.end (), frame.ntp,
        [](GstClockTime t, const auto & document) {
          return t < document.first;
        });
    if (next == timed.begin () || next == timed.end ())
      continue;
    auto own = next - 1;
    /* Within a millisecond of a document the pairing is the sender
     * reports' rounding; and a document that barely moved tells nothing. */
    if (next->first - frame.ntp < GST_MSECOND
        || frame.ntp - own->first < GST_MSECOND
        || distance (own->second, next->second) < 4)
      continue;
    const double own_share = drawn_share (frame, own->second);
    const double next_share = drawn_share (frame, next->second);
    own_shares.push_back (own_share);
    ++compared;
    own_best += own_share > next_share;
  }
  const Spread capture = spread_of (capture_errors);
  const Spread share = spread_of (own_shares);
  printf ("%zu frames, %zu documents: %d frames compared, the own document "
      "drawn best on %d; own document's box points drawn: median %.2f, min "
      "%.2f; |frame NTP - capture time| %s\n", frames.size (),
      documents.size (), compared, own_best, share.median, share.min,
      text_of (capture).c_str ());
  ASSERT_GE (compared, 10);
  EXPECT_GE (own_best, compared * 9 / 10);
  EXPECT_GE (share.median, 0.8);
  ASSERT_GE (capture.n, 10u);
  EXPECT_LE (capture.median, 1.0) << text_of (capture);
  EXPECT_LE (capture.max, 5.0) << text_of (capture);
}

}  // namespace
