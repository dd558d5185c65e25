/*
 * Drives the scene encoder in tests and offers it memory with chosen faults. Free functions build
 * scene messages and cut text out of the resulting documents. SceneHarness serializes a scene,
 * wraps the bytes in a buffer, pushes it through a vavudizo element and hands back the output as a
 * buffer or as text, while errors the element posts wait on the harness's own bus. The allocator
 * at the end works on heap memory or guarded pages, and its mode, kept in the allocator object,
 * steers both allocation and mapping.
 */
#include "test_vavudizo_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace scenetest {

const char kSceneCaps[] = "application/vnd.zodidi.scene, "
    "bounding-box=(boolean)true, polygon=(boolean)true, "
    "velocity=(boolean)false";

guint64
clock_now ()
{
  // gst_system_clock_obtain hands out a reference of our own, so it is dropped again below. The
  // internal time is in nanoseconds and leaves out any calibration set on the clock.
  GstClock *clock = gst_system_clock_obtain ();
  guint64 now = gst_clock_get_internal_time (clock);
  gst_object_unref (clock);
  return now;
}

roreva::Scene
scene_at (guint64 timestamp, int fraction)
{
  roreva::Scene scene;
  scene.set_timestamp (timestamp);
  scene.set_fraction (fraction);
  return scene;
}

void
add_object (roreva::Scene & scene, int id, int x, int y, int width,
    int height, const Points & polygon)
{
  roreva::Object *object = scene.add_objects ();
  object->set_id (id);
  roreva::Box *box = object->mutable_box ();
  box->set_x (x);
  box->set_y (y);
  box->set_width (width);
  box->set_height (height);
  for (const auto & [px, py] : polygon) {
    roreva::Point *point = object->add_polygon ();
    point->set_x (px);
    point->set_y (py);
  }
}

void
add_event (roreva::Scene & scene, int action, std::optional<int> id,
    const std::vector<int> & ids)
{
  roreva::Event *event = scene.add_events ();
  event->set_action (action);
  // This tests presence, not value: an id of 0 is still written, and without an id the field stays
  // unset in the message.
  if (id)
    event->set_id (*id);
  for (int each : ids)
    event->add_ids (each);
}

GstBuffer *
buffer_of (const std::string & bytes)
{
  // The bytes are copied, so the string may go away afterwards. The caller owns the buffer until
  // it is pushed.
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, bytes.size (), NULL);
  gst_buffer_fill (buffer, 0, bytes.data (), bytes.size ());
  return buffer;
}

std::string
objects_of (const std::string & document)
{
  // The first opening and the last closing tag bound the result, so a document with several frames
  // gives everything between them. A document without objects gives an empty string, while a
  // missing tag gives a marker carrying the whole text, which a failed comparison then prints.
  size_t opening_end = document.find ("Source=\"VideoMotionTracker\">");
  size_t end = document.rfind ("</tt:Frame>");
  if (opening_end == std::string::npos || end == std::string::npos)
    return "<not a document: " + document + ">";
  size_t begin = opening_end + strlen ("Source=\"VideoMotionTracker\">");
  return document.substr (begin, end - begin);
}

std::string
utc_time_of (const std::string & document)
{
  const std::string key = "<tt:Frame UtcTime=\"";
  size_t begin = document.find (key);
  if (begin == std::string::npos)
    return "";
  begin += key.size ();
  // The value ends before the next quote: UtcTime="abc" gives a length of 3. Without a closing
  // quote the length is huge and substr cuts it at the end of the document.
  return document.substr (begin, document.find ('"', begin) - begin);
}

SceneHarness::SceneHarness ()
{
  harness = gst_harness_new ("vavudizo");
  // Borrowed from the harness, so it is valid until the teardown and is not unreferenced here.
  element = harness->element;
  bus = gst_bus_new ();
  // The bus is attached before the caps go in, so that an error posted while they are handled can
  // already be popped.
  gst_element_set_bus (element, bus);
  gst_harness_set_src_caps_str (harness, kSceneCaps);
}

SceneHarness::~SceneHarness ()
{
  // The element must let go of the bus while it still exists; the teardown below releases the
  // harness's hold on it.
  gst_element_set_bus (element, NULL);
  gst_object_unref (bus);
  gst_harness_teardown (harness);
}

