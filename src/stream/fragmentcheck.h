/* The check that a fragment bound for a metadata stream is one well-formed
 * element or run of Frame elements of the ONVIF namespace. */
#ifndef __STREAM_FRAGMENTCHECK_H__
#define __STREAM_FRAGMENTCHECK_H__

#include "stream/rootcheck.h"

#include <string>

typedef struct _xmlParserCtxt xmlParserCtxt;

/* What a fragment for a metadata stream holds. */
enum class MetadataStreamFragment {
  kRefused,                     /* anything else; reason () says why */
  kAnalytics,                   /* one VideoAnalytics element */
  kFrames,                      /* one or more Frame elements */
};

/* Checks that bytes fed in pieces are one well-formed fragment for a metadata
 * stream: a VideoAnalytics element, or a run of Frame elements, of the ONVIF
 * namespace, separated by nothing but white space, and namespace-well-formed
 * inside a root that binds the prefix tt to the ONVIF namespace, as the
 * document it will go into does. No declaration or prolog: the caller steps
 * over those with metadata_stream_read_prolog. One document at a time. */
class MetadataStreamFragmentCheck {
public:
  MetadataStreamFragmentCheck ();
  ~MetadataStreamFragmentCheck ();
  MetadataStreamFragmentCheck (const MetadataStreamFragmentCheck &) = delete;
  MetadataStreamFragmentCheck & operator= (const MetadataStreamFragmentCheck &)
      = delete;

  void feed (const guint8 * data, gsize size);
  MetadataStreamFragment finish ();
  /* Why the last fragment was refused: the parser's first error. */
  const std::string & reason () const { return reason_; }

private:
  friend struct FragmentCallbacks;
  void refuse (const std::string & why);

  xmlParserCtxt *parser_ = nullptr;
  bool started_ = false;
  int depth_ = 0;
  int analytics_ = 0;
  int frames_ = 0;
  gsize fed_ = 0;
  std::string reason_;
};

#endif /* __STREAM_FRAGMENTCHECK_H__ */
