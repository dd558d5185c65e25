/*
 * Publishes the live tracker's observations to an MQTT broker through one GStreamer pipeline per
 * entry of the mount table. Starting builds and plays each pipeline, then adds a main loop timer;
 * each tick takes one observation and pushes it, in the form each converter reads, into every
 * pipeline's appsrc. The vectors of sources and scene flags run in parallel, so an index means the
 * same mount in both.
 */
#include "mqttpublish.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <vector>

#include "livescenes.h"

namespace mqttpublish {

const char kTopicPrefix[] = "MetadataServer";

namespace {

struct Mount {
  const char *profile_token;
  const char *caps;
  // True feeds the mount scene_bytes output, false json_frame output; it must match the caps and
  // converter beside it.
  const char *converter;
  bool scenes;
};

const Mount kMounts[] = {
  {"metadata", livescenes::kSceneCaps,
    "vavudizo timestamp-mode=running-time max-errors=-1 polygon=true", true},
  {"json", "application/json",
    "json2xml timestamp-mode=running-time max-errors=-1", false},
};

}  // namespace

class Publisher {
public:
  ~Publisher ()
  {
    // The timer goes first, as its callback holds a bare pointer to this object.
    if (tick_)
      g_source_remove (tick_);
    for (GstElement *pipeline : pipelines_) {
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
    // These are references of our own from gst_bin_get_by_name, separate from the one the pipeline
    // holds.
    for (GstElement *source : sources_)
      gst_object_unref (source);
    gst_object_unref (clock_);
  }

  bool add (const Mount & mount, const std::string & broker, std::string & error)
  {
    /* The broker address is set on the element, never put in a launch
     * line, so that no address can add elements. */
    std::string line = std::string ("appsrc name=tracker is-live=true "
        "format=time caps=\"") + mount.caps + "\" ! " + mount.converter +
        " ! onvifstreamwrap ! onvifmqttsink name=broker";
    GError *parse_error = nullptr;
    GstElement *pipeline = gst_parse_launch (line.c_str (), &parse_error);
    if (!pipeline) {
      error = parse_error ? parse_error->message : "no pipeline";
      g_clear_error (&parse_error);
      return false;
    }
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "broker");
    g_object_set (sink, "broker", broker.c_str (), "topic-prefix", kTopicPrefix,
        "profile-token", mount.profile_token, nullptr);
    gst_object_unref (sink);
    // Stored before the state change, so that when starting fails the destructor still stops and
    // frees this pipeline.
    pipelines_.push_back (pipeline);
    sources_.push_back (gst_bin_get_by_name (GST_BIN (pipeline), "tracker"));
    scenes_.push_back (mount.scenes);
    if (gst_element_set_state (pipeline, GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      error = std::string ("the pipeline for ") + mount.profile_token +
          " does not start";
      return false;
    }
    return true;
  }

  void run ()
  {
    // The interval is in milliseconds: 10 observations a second give 100.
    tick_ = g_timeout_add (1000 / livescenes::kRate, [](gpointer self) -> gboolean {
          static_cast<Publisher *> (self)->push ();
          return G_SOURCE_CONTINUE;
        }, this);
  }

private:
  /* One observation, in each mount's form, stamped as the tracker would. */
  void push ()
  {
    // Taken once per tick, outside the loop, so that both mounts publish the same observation.
    const livescenes::Observation observation = tracker_.observe ();
    for (std::size_t i = 0; i < sources_.size (); ++i) {
      const std::string bytes = scenes_[i] ?
          livescenes::scene_bytes (observation,
          gst_clock_get_internal_time (clock_)) :
          livescenes::json_frame (observation, g_get_monotonic_time (),
          g_get_real_time ());
      // The buffer holds a copy of the bytes, which end with this iteration, and the appsrc takes
      // ownership of it.
      gst_app_src_push_buffer (GST_APP_SRC (sources_[i]),
          gst_buffer_new_memdup (bytes.data (), bytes.size ()));
    }
  }

  GstClock *clock_ = gst_system_clock_obtain ();
  livescenes::Tracker tracker_;
  std::vector<GstElement *> pipelines_;
  std::vector<GstElement *> sources_;
  std::vector<bool> scenes_;
  guint tick_ = 0;
};

Publisher *
start (const std::string & broker, std::string & error)
{
  auto *publisher = new Publisher ();
  for (const Mount & mount : kMounts) {
    if (!publisher->add (mount, broker, error)) {
      // Also takes down the mounts that were already playing: either both publish or neither does.
      delete publisher;
      return nullptr;
    }
  }
  publisher->run ();
  return publisher;
}

std::string
topics ()
{
  // Gives "MetadataServer/onvif-mj/VideoAnalytics/#", where the # matches all levels below.
  return std::string (kTopicPrefix) + "/onvif-mj/VideoAnalytics/#";
}

void
stop (Publisher * publisher)
{
  // A null publisher, as after a failed start, is fine: delete does nothing then.
  delete publisher;
}

}  // namespace mqttpublish
