/* rtponvifxmldepay driven as RTP with a packet stream cut from the input:
 * whatever the packets, every document that leaves begins with a metadata
 * stream root, fits max-size, and nothing crashes or leaks.
 *
 * Input: one byte of settings (max-size), then records of a flags byte, a
 * two-byte length and that many payload bytes. Flags: 1 marker, 2 skip a
 * sequence number (a loss), 4 DISCONT, 8 flush first, 16 the bytes as the
 * whole packet instead of an RTP payload, 32 a new RTP timestamp before the
 * packet (a document's packets share one, and a marker moves on to the
 * next), 64 a payload type other than the stream's. Sequence numbers only
 * ever advance by one or two: GStreamer's RTP base depayloader itself can
 * raise a critical on random jumps, which this target would take for ours. */
#include <gst/check/gstharness.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdint>
#include <cstring>

#include "documentcheck.h"
#include "fuzzharness.h"
#include "stream/gstrtponvifxmldepay.h"
#include "stream/rootcheck.h"

namespace {

GstHarness *harness;

void
flush ()
{
  gst_harness_push_event (harness, gst_event_new_flush_start ());
  gst_harness_push_event (harness, gst_event_new_flush_stop (TRUE));
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_harness_push_event (harness, gst_event_new_segment (&segment));
}

GstBuffer *
packet_of (const uint8_t * bytes, size_t size, uint8_t flags, guint16 seqnum,
    guint32 timestamp)
{
  if (flags & 16)
    return size ? gst_buffer_new_memdup (bytes, size) : gst_buffer_new ();
  GstBuffer *packet = gst_rtp_buffer_new_allocate (size, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map (packet, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type (&rtp, flags & 64 ? 97 : 96);
  gst_rtp_buffer_set_seq (&rtp, seqnum);
  gst_rtp_buffer_set_timestamp (&rtp, timestamp);
  gst_rtp_buffer_set_marker (&rtp, flags & 1);
  if (size)
    memcpy (gst_rtp_buffer_get_payload (&rtp), bytes, size);
  gst_rtp_buffer_unmap (&rtp);
  if (flags & 4)
    GST_BUFFER_FLAG_SET (packet, GST_BUFFER_FLAG_DISCONT);
  return packet;
}

void
check_documents (guint64 max_size)
{
  while (GstBuffer * document = gst_harness_try_pull (harness)) {
    GstMapInfo map;
    if (!gst_buffer_map (document, &map, GST_MAP_READ))
      documentcheck::fail ("a document that cannot be mapped");
    if (max_size && map.size > max_size)
      documentcheck::fail ("a document larger than max-size");
    if (metadata_stream_check_start (map.data, map.size, FALSE) !=
        METADATA_STREAM_START_YES)
      documentcheck::fail ("a document without a metadata stream root");
    gst_buffer_unmap (document, &map);
    gst_buffer_unref (document);
  }
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  harness = fuzzharness::open ("rtponvifxmldepay",
      GST_TYPE_RTP_ONVIF_XML_DEPAY, "application/x-rtp, "
      "media=application, payload=96, clock-rate=90000, "
      "encoding-name=VND.ONVIF.METADATA", "application/x-onvif-metadata");
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  if (size < 1)
    return 0;
  /* 0 leaves no limit; otherwise 64 bytes to 128 KiB. */
  guint64 max_size = data[0] == 0 ? 0 : G_GUINT64_CONSTANT (64) <<
      (data[0] % 12);
  g_object_set (harness->element, "max-size", max_size, nullptr);
  guint16 seqnum = 0;
  guint32 timestamp = 0;
  size_t at = 1;
  while (at + 3 <= size) {
    uint8_t flags = data[at];
    size_t length = MIN (static_cast<size_t> (data[at + 1] << 8 | data[at + 2]),
        size - at - 3);
    const uint8_t *bytes = data + at + 3;
    at += 3 + length;
    if (flags & 8)
      flush ();
    if (flags & 2)
      seqnum++;
    if (flags & 32)
      timestamp += 3000;
    gst_harness_push (harness, packet_of (bytes, length, flags, seqnum++,
            timestamp));
    if (flags & 1)
      timestamp += 3000;
    check_documents (max_size);
  }
  /* The next input starts as a new stream would. */
  flush ();
  check_documents (max_size);
  fuzzharness::drain (harness);
  return 0;
}
