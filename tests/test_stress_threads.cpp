/* Both converters under threads: each streams thousands of buffers through a
 * real pipeline while other threads set and read every property, and eight
 * pipelines convert at once in one process. Every output must be a
 * well-formed document and none may go missing. The suite runs in every
 * build; under ThreadSanitizer (make test-tsan) it also proves that no
 * access of ours races. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_vavudizo_support.h"
#include "testutil.h"

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

/* GLib's GMutex and GCond are built on futexes, which ThreadSanitizer cannot
 * see, so the element's object lock would look like no lock at all. These
 * replacements (the test exports its symbols, so GStreamer's calls reach
 * them) tell ThreadSanitizer about each lock and unlock and hand on to GLib;
 * GLib's own calls inside itself are left as they are. */
namespace {

template <typename Function>
Function
next_definition (const char *name)
{
  void *symbol = dlsym (RTLD_NEXT, name);
  if (!symbol)
    abort ();
  return reinterpret_cast<Function> (symbol);
}

}  // namespace

extern "C" void
g_mutex_lock (GMutex * mutex)
{
  static auto real = next_definition<void (*)(GMutex *)> ("g_mutex_lock");
  __tsan_mutex_pre_lock (mutex, 0);
  real (mutex);
  __tsan_mutex_post_lock (mutex, 0, 0);
}

