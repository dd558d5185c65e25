/* The server program with --mqtt, against a mosquitto of the test's own on
 * loopback: what a mount carries over RTSP is what it publishes over MQTT
 * (one tracker per mount: the same UtcTimes, the same objects), the sinks
 * never reconnect, and the broker's settings that cannot be safe are
 * refused without being echoed. */
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mqttbroker.h"
#include "rtspclient.h"
#include "serverprogram.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using testutil::ServerProgram;

/* Object ids by UtcTime, of every frame of texts; time_pattern and
 * id_pattern read the UtcTime and each ObjectId of one text. */
std::map<std::string, std::vector<int>>
frames_of (const std::vector<std::string> & texts, const std::regex &
    time_pattern, const std::regex & id_pattern)
{
  std::map<std::string, std::vector<int>> frames;
  for (const std::string & text : texts) {
    std::smatch time;
    if (!std::regex_search (text, time, time_pattern))
      continue;
    std::vector<int> &ids = frames[time[1]];
    for (std::sregex_iterator id (text.begin (), text.end (), id_pattern),
        end; id != end; ++id)
      ids.push_back (std::stoi ((*id)[1]));
  }
  return frames;
}

gint64
to_us (const std::string & utc)
{
  return testutil::utc_time_us ("UtcTime=\"" + utc + "\"");
}

bool
have_elements ()
{
  for (const char *name : {"rtspsrc", "appsink", "videotestsrc",
          "cairooverlay", "jpegenc", "rtpjpegpay"}) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory)
      return false;
    gst_object_unref (factory);
  }
  return true;
}

/* Both mounts: each document an RTSP client reads has its frame on the
 * mount's MQTT topic, with the same UtcTime and the same objects; at stop
 * the sinks tell that every message was acknowledged and none reconnected. */
TEST (ServerMqtt, EachMountPublishesWhatItStreams)
{
  if (!have_elements ())
    GTEST_SKIP () << "the server's pipelines or the client cannot be made";
  mqtttest::Broker broker;
  ASSERT_TRUE (broker.running ()) << "mosquitto did not start";
  mqtttest::CommandSubscriber reader (broker, "+/onvif-mj/#", 1);
  ASSERT_TRUE (reader.wait_ready (10s));
  ServerProgram program ({"--mqtt", broker.address ()});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const std::string base = "rtsp://127.0.0.1:" +
      std::to_string (program.port ());

  const struct {
    const char *path;
    const char *topic;
    bool scenes;
  } mounts[] = {
    {"/metadata", "MetadataServer/onvif-mj/VideoAnalytics/metadata/", true},
    {"/json", "MetadataServer/onvif-mj/VideoAnalytics/json/", false},
  };
  std::map<std::string, std::vector<std::string>> streamed;
  for (const auto & mount : mounts) {
    testutil::RtspClient client (base + mount.path, {});
    ASSERT_TRUE (client.read (3 * G_USEC_PER_SEC)) << client.error ();
    for (const auto & document : client.documents ())
      streamed[mount.path].push_back (document.text);
  }
  /* Ten a second on each topic, from the start: all that was streamed has
   * been published by now. */
  std::vector<mqtttest::Received> messages = reader.wait_for (1000000, 2s);

  const std::regex xml_time ("UtcTime=\"([^\"]*)\"");
  const std::regex xml_id ("<tt:Object ObjectId=\"([0-9]+)\"");
  const std::regex json_time ("\"@UtcTime\":\"([^\"]*)\"");
  const std::regex json_id ("\\{\"@ObjectId\":([0-9]+),\"Appearance\"");
  for (const auto & mount : mounts) {
    SCOPED_TRACE (mount.path);
    std::vector<std::string> published;
    for (const auto & message : messages)
      if (message.topic.rfind (mount.topic, 0) == 0)
        published.push_back (message.payload);
    const auto rtsp = frames_of (streamed[mount.path], xml_time, xml_id);
    const auto mqtt = frames_of (published, json_time, json_id);
    ASSERT_GE (rtsp.size (), 20u);
    /* The JSON mount's UtcTime is the tracker's own text; the scene
     * mount's is converted from the scene's clock in each pipeline, which
     * may round it a microsecond apart. */
    const gint64 tolerance_us = mount.scenes ? 1000 : 0;
    std::map<gint64, const std::vector<int> *> by_time;
    for (const auto & [time, ids] : mqtt)
      by_time[to_us (time)] = &ids;
    size_t same = 0, missing = 0;
    for (const auto & [time, ids] : rtsp) {
      const gint64 us = to_us (time);
      auto found = by_time.lower_bound (us - tolerance_us);
      if (found == by_time.end () || found->first > us + tolerance_us) {
        missing++;
        ADD_FAILURE () << "no MQTT frame at " << time;
        continue;
      }
      EXPECT_EQ (*found->second, ids) << time;
      same += *found->second == ids;
    }
    printf ("%s: %zu documents over RTSP, %zu frames over MQTT, %zu of the "
        "documents with their frame, %zu without\n", mount.path, rtsp.size (),
        mqtt.size (), same, missing);
  }

  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) <<
      program.everything ();
  EXPECT_TRUE (program.wait_for ("Stopped."));
  const std::string output = program.everything ();
  for (const char *token : {"metadata", "json"}) {
    SCOPED_TRACE (token);
    std::smatch stats;
    ASSERT_TRUE (std::regex_search (output, stats, std::regex (std::string
                ("MQTT ") + token + ": [^\n]*published=\\(guint64\\)([0-9]+), "
                "acknowledged=\\(guint64\\)([0-9]+)[^\n]*reconnects="
                "\\(guint64\\)([0-9]+)"))) << output;
    EXPECT_GT (std::stoul (stats[1]), 20u);
    EXPECT_EQ (stats[1], stats[2]) << "published and acknowledged";
    EXPECT_EQ (stats[3], "0") << "reconnects";
  }
  EXPECT_EQ (output.find ("MQTT metadata: error"), std::string::npos);
  EXPECT_EQ (output.find ("MQTT json: error"), std::string::npos);
}

