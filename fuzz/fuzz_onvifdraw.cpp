/* The drawing module's reader on any bytes: a picture or a reason, never a
 * crash, a leak or a read out of bounds. */
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "documentcheck.h"
#include "draw/onvifdraw.h"

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  std::string error;
  std::string_view document (reinterpret_cast<const char *> (data), size);
  std::optional<onvifdraw::Picture> picture = onvifdraw::parse (document,
      error);
  if (!picture && error.empty ())
    documentcheck::fail ("no picture and no reason");
  if (picture) {
    for (const onvifdraw::Object & object : picture->objects) {
      const onvifdraw::Box *box = object.box ? &*object.box : nullptr;
      if (box && (std::isnan (box->left) || std::isnan (box->top)
              || std::isnan (box->right) || std::isnan (box->bottom)))
        documentcheck::fail ("a box with a coordinate that is not a number");
      for (const onvifdraw::Point & point : object.polygon)
        if (std::isnan (point.x) || std::isnan (point.y))
          documentcheck::fail ("a point that is not a number");
    }
  }
  return 0;
}
