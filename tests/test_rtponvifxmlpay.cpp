/* The RTP payloader: packets of a document byte for byte, cuts at the MTU,
 * and the refusal of documents that are no metadata stream. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtp/gstrtpmeta.h>
#include <gst/sdp/gstsdpmessage.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Documents are built as strings, wrapped in buffers and pushed into an rtponvifxmlpay element
// held by a GstHarness, and the packets that come out are taken apart again and compared with the
// input. A push gives its buffer away and has run the element by the time it returns, so the
// packets can be pulled straight after it, and whoever pulls them must unref them. The fixture
// provides an element with default properties and a bus on which its errors can be read. Tests
// whose properties must be in place before the element starts build their own harness from a
// launch line instead.
constexpr char kOpen[] =
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr char kClose[] = "</tt:MetadataStream>";

/* A metadata stream document of exactly size bytes (at least the root's
 * tags). */
std::string
document_of_size (size_t size)
{
  // The tags take 64 and 20 bytes, so 84 is the smallest size and 85 gives one space between them.
  // Below 84 the unsigned subtraction wraps round and the string constructor throws.
  std::string open = kOpen, close = kClose;
  return open + std::string (size - open.size () - close.size (), ' ') + close;
}

std::string
buffer_text (GstBuffer * buffer)
{
  // The string gets its full length first because the extraction writes into it. Extraction runs
  // across all memories of the buffer, so a header and a payload held apart come out as one
  // string.
  std::string text (gst_buffer_get_size (buffer), '\0');
  gst_buffer_extract (buffer, 0, text.data (), text.size ());
  return text;
}