/* Each crossing of a line ("rule/object@UtcTime") in texts, XML or JSON. */
std::set<std::string>
crossings_of (const std::vector<std::string> & texts, const std::regex &
    crossing)
{
  std::set<std::string> found;
  for (const std::string & text : texts)
    for (std::sregex_iterator match (text.begin (), text.end (), crossing),
        end; match != end; ++match)
      found.insert ((*match)[2].str () + "/" + (*match)[3].str () + "@" +
          (*match)[1].str ());
  return found;
}

/* With --rules, both mounts carry the rules' events over RTSP, each
 * crossing also published as an ONVIF JSON event. */
TEST (ServerRules, BothMountsRaiseTheEventsOverRtspAndMqtt)
{
  if (!have_elements ())
    GTEST_SKIP () << "the server's pipelines or the client cannot be made";
  mqtttest::Broker broker;
  ASSERT_TRUE (broker.running ()) << "mosquitto did not start";
  mqtttest::CommandSubscriber reader (broker, "#", 1);
  ASSERT_TRUE (reader.wait_ready (10s));
  ServerProgram program ({"--mqtt", broker.address (), "--rules",
          DEMO_RULES});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const std::string base = "rtsp://127.0.0.1:" +
      std::to_string (program.port ());
  testutil::RtspClient scenes (base + "/metadata", {});
  testutil::RtspClient json (base + "/json", {});
  /* The demo's objects cross its vertical line every two seconds or so. */
  ASSERT_TRUE (scenes.read (8 * G_USEC_PER_SEC)) << scenes.error ();
  ASSERT_TRUE (json.read (G_USEC_PER_SEC)) << json.error ();
  std::vector<mqtttest::Received> messages = reader.wait_for (1000000, 3s);

  const std::regex rtsp_crossing ("UtcTime=\"([^\"]*)\"><tt:Source>"
      "<tt:SimpleItem Name=\"VideoSource\" Value=\"1\"/><tt:SimpleItem "
      "Name=\"Rule\" Value=\"([A-Za-z]+)\"/></tt:Source><tt:Data>"
      "<tt:SimpleItem Name=\"ObjectId\" Value=\"([0-9]+)\"/>");
  const std::regex mqtt_crossing ("\"UtcTime\":\"([^\"]*)\",\"Source\":"
      "\\{\"VideoSource\":\"1\",\"Rule\":\"([A-Za-z]+)\"\\},\"Data\":"
      "\\{\"ObjectId\":\"([0-9]+)\"");
  std::vector<std::string> published;
  for (const auto & message : messages)
    if (message.topic.find ("/onvif-ej/RuleEngine/LineDetector/Crossed/") !=
        std::string::npos)
      published.push_back (message.payload);
  const auto over_mqtt = crossings_of (published, mqtt_crossing);
  for (auto *client : {&scenes, &json}) {
    SCOPED_TRACE (client == &scenes ? "/metadata" : "/json");
    std::vector<std::string> documents;
    std::string all;
    for (const auto & document : client->documents ()) {
      documents.push_back (document.text);
      all += document.text;
    }
    EXPECT_NE (all.find ("tns1:RuleEngine/FieldDetector/ObjectsInside"),
        std::string::npos);
    const auto over_rtsp = crossings_of (documents, rtsp_crossing);
    printf ("%s: %zu documents, %zu crossings over RTSP; %zu over MQTT\n",
        client == &scenes ? "/metadata" : "/json", documents.size (),
        over_rtsp.size (), over_mqtt.size ());
    EXPECT_GE (over_rtsp.size (), 1u);
    /* The JSON mount's UtcTime is the tracker's text, so its crossings
     * are the MQTT ones to the microsecond. */
    if (client != &json)
      continue;
    /* Those of the last second streamed may not have been published yet
     * on a slow (sanitized) run. */
    const gint64 published_by = testutil::utc_time_us (documents.back ()) -
        G_USEC_PER_SEC;
    for (const std::string & crossing : over_rtsp) {
      if (to_us (crossing.substr (crossing.find ('@') + 1)) >= published_by)
        continue;
      EXPECT_EQ (over_mqtt.count (crossing), 1u) << crossing;
    }
  }
  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) <<
      program.everything ();
}

