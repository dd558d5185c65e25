/* The RTP depayloader behind the payloader: whole documents back, and the
 * loss of packets costing exactly the document they belong to. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::GstLogCapture;

constexpr char kOpen[] =
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr char kClose[] = "</tt:MetadataStream>";

/* A schema-shaped document whose frame carries text of about size bytes. */
std::string
document (const std::string & source, size_t repeat = 1)
{
  std::string value;
  for (size_t i = 0; i < repeat; i++)
    value += source;
  return std::string (kOpen) + "<tt:VideoAnalytics><tt:Frame UtcTime="
      "\"2024-05-17T09:30:12Z\" Source=\"" + value + "\"></tt:Frame>"
      "</tt:VideoAnalytics>" + kClose;
}

std::string
buffer_text (GstBuffer * buffer)
{
  std::string text (gst_buffer_get_size (buffer), '\0');
  gst_buffer_extract (buffer, 0, text.data (), text.size ());
  return text;
}

/* The payloader and the depayloader in harnesses of their own, so that a
 * test can lose or mark packets on the way between them. */
class PayDepay : public ::testing::Test {
protected:
  void SetUp () override
  {
    pay = gst_harness_new ("rtponvifxmlpay");
    depay = gst_harness_new ("rtponvifxmldepay");
    ASSERT_TRUE (pay && depay);
    gst_harness_set_src_caps_str (pay, "application/x-onvif-metadata");
    gst_harness_set_sink_caps_str (depay, "application/x-onvif-metadata");
  }

  void TearDown () override
  {
    gst_harness_teardown (pay);
    gst_harness_teardown (depay);
  }

  void set_mtu (guint mtu)
  {
    g_object_set (pay->element, "mtu", mtu, nullptr);
  }

  /* The packets of one document, with the document's time as PTS. */
  std::vector<GstBuffer *> payload (const std::string & text,
      GstClockTime pts)
  {
    GstBuffer *buffer = gst_buffer_new_memdup (text.data (), text.size ());
    GST_BUFFER_PTS (buffer) = pts;
    EXPECT_EQ (gst_harness_push (pay, buffer), GST_FLOW_OK);
    std::vector<GstBuffer *> packets;
    while (GstBuffer * packet = gst_harness_try_pull (pay))
      packets.push_back (packet);
    if (!depay_caps_set) {
      GstCaps *caps = gst_pad_get_current_caps (pay->sinkpad);
      gst_harness_set_src_caps (depay, caps);
      depay_caps_set = true;
    }
    return packets;
  }

  void depayload (GstBuffer * packet)
  {
    EXPECT_EQ (gst_harness_push (depay, packet), GST_FLOW_OK);
  }

  /* A seek's flush, as the RTSP client sends on PLAY with a new range. */
  void flush ()
  {
    EXPECT_TRUE (gst_harness_push_event (depay, gst_event_new_flush_start ()));
    EXPECT_TRUE (gst_harness_push_event (depay,
            gst_event_new_flush_stop (TRUE)));
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    EXPECT_TRUE (gst_harness_push_event (depay,
            gst_event_new_segment (&segment)));
  }

  std::vector<std::string> documents_out (std::vector<GstClockTime> *pts =
      nullptr, std::vector<bool> *discont = nullptr)
  {
    std::vector<std::string> out;
    while (GstBuffer * buffer = gst_harness_try_pull (depay)) {
      out.push_back (buffer_text (buffer));
      if (pts)
        pts->push_back (GST_BUFFER_PTS (buffer));
      if (discont)
        discont->push_back (GST_BUFFER_IS_DISCONT (buffer));
      gst_buffer_unref (buffer);
    }
    return out;
  }

  GstHarness *pay = nullptr;
  GstHarness *depay = nullptr;
  bool depay_caps_set = false;
};

