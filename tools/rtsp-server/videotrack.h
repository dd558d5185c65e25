/* The video track of the scene mount: a live 640×360 picture at 10 frames a
 * second on which the documents of the metadata track are drawn as they
 * pass, sent as JPEG over RTP, so that a person with a common player sees
 * the objects move with their boxes while ONVIF clients read the metadata. */
#ifndef __VIDEOTRACK_H__
#define __VIDEOTRACK_H__

#include <gst/gst.h>

#include <memory>
#include <string>

#include "rules/rulesconfig.h"

namespace videotrack {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kRate = 10;

/* Names in the launch line: the drawing element and the video payloader
 * (the mount's second stream). */
extern const char kOverlayName[];
extern const char kPayloaderName[];

/* The video part of a mount's launch line, to stand beside its metadata
 * part inside the same bin. */
std::string launch_branch ();

/* How long an object stays marked after it triggered a rule. */
constexpr GstClockTime kMarkDuration = GST_SECOND;

/* Draws the documents that enter the element named documents_element of a
 * media's pipeline (the metadata payloader) on the pipeline's video, over
 * the rules' lines and fields when there are rules. */
void attach (GstBin * pipeline, const char *documents_element,
    std::shared_ptr<const rules::Configuration> rules = nullptr);

}  // namespace videotrack

#endif /* __VIDEOTRACK_H__ */
