/* A stand-in for the camera's motion tracker: a few objects that move across
 * the picture, split, merge, leave and enter, observed ten times a second.
 * One motion model, written out in the two input forms of the plug-in: a
 * binary scene for vavudizo and a JSON frame for json2xml. */
#ifndef __LIVESCENES_H__
#define __LIVESCENES_H__

#include <glib.h>

#include <string>
#include <vector>

namespace livescenes {

/* Observations per second. */
constexpr int kRate = 10;

/* One tracked object, in fractions of the picture: x to the right, y
 * downwards, (0, 0) the top left corner. */
struct Object {
  int id;
  const char *kind;             /* a class name of the JSON input */
  double centre_x, centre_y;
  double width, height;
};

/* An object-tree event of one observation. */
struct Event {
  enum Action { kDelete = 0, kSplit = 1, kMerge = 2 } action;
  int id;                       /* deleted, split or merged-into object */
  std::vector<int> ids;         /* split into / merged from */
};

struct Observation {
  std::vector<Object> objects;
  std::vector<Event> events;
};

/* The tracker's state; observe () advances it by one tick. */
class Tracker {
public:
  Tracker ();
  Observation observe ();

private:
  struct Track {
    int id;
    const char *kind;
    double speed, phase;        /* along a Lissajous path */
    double width, height;
  };
  Object position (const Track & track) const;
  void split ();
  void merge ();
  void replace_oldest ();

  std::vector<Track> tracks_;
  std::vector<Event> events_;
  int next_id_ = 1;
  int split_child_ = 0;
  guint64 tick_ = 0;
};

/* The outline the polygons take: a hexagon inside the box. */
constexpr int kOutlinePoints = 6;

/* Caps of the binary scenes, as the scene encoder's sink pad wants them. */
extern const char kSceneCaps[];

/* The observation as a scene of the scene library, stamped with timestamp
 * (nanoseconds on the system clock's internal time base). */
std::string scene_bytes (const Observation & observation, guint64 timestamp);

/* The observation as a JSON frame of source "VideoAnalytics/Live", stamped
 * with monotonic_us (microseconds on CLOCK_MONOTONIC) and utc_us
 * (microseconds since the epoch). */
std::string json_frame (const Observation & observation, gint64 monotonic_us,
    gint64 utc_us);

}  // namespace livescenes

#endif /* __LIVESCENES_H__ */
