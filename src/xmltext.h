/* Text rules shared by both XML writers.
 *
 * Documents are built by appending pieces to one GString. Numbers are written
 * exactly as printf writes them in the C locale, whatever the process locale
 * is, so that a camera configured for a decimal comma still produces valid
 * XML. Text taken from the input is escaped on the way in. */
#ifndef __XMLTEXT_H__
#define __XMLTEXT_H__

#include <glib.h>

namespace xmltext {

/* A double written as printf's "%f": fixed, six digits after the point. */
struct Fixed {
  double value;
};

/* A double written as printf's "%g": six significant digits. */
struct General {
  double value;
};

/* Text from the input, escaped for use in character data and attribute
 * values: & < > " ' become entities, tab, line feed and carriage return
 * become character references, and characters that XML 1.0 forbids become
 * U+FFFD. The text must be NUL-terminated UTF-8. */
struct Escaped {
  const char *text;
};

void append (GString * out, const char *literal);
void append (GString * out, int value);
void append (GString * out, long long value);
void append (GString * out, Fixed number);
void append (GString * out, General number);
void append (GString * out, Escaped text);

/* Appends each piece in turn: append_all (out, "<a x=\"", Fixed{x}, "\"/>"). */
template <typename... Pieces>
void
append_all (GString * out, const Pieces &... pieces)
{
  (append (out, pieces), ...);
}

}  // namespace xmltext

#endif /* __XMLTEXT_H__ */
