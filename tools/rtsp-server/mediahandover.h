/* A client that comes right after the last client of a shared mount left is
 * served: GStreamer's factory would hand out its shared media while the
 * media still tears down from the last client (a 503, "media was not
 * unprepared"), so the mount's factory makes a new media for it at once;
 * and a media that is prepared stays so until the request that gets it is
 * answered. Nothing waits on the server's thread. */
#ifndef __MEDIAHANDOVER_H__
#define __MEDIAHANDOVER_H__

#include <gst/rtsp-server/rtsp-server.h>

namespace mediahandover {

/* A shared mount's factory that never hands out a media tearing down. */
GstRTSPMediaFactory *factory_new ();

/* Holds a mount's shared media for each DESCRIBE and SETUP of server's
 * clients until it is answered. Call after the mounts are added. */
void attach (GstRTSPServer * server);

}  // namespace mediahandover

#endif /* __MEDIAHANDOVER_H__ */
