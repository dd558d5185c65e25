/* Documents drawn on video: a real cairooverlay draws the latest document
 * that has passed a pad (untimed documents, in a pipeline), or the document
 * of each frame's moment (timed ones), and nothing for one that does not
 * parse. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <string>

#include "draw/onvifoverlay.h"
#include "testutil.h"

namespace {

/* One object whose box spans the middle half of the picture: at 200×100 its
 * left edge is the column x = 50, from y = 25 to 75. */
constexpr char kDocument[] = "<tt:VideoAnalytics><tt:Frame UtcTime=\"2024-05-"
    "17T09:30:12.250Z\"><tt:Object ObjectId=\"7\"><tt:Appearance><tt:Shape>"
    "<tt:BoundingBox bottom=\"-0.5\" top=\"0.5\" right=\"0.5\" left=\"-0.5\" />"
    "<tt:CenterOfGravity x=\"0\" y=\"0\" /></tt:Shape></tt:Appearance>"
    "</tt:Object></tt:Frame></tt:VideoAnalytics>";

struct Frame {
  bool pulled = false;
  bool box_edge = false;        /* the box's left edge is drawn */
  bool inside_clear = false;    /* the box's inside is still black */
};

class OnvifOverlay : public ::testing::Test {
protected:
  void SetUp () override
  {
    for (const char *name : {"videotestsrc", "cairooverlay"})
      if (GstElementFactory * factory = gst_element_factory_find (name))
        gst_object_unref (factory);
      else
        SKIP_FOR_MISSING_PLUGIN (name);
    documents = gst_harness_new ("identity");
    gst_harness_set_src_caps_str (documents,
        "application/x-onvif-metadata-analytics+xml");
    pipeline = gst_parse_launch ("videotestsrc pattern=black num-buffers=50 "
        "! video/x-raw,format=BGRx,width=200,height=100,framerate=10/1 "
        "! cairooverlay name=overlay ! appsink name=out sync=false "
        "max-buffers=1", nullptr);
    ASSERT_NE (pipeline, nullptr);
    GstElement *overlay = gst_bin_get_by_name (GST_BIN (pipeline), "overlay");
    GstPad *pad = gst_element_get_static_pad (documents->element, "src");
    onvifdraw::overlay_attach (overlay, pad);
    gst_object_unref (pad);
    gst_object_unref (overlay);
    sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  }

  void TearDown () override
  {
    if (pipeline) {
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (sink);
      gst_object_unref (pipeline);
    }
    if (documents)
      gst_harness_teardown (documents);
  }

  void pass_document (const std::string & text)
  {
    ASSERT_EQ (gst_harness_push (documents, gst_buffer_new_memdup (text.data (),
                text.size ())), GST_FLOW_OK);
    gst_buffer_unref (gst_harness_pull (documents));
  }

  Frame next_frame ()
  {
    Frame frame;
    GstSample *sample = nullptr;
    g_signal_emit_by_name (sink, "pull-sample", &sample);
    if (!sample)
      return frame;
    GstBuffer *buffer = gst_sample_get_buffer (sample);
    GstMapInfo map;
    if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
      auto lit = [&](int x, int y) {
        const guint8 *bgrx = map.data + (y * 200 + x) * 4;
        return bgrx[0] > 64 || bgrx[1] > 64 || bgrx[2] > 64;
      };
      frame.pulled = true;
      frame.box_edge = lit (50, 50) || lit (49, 50);
      frame.inside_clear = !lit (100, 40) && !lit (60, 60);
      gst_buffer_unmap (buffer, &map);
    }
    gst_sample_unref (sample);
    return frame;
  }

  GstHarness *documents = nullptr;
  GstElement *pipeline = nullptr;
  GstElement *sink = nullptr;
};

TEST_F (OnvifOverlay, FramesShowTheLatestDocument)
{
  testutil::GstLogCapture log ({"onvifoverlay"});
  ASSERT_EQ (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_ASYNC);
  /* Before any document the video passes untouched. */
  Frame first = next_frame ();
  ASSERT_TRUE (first.pulled);
  EXPECT_FALSE (first.box_edge);

  pass_document (kDocument);
  /* Frames already on their way were drawn before the document came. */
  Frame frame;
  for (int i = 0; i < 5 && !frame.box_edge; ++i)
    frame = next_frame ();
  EXPECT_TRUE (frame.box_edge);
  EXPECT_TRUE (frame.inside_clear);
  EXPECT_TRUE (log.lines ().empty ());

  pass_document ("<tt:Frame>");
  for (int i = 0; i < 5 && frame.box_edge; ++i)
    frame = next_frame ();
  EXPECT_TRUE (frame.pulled);
  EXPECT_FALSE (frame.box_edge);
  auto warnings = log.messages ("onvifoverlay", GST_LEVEL_WARNING);
  ASSERT_EQ (warnings.size (), 1u);
  EXPECT_EQ (warnings[0].rfind ("document not drawn: not well-formed XML", 0),
      0u) << warnings[0];
}

