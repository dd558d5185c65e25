/* Renders the sample inputs as pictures: each sample scene and JSON document
 * goes through the real element, and each document that comes out is drawn
 * into a PNG file in the output folder, whose path is printed.
 *
 *   preview OUTPUT_FOLDER
 *
 * The elements are found the usual way: run it with GST_PLUGIN_PATH naming
 * the build's src folder (make preview does). */
#include <cairo.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "onvifdraw.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr GstClockTime kTimeout = 10 * GST_SECOND;

constexpr char kSceneCaps[] = "application/vnd.zodidi.scene,bounding-box=true,"
    "polygon=true,velocity=false";

struct Sample {
  const char *name;             /* the picture's file name, without .png */
  const char *folder;
  const char *file;
  const char *caps;
  const char *element;          /* the converter with its settings */
};

const Sample kSamples[] = {
  {"scene-empty", SAMPLE_SCENES_DIR, "empty.bin", kSceneCaps, "vavudizo"},
  {"scene-objects", SAMPLE_SCENES_DIR, "objects.bin", kSceneCaps, "vavudizo"},
  {"scene-objects-rotation-90", SAMPLE_SCENES_DIR, "objects.bin", kSceneCaps,
      "vavudizo rotation=90"},
  {"scene-polygons", SAMPLE_SCENES_DIR, "polygons.bin", kSceneCaps,
      "vavudizo polygon=true"},
  {"scene-polygons-rotation-90", SAMPLE_SCENES_DIR, "polygons.bin", kSceneCaps,
      "vavudizo polygon=true rotation=90"},
  {"scene-object-tree", SAMPLE_SCENES_DIR, "object-tree.bin", kSceneCaps,
      "vavudizo"},
  {"scene-object-tree-rotation-90", SAMPLE_SCENES_DIR, "object-tree.bin",
      kSceneCaps, "vavudizo rotation=90"},
  {"json-busy-frame", SAMPLE_JSON_DIR, "busy-frame.json", "application/json",
      "json2xml"},
  {"json-busy-frame-sample-frame", SAMPLE_JSON_DIR, "busy-frame.json",
      "application/json", "json2xml sample-frame=true"},
  {"json-several-items", SAMPLE_JSON_DIR, "several-items.json",
      "application/json", "json2xml"},
};

struct ObjectUnref {
  void operator() (gpointer object) const { gst_object_unref (object); }
};
using Element = std::unique_ptr<GstElement, ObjectUnref>;
using Bus = std::unique_ptr<GstBus, ObjectUnref>;

struct MessageUnref {
  void operator() (GstMessage * message) const { gst_message_unref (message); }
};
using Message = std::unique_ptr<GstMessage, MessageUnref>;

