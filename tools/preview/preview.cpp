/* Draws ONVIF analytics as pictures: each document of the named files (a
 * scene .bin, a JSON document, ONVIF XML documents) becomes one PNG in the
 * output folder, scenes and JSON through the real converter element with
 * the settings given as options; with no file, the sample inputs are drawn
 * instead. The path of each picture is printed. With --rules, the rules of
 * a rules file are drawn on each picture, and the documents of each file go
 * through the rule engine in turn, so that each shows the events it gives.
 *
 *   preview [--rotation=DEGREES] [--polygon] [--sample-frame]
 *       [--exclude-polygon] [--rules RULES] FILE... -o FOLDER
 *   preview -o FOLDER
 *
 * The elements are found the usual way: run it with GST_PLUGIN_PATH naming
 * the build's src folder (make preview does). */
#include <cairo.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "draw/onvifdraw.h"
#include "rules/ruleengine.h"

namespace {

// Size of each picture in pixels. The drawing code takes its scale from these two, so with 640 by
// 360 the axes in render cross at (320, 180).
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// Limit for one wait on the bus, not for a whole conversion. The timeout text in convert spells
// out 10 s, so change both together.
constexpr GstClockTime kTimeout = 10 * GST_SECOND;

constexpr char kSceneCaps[] = "application/vnd.zodidi.scene,bounding-box=true,"
    "polygon=true,velocity=false";
constexpr char kJsonCaps[] = "application/json";

struct Sample {
  const char *name;             /* the picture's file name, without .png */
  const char *folder;
  const char *file;
  const char *caps;
  const char *element;          /* the converter with its settings */
  const char *rules = nullptr;  /* a rules file applied to it */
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
  {"json-busy-frame", SAMPLE_JSON_DIR, "busy-frame.json", kJsonCaps,
      "json2xml"},
  {"json-busy-frame-sample-frame", SAMPLE_JSON_DIR, "busy-frame.json",
      kJsonCaps, "json2xml sample-frame=true"},
  {"json-busy-frame-rules", SAMPLE_JSON_DIR, "busy-frame.json", kJsonCaps,
      "json2xml", SAMPLE_RULES_DIR "/demo-rules.xml"},
  {"json-several-items", SAMPLE_JSON_DIR, "several-items.json", kJsonCaps,
      "json2xml"},
};

/* The options: the converters' settings for the named files. */
struct Settings {
  gchar *output = nullptr;
  gint rotation = 0;
  gboolean polygon = FALSE;
  gboolean sample_frame = FALSE;
  gboolean exclude_polygon = FALSE;
  gchar *rules_file = nullptr;
  gchar **files = nullptr;
  /* The rules read from rules_file. */
  std::optional<rules::Configuration> rules;
  ~Settings ()
  {
    g_free (output);
    g_free (rules_file);
    g_strfreev (files);
  }
  bool any_file_setting () const
  {
    return rotation != 0 || polygon || sample_frame || exclude_polygon ||
        rules_file;
  }
};

// Needs no null check, because std::unique_ptr does not call its deleter for a null pointer.
struct ObjectUnref {
  void operator() (gpointer object) const { gst_object_unref (object); }
};
using Element = std::unique_ptr<GstElement, ObjectUnref>;
using Bus = std::unique_ptr<GstBus, ObjectUnref>;

// Messages are GstMiniObjects rather than GObjects, so they need a deleter of their own.
struct MessageUnref {
  void operator() (GstMessage * message) const { gst_message_unref (message); }
};
using Message = std::unique_ptr<GstMessage, MessageUnref>;

bool
read_file (const std::string & path, std::string & bytes, std::string & error)
{
  gchar *contents = nullptr;
  gsize size = 0;
  GError *read_error = nullptr;
  if (!g_file_get_contents (path.c_str (), &contents, &size, &read_error)) {
    error = read_error->message;
    g_error_free (read_error);
    return false;
  }
  // The explicit size keeps zero bytes inside the data, which a binary scene may hold; assigning a
  // plain C string would stop at the first one.
  bytes.assign (contents, size);
  g_free (contents);
  return true;
}

// Appsink calls this on a streaming thread, while convert waits on the bus in the main thread. The
// vector has no lock: convert looks at it once end of stream has reached the bus, and by then the
// sink has handed over its last sample.
GstFlowReturn
on_new_sample (GstElement * sink, gpointer user_data)
{
  auto documents = static_cast<std::vector<std::string> *> (user_data);
  GstSample *sample = nullptr;
  // The signal hands over a reference to the sample, or null when there is none to pull, so the
  // unref below is needed whether or not the buffer could be mapped.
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

/* The reason a bus error or warning gives in the last line of its debug
 * text, else its message. */
std::string
text_of (GstMessage * message)
{
  // Expects an error or a warning message; the parse functions allocate both results, which are
  // freed below.
  GError *bus_error = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    gst_message_parse_error (message, &bus_error, &debug);
  else
    gst_message_parse_warning (message, &bus_error, &debug);
  // With debug text "x.c(5): f ():\nbad box" this yields "bad box". Text with no newline, or with
  // nothing after its last one, falls back to the error's own message.
  const char *reason = debug ? std::strrchr (debug, '\n') : nullptr;
  std::string text = reason && reason[1] ? reason + 1 : bus_error->message;
  g_clear_error (&bus_error);
  g_free (debug);
  return text;
}

/* The documents that the converter (a launch-line fragment of settings
 * made here, never of the user's text) writes for the input bytes, as
 * complete metadata streams where wrapped. An input it cannot convert is
 * dropped with a warning that gives the reason. */
bool
convert (const char *caps, const std::string & element, bool wrapped,
    const std::string & input, std::vector<std::string> & documents,
    std::string & error)
{
  std::string launch = std::string ("appsrc name=in caps=\"") + caps +
      "\" ! " + element + " max-errors=-1 ! " +
      (wrapped ? "onvifstreamwrap ! " : "") + "appsink name=out "
      "emit-signals=true sync=false";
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
  const auto wanted = static_cast<GstMessageType> (GST_MESSAGE_EOS |
      GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
  std::string warning;
  bool ok = false;
  for (;;) {
    Message message (gst_bus_timed_pop_filtered (bus.get (), kTimeout,
            wanted));
    if (!message) {
      error = "no end of stream within 10 s";
    } else if (GST_MESSAGE_TYPE (message.get ()) == GST_MESSAGE_WARNING) {
      warning = text_of (message.get ());
      continue;
    } else if (GST_MESSAGE_TYPE (message.get ()) == GST_MESSAGE_ERROR) {
      error = text_of (message.get ());
    } else if (documents.empty ()) {
      error = warning.empty () ? "the converter wrote no document" : warning;
    } else {
      ok = true;
    }
    break;
  }
  gst_element_set_state (pipeline.get (), GST_STATE_NULL);
  return ok;
}

/* The documents with the events that the rules give them, one after the
 * other as a stream; one the engine cannot read keeps no events. */
void
apply_rules (const rules::Configuration & configuration,
    std::vector<std::string> & documents, const std::string & input_name)
{
  rules::Engine engine;
  engine.set_configuration (std::make_shared<const rules::Configuration>
      (configuration));
  for (std::string & document : documents) {
    rules::Outcome outcome = engine.process (document.data (),
        document.size (), rules::Settings ());
    if (!outcome.readable)
      g_printerr ("%s: drawn without the rules' events: %s\n",
          input_name.c_str (), outcome.error.c_str ());
    else
      document = rules::with_events (document, outcome);
  }
}

/* A dark picture with faint axes through ONVIF's origin, then the rules (if
 * any), then the document. */
bool
render (const std::string & document, const rules::Configuration * rules,
    const std::string & path, std::string & error)
{
  cairo_surface_t *surface = cairo_image_surface_create (CAIRO_FORMAT_ARGB32,
      kWidth, kHeight);
  cairo_t *cr = cairo_create (surface);
  const onvifdraw::Colour & dark = onvifdraw::kDarkBackground;
  cairo_set_source_rgb (cr, dark.red, dark.green, dark.blue);
  cairo_paint (cr);
  cairo_set_source_rgb (cr, 0.30, 0.31, 0.34);
  cairo_set_line_width (cr, 1);
  cairo_move_to (cr, kWidth / 2.0, 0);
  cairo_line_to (cr, kWidth / 2.0, kHeight);
  cairo_move_to (cr, 0, kHeight / 2.0);
  cairo_line_to (cr, kWidth, kHeight / 2.0);
  cairo_stroke (cr);

  if (rules)
    onvifdraw::draw_rules (cr, kWidth, kHeight, *rules);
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

/* Draws each document into folder/<its name>.png; false after printing
 * what went wrong. */
bool
render_all (std::vector<std::string> documents,
    const std::vector<std::string> & names, const std::string & folder,
    const std::string & input_name, const rules::Configuration * rules)
{
  if (rules)
    apply_rules (*rules, documents, input_name);
  bool ok = true;
  for (std::size_t i = 0; i < documents.size (); ++i) {
    const std::string path = folder + "/" + names[i] + ".png";
    std::string error;
    if (render (documents[i], rules, path, error)) {
      g_print ("%s\n", path.c_str ());
    } else {
      g_printerr ("%s%s: %s\n", input_name.c_str (), documents.size () > 1 ?
          (", document " + std::to_string (i + 1)).c_str () : "",
          error.c_str ());
      ok = false;
    }
  }
  return ok;
}

bool
preview_sample (const Sample & sample, const std::string & folder)
{
  const std::string input_path = std::string (sample.folder) + "/" + sample.file;
  std::string input, error;
  std::vector<std::string> documents;
  std::optional<rules::Configuration> rules;
  if (sample.rules)
    rules = rules::read_configuration_file (sample.rules, error);
  if ((sample.rules && !rules) || !read_file (input_path, input, error) ||
      !convert (sample.caps, sample.element, sample.rules, input, documents,
          error)) {
    g_printerr ("%s: %s\n", input_path.c_str (), error.c_str ());
    return false;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < documents.size (); ++i)
    names.push_back (sample.name + (i ? "-" + std::to_string (i + 1) : ""));
  return render_all (std::move (documents), names, folder, input_path,
      rules ? &*rules : nullptr);
}

enum class Kind { kScene, kJson, kXml };

/* By the file name's extension, else by the first byte that is not white
 * space: a scene is binary and may begin with any byte. */
Kind
kind_of (const std::string & path, const std::string & bytes)
{
  // The suffix tests are case-sensitive, so "A.XML" is judged by its content. A known extension
  // wins over whatever the bytes look like.
  if (g_str_has_suffix (path.c_str (), ".bin"))
    return Kind::kScene;
  if (g_str_has_suffix (path.c_str (), ".json"))
    return Kind::kJson;
  if (g_str_has_suffix (path.c_str (), ".xml"))
    return Kind::kXml;
  // Steps over a UTF-8 byte order mark, which would otherwise count as the first byte. For input
  // shorter than three bytes, substr returns what there is and the comparison fails.
  std::size_t first = bytes.substr (0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  first = bytes.find_first_not_of (" \t\r\n", first);
  if (first != std::string::npos && bytes[first] == '{')
    return Kind::kJson;
  if (first != std::string::npos && bytes[first] == '<')
    return Kind::kXml;
  // Also reached by input that is empty or all white space.
  return Kind::kScene;
}

const char *
boolean (gboolean value)
{
  return value ? "true" : "false";
}

/* The documents of an XML file. A stream written to a file holds one
 * tt:MetadataStream after another, each perhaps with an XML declaration of
 * its own: each is a document. Anything else is one document. */
std::vector<std::string>
xml_documents (const std::string & text)
{
  static const std::string kStreamEnd = "</tt:MetadataStream>";
  std::vector<std::string> documents;
  std::size_t start = text.compare (0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start < text.size ()) {
    // White space after the last document ends the loop here instead of becoming a document of its
    // own.
    const std::size_t first = text.find_first_not_of (" \t\r\n", start);
    if (first == std::string::npos)
      break;
    // The end tag belongs to the document: it is 20 characters long, so a tag found at offset 100
    // gives an end of 120. Without a further end tag the document runs to the end of the text.
    std::size_t end = text.find (kStreamEnd, first);
    end = end == std::string::npos ? text.size () : end + kStreamEnd.size ();
    // A new XML declaration also ends a document, even where the end tag is absent. The search
    // starts one past first so that it skips the document's own declaration. The result is always
    // beyond first, so each round moves forward.
    end = std::min (end, text.find ("<?xml", first + 1));
    documents.push_back (text.substr (start, end - start));
    start = end;
  }
  // Empty input still counts as one document, so it reaches the drawing step instead of passing
  // without a word.
  if (documents.empty ())
    documents.push_back (text);
  return documents;
}

/* The file's name without folder and extension, with -2, -3, ... where an
 * earlier picture of this run took that name. */
std::string
picture_name (const std::string & path, std::set<std::string> & taken)
{
  gchar *base = g_path_get_basename (path.c_str ());
  std::string stem = base;
  g_free (base);
  // Cuts the last extension alone, "a.b.xml" to "a.b", and leaves a name such as ".xml" whole,
  // since its dot is at position 0.
  if (std::size_t dot = stem.rfind ('.'); dot != std::string::npos && dot > 0)
    stem.erase (dot);
  std::string name = stem;
  // The insert both tests and reserves the name. With x.json and then other/x.xml the pictures are
  // x and x-2; a later file x-2.bin finds x-2 taken and becomes x-2-2.
  for (int n = 2; !taken.insert (name).second; ++n)
    name = stem + "-" + std::to_string (n);
  return name;
}

bool
preview_file (const std::string & path, const Settings & settings,
    const std::string & folder, std::set<std::string> & taken)
{
  std::string input, error;
  if (!read_file (path, input, error)) {
    g_printerr ("%s\n", error.c_str ());
    return false;
  }
  std::vector<std::string> documents;
  bool converted = true;
  switch (kind_of (path, input)) {
    case Kind::kScene:
      converted = convert (kSceneCaps, "vavudizo rotation=" +
          std::to_string (settings.rotation) + " polygon=" +
          boolean (settings.polygon), settings.rules.has_value (), input,
          documents, error);
      break;
    case Kind::kJson:
      converted = convert (kJsonCaps, std::string ("json2xml sample-frame=") +
          boolean (settings.sample_frame) + " exclude-polygon=" +
          boolean (settings.exclude_polygon), settings.rules.has_value (),
          input, documents, error);
      break;
    case Kind::kXml:
      documents = xml_documents (input);
      break;
  }
  if (!converted) {
    g_printerr ("%s: %s\n", path.c_str (), error.c_str ());
    return false;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < documents.size (); ++i)
    names.push_back (picture_name (path, taken));
  return render_all (std::move (documents), names, folder, path,
      settings.rules ? &*settings.rules : nullptr);
}

/* Parses the command line; false after printing why it is not usable. */
bool
parse_options (int &argc, char **&argv, Settings & settings)
{
  const GOptionEntry entries[] = {
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &settings.output,
        "Folder for the pictures (made when missing)", "FOLDER"},
    {"rotation", 0, 0, G_OPTION_ARG_INT, &settings.rotation,
        "Scenes: vavudizo's rotation (0, 90, 180 or 270)", "DEGREES"},
    {"polygon", 0, 0, G_OPTION_ARG_NONE, &settings.polygon,
        "Scenes: vavudizo's polygon=true", nullptr},
    {"sample-frame", 0, 0, G_OPTION_ARG_NONE, &settings.sample_frame,
        "JSON: json2xml's sample-frame=true", nullptr},
    {"exclude-polygon", 0, 0, G_OPTION_ARG_NONE, &settings.exclude_polygon,
        "JSON: json2xml's exclude-polygon=true", nullptr},
    {"rules", 0, 0, G_OPTION_ARG_FILENAME, &settings.rules_file,
        "Draw the rules of a rules file, and the events they give", "RULES"},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &settings.files,
        nullptr, "FILE..."},
    {},
  };
  GOptionContext *context = g_option_context_new ("- draw ONVIF analytics "
      "as PNG pictures");
  g_option_context_set_summary (context, "Each document of the FILEs (a scene "
      ".bin, a JSON document, ONVIF XML documents one after another) becomes "
      "one PNG in FOLDER; with no FILE, the samples are drawn.");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, gst_init_get_option_group ());
  GError *error = nullptr;
  bool ok = g_option_context_parse (context, &argc, &argv, &error);
  if (!ok) {
    g_printerr ("%s\n", error->message);
    g_error_free (error);
  } else if (!settings.output) {
    g_printerr ("no output folder: give -o FOLDER\n");
    ok = false;
  } else if (settings.rotation != 0 && settings.rotation != 90 &&
      settings.rotation != 180 && settings.rotation != 270) {
    g_printerr ("--rotation must be 0, 90, 180 or 270, not %d\n",
        settings.rotation);
    ok = false;
  } else if (!settings.files && settings.any_file_setting ()) {
    g_printerr ("the converter options apply to named files, as --rules "
        "does; the samples are drawn with their own settings\n");
    ok = false;
  } else if (settings.rules_file) {
    std::string why;
    settings.rules = rules::read_configuration_file (settings.rules_file,
        why);
    if (!settings.rules) {
      g_printerr ("%s\n", why.c_str ());
      ok = false;
    }
  }
  if (!ok)
    g_printerr ("usage: %s [OPTION...] [FILE...] -o FOLDER (see --help)\n",
        g_get_prgname ());
  g_option_context_free (context);
  return ok;
}

}  // namespace

int
main (int argc, char **argv)
{
  Settings settings;
  if (!parse_options (argc, argv, settings))
    return 2;
  for (const char *factory : {"vavudizo", "json2xml", "onvifstreamwrap"}) {
    GstElementFactory *found = gst_element_factory_find (factory);
    if (!found) {
      g_printerr ("no element %s: set GST_PLUGIN_PATH to the build's src "
          "folder\n", factory);
      return 1;
    }
    gst_object_unref (found);
  }
  const std::string folder = settings.output;
  if (g_mkdir_with_parents (folder.c_str (), 0755) != 0) {
    g_printerr ("cannot make %s: %s\n", folder.c_str (), g_strerror (errno));
    return 1;
  }
  bool ok = true;
  if (settings.files) {
    std::set<std::string> taken;
    for (gchar **file = settings.files; *file; ++file)
      ok = preview_file (*file, settings, folder, taken) && ok;
  } else {
    for (const Sample & sample : kSamples)
      ok = preview_sample (sample, folder) && ok;
  }
  return ok ? 0 : 1;
}