GstBuffer *
buffer_of (const std::string & text, GstClockTime pts)
{
  // The bytes are copied, so the buffer may outlive text. An empty text becomes a buffer without
  // any memory.
  GstBuffer *buffer = text.empty ()? gst_buffer_new () :
      gst_buffer_new_memdup (text.data (), text.size ());
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

class RtpPay : public ::testing::Test {
protected:
  void SetUp () override
  {
    h = gst_harness_new ("rtponvifxmlpay");
    ASSERT_NE (h, nullptr);
    gst_harness_set_src_caps_str (h, "application/x-onvif-metadata");
    // An element outside a pipeline has no bus, and the errors it posts would be dropped. The
    // refusal test reads them here.
    bus = gst_bus_new ();
    gst_element_set_bus (h->element, bus);
  }

  void TearDown () override
  {
    // The element holds a reference of its own to the bus. Clearing it first leaves the fixture's
    // reference as the one to drop next.
    gst_element_set_bus (h->element, nullptr);
    gst_object_unref (bus);
    gst_harness_teardown (h);
  }

  // Pulling does not wait: it returns null once the queue is empty, which ends the loop. The
  // caller owns the packets returned.
  std::vector<GstBuffer *> pull_all ()
  {
    std::vector<GstBuffer *> packets;
    while (GstBuffer * packet = gst_harness_try_pull (h))
      packets.push_back (packet);
    return packets;
  }

  GstHarness *h = nullptr;
  GstBus *bus = nullptr;
};

// Appends the lowest octets of value, most significant first, as RTP header fields are laid out.
// For 185000 in 4 octets the shifts 24, 16, 8 and 0 give 00 02 d2 a8. Higher bits are dropped.
void
append_be (std::string & bytes, guint64 value, int octets)
{
  for (int shift = 8 * (octets - 1); shift >= 0; shift -= 8)
    bytes.push_back (static_cast<char> ((value >> shift) & 0xff));
}

TEST (RtpPayPackets, OfAKnownDocumentByteForByte)
{
  /* The offsets and the source take effect when the element starts. */
  GstHarness *h = gst_harness_new_parse ("rtponvifxmlpay mtu=100 pt=101 "
      "ssrc=0x12345678 seqnum-offset=65534 timestamp-offset=5000");
  gst_harness_set_src_caps_str (h, "application/x-onvif-metadata");
  guint lists = 0;
  GstPad *src = gst_element_get_static_pad (h->element, "src");
  // The probe sees buffer lists but not single buffers, so a count of one after the push shows
  // that the packets left together in one list. The counter is a local variable and must outlive
  // the pad's use of it, which ends with the teardown below.
  gst_pad_add_probe (src, GST_PAD_PROBE_TYPE_BUFFER_LIST,
      [](GstPad *, GstPadProbeInfo *, gpointer counter) {
        ++*static_cast<guint *> (counter);
        return GST_PAD_PROBE_OK;
      }, &lists, nullptr);
  gst_object_unref (src);

  /* 100 bytes of MTU leave 88 for the payload after the 12-byte header. */
  const std::string document = document_of_size (88 + 88 + 30);
  GstBuffer *input = buffer_of (document, 2 * GST_SECOND);
  GstMapInfo map;
  ASSERT_TRUE (gst_buffer_map (input, &map, GST_MAP_READ));
  // The address is noted before the push gives the buffer away. Later it is only compared, never
  // read through.
  const guint8 *document_bytes = map.data;
  gst_buffer_unmap (input, &map);
  ASSERT_EQ (gst_harness_push (h, input), GST_FLOW_OK);
  std::vector<GstBuffer *> packets;
  while (GstBuffer * packet = gst_harness_try_pull (h))
    packets.push_back (packet);
  ASSERT_EQ (packets.size (), 3u);
  EXPECT_EQ (lists, 1u);

  const size_t sizes[] = {88, 88, 30};
  size_t offset = 0;
  for (size_t i = 0; i < packets.size (); i++) {
    SCOPED_TRACE (i);
    std::string expected;
    bool last = i == packets.size () - 1;
    expected.push_back (static_cast<char> (0x80));        /* version 2 */
    // The marker is the top bit of the octet and the payload type the seven below it: 0x65 for the
    // first two packets, 0xe5 for the last.
    expected.push_back (static_cast<char> ((last ? 0x80 : 0) | 101));
    // The sequence number has 16 bits, so the three packets carry 65534, 65535 and 0.
    append_be (expected, (65534 + i) & 0xffff, 2);
    /* 2 s of running time at 90 kHz after the timestamp offset. */
    append_be (expected, 5000 + 2 * 90000, 4);
    append_be (expected, 0x12345678, 4);
    expected += document.substr (offset, sizes[i]);
    // From here on offset points past this packet's share, which is why the address check below
    // takes sizes[i] off again.
    offset += sizes[i];
    EXPECT_EQ (buffer_text (packets[i]), expected);
    EXPECT_EQ (GST_BUFFER_PTS (packets[i]), 2 * GST_SECOND);
    /* The payload is a share of the document's memory, not a copy. */
    ASSERT_EQ (gst_buffer_n_memory (packets[i]), 2u);
    // Memory 0 is the RTP header, memory 1 the piece of the document.
    GstMemory *payload = gst_buffer_peek_memory (packets[i], 1);
    ASSERT_TRUE (gst_memory_map (payload, &map, GST_MAP_READ));
    EXPECT_EQ (map.data, document_bytes + offset - sizes[i]);
    gst_memory_unmap (payload, &map);
    gst_buffer_unref (packets[i]);
  }

  GstCaps *caps = gst_pad_get_current_caps (h->sinkpad);
  ASSERT_NE (caps, nullptr);
  GstCaps *expected = gst_caps_from_string ("application/x-rtp, "
      "media=application, payload=101, clock-rate=90000, "
      "encoding-name=VND.ONVIF.METADATA");
  // Caps with more fields than the expected ones still count as a subset, so whatever else the
  // element adds, such as its offsets, does not disturb the check.
  EXPECT_TRUE (gst_caps_is_subset (caps, expected))
      << gst_caps_to_string (caps);
  /* What an RTSP server announces from these caps. */
  GstSDPMedia *media;
  gst_sdp_media_new (&media);
  ASSERT_EQ (gst_sdp_media_set_media_from_caps (caps, media), GST_SDP_OK);
  EXPECT_STREQ (gst_sdp_media_get_media (media), "application");
  EXPECT_STREQ (gst_sdp_media_get_attribute_val (media, "rtpmap"),
      "101 VND.ONVIF.METADATA/90000");
  gst_sdp_media_free (media);
  gst_caps_unref (expected);
  gst_caps_unref (caps);
  gst_harness_teardown (h);
}

/* Every packet fills the MTU but the last; only the last has the marker
 * (bit and buffer flag); all share the document's timestamp. */
TEST_F (RtpPay, CutsEachDocumentAtTheMtu)
{
  const guint mtu = 52, room = mtu - 12;
  g_object_set (h->element, "mtu", mtu, nullptr);
  // With 40 bytes of room these give 3 packets with 5 bytes in the last, 3 full ones, 4 with a
  // single byte in the last, and 100 full ones.
  const size_t sizes[] = {85, 3 * room, 3 * room + 1, 4000};
  GstClockTime pts = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE (size);
    pts += GST_SECOND / 10;
    const std::string document = document_of_size (size);
    ASSERT_EQ (gst_harness_push (h, buffer_of (document, pts)), GST_FLOW_OK);
    std::vector<GstBuffer *> packets = pull_all ();
    // Division rounded up: 120 bytes give 159 / 40 = 3 packets, 121 give 160 / 40 = 4.
    ASSERT_EQ (packets.size (), (size + room - 1) / room);
    std::string payloads;
    guint32 timestamp = 0;
    for (size_t i = 0; i < packets.size (); i++) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE (gst_rtp_buffer_map (packets[i], GST_MAP_READ, &rtp));
      bool last = i == packets.size () - 1;
      EXPECT_EQ (static_cast<bool> (gst_rtp_buffer_get_marker (&rtp)), last);
      EXPECT_EQ (GST_BUFFER_FLAG_IS_SET (packets[i], GST_BUFFER_FLAG_MARKER),
          last);
      EXPECT_LE (gst_buffer_get_size (packets[i]), mtu);
      if (!last) {
        EXPECT_EQ (gst_rtp_buffer_get_payload_len (&rtp), room);
      }
      // The timestamp offset is not set in this test, so the first packet's value serves as the
      // reference for the others of its document.
      if (i == 0)
        timestamp = gst_rtp_buffer_get_timestamp (&rtp);
      EXPECT_EQ (gst_rtp_buffer_get_timestamp (&rtp), timestamp);
      payloads.append (static_cast<const char *> (gst_rtp_buffer_get_payload
              (&rtp)), gst_rtp_buffer_get_payload_len (&rtp));
      // The mapping points into the packet and has to end before the packet is released.
      gst_rtp_buffer_unmap (&rtp);
      gst_buffer_unref (packets[i]);
    }
    EXPECT_EQ (payloads, document);
  }
}

