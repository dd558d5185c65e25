/*
 * Sets up one element between fixed caps for repeated use, then between inputs empties both event
 * queues and requires an empty buffer queue.
 */
#include "fuzzharness.h"

#include "documentcheck.h"

namespace fuzzharness {

GstHarness *
open (const char *name, GType type, const char *src_caps,
    const char *sink_caps)
{
  gst_debug_set_threshold_for_name (name, GST_LEVEL_LOG);
  // Must precede gst_harness_new, which finds the element's factory by this name.
  gst_element_register (nullptr, name, GST_RANK_NONE, type);
  GstHarness *harness = gst_harness_new (name);
  gst_harness_set_src_caps_str (harness, src_caps);
  gst_harness_set_sink_caps_str (harness, sink_caps);
  return harness;
}

void
drain (GstHarness * harness)
{
  while (GstEvent * event = gst_harness_try_pull_event (harness))
    gst_event_unref (event);
  while (GstEvent * event = gst_harness_try_pull_upstream_event (harness))
    gst_event_unref (event);
  // Counted, not pulled, so the target must pull its output first.
  if (gst_harness_buffers_in_queue (harness) > 0)
    documentcheck::fail ("a buffer left in the harness unchecked");
}

}  // namespace fuzzharness
