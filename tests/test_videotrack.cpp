/* The scene mount's video track, read as a player would: the server on a
 * free loopback port, rtspsrc over TCP and over UDP, JPEG frames decoded. */
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metadataserver.h"
#include "rtspserverthread.h"
#include "testutil.h"
#include "videotrack.h"

namespace {


/* What the client learnt about the session. */
struct Session {
  std::mutex mutex;
  std::string sdp;
  std::vector<std::pair<std::string, guint>> streams;  /* media, SSRC */
};

void
on_sdp (GstElement *, GstSDPMessage * message, gpointer data)
{
  auto session = static_cast<Session *> (data);
  gchar *text = gst_sdp_message_as_text (message);
  std::lock_guard<std::mutex> lock (session->mutex);
  session->sdp = text;
  g_free (text);
}

void
on_pad_added (GstElement *, GstPad * pad, gpointer data)
{
  auto session = static_cast<Session *> (data);
  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    return;
  const GstStructure *structure = gst_caps_get_structure (caps, 0);
  guint ssrc = 0;
  gst_structure_get_uint (structure, "ssrc", &ssrc);
  const gchar *media = gst_structure_get_string (structure, "media");
  std::lock_guard<std::mutex> lock (session->mutex);
  session->streams.emplace_back (media ? media : "", ssrc);
  gst_caps_unref (caps);
}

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
  return reason;
}

/* Pixels of a decoded 640×360 I420 frame brighter than the background: the
 * objects drawn on it. */
int
drawn_pixels (GstSample * sample)
{
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  GstMapInfo map;
  int drawn = 0;
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    const gsize luma = gsize (videotrack::kWidth) * videotrack::kHeight;
    for (gsize i = 0; i < luma && i < map.size; ++i)
      drawn += map.data[i] > 90;
    gst_buffer_unmap (buffer, &map);
  }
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
  const std::string launch = "rtspsrc name=src location=" +
      server.url (metadataserver::kMetadataPath) +
      " protocols=" + GetParam () + " latency=200 "
      "src. ! application/x-rtp,media=video ! rtpjpegdepay ! jpegdec "
      "! appsink name=video sync=false max-buffers=5 "
      "src. ! application/x-rtp,media=application ! fakesink sync=false";
  GError *error = nullptr;
  GstElement *client = gst_parse_launch (launch.c_str (), &error);
  ASSERT_NE (client, nullptr) << (error ? error->message : "");
  g_clear_error (&error);
  Session session;
  GstElement *source = gst_bin_get_by_name (GST_BIN (client), "src");
  g_signal_connect (source, "on-sdp", G_CALLBACK (on_sdp), &session);
  g_signal_connect (source, "pad-added", G_CALLBACK (on_pad_added), &session);
  GstElement *video = gst_bin_get_by_name (GST_BIN (client), "video");
  gst_element_set_state (client, GST_STATE_PLAYING);

  /* Ten frames, or give up after ten seconds without one. */
  int frames = 0, frames_with_objects = 0;
  for (int waited = 0; frames < 10 && waited < 10; ) {
    GstSample *sample = gst_app_sink_try_pull_sample (GST_APP_SINK (video),
        GST_SECOND);
    if (!sample) {
      ++waited;
      continue;
    }
    const GstStructure *caps = gst_caps_get_structure (gst_sample_get_caps
        (sample), 0);
    int width = 0, height = 0;
    gst_structure_get_int (caps, "width", &width);
    gst_structure_get_int (caps, "height", &height);
    EXPECT_EQ (width, videotrack::kWidth);
    EXPECT_EQ (height, videotrack::kHeight);
    EXPECT_STREQ (gst_structure_get_string (caps, "format"), "I420");
    ++frames;
    frames_with_objects += drawn_pixels (sample) > 200;
    gst_sample_unref (sample);
  }
  gst_element_set_state (client, GST_STATE_NULL);
  gst_object_unref (video);
  gst_object_unref (source);
  gst_object_unref (client);

  EXPECT_EQ (frames, 10) << "decoded JPEG frames";
  EXPECT_GT (frames_with_objects, 5);
  std::lock_guard<std::mutex> lock (session.mutex);
  EXPECT_NE (session.sdp.find ("m=video "), std::string::npos) << session.sdp;
  EXPECT_NE (session.sdp.find ("a=rtpmap:26 JPEG/90000"), std::string::npos)
      << session.sdp;
  EXPECT_NE (session.sdp.find ("m=application "), std::string::npos)
      << session.sdp;
  ASSERT_EQ (session.streams.size (), 2u);
  EXPECT_NE (session.streams[0].first, session.streams[1].first);
  EXPECT_NE (session.streams[0].second, session.streams[1].second)
      << "video and metadata share an SSRC";
}

}  // namespace
