/* The scene library over the protocol-buffers form of a scene: decoding
 * copies every value into plain storage, so that property reads can hand out
 * pointers into the scene. */
#include "roreva.h"

#include <climits>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "roreva.pb.h"

// Lives by value in the scene's objects vector; property reads return the addresses of box and of
// the polygon's elements, so neither may change after decoding.
struct roreva_object
{
  int32_t id;
  bool has_box;
  roreva_box box;
  std::vector<roreva_point> polygon;
};

// The action is kept as the number that was decoded, without a check against the named actions.
struct roreva_event
{
  int32_t action;
  bool has_id;
  int32_t id;
  std::vector<int32_t> ids;
};

// Owns all that the handles and property pointers refer to. Once decode has returned, neither
// vector may grow or be reordered: the handles are addresses of their elements.
struct roreva_scene
{
  bool has_timestamp;
  uint64_t timestamp;
  bool has_fraction;
  int32_t fraction;
  std::vector<roreva_object> objects;
  std::vector<roreva_event> events;
};

namespace {

/* Coordinates travel as sint32 but live as 16-bit fixed-point values. */
bool
to_fixed (int32_t value, int16_t * fixed)
{
  // Refused rather than clipped: 32767 passes, 32768 makes the whole scene fail.
  if (value < std::numeric_limits<int16_t>::min ()
      || value > std::numeric_limits<int16_t>::max ())
    return false;
  *fixed = static_cast<int16_t> (value);
  return true;
}

// On false, out may be partly filled; decode then deletes the whole scene, so a caller never sees
// such an object.
bool
copy_object (const roreva::Object & in, roreva_object * out)
{
  out->id = in.id ();
  out->has_box = in.has_box ();
  out->box = roreva_box {0, 0, 0, 0};
  if (out->has_box) {
    const roreva::Box & box = in.box ();
    if (!to_fixed (box.x (), &out->box.x) || !to_fixed (box.y (), &out->box.y)
        || !to_fixed (box.width (), &out->box.width)
        || !to_fixed (box.height (), &out->box.height))
      return false;
  }
  out->polygon.resize (in.polygon_size ());
  for (int i = 0; i < in.polygon_size (); i++) {
    if (!to_fixed (in.polygon (i).x (), &out->polygon[i].x)
        || !to_fixed (in.polygon (i).y (), &out->polygon[i].y))
      return false;
  }
  return true;
}

void
copy_event (const roreva::Event & in, roreva_event * out)
{
  out->action = in.action ();
  out->has_id = in.has_id ();
  out->id = in.id ();
  out->ids.assign (in.ids ().begin (), in.ids ().end ());
}

roreva_scene *
decode (const void *data, size_t size)
{
  // ParseFromArray takes an int, so a larger size has to be turned away before the cast. NULL with
  // size 0 goes on to the parser as an empty message.
  if (size > INT_MAX || (data == nullptr && size != 0))
    return nullptr;
  roreva::Scene message;
  if (!message.ParseFromArray (data, static_cast<int> (size)))
    return nullptr;

  auto scene = new roreva_scene ();
  scene->has_timestamp = message.has_timestamp ();
  scene->timestamp = message.timestamp ();
  scene->has_fraction = message.has_fraction ();
  scene->fraction = message.fraction ();
  // Sized once and then filled in place, so the elements have their final addresses before any
  // handle is given out.
  scene->objects.resize (message.objects_size ());
  for (int i = 0; i < message.objects_size (); i++) {
    if (!copy_object (message.objects (i), &scene->objects[i])) {
      delete scene;
      return nullptr;
    }
  }
  scene->events.resize (message.events_size ());
  for (int i = 0; i < message.events_size (); i++)
    copy_event (message.events (i), &scene->events[i]);
  return scene;
}

/* Result and out-pointer of a property read. */
int
present (const void *value, const void **out)
{
  // A caller that only asks whether the property is there may pass NULL for out.
  if (out)
    *out = value;
  return 1;
}

int
absent (const void **out)
{
  // Clears the caller's pointer, so that one left from an earlier read is not taken for this
  // property.
  if (out)
    *out = nullptr;
  return 0;
}

// An empty list reads as absent, with 0 and a NULL pointer. Otherwise the result is the element
// count, where present gives 1 for a single value.
template <typename T>
int
list (const std::vector<T> & values, const void **out)
{
  if (values.empty ())
    return absent (out);
  if (out)
    *out = values.data ();
  /* Decoding from at most INT_MAX bytes bounds every list below INT_MAX. */
  return static_cast<int> (values.size ());
}

/* The element after previous in items, the first after NULL. */
template <typename T>
const T *
next_in (const std::vector<T> & items, const T * previous)
{
  if (items.empty ())
    return nullptr;
  if (previous == nullptr)
    return items.data ();
  // An element that does not lie in this vector ends the iteration instead of giving a meaningless
  // index.
  if (previous < items.data () || previous >= items.data () + items.size ())
    return nullptr;
  // After the element at index 1 of 3, next is 2 and its address is returned; after index 2, next
  // is 3 and the iteration ends.
  size_t next = static_cast<size_t> (previous - items.data ()) + 1;
  return next < items.size () ? &items[next] : nullptr;
}

}  // namespace

