/* Compiled against the platform headers the plug-in is built with (ours, or
 * the camera SDK's with platform_includedir): the build fails here when those
 * declarations differ from what the scene encoder relies on. */
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "diduzu.h"
#include "roreva.h"
#include "veveza.h"

template <typename A, typename B>
constexpr bool same = std::is_same_v<A, B>;

/* Points and boxes are read in place from the scene: 16-bit fixed-point
 * fields in this order, nothing between them. */
static_assert (same<decltype (roreva_point::x), int16_t>
    && same<decltype (roreva_point::y), int16_t>, "roreva_point fields");
static_assert (sizeof (roreva_point) == 4 && offsetof (roreva_point, x) == 0
    && offsetof (roreva_point, y) == 2, "roreva_point layout");
static_assert (same<decltype (roreva_box::x), int16_t>
    && same<decltype (roreva_box::y), int16_t>
    && same<decltype (roreva_box::width), int16_t>
    && same<decltype (roreva_box::height), int16_t>, "roreva_box fields");
static_assert (sizeof (roreva_box) == 8 && offsetof (roreva_box, x) == 0
    && offsetof (roreva_box, y) == 2 && offsetof (roreva_box, width) == 4
    && offsetof (roreva_box, height) == 6, "roreva_box layout");
static_assert (same<decltype (tv_point::x), int16_t>
    && same<decltype (tv_point::y), int16_t>, "tv_point fields");
static_assert (sizeof (tv_point) == 4 && offsetof (tv_point, x) == 0
    && offsetof (tv_point, y) == 2, "tv_point layout");

/* Property ids and event actions. */
static_assert (ROREVA_PROP_TIMESTAMP == 0, "scene timestamp property");
static_assert (ROREVA_PROP_FRACTION == 13, "scene fraction property");
static_assert (ROREVA_OBJ_PROP_BOX == 5, "object box property");
static_assert (ROREVA_OBJ_PROP_POLYGON == 6, "object polygon property");
static_assert (ROREVA_EVT_PROP_ID == 9, "event id property");
static_assert (ROREVA_EVT_PROP_IDS == 10, "event ids property");
static_assert (ROREVA_EVENT_DELETE == 0 && ROREVA_EVENT_SPLIT == 1
    && ROREVA_EVENT_MERGE == 2, "event actions");

/* The fixed-point table: one factor per fraction of 0 to 31 bits. */
static_assert (same<decltype (nb_xtod_tab), const double[32]>,
    "nb_xtod_tab type");

/* Every operation with the signature the scene encoder calls it with. */
static_assert (same<decltype (&roreva_deserialize_protobuf),
    roreva_scene * (*) (const void *, size_t)>, "roreva_deserialize_protobuf");
static_assert (same<decltype (&roreva_unref), void (*) (roreva_scene *)>,
    "roreva_unref");
static_assert (same<decltype (&roreva_get_prop),
    int (*) (const roreva_scene *, int, const void **)>, "roreva_get_prop");
static_assert (same<decltype (&roreva_next_object),
    const roreva_object * (*) (const roreva_scene *, const roreva_object *)>,
    "roreva_next_object");
static_assert (same<decltype (&roreva_get_object_id),
    int (*) (const roreva_object *)>, "roreva_get_object_id");
static_assert (same<decltype (&roreva_get_obj_prop),
    int (*) (const roreva_object *, int, const void **)>,
    "roreva_get_obj_prop");
static_assert (same<decltype (&roreva_get_event_num),
    int (*) (const roreva_scene *)>, "roreva_get_event_num");
static_assert (same<decltype (&roreva_next_event),
    const roreva_event * (*) (const roreva_scene *, const roreva_event *)>,
    "roreva_next_event");
static_assert (same<decltype (&roreva_get_event_action),
    int (*) (const roreva_event *)>, "roreva_get_event_action");
static_assert (same<decltype (&roreva_get_evt_prop),
    int (*) (const roreva_event *, int, const void **)>,
    "roreva_get_evt_prop");
static_assert (same<decltype (&tv_centroid_p),
    int (*) (tv_point *, const tv_point *, int)>, "tv_centroid_p");
