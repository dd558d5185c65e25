#include "metadatastream.h"

#include <cstring>

namespace {

bool
is_space (guint8 c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

class Reader {
public:
  Reader (const guint8 * data, gsize size)
  :  data_ (data), size_ (size)
  {
  }

  /* Steps over text when it comes next. Undecided when the bytes end inside
   * it: the caller must then wait for more. */
  enum class Match { kNo, kYes, kUndecided };
  Match skip (const char *text)
  {
    gsize length = strlen (text);
    gsize available = size_ - pos_;
    gsize compared = length < available ? length : available;
    if (memcmp (data_ + pos_, text, compared) != 0)
      return Match::kNo;
    if (compared < length)
      return Match::kUndecided;
    pos_ += length;
    return Match::kYes;
  }

  void skip_white_space ()
  {
    while (pos_ < size_ && is_space (data_[pos_]))
      pos_++;
  }

  /* Steps past the next occurrence of text; false when the bytes hold none. */
  bool skip_past (const char *text)
  {
    gsize length = strlen (text);
    for (gsize i = pos_; i + length <= size_; i++) {
      if (memcmp (data_ + i, text, length) == 0) {
        pos_ = i + length;
        return true;
      }
    }
    return false;
  }

  bool at_end () const
  {
    return pos_ == size_;
  }

  guint8 next () const
  {
    return data_[pos_];
  }

private:
  const guint8 *data_;
  gsize size_;
  gsize pos_ = 0;
};

}  // namespace

MetadataStreamStart
metadata_stream_check_start (const guint8 * data, gsize size,
    gboolean more_may_follow)
{
  if (size > METADATA_STREAM_START_WINDOW) {
    size = METADATA_STREAM_START_WINDOW;
    more_may_follow = FALSE;
  }
  const MetadataStreamStart undecided = more_may_follow ?
      METADATA_STREAM_START_UNDECIDED : METADATA_STREAM_START_NO;
  using Match = Reader::Match;
  Reader reader (data, size);

  if (reader.skip ("\xEF\xBB\xBF") == Match::kUndecided)
    return undecided;
  /* An XML declaration stands at the very start, after a byte-order mark. */
  switch (reader.skip ("<?xml")) {
    case Match::kUndecided:
      return undecided;
    case Match::kYes:
      if (reader.at_end ())
        return undecided;
      if (!is_space (reader.next ()))
        return METADATA_STREAM_START_NO;
      if (!reader.skip_past ("?>"))
        return undecided;
      break;
    case Match::kNo:
      break;
  }
  reader.skip_white_space ();
  switch (reader.skip ("<tt:MetadataStream")) {
    case Match::kNo:
      return METADATA_STREAM_START_NO;
    case Match::kUndecided:
      return undecided;
    case Match::kYes:
      break;
  }
  if (reader.at_end ())
    return undecided;
  /* The name ends here, or the root is some other element. */
  guint8 after = reader.next ();
  return is_space (after) || after == '/' || after == '>' ?
      METADATA_STREAM_START_YES : METADATA_STREAM_START_NO;
}