TEST_F (PayDepay, ReturnsEveryDocumentUnchanged)
{
  /* Two- to four-byte characters, so that cuts fall inside them. */
  const std::string documents[] = {
    document ("camera"),
    document ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 40),
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + document ("x"),
    document ("0123456789abcdef", 16 * 1024),       /* 256 KiB */
  };
  for (guint mtu : {28u, 61u, 1400u}) {
    SCOPED_TRACE (mtu);
    set_mtu (mtu);
    std::vector<GstClockTime> sent_pts;
    for (const auto & text : documents) {
      GstClockTime pts = (sent_pts.size () + 1) * GST_SECOND;
      sent_pts.push_back (pts);
      auto packets = payload (text, pts);
      for (GstBuffer * packet : packets)
        depayload (packet);
    }
    std::vector<GstClockTime> pts;
    std::vector<std::string> out = documents_out (&pts);
    ASSERT_EQ (out.size (), std::size (documents));
    for (size_t i = 0; i < out.size (); i++) {
      EXPECT_TRUE (out[i] == documents[i]) << "document " << i << " changed";
      EXPECT_EQ (pts[i], sent_pts[i]);
    }
  }
  EXPECT_TRUE (testutil::namespace_well_formed (documents[1]));
}

/* Four documents of several packets each; one packet of document 1 is lost
 * or arrives DISCONT. */
