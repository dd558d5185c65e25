/* The start of an ONVIF metadata stream document, as the stream wrapper, the
 * RTP payloader and the depayloader recognise it from its leading bytes. */
#ifndef __STREAM_ROOTCHECK_H__
#define __STREAM_ROOTCHECK_H__

#include <glib.h>

G_BEGIN_DECLS

/* The namespace of the ONVIF schema's elements. */
#define METADATA_STREAM_NAMESPACE "http://www.onvif.org/ver10/schema"

/* How many leading bytes a caller that must not map a whole buffer reads
 * first; when they leave the answer undecided it reads the rest. */
#define METADATA_STREAM_START_WINDOW 1024

typedef enum
{
  METADATA_STREAM_START_NO,
  METADATA_STREAM_START_YES,
  /* the bytes so far could still begin a document */
  METADATA_STREAM_START_UNDECIDED,
} MetadataStreamStart;

/* Whether data begins with the start tag of a root element whose local name
 * is MetadataStream in the ONVIF namespace, with any prefix or the default
 * namespace, after an optional byte-order mark, XML declaration, and any
 * white space, comments and processing instructions. UNDECIDED only when
 * more_may_follow and the bytes end before the start tag does. */
MetadataStreamStart metadata_stream_check_start (const guint8 * data,
    gsize size, gboolean more_may_follow);

/* What comes before a fragment's first element: an optional byte-order mark
 * and XML declaration, then white space. */
typedef struct
{
  gsize length;                 /* bytes up to the first that is neither */
  gboolean declares_utf8;       /* no declaration, or one of UTF-8 */
} MetadataStreamProlog;

/* Reads the prolog of data into prolog. NO when the XML declaration is
 * malformed; UNDECIDED when more_may_follow and data ends inside it. */
MetadataStreamStart metadata_stream_read_prolog (const guint8 * data,
    gsize size, gboolean more_may_follow, MetadataStreamProlog * prolog);

G_END_DECLS

#endif /* __STREAM_ROOTCHECK_H__ */