/* A document of one object whose box spans x_left to x_right (ONVIF units),
 * the middle half of the height. */
std::string
box_document (double x_left, double x_right)
{
  return "<tt:VideoAnalytics><tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
      "<tt:Object ObjectId=\"7\"><tt:Appearance><tt:Shape><tt:BoundingBox "
      "bottom=\"-0.5\" top=\"0.5\" right=\"" + std::to_string (x_right) +
      "\" left=\"" + std::to_string (x_left) + "\" /><tt:CenterOfGravity "
      "x=\"0\" y=\"0\" /></tt:Shape></tt:Appearance></tt:Object></tt:Frame>"
      "</tt:VideoAnalytics>";
}

/* Frames and documents each pushed with their own time stamps, so that the
 * order in which they come is the test's. */
class TimedOverlay : public ::testing::Test {
protected:
  void SetUp () override
  {
    if (GstElementFactory * factory = gst_element_factory_find ("cairooverlay"))
      gst_object_unref (factory);
    else
      SKIP_FOR_MISSING_PLUGIN ("cairooverlay");
    documents = gst_harness_new ("identity");
    gst_harness_set_src_caps_str (documents,
        "application/x-onvif-metadata-analytics+xml");
    frames = gst_harness_new ("cairooverlay");
    gst_harness_set_src_caps_str (frames,
        "video/x-raw,format=BGRx,width=200,height=100,framerate=10/1");
    GstPad *pad = gst_element_get_static_pad (documents->element, "src");
    onvifdraw::overlay_attach (frames->element, pad);
    gst_object_unref (pad);
  }

  void TearDown () override
  {
    if (frames)
      gst_harness_teardown (frames);
    if (documents)
      gst_harness_teardown (documents);
  }

  void pass_document (const std::string & text, GstClockTime pts)
  {
    GstBuffer *buffer = gst_buffer_new_memdup (text.data (), text.size ());
    GST_BUFFER_PTS (buffer) = pts;
    ASSERT_EQ (gst_harness_push (documents, buffer), GST_FLOW_OK);
    gst_buffer_unref (gst_harness_pull (documents));
  }

  /* Which of the two boxes the frame at pts shows: 'L', 'R', '-' (none) or
   * '2' (both). */
  char frame_at (GstClockTime pts)
  {
    GstBuffer *buffer = gst_buffer_new_and_alloc (200 * 100 * 4);
    gst_buffer_memset (buffer, 0, 0, 200 * 100 * 4);
    GST_BUFFER_PTS (buffer) = pts;
    GST_BUFFER_DURATION (buffer) = 100 * GST_MSECOND;
    if (gst_harness_push (frames, buffer) != GST_FLOW_OK)
      return '?';
    GstBuffer *out = gst_harness_pull (frames);
    GstMapInfo map;
    char shown = '?';
    if (out && gst_buffer_map (out, &map, GST_MAP_READ)) {
      auto lit = [&](int x) {
        const guint8 *bgrx = map.data + (50 * 200 + x) * 4;
        return bgrx[0] > 64 || bgrx[1] > 64 || bgrx[2] > 64;
      };
      /* The boxes' left edges: x = 10 and x = 110. */
      const bool left = lit (10) || lit (9), right = lit (110) || lit (109);
      shown = left && right ? '2' : left ? 'L' : right ? 'R' : '-';
      gst_buffer_unmap (out, &map);
    }
    if (out)
      gst_buffer_unref (out);
    return shown;
  }

  GstHarness *documents = nullptr;
  GstHarness *frames = nullptr;
};

TEST_F (TimedOverlay, EachFrameShowsTheNewestDocumentOfItsMoment)
{
  /* Both documents are there before any frame: each waits for its own. */
  pass_document (box_document (-0.9, -0.1), 100 * GST_MSECOND);
  pass_document (box_document (0.1, 0.9), 200 * GST_MSECOND);
  const struct {
    GstClockTime frame;
    char shown;
  } cases[] = {
    {50 * GST_MSECOND, '-'},    /* before the first document */
    {150 * GST_MSECOND, 'L'},   /* the second is not drawn early */
    {199 * GST_MSECOND, 'L'},
    {200 * GST_MSECOND, 'R'},   /* a document is due at its own time */
    {900 * GST_MSECOND, 'R'},   /* and stays, however old, until the next */
  };
  for (const auto & c : cases)
    EXPECT_EQ (frame_at (c.frame), c.shown) << c.frame / GST_MSECOND << " ms";

  /* A document that does not parse draws nothing in its turn. */
  testutil::GstLogCapture log ({"onvifoverlay"});
  pass_document ("<tt:Frame>", GST_SECOND);
  pass_document (box_document (-0.9, -0.1), 1100 * GST_MSECOND);
  EXPECT_EQ (frame_at (1000 * GST_MSECOND), '-');
  EXPECT_EQ (frame_at (1100 * GST_MSECOND), 'L');
  EXPECT_EQ (log.messages ("onvifoverlay", GST_LEVEL_WARNING).size (), 1u);
}

}  // namespace
