/* A client that comes right after the last client of a shared mount left is
 * served: GStreamer's factory hands out its shared media while the media
 * still tears down from the last client (a 503, "media was not unprepared"),
 * so the request waits, boundedly, for that teardown to end and then gets
 * the mount's next media. */
#ifndef __MEDIAHANDOVER_H__
#define __MEDIAHANDOVER_H__

#include <gst/rtsp-server/rtsp-server.h>

namespace mediahandover {

/* Makes every client of server wait for a mount's shared media to finish
 * tearing down before its DESCRIBE or SETUP, for at most kPatienceUs. Call
 * after the mounts are added. */
void attach (GstRTSPServer * server);

constexpr gint64 kPatienceUs = 2 * G_USEC_PER_SEC;

}  // namespace mediahandover

#endif /* __MEDIAHANDOVER_H__ */
