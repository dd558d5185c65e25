/* What every fuzz target demands of each document it gets. */
#ifndef __DOCUMENTCHECK_H__
#define __DOCUMENTCHECK_H__

#include <cstddef>

namespace documentcheck {

/* Initialises GStreamer and libxml2, and routes the log lines of our own
 * categories, at every level, into a sink that formats and drops them: a
 * faulty log argument then shows up as it would on a camera with logging on. */
void init ();

/* Aborts, printing why and the document, unless the text holds no NUL, is
 * valid UTF-8 and is well-formed XML once wrapped in an element that binds
 * the prefix tt (documents are fragments of a metadata stream). */
void check (const char *text, size_t length);

/* Aborts with a message: a result that contradicts itself. */
[[noreturn]] void fail (const char *why);

}  // namespace documentcheck

#endif /* __DOCUMENTCHECK_H__ */
