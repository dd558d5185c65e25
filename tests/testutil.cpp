/*
 * Shared helpers for the test suites, together with the main function that runs them. The two
 * capture classes collect GStreamer and GLib messages from whatever thread logs them, under a
 * mutex, and hand out copies. A GLib warning or critical that arrives while no capture is alive
 * counts as a test failure. Other helpers check XML with libxml2 or an external schema validator,
 * compare the events an element sends, and switch the process locale. Before any test runs, main
 * redirects GLib's log, picks a registry, starts GStreamer and has the built plug-in loaded.
 */
#include "testutil.h"

#include <gst/check/gstharness.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

std::string
read_file (const std::string & path)
{
  // A file that cannot be opened gives an empty string, so callers cannot tell it from an empty
  // file.
  std::ifstream file (path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf ();
  return content.str ();
}

// Raises the named categories to the most detailed level and registers this object as the log
// function's user data. GStreamer keeps the bare pointer, so the object must stay at its address
// until the destructor removes it.
GstLogCapture::GstLogCapture (std::vector<std::string> categories)
:  categories_ (std::move (categories))
{
  for (const auto & name : categories_)
    gst_debug_set_threshold_for_name (name.c_str (), GST_LEVEL_MEMDUMP);
  gst_debug_add_log_function (log_function, this, NULL);
}

GstLogCapture::~GstLogCapture ()
{
  // Unregistered first, while the mutex and the lines that log_function uses still exist. The
  // lookup goes by user data, so other captures stay registered.
  gst_debug_remove_log_function_by_data (this);
  for (const auto & name : categories_)
    gst_debug_unset_threshold_for_name (name.c_str ());
}

void
GstLogCapture::log_function (GstDebugCategory * category, GstDebugLevel level,
    const gchar *, const gchar * function, gint, GObject * object,
    GstDebugMessage * message, gpointer user_data)
{
  auto self = static_cast<GstLogCapture *> (user_data);
  std::string name = gst_debug_category_get_name (category);
  // GStreamer hands a log function messages from categories beyond the requested ones, so they are
  // filtered here by exact name.
  if (std::find (self->categories_.begin (), self->categories_.end (),
          name) == self->categories_.end ())
    return;
  const gchar *text = gst_debug_message_get (message);
  std::lock_guard<std::mutex> lock (self->mutex_);
  // No reference is taken on the object here, so it may be gone when a test reads the line. Use it
  // for comparing addresses, not for access.
  self->lines_.push_back ( {name, level, function ? function : "", object,
          text ? text : ""});
}

std::vector<GstLine> GstLogCapture::lines () const
{
  // Returns a copy made under the lock, so a test can walk it while streaming threads go on
  // logging.
  std::lock_guard<std::mutex> lock (mutex_);
  return lines_;
}

std::vector<std::string> GstLogCapture::messages (const std::string & category,
    GstDebugLevel level) const
{
  // Takes no lock itself: lines() does, and the mutex is not recursive. The level must match
  // exactly; a more severe message does not count.
  std::vector<std::string> found;
  for (const auto & line : lines ())
    if (line.category == category && line.level == level)
      found.push_back (line.message);
  return found;
}

bool
GstLogCapture::contains (const std::string & category, GstDebugLevel level,
    const std::string & message) const
{
  // Compares the whole message text, not a part of it.
  auto found = messages (category, level);
  return std::find (found.begin (), found.end (), message) != found.end ();
}

void
GstLogCapture::clear ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  lines_.clear ();
}

/* GLib allows one writer per process: it is installed once and hands the
 * messages to the capture that is alive, if any. */
struct GLibWriter {
  // Set by the capture's constructor and reset to null by its destructor, so captures must not
  // overlap: a second one would take over the messages, and the end of either would leave none
  // active.
  static std::atomic<GLibLogCapture *> active;