TEST_F (PayDepay, LosingAPacketLosesExactlyItsDocument)
{
  /* kLoseOthers loses every packet of the document but the one named;
   * kFlush flushes the depayloader before the packet named. */
  enum class Fault { kLose, kDiscont, kLoseOthers, kFlush };
  const struct {
    const char *name;
    size_t document, packet;    /* packet index, counted from the end if
                                 * from_end */
    bool from_end;
    Fault fault;
    std::vector<size_t> survivors;
  } cases[] = {
    {"first packet lost", 1, 0, false, Fault::kLose, {0, 2, 3}},
    {"middle packet lost", 1, 1, false, Fault::kLose, {0, 2, 3}},
    {"closing packet lost", 1, 0, true, Fault::kLose, {0, 2, 3}},
    {"middle packet DISCONT", 1, 1, false, Fault::kDiscont, {0, 2, 3}},
    {"stream joined after its first packet", 0, 0, false, Fault::kLose,
        {1, 2, 3}},
    {"lone closing packet after a loss", 1, 0, true, Fault::kLoseOthers,
        {0, 2, 3}},
    {"flush in the middle of a document", 1, 1, false, Fault::kFlush,
        {0, 2, 3}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    TearDown ();
    depay_caps_set = false;
    SetUp ();
    set_mtu (64);
    GstLogCapture log ({"rtponvifxmldepay"});

    std::vector<std::string> sent;
    for (size_t d = 0; d < 4; d++) {
      sent.push_back (document ("doc" + std::to_string (d) + "-", 20));
      auto packets = payload (sent.back (), (d + 1) * GST_SECOND);
      ASSERT_GE (packets.size (), 3u);
      size_t faulty = c.from_end ? packets.size () - 1 - c.packet : c.packet;
      for (size_t p = 0; p < packets.size (); p++) {
        bool named = d == c.document && p == faulty;
        if (d == c.document && c.fault == Fault::kLoseOthers) {
          if (named)
            depayload (packets[p]);
          else
            gst_buffer_unref (packets[p]);
        } else if (named && c.fault == Fault::kFlush) {
          flush ();
          depayload (packets[p]);
        } else if (!named) {
          depayload (packets[p]);
        } else if (c.fault == Fault::kLose) {
          gst_buffer_unref (packets[p]);
        } else {
          packets[p] = gst_buffer_make_writable (packets[p]);
          GST_BUFFER_FLAG_SET (packets[p], GST_BUFFER_FLAG_DISCONT);
          depayload (packets[p]);
        }
      }
    }
    std::vector<bool> discont;
    std::vector<std::string> out = documents_out (nullptr, &discont);
    ASSERT_EQ (out.size (), c.survivors.size ());
    for (size_t i = 0; i < out.size (); i++)
      EXPECT_TRUE (out[i] == sent[c.survivors[i]]) << "document " << i;
    /* The first document after a loss inside the stream tells downstream
     * of it. */
    if (c.document > 0 && c.fault != Fault::kFlush) {
      EXPECT_TRUE (discont[1]);
    }
    EXPECT_FALSE (log.messages ("rtponvifxmldepay", GST_LEVEL_WARNING).empty ());
  }
}

/* Packets with nothing in them, as a faulty or hostile sender may send, at
 * start-up and between documents. */
TEST_F (PayDepay, PacketsWithoutPayloadGiveNoDocument)
{
  gst_harness_set_src_caps_str (depay, "application/x-rtp, "
      "media=application, payload=96, clock-rate=90000, "
      "encoding-name=VND.ONVIF.METADATA");
  depay_caps_set = true;
  guint16 seqnum = 0;
  auto empty_packet = [&seqnum](bool marker) {
    GstBuffer *packet = gst_rtp_buffer_new_allocate (0, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map (packet, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type (&rtp, 96);
    gst_rtp_buffer_set_seq (&rtp, seqnum++);
    gst_rtp_buffer_set_marker (&rtp, marker);
    gst_rtp_buffer_unmap (&rtp);
    return packet;
  };
  depayload (empty_packet (false));
  depayload (empty_packet (true));
  depayload (empty_packet (true));
  EXPECT_TRUE (documents_out ().empty ());

  /* The payloader's packets continue the sequence numbers. */
  g_object_set (pay->element, "seqnum-offset", 3, nullptr);
  gst_element_set_state (pay->element, GST_STATE_NULL);
  gst_element_set_state (pay->element, GST_STATE_PLAYING);
  const std::string text = document ("after");
  for (GstBuffer * packet : payload (text, GST_SECOND))
    depayload (packet);
  std::vector<std::string> out = documents_out ();
  ASSERT_EQ (out.size (), 1u);
  EXPECT_EQ (out[0], text);
}

TEST_F (PayDepay, AnnouncesTheMetadataStreamType)
{
  for (GstBuffer * packet : payload (document ("a"), 0))
    depayload (packet);
  GstCaps *caps = gst_pad_get_current_caps (depay->sinkpad);
  ASSERT_NE (caps, nullptr);
  GstCaps *expected = gst_caps_from_string ("application/x-onvif-metadata");
  EXPECT_TRUE (gst_caps_is_equal (caps, expected));
  gst_caps_unref (expected);
  gst_caps_unref (caps);
  EXPECT_EQ (documents_out ().size (), 1u);
}

/* A client's jitter buffer puts the NTP time of a packet's RTP timestamp on
 * it (rtspsrc add-reference-timestamp-meta=true); the document carries
 * that of its first packet, however many packets it took. */
TEST_F (PayDepay, KeepsTheReferenceTimestampOfTheFirstPacket)
{
  set_mtu (400);
  GstCaps *ntp = gst_caps_new_empty_simple ("timestamp/x-ntp");
  const std::string small = document ("one packet"),
      large = document ("several packets", 40);
  for (const std::string *text : {&small, &large}) {
    SCOPED_TRACE (text->size ());
    std::vector<GstBuffer *> packets = payload (*text, GST_SECOND);
    ASSERT_EQ (packets.size () > 1, text == &large);
    const GstClockTime reference = 1000 * GST_SECOND + packets.size ();
    packets[0] = gst_buffer_make_writable (packets[0]);
    gst_buffer_add_reference_timestamp_meta (packets[0], ntp, reference,
        GST_CLOCK_TIME_NONE);
    for (GstBuffer * packet : packets)
      depayload (packet);
    GstBuffer *out = gst_harness_try_pull (depay);
    ASSERT_NE (out, nullptr);
    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (out, ntp);
    ASSERT_NE (meta, nullptr);
    EXPECT_EQ (meta->timestamp, reference);
    gst_buffer_unref (out);
  }
  gst_caps_unref (ntp);
}

/* Packets written by hand, for what the payloader never sends. */
class HandMadePackets : public ::testing::Test {
protected:
  void SetUp () override
  {
    depay = gst_harness_new ("rtponvifxmldepay");
    ASSERT_NE (depay, nullptr);
    gst_harness_set_src_caps_str (depay, "application/x-rtp, "
        "media=application, payload=96, clock-rate=90000, "
        "encoding-name=VND.ONVIF.METADATA");
    gst_harness_set_sink_caps_str (depay, "application/x-onvif-metadata");
  }

  void TearDown () override
  {
    gst_harness_teardown (depay);
  }

  void push (const std::string & payload, bool marker,
      guint32 timestamp = 90000, guint8 payload_type = 96)
  {
    GstBuffer *packet = gst_rtp_buffer_new_allocate (payload.size (), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map (packet, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type (&rtp, payload_type);
    gst_rtp_buffer_set_seq (&rtp, seqnum++);
    gst_rtp_buffer_set_timestamp (&rtp, timestamp);
    gst_rtp_buffer_set_marker (&rtp, marker);
    memcpy (gst_rtp_buffer_get_payload (&rtp), payload.data (),
        payload.size ());
    gst_rtp_buffer_unmap (&rtp);
    EXPECT_EQ (gst_harness_push (depay, packet), GST_FLOW_OK);
  }

  /* A document in packets of at most room bytes, the marker on the last. */
  void push_document (const std::string & text, size_t room = 100)
  {
    for (size_t offset = 0; offset < text.size (); offset += room)
      push (text.substr (offset, room), offset + room >= text.size ());
  }

  std::vector<std::string> documents_out ()
  {
    std::vector<std::string> out;
    while (GstBuffer * buffer = gst_harness_try_pull (depay)) {
      out.push_back (buffer_text (buffer));
      gst_buffer_unref (buffer);
    }
    return out;
  }

  GstHarness *depay = nullptr;
  guint16 seqnum = 0;
};

/* Every document is checked at its marker, not only the first after a
 * start or a loss; a root is known by its namespace. */
TEST_F (HandMadePackets, EveryDocumentIsCheckedAtItsMarker)
{
  const std::string valid = document ("a");
  const struct {
    const char *name;
    std::string text;
    bool accepted;
  } cases[] = {
    {"prefix tt", valid, true},
    {"default namespace",
        "<MetadataStream xmlns=\"http://www.onvif.org/ver10/schema\">"
        "<VideoAnalytics/></MetadataStream>", true},
    {"other prefix, after a comment and a declaration",
        "<?xml version=\"1.0\"?>\n<!-- from camera 7 -->\n"
        "<m:MetadataStream xmlns:m=\"http://www.onvif.org/ver10/schema\">"
        "</m:MetadataStream>", true},
    {"another root", "<tt:VideoAnalytics xmlns:tt=\"http://www.onvif.org/"
          "ver10/schema\"></tt:VideoAnalytics>", false},
    {"another namespace", "<tt:MetadataStream xmlns:tt=\"urn:other\">"
          "</tt:MetadataStream>", false},
    {"an undeclared prefix", "<tt:MetadataStream></tt:MetadataStream>",
        false},
    {"the namespace spelled with references",
        "<tt:MetadataStream xmlns:tt=\"&#104;ttp://www.onvif.org/ver10/"
          "schem&#x61;\"></tt:MetadataStream>", true},
    {"&#0; in the root's namespace",
        "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema&#0;"
          "\"></tt:MetadataStream>", false},
    {"&#x0; for a character of the root's namespace",
        "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schem&#x0;"
          "\"></tt:MetadataStream>", false},
    {"input ending right after the root's name", "<tt:MetadataStream", false},
    {"input ending inside the root's start tag",
        "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"",
        false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    GstLogCapture log ({"rtponvifxmldepay"});
    /* Between two valid documents, in packets of 7 bytes so that the root's
     * name is cut. */
    push_document (valid, 7);
    push_document (c.text, 7);
    push_document (valid, 7);
    std::vector<std::string> out = documents_out ();
    std::vector<std::string> expected = {valid};
    if (c.accepted)
      expected.push_back (c.text);
    expected.push_back (valid);
    EXPECT_EQ (out, expected);
    EXPECT_EQ (log.messages ("rtponvifxmldepay", GST_LEVEL_WARNING).size (),
        c.accepted ? 0u : 1u);
  }
}

/* A document's packets share one RTP timestamp: another timestamp ends a
 * document whose marker was lost, and a packet of a payload type the stream
 * did not negotiate belongs to no document. */
TEST_F (HandMadePackets, ADocumentEndsAtItsMarkerOrItsTimestamp)
{
  const std::string first = document ("first"), second = document ("second");
  struct Packet {
    std::string payload;
    bool marker;
    guint32 timestamp;
    guint8 payload_type;
  };
  const struct {
    const char *name;
    std::vector<Packet> packets;
    std::vector<std::string> expected;
    const char *warning;
  } cases[] = {
    {"two one-packet documents, the first without its marker",
          {{first, false, 100, 96}, {second, true, 200, 96}}, {second},
        "document at RTP time 100 ended without its marker: dropping"},
    {"garbage without a marker, then a whole document",
          {{"\x01garbage<", false, 100, 96}, {second.substr (0, 30), false,
              200, 96}, {second.substr (30), true, 200, 96}}, {second},
        "document at RTP time 100 ended without its marker: dropping 9 "
          "bytes"},
    {"a document past max-size ends at the next timestamp",
          {{std::string (3000, ' '), false, 100, 96}, {second, true, 200,
              96}}, {second}, "max-size (2000 bytes)"},
    {"a packet of a foreign payload type inside a document",
          {{second.substr (0, 30), false, 100, 96}, {first, true, 100, 97},
            {second.substr (30), true, 100, 96}}, {second},
        "dropping a packet of payload type 97: the stream's is 96"},
    {"a whole document of a foreign payload type",
          {{first, true, 100, 0}, {second, true, 200, 96}}, {second},
        "dropping a packet of payload type 0"},
  };
  g_object_set (depay->element, "max-size", G_GUINT64_CONSTANT (2000),
      nullptr);
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    GstLogCapture log ({"rtponvifxmldepay"});
    for (const Packet & p : c.packets)
      push (p.payload, p.marker, p.timestamp, p.payload_type);
    EXPECT_EQ (documents_out (), c.expected);
    auto warnings = log.messages ("rtponvifxmldepay", GST_LEVEL_WARNING);
    ASSERT_EQ (warnings.size (), 1u);
    EXPECT_NE (warnings[0].find (c.warning), std::string::npos)
        << warnings[0];
  }
}

TEST_F (HandMadePackets, DropsADocumentPastMaxSize)
{
  guint64 max_size = 0;
  g_object_get (depay->element, "max-size", &max_size, nullptr);
  EXPECT_EQ (max_size, 16u * 1024 * 1024);

  g_object_set (depay->element, "max-size", G_GUINT64_CONSTANT (1000),
      nullptr);
  GstLogCapture log ({"rtponvifxmldepay"});
  const std::string at_limit = document ("x", 1000 - document ("").size ());
  ASSERT_EQ (at_limit.size (), 1000u);
  const std::string past_limit = at_limit + " ";
  const std::string small = document ("small");
  push_document (past_limit);
  push_document (small);
  push_document (at_limit);
  /* A sender that never sets the marker: 10 MB, then one marker. */
  for (int i = 0; i < 10000; i++)
    push (std::string (1000, ' '), false);
  push ("", true);
  push_document (small);
  EXPECT_EQ (documents_out (), (std::vector<std::string> {small, at_limit,
              small}));
  auto warnings = log.messages ("rtponvifxmldepay", GST_LEVEL_WARNING);
  ASSERT_EQ (warnings.size (), 2u);
  EXPECT_NE (warnings[0].find ("max-size (1000 bytes)"), std::string::npos);

  /* 0 lifts the limit. */
  g_object_set (depay->element, "max-size", G_GUINT64_CONSTANT (0), nullptr);
  push_document (past_limit);
  EXPECT_EQ (documents_out (), (std::vector<std::string> {past_limit}));

  /* What the end of the stream leaves unfinished is let go. */
  log.clear ();
  push (std::string (5000, ' '), false);
  EXPECT_TRUE (gst_harness_push_event (depay, gst_event_new_eos ()));
  EXPECT_TRUE (log.contains ("rtponvifxmldepay", GST_LEVEL_WARNING,
          "stream ended inside a document: dropping 5000 bytes"));
}

/* A document of thousands of packets leaves as one buffer of one memory,
 * which downstream maps without merging anything. */
TEST_F (PayDepay, ADocumentOfManyPacketsLeavesAsOneMemory)
{
  set_mtu (28);
  const std::string text = document ("0123456789abcdef", 16 * 1024);
  for (GstBuffer * packet : payload (text, GST_SECOND))
    depayload (packet);
  GstBuffer *out = gst_harness_try_pull (depay);
  ASSERT_NE (out, nullptr);
  EXPECT_EQ (gst_buffer_n_memory (out), 1u);
  EXPECT_TRUE (buffer_text (out) == text);
  gst_buffer_unref (out);
}

}  // namespace
