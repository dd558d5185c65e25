/* The scene mount's video track, read as a player would: the server on a
 * free loopback port, rtspsrc over TCP and over UDP, JPEG frames decoded. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>
#include <vector>

#include "metadataserver.h"
#include "rtspclient.h"
#include "rtspserverthread.h"
#include "testutil.h"
#include "videotrack.h"

namespace {

/* Why the mount's pipeline cannot be made in this build, if it cannot: its
 * elements and their settings come from other parts of the project. */
std::string
mount_unbuildable ()
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch_full (
      metadataserver::metadata_launch_line ().c_str (), nullptr,
      GST_PARSE_FLAG_FATAL_ERRORS, &error);
  std::string reason = error ? error->message : "";
  g_clear_error (&error);
  if (pipeline)
    gst_object_unref (pipeline);
  for (const char *name : {"rtspsrc", "rtpjpegdepay", "jpegdec"})
    if (GstElementFactory * factory = gst_element_factory_find (name))
      gst_object_unref (factory);
    else if (reason.empty ())
      reason = std::string ("no ") + name;
  return reason;
}

/* Pixels of a decoded 640×360 RGBx frame much brighter than the
 * background: the objects drawn on it. */
int
drawn_pixels (const testutil::ClientFrame & frame)
{
  int drawn = 0;
  for (size_t i = 0; i + 3 < frame.rgbx.size (); i += 4)
    drawn += frame.rgbx[i] > 90 || frame.rgbx[i + 1] > 90 ||
        frame.rgbx[i + 2] > 90;
  return drawn;
}

class VideoTrack : public ::testing::TestWithParam<const char *> {
};

INSTANTIATE_TEST_SUITE_P (Transports, VideoTrack,
    ::testing::Values ("tcp", "udp"),
    [](const auto & info) { return std::string (info.param); });

TEST_P (VideoTrack, PlayersReceiveJpegFramesWithTheObjectsDrawn)
{
  const std::string unbuildable = mount_unbuildable ();
  if (!unbuildable.empty ())
    SKIP_FOR_MISSING_PLUGIN ("what the mount needs: " << unbuildable);

  testutil::ServerThread server;
  ASSERT_TRUE (server.start ());
  testutil::ClientOptions options;
  options.protocols = GetParam ();
  options.latency_ms = 200;
  options.video = true;
  options.max_frames = 10;
  testutil::RtspClient client (server.url (metadataserver::kMetadataPath),
      options);
  /* Ten frames, however long a loaded machine takes to encode and decode
   * them (a second when idle), within a bound. */
  ASSERT_TRUE (client.read_frames (10, 30 * G_USEC_PER_SEC))
      << client.error ();
  const auto frames = client.frames ();
  const std::string sdp = client.sdp ();
  const auto streams = client.streams ();
  server.stop ();

  EXPECT_EQ (frames.size (), 10u) << "decoded JPEG frames";
  int frames_with_objects = 0;
  for (const auto & frame : frames) {
    EXPECT_EQ (frame.width, videotrack::kWidth);
    EXPECT_EQ (frame.height, videotrack::kHeight);
    frames_with_objects += drawn_pixels (frame) > 200;
  }
  EXPECT_GT (frames_with_objects, 5);
  EXPECT_NE (sdp.find ("m=video "), std::string::npos) << sdp;
  EXPECT_NE (sdp.find ("a=rtpmap:26 JPEG/90000"), std::string::npos) << sdp;
  EXPECT_NE (sdp.find ("m=application "), std::string::npos) << sdp;
  ASSERT_EQ (streams.size (), 2u);
  EXPECT_NE (streams[0].first, streams[1].first);
  EXPECT_NE (streams[0].second, streams[1].second)
      << "video and metadata share an SSRC";
}

}  // namespace
