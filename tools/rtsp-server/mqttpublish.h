/* The server's documents published to an MQTT broker as well: the tracker's
 * observations through each mount's converter, the stream wrapper and
 * onvifmqttsink, in pipelines of their own that run whether or not an RTSP
 * client plays a mount. */
#ifndef __MQTTPUBLISH_H__
#define __MQTTPUBLISH_H__

#include <string>

namespace mqttpublish {

/* The first part of every topic; the mounts' names ("metadata", "json")
 * are the profile tokens. */
extern const char kTopicPrefix[];

class Publisher;

/* Starts publishing to broker (mqtt://host[:port] or mqtts://...), fed ten
 * times a second from the default main context. Returns nullptr with a
 * reason in error when the pipelines cannot be made. */
Publisher *start (const std::string & broker, std::string & error);

/* The topic filter of everything it publishes. */
std::string topics ();

void stop (Publisher * publisher);

}  // namespace mqttpublish

#endif /* __MQTTPUBLISH_H__ */
