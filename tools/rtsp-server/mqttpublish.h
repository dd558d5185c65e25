/* The server's documents published to an MQTT broker as well: each mount's
 * tracker, the very observations its RTSP media carry, through the mount's
 * converter, the stream wrapper and onvifmqttsink, in pipelines of their
 * own that run whether or not an RTSP client plays a mount. What their
 * buses say is printed. */
#ifndef __MQTTPUBLISH_H__
#define __MQTTPUBLISH_H__

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace mqttpublish {

/* The first part of every topic; the mounts' profile tokens ("metadata",
 * "json") follow. */
extern const char kTopicPrefix[];

/* How to reach the broker. */
struct Settings {
  std::string broker;           /* mqtt://host[:port] or mqtts://... */
  std::string username, password;       /* none when empty */
  std::string ca_file;          /* the broker's authority, or the system's */
  std::string rules;            /* the mounts' rules, as their media's */
};

class Publisher;

/* Whether address holds credentials ("mqtt://user:pw@host"), which belong
 * in a file, not on a command line that others on the machine can read. */
bool holds_credentials (const std::string & address);

/* Starts publishing the mounts of server, whose trackers feed it. Returns
 * nullptr with a reason in error when the pipelines cannot be made. */
Publisher *start (GstRTSPServer * server, const Settings & settings,
    std::string & error);

/* The topic filter of everything it publishes. */
std::string topics ();

/* Stops the pipelines and prints each sink's figures ("MQTT json:
 * published 120, acknowledged 120, ..., reconnects 0"). */
void stop (Publisher * publisher);

}  // namespace mqttpublish

#endif /* __MQTTPUBLISH_H__ */
