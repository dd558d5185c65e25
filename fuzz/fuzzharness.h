/* The one GstHarness a fuzz target drives its element through, reused for
 * every input. */
#ifndef __FUZZHARNESS_H__
#define __FUZZHARNESS_H__

#include <gst/check/gstharness.h>

namespace fuzzharness {

/* Registers the element type under name, with its log lines at every level
 * (see documentcheck::init), and opens a harness on it with these caps. */
GstHarness *open (const char *name, GType type, const char *src_caps,
    const char *sink_caps);

/* Drops every event the harness has gathered, those the element sent
 * downstream and those it sent upstream: the harness keeps each one until
 * it is pulled, so a target that does not drain it after every input grows
 * with their number until it runs out of memory. Aborts when a buffer is
 * left: every buffer the element gives is the target's to check. */
void drain (GstHarness * harness);

}  // namespace fuzzharness

#endif /* __FUZZHARNESS_H__ */