TEST_F (RtpPay, TakesADeclarationAndWhiteSpaceBeforeTheRoot)
{
  const std::string body = std::string (kOpen) + kClose;
  // In the fourth last entry but one, the character reference stands for "a", so the namespace
  // matches only once it is decoded; the default namespace beside it does not apply to a prefixed
  // root. In the last entry "<?" and 1,021 letters make 1,023 bytes, so "?" is byte 1,024 and ">"
  // falls just beyond.
  const std::string accepted[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body,
    "<?xml version=\"1.0\"?>\r\n\t " + body,
    "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n" + body,
    "\n  " + body,
    "<tt:MetadataStream\n  xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>",
    /* The root is recognised by its namespace, not by its prefix. */
    "<MetadataStream xmlns=\"http://www.onvif.org/ver10/schema\"/>",
    "<ns:MetadataStream version='2' xmlns:ns='http://www.onvif.org/ver10/"
        "schema'></ns:MetadataStream>",
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schem&#x61;\""
        " xmlns=\"urn:other\"/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<!-- camera 7 --><?xml-stylesheet href=\"a.xsl\"?>\n" + body,
    /* A prolog longer than the first 1,024 bytes read; one whose "?>" is
     * cut there. */
    "<!--" + std::string (3000, 'c') + "-->" + body,
    "<?" + std::string (1021, 'p') + "?>" + body,
  };
  // One element takes all the documents in turn, so one refusal would show at its own entry. The
  // bus is looked at once, after the last.
  for (const auto & document : accepted) {
    SCOPED_TRACE (document);
    ASSERT_EQ (gst_harness_push (h, buffer_of (document, 0)), GST_FLOW_OK);
    std::string payloads;
    for (GstBuffer * packet : pull_all ()) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE (gst_rtp_buffer_map (packet, GST_MAP_READ, &rtp));
      payloads.append (static_cast<const char *> (gst_rtp_buffer_get_payload
              (&rtp)), gst_rtp_buffer_get_payload_len (&rtp));
      gst_rtp_buffer_unmap (&rtp);
      gst_buffer_unref (packet);
    }
    EXPECT_EQ (payloads, document);
  }
  EXPECT_FALSE (gst_bus_have_pending (bus));
}