  // Records failures raised while no test is running, such as during start-up or shutdown. main
  // turns it into a failing exit status, since the result of RUN_ALL_TESTS may not include them.
  static std::atomic<bool> unexpected;

  static GLogWriterOutput write (GLogLevelFlags level, const GLogField * fields,
      gsize n_fields, gpointer)
  {
    // Messages at other levels go to GLib's default writer, with or without a capture.
    if (!(level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)))
      return g_log_writer_default (level, fields, n_fields, NULL);
    GLibMessage entry {"", level, ""};
    for (gsize i = 0; i < n_fields; i++) {
      std::string key = fields[i].key;
      // A length of -1 marks a NUL-terminated string. Fields with an explicit length may hold
      // binary data and cannot be read as C strings.
      if (fields[i].length != -1)
        continue;
      if (key == "GLIB_DOMAIN")
        entry.domain = static_cast<const char *> (fields[i].value);
      else if (key == "MESSAGE")
        entry.message = static_cast<const char *> (fields[i].value);
    }
    GLibLogCapture *capture = active.load ();
    if (!capture) {
      /* A warning or critical that no test asked for fails the test that
       * runs, on whatever thread it comes from, and the run as a whole. */
      if (!::testing::UnitTest::GetInstance ()->current_test_info ())
        unexpected.store (true);
      ADD_FAILURE () << "unexpected GLib "
          << (level & G_LOG_LEVEL_CRITICAL ? "critical" : "warning")
          << " from " << entry.domain << ": " << entry.message;
      return g_log_writer_default (level, fields, n_fields, NULL);
    }
    std::lock_guard<std::mutex> lock (capture->mutex_);
    capture->messages_.push_back (entry);
    // Reporting the message as handled keeps expected warnings out of the test output.
    return G_LOG_WRITER_HANDLED;
  }
};

std::atomic<GLibLogCapture *> GLibWriter::active {nullptr};
std::atomic<bool> GLibWriter::unexpected {false};

GLibLogCapture::GLibLogCapture ()
{
  GLibWriter::active.store (this);
}

GLibLogCapture::~GLibLogCapture ()
{
  GLibWriter::active.store (nullptr);
}

std::vector<GLibMessage> GLibLogCapture::messages () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return messages_;
}

// Drives the named element in a harness and checks that the first three events it sends downstream
// are stream-start, caps and segment, in that order. The harness's own sink caps name no encoding,
// so encoding=UTF-8 in the announced caps cannot have come from there.
void
expect_announces_onvif_caps (const char *factory, const char *upstream_caps)
{
  GstHarness *h = gst_harness_new (factory);
  gst_harness_set_sink_caps_str (h,
      "application/x-onvif-metadata-analytics+xml");
  gst_harness_set_src_caps_str (h, upstream_caps);

  const GstEventType expected[] = {GST_EVENT_STREAM_START, GST_EVENT_CAPS,
    GST_EVENT_SEGMENT
  };
  for (GstEventType type : expected) {
    // This call does not wait, so the events must already be queued when setting the source caps
    // returns.
    GstEvent *event = gst_harness_try_pull_event (h);
    ASSERT_NE (event, nullptr) << "missing " << gst_event_type_get_name (type);
    EXPECT_EQ (GST_EVENT_TYPE (event), type);
    if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS) {
      GstCaps *caps;
      // The parsed caps still belong to the event, so only the caps built for the comparison are
      // released.
      gst_event_parse_caps (event, &caps);
      GstCaps *onvif = gst_caps_from_string
          ("application/x-onvif-metadata-analytics+xml, encoding=UTF-8");
      EXPECT_TRUE (gst_caps_is_equal (caps, onvif))
          << gst_caps_to_string (caps);
      gst_caps_unref (onvif);
    }
    gst_event_unref (event);
  }
  gst_harness_teardown (h);
}

