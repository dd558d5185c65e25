/* An RTSP server of live ONVIF metadata: /metadata carries the documents of
 * the scene encoder, /json those of the JSON converter, each fed by a live
 * stand-in for the camera's tracker (livescenes.h). */
#ifndef __METADATASERVER_H__
#define __METADATASERVER_H__

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace metadataserver {

/* The mounts' paths. */
extern const char kMetadataPath[];
extern const char kJsonPath[];

/* Name of the appsrc in each mount's pipeline that the tracker feeds, and of
 * the metadata payloader (the server's first stream). */
extern const char kSourceName[];
extern const char kPayloaderName[];

/* What stands before each payloader of a mount's launch line, so that a
 * stream no client has set up runs on without its packets going anywhere. */
extern const char kStreamEnd[];

/* The mounts' launch lines: real camera pipelines, with an appsrc where the
 * tracker's output comes in. */
std::string metadata_launch_line ();
std::string json_launch_line ();

/* A server on address and port (0: any free port; read the one bound with
 * gst_rtsp_server_get_bound_port after attaching) with both mounts. Each
 * mount's media is shared by the clients that play it at the same time;
 * the tracker runs while the media is prepared. */
GstRTSPServer *server_new (const char *address, int port);

/* Closes every client connection, which tears down their media. */
void close_clients (GstRTSPServer * server);

}  // namespace metadataserver

#endif /* __METADATASERVER_H__ */