TEST_F (RtpPay, RefusesARootThatIsNotMetadataStream)
{
  // Among these are near misses of accepted documents: a prefix that is not bound although the
  // default namespace is right, an unprefixed root with only the prefix bound, a namespace with
  // one slash too many, an attribute given twice, and tags that break off.
  const std::string refused[] = {
    "",
    "hello",
    "<tt:VideoAnalytics xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "</tt:VideoAnalytics>",
    "<tt:MetadataStreamX xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>",
    "<MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>",
    "<tt:MetadataStream xmlns=\"http://www.onvif.org/ver10/schema\"/>",
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema/\"/>",
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>",
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"",
    "<tt:MetadataStream",
    "<!DOCTYPE tt:MetadataStream>" + std::string (kOpen) + kClose,
    "<!-- a -- b -->" + std::string (kOpen) + kClose,
    "<?xml version=\"2.0\"?>" + std::string (kOpen) + kClose,
    "<?xml encoding=\"UTF-8\"?>" + std::string (kOpen) + kClose,
    "<?xml version=\"1.0\"?>",
    "<?xml version=\"1.0\"",
    "<?xmlfoo?><tt:MetadataStream/>",
    "<tt:Metadata",
    "\n<?xml version=\"1.0\"?><tt:MetadataStream/>",
  };
  for (const auto & text : refused) {
    SCOPED_TRACE (text);
    EXPECT_EQ (gst_harness_push (h, buffer_of (text, 0)), GST_FLOW_ERROR);
    EXPECT_EQ (gst_harness_buffers_in_queue (h), 0u);
    // Popping removes the message, so the next document cannot pass on the error of this one. It
    // does not wait: the error must have been posted by the time the push returned.
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    ASSERT_NE (message, nullptr);
    GError *error = nullptr;
    gst_message_parse_error (message, &error, nullptr);
    EXPECT_TRUE (g_error_matches (error, GST_STREAM_ERROR,
            GST_STREAM_ERROR_FORMAT));
    EXPECT_STREQ (error->message, "Input is not an ONVIF metadata stream: its "
        "root element is not tt:MetadataStream.");
    g_error_free (error);
    gst_message_unref (message);
  }
}

/* The payloads of packets in order, each packet re-parsed as RTP. */
std::string
payloads_of (const std::vector<GstBuffer *> & packets)
{
  std::string payloads;
  for (GstBuffer *packet : packets) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void. The packets stay the caller's to unref.
    EXPECT_TRUE (gst_rtp_buffer_map (packet, GST_MAP_READ, &rtp));
    payloads.append (static_cast<const char *> (gst_rtp_buffer_get_payload
            (&rtp)), gst_rtp_buffer_get_payload_len (&rtp));
    gst_rtp_buffer_unmap (&rtp);
  }
  return payloads;
}

/* A memory counts at most 65,535 shares: a document of more packets than
 * that must not have them all share its memory. A critical from GStreamer
 * aborts the test. */
