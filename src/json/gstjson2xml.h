/* json2xml: converts JSON analytics frames to ONVIF analytics XML. */
#ifndef __GST_JSON2XML_H__
#define __GST_JSON2XML_H__

#include <gst/gst.h>

#include "common/converterstream.h"
#include "json/outputblocks.h"
#include "json/outputpool.h"

class JsonReader;

G_BEGIN_DECLS

#define GST_TYPE_JSON2XML (gst_json2xml_get_type ())
G_DECLARE_FINAL_TYPE (GstJson2Xml, gst_json2xml, GST, JSON2XML, GstElement)

/* The "class-output" property's enumeration (Json2XmlClassOutput). */
#define GST_TYPE_JSON2XML_CLASS_OUTPUT (gst_json2xml_class_output_get_type ())
GType gst_json2xml_class_output_get_type (void);

struct _GstJson2Xml
{
  GstElement parent;

  GstPad *sinkpad;
  GstPad *srcpad;

  /* Input class names to ONVIF class types; read-only after init. */
  GHashTable *class_map;

  /* Properties, accessed atomically: the streaming thread reads them while
   * application threads set them. */
  gboolean exclude_polygon;
  gboolean sample_frame;
  gint class_output;            /* a Json2XmlClassOutput */

  /* Segment, timestamp-mode and max-errors. */
  ConverterStream stream;

  /* The length of the last document; touched only by the streaming thread. */
  gsize document_size_hint;

  /* The last UtcTime's date and time to the second; streaming thread only. */
  ConverterUtcTimeCache utc_time_cache;

  /* The memory of the documents, back from downstream for the next ones. */
  OutputBlocks *blocks;

  /* The output buffers, back from downstream with their metas; null when
   * it did not start, and the buffers are then made one by one. */
  GstBufferPool *pool;

  /* The parser of the stream's documents, made at the first buffer; touched
   * only by the streaming thread. */
  JsonReader *reader;
};

G_END_DECLS

#endif /* __GST_JSON2XML_H__ */