::testing::AssertionResult
well_formed_xml (const std::string & text)
{
  /* A wrapper root admits several frames and binds tt where they do not. */
  std::string wrapped =
      "<wrapper xmlns:tt=\"http://www.onvif.org/ver10/schema\">" + text +
      "</wrapper>";
  // The flags forbid network access and stop libxml2 from printing. The error is still recorded,
  // which is where the failure text comes from.
  xmlDocPtr doc = xmlReadMemory (wrapped.data (), wrapped.size (), "output",
      "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError *error = xmlGetLastError ();
    return ::testing::AssertionFailure () << "not well-formed: "
        << (error && error->message ? error->message : "?") << "\n" << text;
  }
  xmlFreeDoc (doc);
  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
namespace_well_formed (const std::string & text)
{
  // Parses the text without a wrapper, so it must have a single root and bind its own prefixes. A
  // context is needed because libxml2 can return a document despite a namespace error such as an
  // undeclared prefix; only nsWellFormed tells.
  xmlParserCtxtPtr context = xmlNewParserCtxt ();
  if (!context)
    return ::testing::AssertionFailure () << "no parser context";
  xmlDocPtr doc = xmlCtxtReadMemory (context, text.data (), text.size (),
      "document", "UTF-8",
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  bool good = doc && context->wellFormed && context->nsWellFormed;
  const xmlError *error = xmlCtxtGetLastError (context);
  // Copied before the context is freed, because the error belongs to it. The document is separate
  // from the context and is freed on its own.
  std::string reason = error && error->message ? error->message : "?";
  xmlFreeDoc (doc);
  xmlFreeParserCtxt (context);
  if (good)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << "not namespace-well-formed: "
      << reason << "\n" << text;
}

std::string
onvif_validator ()
{
  std::string path = std::string (SOURCE_ROOT) + "/../shared/onvif-schema/validate";
  // The validator counts as present only if both it and xmllint can be executed; otherwise the
  // empty path tells callers that there is none.
  if (access (path.c_str (), X_OK) != 0 || access ("/usr/bin/xmllint", X_OK) != 0)
    return "";
  return path;
}

::testing::AssertionResult
onvif_valid (const std::string & text)
{
  // A missing validator is a failure, not a pass, so tests that may run without one must ask
  // onvif_validator() first.
  std::string validator = onvif_validator ();
  if (validator.empty ())
    return ::testing::AssertionFailure () << "no ONVIF validator here";
  // mkstemp replaces the X characters in place, so this must be a writable array.
  char path[] = "/tmp/onvif-doc-XXXXXX";
  int fd = mkstemp (path);
  if (fd < 0)
    return ::testing::AssertionFailure () << "cannot write a temporary file";
  // A short write leaves status at -1, so a truncated document is never handed to the validator.
  bool written = write (fd, text.data (), text.size ()) ==
      static_cast<ssize_t> (text.size ());
  close (fd);
  // popen reads standard output only; merging standard error brings the validator's complaints
  // into the report.
  std::string command = "'" + validator + "' '" + path + "' 2>&1";
  std::string report;
  int status = -1;
  if (written) {
    FILE *pipe = popen (command.c_str (), "r");
    char chunk[512];
    size_t n;
    // Read to the end before pclose, so that the validator is not cut off or blocked while writing
    // a long report.
    while (pipe && (n = fread (chunk, 1, sizeof chunk, pipe)) > 0)
      report.append (chunk, n);
    status = pipe ? pclose (pipe) : -1;
  }
  unlink (path);
  if (status == 0)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << "schema validation failed:\n"
      << report << "\n" << text;
}

bool
plugins_required ()
{
  // Only the exact value "1" counts. g_strcmp0 accepts the NULL of an unset variable.
  return g_strcmp0 (g_getenv ("TESTS_REQUIRE_PLUGINS"), "1") == 0;
}

std::string
built_plugin_path ()
{
  return BUILT_PLUGIN_PATH;
}

CommaLocale::CommaLocale ()
{
  const char *current = setlocale (LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned. The locale is
  // shared by the whole process, so the object's lifetime affects other threads too.
  saved_ = current ? current : "C";
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    if (setlocale (LC_ALL, name)) {
      char text[16];
      snprintf (text, sizeof text, "%f", 0.5);
      // An accepted name does not prove a decimal comma, so 0.5 is printed as a trial. If no
      // candidate writes "0,500000", the saved locale is put back.
      active_ = std::string (text) == "0,500000";
      if (active_)
        return;
    }
  }
  setlocale (LC_ALL, saved_.c_str ());
}

CommaLocale::~CommaLocale ()
{
  setlocale (LC_ALL, saved_.c_str ());
}

void
link_rtp_pad (GstElement *, GstPad * pad, gpointer depayloader)
{
  GstPad *sink = gst_element_get_static_pad (GST_ELEMENT (depayloader),
      "sink");
  // Only the first pad offered is linked; further streams find the depayloader's sink taken and
  // stay unlinked.
  if (!gst_pad_is_linked (sink))
    gst_pad_link (pad, sink);
  gst_object_unref (sink);
}

}  // namespace testutil

namespace {

/* A registry kept from an earlier run remembers a plug-in that failed to load
 * then (a platform library missing from the loader path, say) and is not
 * asked again: each suite scans anew into a registry of its own. */
void
use_fresh_registry (const char *program)
{
  const char *shared = g_getenv ("GST_REGISTRY_1_0");
  if (shared == nullptr)
    return;
  // The suite's file sits beside the shared one: with /build/registry.bin and a program named
  // test_xmltext it is /build/registry-test_xmltext.bin. Without the variable, GStreamer's default
  // registry stays in use.
  gchar *folder = g_path_get_dirname (shared);
  gchar *suite = g_path_get_basename (program);
  gchar *file = g_strdup_printf ("registry-%s.bin", suite);
  gchar *own = g_build_filename (folder, file, nullptr);
  g_unlink (own);
  g_setenv ("GST_REGISTRY_1_0", own, TRUE);
  g_free (own);
  g_free (file);
  g_free (suite);
  g_free (folder);
}

/* Every suite needs the plug-in just built: when it does not load, say why
 * once and run no test, instead of crashing in the first one that creates
 * an element. */
class BuiltPlugin : public ::testing::Environment {
public:
  // A fatal failure in a global environment's SetUp makes GoogleTest skip the tests, which is why
  // FAIL and ASSERT are used here instead of EXPECT.
  void SetUp () override
  {
    GError *error = nullptr;
    GstPlugin *plugin =
        gst_plugin_load_file (testutil::built_plugin_path ().c_str (), &error);
    if (plugin == nullptr) {
      std::string reason = error ? error->message : "no reason given";
      g_clear_error (&error);
      FAIL () << "cannot load the plug-in " << testutil::built_plugin_path ()
          << ": " << reason;
    }
    gst_object_unref (plugin);
    // Loading alone does not prove that the elements were registered, so both factories are looked
    // up by name.
    for (const char *factory : {"vavudizo", "json2xml"}) {
      GstPluginFeature *feature =
          gst_registry_lookup_feature (gst_registry_get (), factory);
      ASSERT_NE (feature, nullptr) << "the plug-in registers no element "
          << factory;
      gst_object_unref (feature);
    }
  }
};

}  // namespace

int
main (int argc, char **argv)
{
  /* GLib warnings and criticals fail the test unless a GLibLogCapture
   * expects them; they never abort, so the other tests still run. */
  g_log_set_writer_func (testutil::GLibWriter::write, NULL, NULL);
  // Must come before gst_init, which reads the variable and scans the registry.
  use_fresh_registry (argv[0]);
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new BuiltPlugin);
  int result = RUN_ALL_TESTS ();
  gst_deinit ();
  // Read after gst_deinit, so warnings raised during shutdown also fail the run.
  if (testutil::GLibWriter::unexpected.load ())
    result = 1;
  return result;
}