TEST_F (RtpPay, CarriesADocumentOfMoreThan65536Packets)
{
  // The mask holds for the whole process, so the old one is kept and put back at the end for the
  // tests that follow.
  GLogLevelFlags fatal = g_log_set_always_fatal (static_cast<GLogLevelFlags>
      (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  const guint mtu = 28, room = mtu - 12;
  g_object_set (h->element, "mtu", mtu, nullptr);
  // With 16 bytes of room, 1,048,576 bytes make exactly 65,536 packets, one more than the limit on
  // shares. The second size adds 53 bytes, which makes 65,540 packets with 5 bytes in the last.
  for (size_t size : {size_t (1) << 20, (size_t (1) << 20) + 3 * room + 5}) {
    SCOPED_TRACE (size);
    const std::string document = document_of_size (size);
    ASSERT_EQ (gst_harness_push (h, buffer_of (document, GST_SECOND)),
        GST_FLOW_OK);
    std::vector<GstBuffer *> packets = pull_all ();
    ASSERT_EQ (packets.size (), (size + room - 1) / room);
    for (size_t i = 0; i < packets.size (); i++) {
      bool last = i + 1 == packets.size ();
      ASSERT_LE (gst_buffer_get_size (packets[i]), mtu);
      ASSERT_EQ (GST_BUFFER_FLAG_IS_SET (packets[i], GST_BUFFER_FLAG_MARKER),
          last);
    }
    // Compared as a plain truth value, so that a failure does not print two strings of a megabyte.
    EXPECT_TRUE (payloads_of (packets) == document);
    for (GstBuffer *packet : packets)
      gst_buffer_unref (packet);
  }
  g_log_set_always_fatal (fatal);
}

/* With source-info the base class writes the input's sources into each
 * packet's CSRC list: the synchronisation source last, after the
 * contributing ones. */
TEST (RtpPaySources, StayWithinTheMtuAndCarryTheSourcesGiven)
{
  const guint32 csrcs[] = {0x1111, 0x2222, 0x3333, 0x4444};
  const guint32 ssrc = 1234;
  const guint mtu = 100;
  const std::string document = document_of_size (500);
  for (guint n = 0; n <= 4; n++) {
    for (bool with_ssrc : {false, true}) {
      SCOPED_TRACE (testing::Message () << n << " sources, ssrc " << with_ssrc);
      GstHarness *h = gst_harness_new_parse ("rtponvifxmlpay mtu=100 "
          "source-info=true");
      gst_harness_set_src_caps_str (h, "application/x-onvif-metadata");
      GstBuffer *input = buffer_of (document, 0);
      // The sources travel as metadata on the input buffer, so they are attached before the push
      // gives it away. A null pointer means that no synchronisation source is known.
      gst_buffer_add_rtp_source_meta (input, with_ssrc ? &ssrc : nullptr,
          csrcs, n);
      ASSERT_EQ (gst_harness_push (h, input), GST_FLOW_OK);
      std::vector<guint32> expected (csrcs, csrcs + n);
      if (with_ssrc)
        expected.push_back (ssrc);
      std::vector<GstBuffer *> packets;
      while (GstBuffer * packet = gst_harness_try_pull (h))
        packets.push_back (packet);
      // Six is the least that 500 bytes need with 88 bytes of room: five full packets and 60
      // bytes. Each source takes 4 more bytes of header, so five of them leave 68 and make it
      // eight packets.
      ASSERT_GE (packets.size (), 6u);
      for (GstBuffer *packet : packets) {
        EXPECT_LE (gst_buffer_get_size (packet), mtu);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE (gst_rtp_buffer_map (packet, GST_MAP_READ, &rtp));
        std::vector<guint32> sources;
        for (guint i = 0; i < gst_rtp_buffer_get_csrc_count (&rtp); i++)
          sources.push_back (gst_rtp_buffer_get_csrc (&rtp, i));
        EXPECT_EQ (sources, expected);
        gst_rtp_buffer_unmap (&rtp);
      }
      // The payload is located behind the CSRC list, so the document must come out whole however
      // many sources the header holds.
      EXPECT_EQ (payloads_of (packets), document);
      for (GstBuffer *packet : packets)
        gst_buffer_unref (packet);
      gst_harness_teardown (h);
    }
  }
}

}  // namespace
