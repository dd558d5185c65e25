/* The scene library: decodes one scene of the motion tracker and answers
 * queries on the scene, its objects and its object-tree events.
 *
 * Handles are opaque. A property read returns an integer and, through the
 * out-pointer, a pointer into the scene's own storage that stays valid while
 * the scene lives; a result of 0 or less means that the property is absent,
 * and for lists the result is the number of elements. */
#ifndef __ROREVA_H__
#define __ROREVA_H__

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct roreva_scene roreva_scene;
typedef struct roreva_object roreva_object;
typedef struct roreva_event roreva_event;

/* A fixed-point point and box; the scene's fraction gives the binary point. */
typedef struct
{
  int16_t x;
  int16_t y;
} roreva_point;

typedef struct
{
  int16_t x;                    /* left edge */
  int16_t y;                    /* bottom edge */
  int16_t width;                /* along x */
  int16_t height;               /* along y */
} roreva_box;

/* Scene properties. */
enum
{
  ROREVA_PROP_TIMESTAMP = 0,    /* uint64_t, nanoseconds */
  ROREVA_PROP_FRACTION = 13,    /* int32_t, fraction bits in the low five */
};

/* Object properties. */
enum
{
  ROREVA_OBJ_PROP_BOX = 5,      /* roreva_box */
  ROREVA_OBJ_PROP_POLYGON = 6,  /* roreva_point[result] */
};

/* Event properties and actions. */
enum
{
  ROREVA_EVT_PROP_ID = 9,       /* int32_t */
  ROREVA_EVT_PROP_IDS = 10,     /* int32_t[result] */
};

enum
{
  ROREVA_EVENT_DELETE = 0,
  ROREVA_EVENT_SPLIT = 1,
  ROREVA_EVENT_MERGE = 2,
};

/* Decodes size bytes at data; NULL when they are not a scene, or when a
 * coordinate does not fit the fixed-point form. The scene keeps no pointer
 * into data. */
roreva_scene *roreva_deserialize_protobuf (const void *data, size_t size);
void roreva_unref (roreva_scene * scene);

int roreva_get_prop (const roreva_scene * scene, int id, const void **out);

/* Iteration: NULL gives the first element, an element the next one; NULL
 * follows the last. */
const roreva_object *roreva_next_object (const roreva_scene * scene,
    const roreva_object * previous);
int roreva_get_object_id (const roreva_object * object);
int roreva_get_obj_prop (const roreva_object * object, int id,
    const void **out);

int roreva_get_event_num (const roreva_scene * scene);
const roreva_event *roreva_next_event (const roreva_scene * scene,
    const roreva_event * previous);
int roreva_get_event_action (const roreva_event * event);
int roreva_get_evt_prop (const roreva_event * event, int id,
    const void **out);

#ifdef __cplusplus
}
#endif

#endif /* __ROREVA_H__ */