GstFlowReturn
SceneHarness::push (const roreva::Scene & scene)
{
  return push_bytes (scene.SerializeAsString ());
}

GstFlowReturn
SceneHarness::push_bytes (const std::string & bytes)
{
  return push_buffer (buffer_of (bytes));
}

GstFlowReturn
SceneHarness::push_buffer (GstBuffer * buffer)
{
  // The push takes over the buffer, whatever flow it returns; the caller must not unreference it
  // afterwards.
  return gst_harness_push (harness, buffer);
}

void
SceneHarness::set (const char *first_property, ...)
{
  va_list args;
  va_start (args, first_property);
  // Names and values are read in pairs up to a NULL, so each call has to end its arguments with
  // one.
  g_object_set_valist (G_OBJECT (element), first_property, args);
  va_end (args);
}

guint
SceneHarness::outputs () const
{
  return gst_harness_buffers_in_queue (harness);
}

GstBuffer *
SceneHarness::pull ()
{
  // Does not wait: with nothing queued it yields null at once and the test is marked failed but
  // goes on. The caller owns the buffer it gets.
  GstBuffer *buffer = gst_harness_try_pull (harness);
  EXPECT_NE (buffer, nullptr) << "no output buffer";
  return buffer;
}

std::string
SceneHarness::pull_text ()
{
  GstBuffer *buffer = pull ();
  if (buffer == nullptr)
    return "";
  GstMapInfo map;
  std::string text;
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    text.assign (reinterpret_cast<const char *> (map.data), map.size);
    gst_buffer_unmap (buffer, &map);
  }
  gst_buffer_unref (buffer);
  return text;
}

std::string
SceneHarness::encode (const roreva::Scene & scene)
{
  GstFlowReturn result = push (scene);
  EXPECT_EQ (result, GST_FLOW_OK) << gst_flow_get_name (result);
  // After a failed push nothing is pulled, so the test records one failure, not two. Outputs queue
  // in order, so a buffer left from an earlier push would be returned here first.
  return result == GST_FLOW_OK ? pull_text () : "";
}

BusError
SceneHarness::pop_error ()
{
  BusError found;
  // Messages of other types ahead of the error are dropped from the bus. Errors come out one per
  // call, oldest first.
  GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  if (message == nullptr)
    return found;
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (message, &error, &debug);
  found.posted = true;
  found.domain = error->domain;
  found.code = error->code;
  found.text = error->message ? error->message : "";
  found.debug = debug ? debug : "";
  g_error_free (error);
  g_free (debug);
  gst_message_unref (message);
  return found;
}

}  // namespace scenetest

/* The proposed allocator: plain heap memory, and a mode that makes the
 * allocation or the mapping fail. */