extern "C" roreva_scene *
roreva_deserialize_protobuf (const void *data, size_t size)
{
  // A C++ exception must not pass through the C interface, so a failed allocation gives the same
  // NULL as bytes that are not a scene.
  try {
    return decode (data, size);
  }
  catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// No count stands behind the name: one call frees the scene, and with it every object, event and
// property pointer obtained from it. NULL does nothing.
extern "C" void
roreva_unref (roreva_scene * scene)
{
  delete scene;
}

extern "C" int
roreva_get_prop (const roreva_scene * scene, int id, const void **out)
{
  if (scene == nullptr)
    return absent (out);
  // The id also fixes the type behind the out-pointer: uint64_t for the timestamp, int32_t for the
  // fraction. A caller must read it as that type.
  switch (id) {
    case ROREVA_PROP_TIMESTAMP:
      return scene->has_timestamp ? present (&scene->timestamp, out)
          : absent (out);
    case ROREVA_PROP_FRACTION:
      return scene->has_fraction ? present (&scene->fraction, out)
          : absent (out);
    default:
      return absent (out);
  }
}

extern "C" const roreva_object *
roreva_next_object (const roreva_scene * scene, const roreva_object * previous)
{
  return scene ? next_in (scene->objects, previous) : nullptr;
}

extern "C" int
roreva_get_object_id (const roreva_object * object)
{
  // The 0 for NULL cannot be told from an object whose id is 0.
  return object ? object->id : 0;
}

extern "C" int
roreva_get_obj_prop (const roreva_object * object, int id, const void **out)
{
  if (object == nullptr)
    return absent (out);
  switch (id) {
    case ROREVA_OBJ_PROP_BOX:
      return object->has_box ? present (&object->box, out) : absent (out);
    case ROREVA_OBJ_PROP_POLYGON:
      return list (object->polygon, out);
    default:
      return absent (out);
  }
}

extern "C" int
roreva_get_event_num (const roreva_scene * scene)
{
  return scene ? static_cast<int> (scene->events.size ()) : 0;
}

extern "C" const roreva_event *
roreva_next_event (const roreva_scene * scene, const roreva_event * previous)
{
  return scene ? next_in (scene->events, previous) : nullptr;
}

extern "C" int
roreva_get_event_action (const roreva_event * event)
{
  // 0 is ROREVA_EVENT_DELETE, so a missing event needs a value outside the named actions.
  return event ? event->action : -1;
}

extern "C" int
roreva_get_evt_prop (const roreva_event * event, int id, const void **out)
{
  if (event == nullptr)
    return absent (out);
  // The single id and the id list are separate fields: an event may carry either, both or neither.
  switch (id) {
    case ROREVA_EVT_PROP_ID:
      return event->has_id ? present (&event->id, out) : absent (out);
    case ROREVA_EVT_PROP_IDS:
      return list (event->ids, out);
    default:
      return absent (out);
  }
}
