/* Shared test support: GStreamer set-up and capture of log lines. */
#ifndef __TESTUTIL_H__
#define __TESTUTIL_H__

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace testutil {

/* A whole file's bytes ("" when it cannot be read). */
std::string read_file (const std::string & path);

/* One line of GStreamer's debug log. */
struct GstLine {
  std::string category;
  GstDebugLevel level;
  std::string function;
  GObject *object;              /* identity only; never dereferenced */
  std::string message;
};

/* Records the lines of the named categories at every level while it lives.
 * "default" is GStreamer's default category. */
class GstLogCapture {
public:
  explicit GstLogCapture (std::vector<std::string> categories = {
          "vavudizo", "json2xml", "default"});
  ~GstLogCapture ();
  GstLogCapture (const GstLogCapture &) = delete;
  GstLogCapture & operator= (const GstLogCapture &) = delete;

  std::vector<GstLine> lines () const;
  /* Lines of one category at one level, as their message texts. */
  std::vector<std::string> messages (const std::string & category,
      GstDebugLevel level) const;
  bool contains (const std::string & category, GstDebugLevel level,
      const std::string & message) const;
  void clear ();

private:
  static void log_function (GstDebugCategory * category, GstDebugLevel level,
      const gchar * file, const gchar * function, gint line, GObject * object,
      GstDebugMessage * message, gpointer user_data);

  std::vector<std::string> categories_;
  mutable std::mutex mutex_;
  std::vector<GstLine> lines_;
};

/* One GLib message (g_warning, g_critical, ...). */
struct GLibMessage {
  std::string domain;
  GLogLevelFlags level;
  std::string message;
};

/* Records GLib's warnings and criticals while it lives, instead of printing
 * them. Without one, a GLib warning or critical fails the running test. */
class GLibLogCapture {
public:
  GLibLogCapture ();
  ~GLibLogCapture ();
  GLibLogCapture (const GLibLogCapture &) = delete;
  GLibLogCapture & operator= (const GLibLogCapture &) = delete;

  std::vector<GLibMessage> messages () const;

private:
  friend struct GLibWriter;
  mutable std::mutex mutex_;
  std::vector<GLibMessage> messages_;
};

/* Drives a harness around a new factory element through stream-start, caps
 * (upstream_caps) and segment, with a downstream that accepts only the ONVIF
 * analytics type, and checks with gtest that the element announces its
 * source template caps in that order. */
void expect_announces_onvif_caps (const char *factory,
    const char *upstream_caps);

/* Whether text is one well-formed XML document, or a sequence of well-formed
 * elements (frames written without an enclosing element); the prefix tt is
 * bound for the check when the text does not declare it. */
::testing::AssertionResult well_formed_xml (const std::string & text);

/* Whether text is one XML document that a namespace-aware parser accepts on
 * its own, every prefix declared (what "xmllint --noout" checks). */
::testing::AssertionResult namespace_well_formed (const std::string & text);

/* The offline ONVIF schema validator beside the project, or "" when this
 * machine has none (tests then skip schema validation with a message). */
std::string onvif_validator ();

/* Validates documents against the ONVIF schema with onvif_validator (). */
::testing::AssertionResult onvif_valid (const std::string & text);

/* The path of the plug-in module that the tests must load, from the build. */
std::string built_plugin_path ();

/* Switches the process to a locale whose decimal separator is a comma while
 * it lives (active () is false where this machine has none), and restores
 * the locale it found. */
class CommaLocale {
public:
  CommaLocale ();
  ~CommaLocale ();
  CommaLocale (const CommaLocale &) = delete;
  CommaLocale & operator= (const CommaLocale &) = delete;
  bool active () const { return active_; }
private:
  std::string saved_;
  bool active_ = false;
};

/* A "pad-added" handler of an RTSP source: links the new pad to the sink
 * pad of depayloader, unless that is linked already. */
void link_rtp_pad (GstElement * source, GstPad * pad, gpointer depayloader);

/* Whether a missing GStreamer plug-in fails a test instead of skipping it:
 * set by TESTS_REQUIRE_PLUGINS=1, as the sanitized runs do, which load the
 * plug-ins that every suite needs. */
bool plugins_required ();

/* Skips the calling test for want of a GStreamer plug-in (what names it),
 * or fails it where plugins_required (). */
#define SKIP_FOR_MISSING_PLUGIN(what) \
  do { \
    if (testutil::plugins_required ()) \
      GTEST_FAIL () << "a GStreamer plug-in is missing: " << what; \
    GTEST_SKIP () << "GStreamer's plug-ins here lack " << what; \
  } while (0)

/* Validates a complete document against the ONVIF schema, or skips the
 * calling test with a message when this machine has no validator; so it is
 * the last check of a test. */
#define EXPECT_ONVIF_VALID_OR_SKIP(text) \
  do { \
    if (testutil::onvif_validator ().empty ()) \
      GTEST_SKIP () << "no ONVIF schema validator on this machine"; \
    EXPECT_TRUE (testutil::onvif_valid (text)); \
  } while (0)

}  // namespace testutil

#endif /* __TESTUTIL_H__ */
