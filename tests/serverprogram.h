/* The RTSP server program for tests, started on a free loopback port with
 * "--port 0" and any further arguments: its output read until a line shows
 * up, the port it bound, its memory and descriptors, and its exit status
 * after SIGTERM. It ends with the test, even when the test is killed. */
#ifndef __SERVERPROGRAM_H__
#define __SERVERPROGRAM_H__

#include <glib.h>

#include <string>
#include <vector>

namespace testutil {

class ServerProgram {
public:
  /* Starts RTSP_SERVER_PROGRAM with args beside "--port 0"; patience
   * bounds every wait. With capture_stderr its stderr is kept for
   * everything (), otherwise it goes where the test's own goes. */
  explicit ServerProgram (std::vector<std::string> args = {},
      gint64 patience = 20 * G_USEC_PER_SEC, bool capture_stderr = true);
  ~ServerProgram ();

  ServerProgram (const ServerProgram &) = delete;
  ServerProgram & operator= (const ServerProgram &) = delete;

  /* Reads its output until a line holding text, within the patience. */
  bool wait_for (const std::string & text);

  /* It announced it serves, and on which port. */
  bool serving () { return wait_for ("Press Ctrl+C") && port () > 0; }

  /* The port of "rtsp://127.0.0.1:PORT/..." in the output, or 0. */
  int port () const;

  /* Its resident memory in KiB and its open descriptors. */
  long resident_kib () const;
  int descriptors () const;

  /* Waits within the patience for the descriptors to come back to count. */
  bool descriptors_back_to (int count) const;

  /* Sends SIGTERM; the exit status within the patience, or -1. Never
   * signals a program that did not start. */
  int terminate ();

  /* The exit status within the patience, or -1. */
  int wait_exit ();

  /* What it wrote to stdout so far. */
  const std::string & output () const { return output_; }

  /* Everything it wrote, both streams (stderr read as far as it goes). */
  std::string everything ();

private:
  gint64 patience_;
  bool started_ = false;
  bool exited_ = false;
  GPid pid_ = 0;
  gint stdout_ = -1, stderr_ = -1;
  std::string output_, errors_;
};

}  // namespace testutil

#endif /* __SERVERPROGRAM_H__ */
