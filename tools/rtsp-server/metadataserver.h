/* An RTSP server of live ONVIF metadata: /metadata carries the documents of
 * the scene encoder, /json those of the JSON converter, each fed by a live
 * stand-in for the camera's tracker (livescenes.h). */
#ifndef __METADATASERVER_H__
#define __METADATASERVER_H__

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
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

/* What a mount takes from its tracker and how it converts it: the one place
 * for the RTSP media and the MQTT output alike. */
struct Mount {
  const char *path;
  const char *profile_token;    /* its name in MQTT topics */
  const char *caps;             /* of the tracker's output */
  const char *converter;        /* the converter and its settings */
  bool scenes;                  /* scenes (else JSON frames) */
};
extern const Mount kSceneMount, kJsonMount;
extern const Mount *const kMounts[2];

/* Name of the rule engine in a mount's pipeline, when it has rules. */
extern const char kRulesName[];

/* The tracker's appsrc (named kSourceName) and the mount's converter, the
 * start of every pipeline that carries the mount's documents. */
std::string tracker_source (const Mount & mount);

/* The mount's documents as every output carries them: the tracker's
 * source, the stream wrapper and, with rules, the rule engine (named
 * kRulesName), whose events the RTSP media and MQTT thus share. */
std::string documents_line (const Mount & mount, bool with_rules);

/* Gives the rule engine of a pipeline made from documents_line its rules (a
 * tt:RuleEngineConfiguration document). */
void set_rules (GstBin * pipeline, const std::string & rules);

/* The mounts' launch lines: real camera pipelines, with an appsrc where the
 * tracker's output comes in. */
std::string metadata_launch_line (bool with_rules = false);
std::string json_launch_line (bool with_rules = false);

/* A server on address and port (0: any free port; read the one bound with
 * gst_rtsp_server_get_bound_port after attaching) with both mounts, each
 * applying rules (a tt:RuleEngineConfiguration document; none when empty)
 * and drawing them on the video. Each mount's media is shared by the
 * clients that play it at the same time; each mount has one tracker, which
 * starts afresh when the first media or other source is fed from it. */
GstRTSPServer *server_new (const char *address, int port,
    const std::string & rules = "");

/* Closes every client connection, each on its own worker, which tears down
 * their media; wait_until_idle () waits for that. */
void close_clients (GstRTSPServer * server);

/* Feeds source (an appsrc made from tracker_source ()) from the tracker of
 * server's mount at path, the one its RTSP media are fed from, until the
 * handle returned is dropped; null when there is no such mount. */
std::shared_ptr<void> feed_from_tracker (GstRTSPServer * server,
    const char *path, GstElement * source);

/* Makes the tracker of server's mount at path report nothing (a camera
 * whose scene is empty and still) or report again; the mount then sends an
 * empty frame of the current time once a second. False when there is no
 * such mount. */
bool silence_tracker (GstRTSPServer * server, const char *path, bool silent);

/* Runs the default main context until server has no client left and every
 * media it made is freed (its pipeline stopped), within patience_us; false
 * when that did not come. */
bool wait_until_idle (GstRTSPServer * server, gint64 patience_us);

}  // namespace metadataserver

#endif /* __METADATASERVER_H__ */