TEST (ServerRules, AFileThatIsNoRulesIsRefused)
{
  const struct {
    const char *path;
    const char *message;
  } cases[] = {
    {"/nonexistent/rules.xml", "cannot open /nonexistent/rules.xml"},
    {DEMO_RULES "/", "cannot open"},
    {"/dev/null", "/dev/null is not a regular file"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.path);
    ServerProgram program ({"--rules", c.path});
    const int status = program.wait_exit ();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 2) << status;
    EXPECT_NE (program.everything ().find (c.message), std::string::npos)
        << program.everything ();
  }
}

/* A file of the test's own, removed with it. */
struct File {
  File (const std::string & text, mode_t mode)
  {
    gchar *name = NULL;
    const int fd = g_file_open_tmp ("mqtt-XXXXXX", &name, NULL);
    path = name ? name : "";
    g_free (name);
    if (fd < 0)
      return;
    EXPECT_EQ (write (fd, text.data (), text.size ()), ssize_t (text.size ()));
    fchmod (fd, mode);
    close (fd);
  }
  ~File () { unlink (path.c_str ()); }
  std::string path;
};

/* Settings that would show a password to others, or cannot be read, stop
 * the program at start with a message that holds no password. */
TEST (ServerMqtt, UnsafeOrMissingSettingsAreRefused)
{
  File readable ("broker-user:pa55word\n", 0644);
  File two ("a:pa55word\nb:pa55word\n", 0600);
  File empty ("broker-user:\n", 0600);
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
    {{"--mqtt", "mqtt://broker-user:pa55word@127.0.0.1:1"},
        "holds credentials"},
    {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-credentials", readable.path},
        "has mode 0644"},
    {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-credentials", two.path},
        "more than one user:password line"},
    {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-credentials", empty.path},
        ":1: an empty password"},
    {{"--mqtt", "mqtts://127.0.0.1:1", "--mqtt-ca", "/nonexistent/ca.pem"},
        "cannot open /nonexistent/ca.pem"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.message);
    ServerProgram program (c.args);
    const int status = program.wait_exit ();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 2) << status;
    const std::string output = program.everything ();
    EXPECT_NE (output.find (c.message), std::string::npos) << output;
    EXPECT_EQ (output.find ("pa55word"), std::string::npos) << output;
  }
}

}  // namespace
