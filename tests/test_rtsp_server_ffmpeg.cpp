/* The RTSP server read by clients nobody here wrote, over TCP and over UDP
 * on loopback: ffprobe lists the streams of both mounts, ffmpeg copies the
 * metadata track's bytes out as whole documents (also while the tracker is
 * silent) and decodes the video track's JPEG frames, and ffprobe reads the
 * answers' session timeout and clock Range. */
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "metadataserver.h"
#include "rtspclient.h"
#include "rtspserverthread.h"
#include "testutil.h"
#include "videotrack.h"

namespace {

struct ProgramRun {
  bool finished = false;        /* exited within the time given */
  int status = -1;
  std::string out;
  std::string err;
};

/* Runs a program with its output gathered, killed if it takes longer than
 * limit_us. */
ProgramRun
run (const std::vector<std::string> & arguments, gint64 limit_us)
{
  std::vector<gchar *> argv;
  for (const auto & argument : arguments)
    argv.push_back (const_cast<gchar *> (argument.c_str ()));
  argv.push_back (nullptr);
  ProgramRun result;
  GPid pid;
  gint out, err;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes (nullptr, argv.data (), nullptr,
          static_cast<GSpawnFlags> (G_SPAWN_DO_NOT_REAP_CHILD |
              G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
          nullptr, &pid, nullptr, &out, &err, &error)) {
    result.err = error->message;
    g_error_free (error);
    return result;
  }
  const gint64 give_up = g_get_monotonic_time () + limit_us;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string *into[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const gint64 left = give_up - g_get_monotonic_time ();
    if (left <= 0 || poll (fds, 2, left / 1000 + 1) < 0)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
        continue;
      char chunk[65536];
      const ssize_t n = read (fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append (chunk, n);
      } else {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  if (open_pipes > 0 || waitpid (pid, &status, WNOHANG) == 0) {
    /* Still running past its time, or about to exit: a bounded last wait. */
    const gint64 last = g_get_monotonic_time () + G_USEC_PER_SEC;
    while (waitpid (pid, &status, WNOHANG) == 0) {
      if (g_get_monotonic_time () > last || open_pipes > 0) {
        kill (pid, SIGKILL);
        waitpid (pid, &status, 0);
        status = -1;
        break;
      }
      g_usleep (10 * 1000);
    }
  }
  result.finished = status != -1;
  result.status = status;
  close (out);
  close (err);
  g_spawn_close_pid (pid);
  return result;
}

/* The first of FFmpeg's programs that this machine lacks, or "". */
std::string
missing_program ()
{
  for (const char *program : {"ffmpeg", "ffprobe"}) {
    gchar *path = g_find_program_in_path (program);
    if (!path)
      return program;
    g_free (path);
  }
  return "";
}

/* The first GStreamer element that the server's mounts need and this
 * registry lacks, or "". */
std::string
missing_element ()
{
  for (const char *name : {"rtpbin", "videotestsrc", "cairooverlay",
          "jpegenc", "tee"}) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory)
      return name;
    gst_object_unref (factory);
  }
  return "";
}

constexpr gint64 kLimit = 30 * G_USEC_PER_SEC;

class Ffmpeg : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp () override
  {
    const std::string program = missing_program ();
    if (!program.empty ())
      GTEST_SKIP () << "no " << program << " on this machine";
    const std::string element = missing_element ();
    if (!element.empty ())
      SKIP_FOR_MISSING_PLUGIN (element);
    ASSERT_TRUE (server.start ());
  }

  void TearDown () override
  {
    server.stop ();
  }

  /* The first arguments of every run: quiet, the test's transport, the
   * mount, bounded socket waits. */
  std::vector<std::string> reading (const char *program, const char *path)
  {
    return {program, "-v", "error", "-timeout", "10000000",
      "-rtsp_transport", GetParam (), "-i", server.url (path)};
  }

  testutil::ServerThread server;
};

INSTANTIATE_TEST_SUITE_P (Transports, Ffmpeg, ::testing::Values ("tcp",
        "udp"), [](const auto & info) { return std::string (info.param); });

TEST_P (Ffmpeg, FfprobeListsTheStreamsOfBothMounts)
{
  const struct {
    const char *path;
    std::string streams;
  } mounts[] = {
    {metadataserver::kMetadataPath,
        "codec_name=unknown|codec_type=data\n"
        "codec_name=mjpeg|codec_type=video\n"},
    {metadataserver::kJsonPath, "codec_name=unknown|codec_type=data\n"},
  };
  for (const auto & mount : mounts) {
    SCOPED_TRACE (mount.path);
    auto arguments = reading ("ffprobe", mount.path);
    arguments.insert (arguments.end (), {"-show_entries",
            "stream=codec_type,codec_name", "-of", "compact=p=0"});
    const ProgramRun probed = run (arguments, kLimit);
    ASSERT_TRUE (probed.finished) << probed.err;
    EXPECT_EQ (probed.status, 0) << probed.err;
    EXPECT_EQ (probed.out, mount.streams) << probed.err;
  }
}

/* The answers as ffprobe reads them (its trace prints each header line it
 * gets): SETUP's Session carries the timeout the server enforces, and PLAY,
 * which ffprobe sends with an npt Range, is answered in clock units with an
 * RTP-Info entry for each stream. */
