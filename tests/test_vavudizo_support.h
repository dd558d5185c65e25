/* Support for the scene encoder's tests: scenes written with the scene
 * library's message classes, a harness around the element with a bus, and an
 * allocator that downstream can propose. */
#ifndef __TEST_VAVUDIZO_SUPPORT_H__
#define __TEST_VAVUDIZO_SUPPORT_H__

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roreva.pb.h"

namespace scenetest {

/* Caps that fit the encoder's sink template. */
extern const char kSceneCaps[];

/* The system clock's internal time: the scene timestamp's time base. */
guint64 clock_now ();

/* A scene with a timestamp and a fraction (the two values every written
 * frame needs). */
roreva::Scene scene_at (guint64 timestamp, int fraction = 3);

using Points = std::vector<std::pair<int, int>>;
void add_object (roreva::Scene & scene, int id, int x, int y, int width,
    int height, const Points & polygon = {});
void add_event (roreva::Scene & scene, int action, std::optional<int> id,
    const std::vector<int> & ids = {});

GstBuffer *buffer_of (const std::string & bytes);

/* The object writer's part of a document: from the first object, or the
 * object tree, to the end of the frame (exclusive). */
std::string objects_of (const std::string & document);

/* The text of "<tt:Frame UtcTime=\"...\"" in a document. */
std::string utc_time_of (const std::string & document);

/* One error message popped from a bus. */
struct BusError {
  bool posted = false;
  GQuark domain = 0;
  gint code = 0;
  std::string text;
  std::string debug;
};

/* A harness around a "vavudizo" element whose bus the test reads. */
class SceneHarness {
public:
  SceneHarness ();
  ~SceneHarness ();
  SceneHarness (const SceneHarness &) = delete;
  SceneHarness & operator= (const SceneHarness &) = delete;

  GstFlowReturn push (const roreva::Scene & scene);
  GstFlowReturn push_bytes (const std::string & bytes);
  GstFlowReturn push_buffer (GstBuffer * buffer);
  void set (const char *first_property, ...) G_GNUC_NULL_TERMINATED;

  guint outputs () const;
  /* Pulls one output buffer (the test fails without one). */
  GstBuffer *pull ();
  /* Pulls one output buffer and returns its bytes. */
  std::string pull_text ();
  /* Pushes a scene and returns its document ("" when there was none). */
  std::string encode (const roreva::Scene & scene);
  BusError pop_error ();

  GstHarness *harness;
  GstElement *element;
  GstBus *bus;
};

/* Memory that downstream proposes: it allocates and maps as usual, or is
 * made to fail one of the two, or (kGuarded) comes filled with '#' and ends
 * right before an inaccessible page, so that a read past it crashes. */
enum class AllocatorMode { kWorks, kAllocFails, kMapFails, kGuarded };
GstAllocator *test_allocator_new (AllocatorMode mode);

}  // namespace scenetest

#endif /* __TEST_VAVUDIZO_SUPPORT_H__ */
