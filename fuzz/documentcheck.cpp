/*
 * Runs a document through its tests from cheapest to dearest, a byte scan, a UTF-8 scan and then a
 * libxml2 parse, and ends the process at the first that fails.
 */
#include "documentcheck.h"

#include <gst/gst.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace documentcheck {

namespace {

void
format_and_drop (GstDebugCategory *, GstDebugLevel, const gchar *,
    const gchar *, gint, GObject *, GstDebugMessage * message, gpointer)
{
  // GStreamer formats a message only when a log function asks for its text, so this call is what
  // reads the log arguments.
  volatile const gchar *text = gst_debug_message_get (message);
  (void) text;
}

[[noreturn]] void
fail_with (const char *why, const char *text, size_t length)
{
  // The precision bounds the read, as the text need not end in NUL; output stops at 4096 bytes or
  // an earlier NUL.
  fprintf (stderr, "document check failed: %s\n%.*s\n", why,
      static_cast<int> (length < 4096 ? length : 4096), text);
  abort ();
}

}  // namespace

void
init ()
{
  gst_init (nullptr, nullptr);
  // Must follow gst_init, which installs the default log function.
  gst_debug_remove_log_function (gst_debug_log_default);
  gst_debug_add_log_function (format_and_drop, nullptr, nullptr);
  for (const char *name : {"default", "vavudizo", "json2xml"})
    gst_debug_set_threshold_for_name (name, GST_LEVEL_LOG);
  xmlInitParser ();
}

void
check (const char *text, size_t length)
{
  if (memchr (text, '\0', length))
    fail_with ("NUL in the document", text, length);
  if (!g_utf8_validate (text, length, nullptr))
    fail_with ("invalid UTF-8", text, length);

  // Empty text passes, as an empty element; an XML declaration fails, since it no longer comes
  // first.
  std::string wrapped =
      "<fuzz xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
  wrapped.append (text, length);
  wrapped.append ("</fuzz>");
  xmlDocPtr doc = xmlReadMemory (wrapped.data (),
      static_cast<int> (wrapped.size ()), "document", "UTF-8",
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
      XML_PARSE_HUGE);
  if (!doc)
    fail_with ("not well-formed XML", text, length);
  xmlFreeDoc (doc);
}

void
fail (const char *why)
{
  fprintf (stderr, "fuzz target: %s\n", why);
  abort ();
}

}  // namespace documentcheck