bool
read_file (const std::string & path, std::string & bytes)
{
  std::ifstream in (path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf ();
  bytes = all.str ();
  return in.good () || in.eof ();
}

GstFlowReturn
on_new_sample (GstElement * sink, gpointer user_data)
{
  auto documents = static_cast<std::vector<std::string> *> (user_data);
  GstSample *sample = nullptr;
  g_signal_emit_by_name (sink, "pull-sample", &sample);
  if (!sample)
    return GST_FLOW_ERROR;
  GstMapInfo map;
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  if (buffer && gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    documents->emplace_back (reinterpret_cast<const char *> (map.data),
        map.size);
    gst_buffer_unmap (buffer, &map);
  }
  gst_sample_unref (sample);
  return GST_FLOW_OK;
}

/* The documents the sample's converter writes for the sample's bytes. */
bool
convert (const Sample & sample, const std::string & input,
    std::vector<std::string> & documents, std::string & error)
{
  std::string launch = std::string ("appsrc name=in caps=\"") + sample.caps +
      "\" ! " + sample.element + " ! appsink name=out emit-signals=true "
      "sync=false";
  GError *parse_error = nullptr;
  Element pipeline (gst_parse_launch (launch.c_str (), &parse_error));
  if (!pipeline || parse_error) {
    error = parse_error ? parse_error->message : "cannot make the pipeline";
    g_clear_error (&parse_error);
    return false;
  }
  Element source (gst_bin_get_by_name (GST_BIN (pipeline.get ()), "in"));
  Element sink (gst_bin_get_by_name (GST_BIN (pipeline.get ()), "out"));
  g_signal_connect (sink.get (), "new-sample", G_CALLBACK (on_new_sample),
      &documents);
  gst_element_set_state (pipeline.get (), GST_STATE_PLAYING);

  GstFlowReturn pushed = GST_FLOW_OK;
  g_signal_emit_by_name (source.get (), "push-buffer",
      gst_buffer_new_memdup (input.data (), input.size ()), &pushed);
  g_signal_emit_by_name (source.get (), "end-of-stream", &pushed);

  Bus bus (gst_element_get_bus (pipeline.get ()));
  Message message (gst_bus_timed_pop_filtered (bus.get (), kTimeout,
          static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  bool ok = message && GST_MESSAGE_TYPE (message.get ()) == GST_MESSAGE_EOS;
  if (!message) {
    error = "no end of stream within 10 s";
  } else if (!ok) {
    GError *bus_error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (message.get (), &bus_error, &debug);
    error = std::string (bus_error->message) + (debug ? std::string (": ") +
        debug : "");
    g_clear_error (&bus_error);
    g_free (debug);
  }
  gst_element_set_state (pipeline.get (), GST_STATE_NULL);
  return ok;
}

/* A dark picture with faint axes through ONVIF's origin, then the document. */
bool
render (const std::string & document, const std::string & path,
    std::string & error)
{
  cairo_surface_t *surface = cairo_image_surface_create (CAIRO_FORMAT_ARGB32,
      kWidth, kHeight);
  cairo_t *cr = cairo_create (surface);
  cairo_set_source_rgb (cr, 0.13, 0.14, 0.16);
  cairo_paint (cr);
  cairo_set_source_rgb (cr, 0.30, 0.31, 0.34);
  cairo_set_line_width (cr, 1);
  cairo_move_to (cr, kWidth / 2.0, 0);
  cairo_line_to (cr, kWidth / 2.0, kHeight);
  cairo_move_to (cr, 0, kHeight / 2.0);
  cairo_line_to (cr, kWidth, kHeight / 2.0);
  cairo_stroke (cr);

  bool ok = onvifdraw::draw_document (cr, kWidth, kHeight, document, error);
  cairo_destroy (cr);
  if (ok) {
    cairo_status_t status = cairo_surface_write_to_png (surface, path.c_str ());
    if (status != CAIRO_STATUS_SUCCESS) {
      error = cairo_status_to_string (status);
      ok = false;
    }
  }
  cairo_surface_destroy (surface);
  return ok;
}

/* Renders one sample; false after printing what went wrong. */
bool
preview (const Sample & sample, const std::string & folder)
{
  const std::string input_path = std::string (sample.folder) + "/" + sample.file;
  std::string input;
  if (!read_file (input_path, input)) {
    g_printerr ("%s: cannot read %s\n", sample.name, input_path.c_str ());
    return false;
  }
  std::vector<std::string> documents;
  std::string error;
  if (!convert (sample, input, documents, error)) {
    g_printerr ("%s: %s\n", sample.name, error.c_str ());
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; i < documents.size (); ++i) {
    std::string path = folder + "/" + sample.name +
        (i ? "-" + std::to_string (i + 1) : "") + ".png";
    if (render (documents[i], path, error)) {
      g_print ("%s\n", path.c_str ());
    } else {
      g_printerr ("%s: %s\n", path.c_str (), error.c_str ());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  if (argc != 2) {
    g_printerr ("usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  for (const char *factory : {"vavudizo", "json2xml"}) {
    GstElementFactory *found = gst_element_factory_find (factory);
    if (!found) {
      g_printerr ("no element %s: set GST_PLUGIN_PATH to the build's src "
          "folder\n", factory);
      return 1;
    }
    gst_object_unref (found);
  }
  const std::string folder = argv[1];
  if (g_mkdir_with_parents (folder.c_str (), 0755) != 0) {
    g_printerr ("cannot make %s: %s\n", folder.c_str (), g_strerror (errno));
    return 1;
  }
  bool ok = true;
  for (const Sample & sample : kSamples)
    ok = preview (sample, folder) && ok;
  return ok ? 0 : 1;
}
