/* The reading of one metadata stream document for the rules: what its
 * frames say about the objects (ids, boxes, centres, classes), the frames'
 * times and transformations and object trees, and where a tt:Event can be
 * added as the root's last child. Reads with libxml2's SAX2 parser, without
 * building a tree, and keeps its storage from one document to the next. */
#ifndef __DOCUMENTREADER_H__
#define __DOCUMENTREADER_H__

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "rules/rulesconfig.h"

namespace rules {

struct Box {
  double left;
  double top;
  double right;
  double bottom;
};

/* A class type of an object, with its likelihood (1 when none is given, or
 * none was wanted). */
struct ObjectClass {
  std::string type;
  double likelihood;
};

struct FrameObject {
  gint64 id;
  /* The box is read where it is wanted, or where there is no centre. */
  bool has_box;
  bool has_centre;
  Box box;
  Point centre;
  /* The object's classes: Frame::classes from first_class on. */
  size_t first_class;
  size_t class_count;
};

enum class TreeAction {
  kRename,
  kSplit,
  kMerge,
  kDelete,
};

struct TreeEvent {
  TreeAction action;
  std::vector<gint64> from;     /* a Delete's id is its only from */
  std::vector<gint64> to;
};

struct Frame {
  std::string utc_time;         /* the UtcTime text as the document has it */
  bool has_utc = false;
  gint64 utc_us = 0;
  bool has_transformation = false;
  Point translate {0, 0};
  Point scale {1, 1};
  std::vector<FrameObject> objects;
  std::vector<ObjectClass> classes;
  std::vector<TreeEvent> tree;
};

/* Where a tt:Event goes to be the root's last child: where the root's end
 * tag starts. (An empty root, <tt:MetadataStream/>, has no frames and so
 * never takes one.) */
struct InsertionPoint {
  size_t offset = 0;
  bool binds_tt = false;        /* whether the root's own prefix is tt */
};

class DocumentReader {
public:
  DocumentReader ();
  ~DocumentReader ();
  DocumentReader (const DocumentReader &) = delete;
  DocumentReader & operator= (const DocumentReader &) = delete;

  /* What is read that most rules need not: every object's box (else only
   * where it has no centre of gravity), and the classes' likelihoods (else
   * taken as 1). Neither by default. */
  void want (bool boxes, bool likelihoods);

  /* Reads one document; false, with a one-line reason, when it is not a
   * well-formed tt:MetadataStream (UTF-8, no DOCTYPE). */
  bool read (const char *data, size_t size, std::string & error);

  /* The frames of the document last read, in document order. */
  size_t frame_count () const { return frame_count_; }
  const Frame & frame (size_t i) const { return frames_[i]; }
  const InsertionPoint & insertion_point () const { return insertion_; }

  struct Parse;

private:
  std::unique_ptr<Parse> parse_;
  std::vector<Frame> frames_;   /* reused: only frame_count_ are in use */
  size_t frame_count_ = 0;
  InsertionPoint insertion_;
};

}  // namespace rules

#endif /* __DOCUMENTREADER_H__ */
