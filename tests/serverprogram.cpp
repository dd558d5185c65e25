/*
 * Runs the server as a child process and watches it through its pipes, its /proc entries and its
 * wait status. The constructor spawns it, wait_for collects stdout into output_, where port ()
 * looks for the address, and wait_exit reaps it. The destructor kills and reaps a child that has
 * not been reaped yet.
 */
#include "serverprogram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace testutil {

namespace {

/* In the program's process before it starts: it ends with the test, even
 * when the test is killed. */
void
end_with_parent (gpointer)
{
  // The setting survives the exec. Linux sends the signal when the thread that spawned the child
  // ends, so that thread must outlive the program's use.
  prctl (PR_SET_PDEATHSIG, SIGKILL);
}

}  // namespace

ServerProgram::ServerProgram (std::vector<std::string> args,
    gint64 patience, bool capture_stderr)
    : patience_ (patience)
{
  std::vector<const gchar *> argv = {RTSP_SERVER_PROGRAM, "--port", "0"};
  for (const auto & arg : args)
    argv.push_back (arg.c_str ());
  argv.push_back (NULL);
  GError *error = NULL;
  // Without the do-not-reap flag, GLib would detach the child and waitpid could not collect its
  // status.
  started_ = g_spawn_async_with_pipes (NULL, const_cast<gchar **>
      (argv.data ()), NULL, G_SPAWN_DO_NOT_REAP_CHILD, end_with_parent,
      NULL, &pid_, NULL, &stdout_, capture_stderr ? &stderr_ : NULL, &error);
  if (!started_) {
    ADD_FAILURE () << error->message;
    g_error_free (error);
    return;
  }
  // Lets everything () stop when the pipe is empty instead of blocking while the program still
  // runs.
  if (stderr_ >= 0)
    fcntl (stderr_, F_SETFL, O_NONBLOCK);
}

ServerProgram::~ServerProgram ()
{
  if (started_ && !exited_) {
    kill (pid_, SIGKILL);
    waitpid (pid_, NULL, 0);
  }
  if (started_) {
    close (stdout_);
    if (stderr_ >= 0)
      close (stderr_);
    g_spawn_close_pid (pid_);
  }
}

bool
ServerProgram::wait_for (const std::string & text)
{
  const gint64 give_up = g_get_monotonic_time () + patience_;
  // Searches the whole output each time, so a text split between two reads is still found, and one
  // already read returns at once.
  while (started_ && output_.find (text) == std::string::npos) {
    const gint64 left = give_up - g_get_monotonic_time ();
    struct pollfd fd = {stdout_, POLLIN, 0};
    if (left <= 0 || poll (&fd, 1, left / 1000) <= 0)
      return false;
    char chunk[512];
    const ssize_t n = ::read (stdout_, chunk, sizeof chunk);
    if (n <= 0)
      return false;
    output_.append (chunk, n);
  }
  return started_;
}

int
ServerProgram::port () const
{
  int port = 0;
  const size_t at = output_.find ("rtsp://127.0.0.1:");
  if (at != std::string::npos)
    sscanf (output_.c_str () + at, "rtsp://127.0.0.1:%d", &port);
  return port;
}

long
ServerProgram::resident_kib () const
{
  std::ifstream status ("/proc/" + std::to_string (pid_) + "/status");
  std::string line;
  // A line "VmRSS:    5120 kB" gives 5120: stol skips the blanks and stops at the unit.
  while (std::getline (status, line))
    if (line.rfind ("VmRSS:", 0) == 0)
      return std::stol (line.substr (6));
  return -1;
}

int
ServerProgram::descriptors () const
{
  GDir *dir = g_dir_open (("/proc/" + std::to_string (pid_) + "/fd").c_str (),
      0, NULL);
  int count = 0;
  while (dir && g_dir_read_name (dir))
    count++;
  if (dir)
    g_dir_close (dir);
  return count;
}

bool
ServerProgram::descriptors_back_to (int count) const
{
  const gint64 give_up = g_get_monotonic_time () + patience_;
  while (descriptors () != count && g_get_monotonic_time () < give_up)
    g_usleep (100 * 1000);
  return descriptors () == count;
}

int
ServerProgram::terminate ()
{
  // kill with pid 0 would signal the test's own process group.
  if (!started_ || pid_ <= 0)
    return -1;
  kill (pid_, SIGTERM);
  return wait_exit ();
}

// Returns the raw wait status: exit code 3 comes back as 3 * 256 = 768, an end by SIGTERM as 15.
// On a timeout exited_ stays false, so the destructor still kills the child.
int
ServerProgram::wait_exit ()
{
  if (!started_)
    return -1;
  const gint64 give_up = g_get_monotonic_time () + patience_;
  int status = 0;
  while (waitpid (pid_, &status, WNOHANG) == 0) {
    if (g_get_monotonic_time () > give_up)
      return -1;
    g_usleep (20 * 1000);
  }
  exited_ = true;
  return status;
}

std::string
ServerProgram::everything ()
{
  char chunk[4096];
  ssize_t n;
  while (stderr_ >= 0 && (n = ::read (stderr_, chunk, sizeof chunk)) > 0)
    errors_.append (chunk, n);
  return output_ + errors_;
}

}  // namespace testutil