namespace {

// The parent comes first in this struct, as GObject requires, which is what makes the casts
// between the two types valid.
struct TestAllocator {
  GstAllocator parent;
  scenetest::AllocatorMode mode;
};

struct TestAllocatorClass {
  GstAllocatorClass parent_class;
};

struct TestMemory {
  GstMemory memory;
  guint8 *data;                 /* a share's is its parent's */
  void *pages;                  /* kGuarded: the mapping, guard page last */
  gsize pages_size;
};

GType test_allocator_get_type ();
G_DEFINE_TYPE (TestAllocator, test_allocator, GST_TYPE_ALLOCATOR)

GstMemory *
test_allocator_alloc (GstAllocator * allocator, gsize size,
    GstAllocationParams * params)
{
  auto self = reinterpret_cast<TestAllocator *> (allocator);
  if (self->mode == scenetest::AllocatorMode::kAllocFails)
    return nullptr;
  // With size 100, prefix 4 and padding 8 the block is 112 bytes, of which the memory shows 100
  // from offset 4.
  gsize maxsize = size + params->prefix + params->padding;
  auto memory = g_new0 (TestMemory, 1);
  if (self->mode == scenetest::AllocatorMode::kGuarded) {
    const gsize page = sysconf (_SC_PAGESIZE);
    // Rounds up to whole pages and adds one for the guard. With 4096-byte pages, 112 bytes become
    // 4096 + 4096 = 8192.
    memory->pages_size = (maxsize + page - 1) / page * page + page;
    memory->pages = mmap (nullptr, memory->pages_size,
        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g_assert (memory->pages != MAP_FAILED);
    guint8 *guard = static_cast<guint8 *> (memory->pages) +
        memory->pages_size - page;
    mprotect (guard, page, PROT_NONE);
    // The block ends exactly where the guard page starts, at 3984 in the example, so an access
    // past the padding crashes at once instead of passing unnoticed.
    memory->data = guard - maxsize;
    // A fresh mapping is all zeros; the filler makes bytes that were never written stand out.
    memset (memory->data, '#', maxsize);
  } else {
    memory->data = static_cast<guint8 *> (g_malloc0 (maxsize));
  }
  gst_memory_init (GST_MEMORY_CAST (memory),
      static_cast<GstMemoryFlags> (params->flags), allocator, nullptr,
      maxsize, params->align, params->prefix, size);
  return GST_MEMORY_CAST (memory);
}

void
test_allocator_free (GstAllocator *, GstMemory * memory)
{
  // For a share, the parent pointer is only compared with null, never followed, as the parent may
  // already have been released.
  auto self = reinterpret_cast<TestMemory *> (memory);
  /* A share's data is its parent's. */
  if (memory->parent == nullptr && self->pages)
    munmap (self->pages, self->pages_size);
  else if (memory->parent == nullptr)
    g_free (self->data);
  g_free (self);
}

/* A read-only view of part of the memory, as GStreamer's own memory gives
 * when a buffer is copied while another holds it. */
GstMemory *
test_memory_share (GstMemory * memory, gssize offset, gssize size)
{
  // A share of a share hangs on the root memory, which owns the data; gst_memory_init takes the
  // reference that keeps it alive.
  GstMemory *parent = memory->parent ? memory->parent : memory;
  if (size == -1)
    size = memory->size - offset;
  auto share = g_new0 (TestMemory, 1);
  // The share keeps the start of the block and moves its offset instead. Sharing 100 bytes at
  // offset 4 from 10 with size -1 gives 90 bytes at offset 14.
  share->data = reinterpret_cast<TestMemory *> (memory)->data;
  gst_memory_init (GST_MEMORY_CAST (share), static_cast<GstMemoryFlags>
      (GST_MINI_OBJECT_FLAGS (parent) | GST_MINI_OBJECT_FLAG_LOCK_READONLY),
      memory->allocator, parent, memory->maxsize, memory->align,
      memory->offset + offset, size);
  return GST_MEMORY_CAST (share);
}

gpointer
test_memory_map (GstMemory * memory, gsize, GstMapFlags)
{
  auto allocator = reinterpret_cast<TestAllocator *> (memory->allocator);
  // Allocation succeeds in this mode, so the failure first shows when someone maps the memory.
  if (allocator->mode == scenetest::AllocatorMode::kMapFails)
    return nullptr;
  // This is the start of the block, prefix included; GStreamer adds the memory's offset itself, so
  // adding it here would count it twice.
  return reinterpret_cast<TestMemory *> (memory)->data;
}

void
test_memory_unmap (GstMemory *)
{
}

void
test_allocator_class_init (TestAllocatorClass * klass)
{
  GstAllocatorClass *allocator_class = GST_ALLOCATOR_CLASS (klass);
  allocator_class->alloc = test_allocator_alloc;
  allocator_class->free = test_allocator_free;
}

void
test_allocator_init (TestAllocator * self)
{
  GstAllocator *allocator = GST_ALLOCATOR (self);
  allocator->mem_type = "TestMemory";
  allocator->mem_map = test_memory_map;
  allocator->mem_unmap = test_memory_unmap;
  allocator->mem_share = test_memory_share;
  GST_OBJECT_FLAG_SET (allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

}  // namespace

namespace scenetest {

GstAllocator *
test_allocator_new (AllocatorMode mode)
{
  auto allocator = static_cast<TestAllocator *> (g_object_new
      (test_allocator_get_type (), nullptr));
  allocator->mode = mode;
  // A new allocator starts with a floating reference; sinking it gives the caller a real one to
  // release with gst_object_unref.
  gst_object_ref_sink (allocator);
  return GST_ALLOCATOR (allocator);
}

}  // namespace scenetest
