/* The start of an ONVIF metadata stream document, as the RTP payloader and
 * depayloader recognise it from its leading bytes. */
#ifndef __METADATASTREAM_H__
#define __METADATASTREAM_H__

#include <glib.h>

G_BEGIN_DECLS

/* How many leading bytes decide: a byte-order mark, an XML declaration and
 * white space before the root element must fit in them. */
#define METADATA_STREAM_START_WINDOW 1024

typedef enum
{
  METADATA_STREAM_START_NO,
  METADATA_STREAM_START_YES,
  /* the bytes so far could still begin a document */
  METADATA_STREAM_START_UNDECIDED,
} MetadataStreamStart;

/* Whether data (at most METADATA_STREAM_START_WINDOW leading bytes of a
 * document) begins with the start tag of a tt:MetadataStream root, after an
 * optional byte-order mark, XML declaration and white space. UNDECIDED only
 * when more_may_follow and the bytes are a beginning of such a start. */
MetadataStreamStart metadata_stream_check_start (const guint8 * data,
    gsize size, gboolean more_may_follow);

G_END_DECLS

#endif /* __METADATASTREAM_H__ */