TEST_P (Ffmpeg, FfprobeReadsTheSessionTimeoutAndAClockRange)
{
  const struct {
    const char *path;
    guint streams;
  } mounts[] = {
    {metadataserver::kMetadataPath, 2},
    {metadataserver::kJsonPath, 1},
  };
  for (const auto & mount : mounts) {
    SCOPED_TRACE (mount.path);
    auto arguments = reading ("ffprobe", mount.path);
    arguments[2] = "trace";
    arguments.insert (arguments.end (), {"-show_entries", "stream=codec_type",
            "-of", "compact=p=0"});
    const ProgramRun probed = run (arguments, kLimit);
    ASSERT_TRUE (probed.finished) << probed.err;
    EXPECT_EQ (probed.status, 0) << probed.err;
    auto count = [&](const char *pattern) {
      GRegex *regex = g_regex_new (pattern, G_REGEX_MULTILINE,
          static_cast<GRegexMatchFlags> (0), nullptr);
      GMatchInfo *match = nullptr;
      guint found = 0;
      for (g_regex_match (regex, probed.err.c_str (),
              static_cast<GRegexMatchFlags> (0), &match);
          g_match_info_matches (match); g_match_info_next (match, nullptr))
        ++found;
      g_match_info_free (match);
      g_regex_unref (regex);
      return found;
    };
    EXPECT_EQ (count ("line='Session: [^;']+;timeout=60'"), mount.streams)
        << "one per SETUP";
    EXPECT_EQ (count ("^Range: npt="), 1u) << "ffprobe asks in npt";
    EXPECT_EQ (count ("line='Range: clock=[0-9]{8}T[0-9]{6}(\\.[0-9]+)?Z-'"),
        1u) << probed.err;
    EXPECT_EQ (count ("rtptime=[0-9]+"), mount.streams) << probed.err;
  }
}

/* A silent tracker still reaches ffmpeg: a document a second, each an empty
 * frame. */
TEST_P (Ffmpeg, ASilentTrackerStillSendsDocuments)
{
  ASSERT_TRUE (metadataserver::silence_tracker (server.server (),
          metadataserver::kJsonPath, true));
  auto arguments = reading ("ffmpeg", metadataserver::kJsonPath);
  arguments.insert (arguments.end (), {"-map", "0:d", "-c", "copy",
          "-frames:d", "3", "-f", "data", "-"});
  const ProgramRun copied = run (arguments, kLimit);
  ASSERT_TRUE (copied.finished) << copied.err;
  EXPECT_EQ (copied.status, 0) << copied.err;
  const std::vector<std::string> documents =
      testutil::split_documents (copied.out);
  ASSERT_EQ (documents.size (), 3u) << copied.out;
  for (const auto & document : documents) {
    EXPECT_NE (document.find ("<tt:Frame "), std::string::npos) << document;
    EXPECT_EQ (document.find ("<tt:Object "), std::string::npos) << document;
  }
}

/* The metadata track's bytes as they come ("-c copy -f data"): a run of
 * whole documents, in order, each one namespace-well-formed and valid. */
TEST_P (Ffmpeg, CopiesWholeDocumentsOfBothMounts)
{
  for (const char *path : {metadataserver::kMetadataPath,
          metadataserver::kJsonPath}) {
    SCOPED_TRACE (path);
    auto arguments = reading ("ffmpeg", path);
    arguments.insert (arguments.end (), {"-map", "0:d", "-c", "copy",
            "-t", "2", "-f", "data", "-"});
    const ProgramRun copied = run (arguments, kLimit);
    ASSERT_TRUE (copied.finished) << copied.err;
    EXPECT_EQ (copied.status, 0) << copied.err;
    std::vector<std::string> documents =
        testutil::split_documents (copied.out);
    /* ffmpeg stops after two seconds of stream, maybe within a document. */
    const std::string end = "</tt:MetadataStream>";
    if (!documents.empty () && (documents.back ().size () < end.size ()
            || documents.back ().compare (documents.back ().size () -
                end.size (), end.size (), end) != 0))
      documents.pop_back ();
    ASSERT_GE (documents.size (), 10u) << copied.out.size () << " bytes";
    EXPECT_EQ (copied.out.rfind (documents.front (), 0), 0u)
        << "bytes before the first document";
    gint64 previous = -1;
    for (const auto & document : documents) {
      EXPECT_TRUE (testutil::namespace_well_formed (document));
      const gint64 time = testutil::utc_time_us (document);
      EXPECT_GT (time, previous) << document;
      previous = time;
    }
    if (testutil::onvif_validator ().empty ())
      continue;
    for (const auto & document : documents)
      EXPECT_TRUE (testutil::onvif_valid (document));
  }
  if (testutil::onvif_validator ().empty ())
    GTEST_SKIP () << "no ONVIF schema validator on this machine";
}

TEST_P (Ffmpeg, DecodesTheVideoTrack)
{
  constexpr int kFrames = 5;
  auto arguments = reading ("ffmpeg", metadataserver::kMetadataPath);
  arguments.insert (arguments.end (), {"-map", "0:v", "-frames:v",
          std::to_string (kFrames), "-f", "rawvideo", "-pix_fmt", "gray",
          "-"});
  const ProgramRun decoded = run (arguments, kLimit);
  ASSERT_TRUE (decoded.finished) << decoded.err;
  EXPECT_EQ (decoded.status, 0) << decoded.err;
  const size_t frame = size_t (videotrack::kWidth) * videotrack::kHeight;
  ASSERT_EQ (decoded.out.size (), kFrames * frame) << decoded.err;
  /* The objects are drawn: pixels far brighter than the background. */
  size_t bright = 0;
  for (unsigned char pixel : decoded.out)
    bright += pixel > 90;
  EXPECT_GT (bright, kFrames * 200u);
}

}  // namespace
