/* onvifrules: the rule engine as an element; turns what the objects of a
 * metadata stream do into ONVIF events inside the same stream. */
#ifndef __GST_ONVIF_RULES_H__
#define __GST_ONVIF_RULES_H__

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

typedef enum
{
  GST_ONVIF_RULES_ANCHOR_CENTER = 0,
  GST_ONVIF_RULES_ANCHOR_BOTTOM = 1,
} GstOnvifRulesAnchor;

GType gst_onvif_rules_anchor_get_type (void);

#define GST_TYPE_ONVIF_RULES (gst_onvif_rules_get_type ())
G_DECLARE_FINAL_TYPE (GstOnvifRules, gst_onvif_rules, GST, ONVIF_RULES,
    GstBaseTransform)

#ifdef __cplusplus
struct OnvifRulesState;
#else
typedef struct _OnvifRulesState OnvifRulesState;
#endif

struct _GstOnvifRules
{
  GstBaseTransform parent;

  /* The properties, the rules in force and the counts, under the object
   * lock; the engine, on the streaming thread. */
  OnvifRulesState *state;
};

G_END_DECLS

#endif /* __GST_ONVIF_RULES_H__ */
