/*
 * Composes the launch text of a live JPEG test picture and, once a pipeline exists, finds the
 * drawing element in it by the same name and hands it to the overlay code with the sink pad the
 * documents enter.
 */
#include "videotrack.h"

#include "metadataserver.h"
#include "draw/onvifoverlay.h"

namespace videotrack {

const char kOverlayName[] = "overlay";
const char kPayloaderName[] = "pay1";

// With the header's constants the raw caps read width=640,height=360,framerate=10/1.
std::string
launch_branch ()
{
  /* RTP JPEG carries 4:2:0 or 4:2:2 only: I420 before the encoder. */
  return "videotestsrc is-live=true pattern=solid-color "
      "foreground-color=0xff202428 ! video/x-raw,format=BGRx,width=" +
      std::to_string (kWidth) + ",height=" + std::to_string (kHeight) +
      ",framerate=" + std::to_string (kRate) + "/1 ! cairooverlay name=" +
      kOverlayName + " ! videoconvert ! video/x-raw,format=I420 ! jpegenc ! " +
      metadataserver::kStreamEnd + " ! rtpjpegpay name=" + kPayloaderName +
      " pt=26";
}

void
attach (GstBin * pipeline, const char *documents_element,
    std::shared_ptr<const rules::Configuration> rules)
{
  // Lookups return a new reference or null, so whatever was found is released below, after the
  // warning too.
  GstElement *overlay = gst_bin_get_by_name (pipeline, kOverlayName);
  GstElement *documents = gst_bin_get_by_name (pipeline, documents_element);
  GstPad *pad = documents ? gst_element_get_static_pad (documents, "sink")
      : nullptr;
  // Either one missing costs only a warning, not the pipeline.
  if (overlay && pad)
    onvifdraw::overlay_attach (overlay, pad, {std::move (rules),
            kMarkDuration});
  else
    g_warning ("no %s or %s in the pipeline: the video shows no objects",
        kOverlayName, documents_element);
  if (pad)
    gst_object_unref (pad);
  if (documents)
    gst_object_unref (documents);
  if (overlay)
    gst_object_unref (overlay);
}

}  // namespace videotrack