extern "C" gboolean
g_mutex_trylock (GMutex * mutex)
{
  static auto real = next_definition<gboolean (*)(GMutex *)>
      ("g_mutex_trylock");
  __tsan_mutex_pre_lock (mutex, __tsan_mutex_try_lock);
  gboolean locked = real (mutex);
  __tsan_mutex_post_lock (mutex, __tsan_mutex_try_lock |
      (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
  return locked;
}

extern "C" void
g_mutex_unlock (GMutex * mutex)
{
  static auto real = next_definition<void (*)(GMutex *)> ("g_mutex_unlock");
  __tsan_mutex_pre_unlock (mutex, 0);
  real (mutex);
  __tsan_mutex_post_unlock (mutex, 0);
}

extern "C" void
g_cond_wait (GCond * cond, GMutex * mutex)
{
  static auto real = next_definition<void (*)(GCond *, GMutex *)>
      ("g_cond_wait");
  __tsan_mutex_pre_unlock (mutex, 0);
  __tsan_mutex_post_unlock (mutex, 0);
  real (cond, mutex);
  __tsan_mutex_pre_lock (mutex, 0);
  __tsan_mutex_post_lock (mutex, 0, 0);
}

extern "C" gboolean
g_cond_wait_until (GCond * cond, GMutex * mutex, gint64 end_time)
{
  static auto real = next_definition<gboolean (*)(GCond *, GMutex *, gint64)>
      ("g_cond_wait_until");
  __tsan_mutex_pre_unlock (mutex, 0);
  __tsan_mutex_post_unlock (mutex, 0);
  gboolean signalled = real (cond, mutex, end_time);
  __tsan_mutex_pre_lock (mutex, 0);
  __tsan_mutex_post_lock (mutex, 0, 0);
  return signalled;
}
#endif

namespace {

/* STRESS_BUFFERS scales every count (ThreadSanitizer runs are slower). */
int
buffers (int count)
{
  const char *scale = g_getenv ("STRESS_BUFFERS");
  return scale ? atoi (scale) * count / 1000 : count;
}

std::string
scene_bytes ()
{
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (scene, 7, 1, 2, 4, 3, { {1, 2}, {5, 2}, {3, 5}});
  scenetest::add_object (scene, 8, -8, -8, 2, 6, { {-8, -8}, {-6, -8},
        {-7, -2}, {-8, -3}});
  scenetest::add_event (scene, 2, 4, {4, 5});
  scenetest::add_event (scene, 1, 3, {6, 7});
  scenetest::add_event (scene, 0, 9);
  return scene.SerializeAsString ();
}

std::string
json_bytes ()
{
  std::ifstream file (std::string (EXAMPLES_JSON_DIR) + "/busy-frame.json");
  std::stringstream text;
  text << file.rdbuf ();
  return text.str ();
}

struct Converter {
  const char *factory;
  const char *caps;
  std::string input;
};

std::vector<Converter>
converters ()
{
  return { {"vavudizo", scenetest::kSceneCaps, scene_bytes ()},
    {"json2xml", "application/json", json_bytes ()}};
}

/* appsrc ! converter ! fakesink, counting and checking every output on the
 * streaming thread. */
class Pipeline {
public:
  explicit Pipeline (const Converter & converter)
  :  input_ (converter.input)
  {
    std::string description = std::string ("appsrc name=in format=time "
        "block=true max-buffers=16 caps=\"") + converter.caps + "\" ! " +
        converter.factory + " name=conv ! fakesink name=out sync=false "
        "signal-handoffs=true";
    GError *error = nullptr;
    pipeline_ = gst_parse_launch (description.c_str (), &error);
    if (error) {
      ADD_FAILURE () << error->message;
      g_clear_error (&error);
    }
    source_ = gst_bin_get_by_name (GST_BIN (pipeline_), "in");
    converter_ = gst_bin_get_by_name (GST_BIN (pipeline_), "conv");
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline_), "out");
    g_signal_connect (sink, "handoff", G_CALLBACK (on_output), this);
    gst_object_unref (sink);
    EXPECT_NE (gst_element_set_state (pipeline_, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
  }

  ~Pipeline ()
  {
    gst_element_set_state (pipeline_, GST_STATE_NULL);
    gst_object_unref (converter_);
    gst_object_unref (source_);
    gst_object_unref (pipeline_);
  }

  GstElement *converter () const { return converter_; }

  /* Pushes count buffers of the input, then the end of the stream, and
   * waits (a minute at most) until it has gone through. */
  void stream (int count)
  {
    for (int i = 0; i < count; i++) {
      GstBuffer *buffer = gst_buffer_new_wrapped_full (GST_MEMORY_FLAG_READONLY,
          const_cast<char *> (input_.data ()), input_.size (), 0,
          input_.size (), nullptr, nullptr);
      GstFlowReturn result;
      g_signal_emit_by_name (source_, "push-buffer", buffer, &result);
      gst_buffer_unref (buffer);
      ASSERT_EQ (result, GST_FLOW_OK);
    }
    GstFlowReturn result;
    g_signal_emit_by_name (source_, "end-of-stream", &result);
    GstBus *bus = gst_element_get_bus (pipeline_);
    GstMessage *message = gst_bus_timed_pop_filtered (bus, 60 * GST_SECOND,
        static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    ASSERT_NE (message, nullptr) << "no end of stream within a minute";
    EXPECT_EQ (GST_MESSAGE_TYPE (message), GST_MESSAGE_EOS);
    gst_message_unref (message);
  }

  int outputs () const { return outputs_.load (); }
  int malformed () const { return malformed_.load (); }

private:
  static void on_output (GstElement *, GstBuffer * buffer, GstPad *,
      gpointer data)
  {
    auto self = static_cast<Pipeline *> (data);
    GstMapInfo map;
    if (!gst_buffer_map (buffer, &map, GST_MAP_READ)) {
      self->malformed_++;
      return;
    }
    std::string text (reinterpret_cast<const char *> (map.data), map.size);
    gst_buffer_unmap (buffer, &map);
    if (!testutil::well_formed_xml (text))
      self->malformed_++;
    self->outputs_++;
  }

  std::string input_;
  GstElement *pipeline_ = nullptr;
  GstElement *source_ = nullptr;
  GstElement *converter_ = nullptr;
  std::atomic<int> outputs_ {0};
  std::atomic<int> malformed_ {0};
};

/* Sets every writable property of element to the round's value and reads
 * every readable one. Rotations cycle through the quarter turns. */
void
touch_every_property (GstElement * element, guint round)
{
  guint n;
  GParamSpec **params = g_object_class_list_properties (G_OBJECT_GET_CLASS
      (element), &n);
  for (guint i = 0; i < n; i++) {
    GParamSpec *param = params[i];
    if (param->owner_type == GST_TYPE_OBJECT
        || param->owner_type == GST_TYPE_ELEMENT)
      continue;                 /* "name" and "parent" are not ours */
    GValue value = G_VALUE_INIT;
    g_value_init (&value, param->value_type);
    if (param->flags & G_PARAM_WRITABLE) {
      if (G_IS_PARAM_SPEC_BOOLEAN (param)) {
        g_value_set_boolean (&value, round % 2);
      } else if (G_IS_PARAM_SPEC_UINT (param)) {
        auto uint_param = G_PARAM_SPEC_UINT (param);
        g_value_set_uint (&value, CLAMP (round % 4 * 90, uint_param->minimum,
                uint_param->maximum));
      } else if (G_IS_PARAM_SPEC_INT (param)) {
        auto int_param = G_PARAM_SPEC_INT (param);
        g_value_set_int (&value, CLAMP (static_cast<gint> (round % 4) + 1,
                int_param->minimum, int_param->maximum));
      } else if (G_IS_PARAM_SPEC_ENUM (param)) {
        GEnumClass *enums = G_PARAM_SPEC_ENUM (param)->enum_class;
        g_value_set_enum (&value, enums->values[round % enums->n_values].value);
      } else {
        ADD_FAILURE () << "no value to set for " << param->name;
      }
      /* ptz=true is refused with a warning in the element's category. */
      if (!(G_IS_PARAM_SPEC_BOOLEAN (param) && g_str_equal (param->name, "ptz")))
        g_object_set_property (G_OBJECT (element), param->name, &value);
    }
    if (param->flags & G_PARAM_READABLE)
      g_object_get_property (G_OBJECT (element), param->name, &value);
    g_value_unset (&value);
  }
  g_free (params);
}

/* Threads that touch every property of the elements until stopped. */
class PropertyStorm {
public:
  PropertyStorm (std::vector<GstElement *> elements, int threads)
  {
    for (int t = 0; t < threads; t++)
      threads_.emplace_back ([this, elements, t] {
            for (guint round = t; !stop_.load (); round++)
              for (GstElement * element : elements)
                touch_every_property (element, round);
          });
  }

  ~PropertyStorm ()
  {
    stop_.store (true);
    for (auto & thread : threads_)
      thread.join ();
  }

private:
  std::atomic<bool> stop_ {false};
  std::vector<std::thread> threads_;
};

TEST (StressThreads, EachConverterStreamsWhileThreadsSetAndReadEveryProperty)
{
  const int count = buffers (4000);
  for (const Converter & converter : converters ()) {
    SCOPED_TRACE (converter.factory);
    Pipeline pipeline (converter);
    {
      PropertyStorm storm ({pipeline.converter ()}, 3);
      pipeline.stream (count);
    }
    EXPECT_EQ (pipeline.outputs (), count);
    EXPECT_EQ (pipeline.malformed (), 0);
  }
}

TEST (StressThreads, EightPipelinesConvertAtOnce)
{
  const int count = buffers (1000);
  const std::vector<Converter> kinds = converters ();
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  std::vector<GstElement *> elements;
  for (int i = 0; i < 8; i++) {
    pipelines.push_back (std::make_unique<Pipeline> (kinds[i % 2]));
    elements.push_back (pipelines.back ()->converter ());
  }
  {
    PropertyStorm storm (elements, 1);
    std::vector<std::thread> pushers;
    for (auto & pipeline : pipelines)
      pushers.emplace_back ([&pipeline, count] {
            pipeline->stream (count);
          });
    for (auto & pusher : pushers)
      pusher.join ();
  }
  for (auto & pipeline : pipelines) {
    EXPECT_EQ (pipeline->outputs (), count);
    EXPECT_EQ (pipeline->malformed (), 0);
  }
}

}  // namespace
