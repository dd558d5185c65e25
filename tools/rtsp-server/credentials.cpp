/*
 * Reads a private file of users into memory and turns such a list into access rules on an RTSP
 * server. The steps are separate: load checks and parses the file, while require works on the
 * server with the list it is given. Two halves of require meet in kRole: the token tied to each
 * user carries that role, and the permissions put on a mount's factory grant it access.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace credentials {

namespace {

/* A credentials file is a few lines: anything much larger is not one. */
constexpr size_t kMaxFileBytes = 1024 * 1024;

/* The role of every user in the file: may watch every mount. */
const char kRole[] = "viewer";

/* Reads the file at path within kMaxFileBytes, after checking that it is a
 * regular file that only its owner may read or write. */
bool
read_private_file (const char *path, std::string & text, std::string & why)
{
  // The checks below look at this open descriptor and not at the path, so the file checked is the
  // one read, even if the path is replaced meanwhile.
  const int fd = open (path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string ("cannot open ") + path + ": " + g_strerror (errno);
    return false;
  }
  struct stat status;
  bool ok = fstat (fd, &status) == 0;
  if (!ok)
    why = std::string ("cannot read ") + path + ": " + g_strerror (errno);
  else if (!S_ISREG (status.st_mode)) {
    why = std::string (path) + " is not a regular file";
    ok = false;
  } else if (status.st_mode & (S_IRWXG | S_IRWXO)) {
    // The mask drops the file type bits: a regular file's 0100640 is shown as 0640, refused here
    // for its group read bit.
    gchar *mode = g_strdup_printf ("%04o", status.st_mode & 07777);
    why = std::string (path) + " has mode " + mode + ": others than its "
        "owner may read or change it (chmod 600 " + path + ")";
    g_free (mode);
    ok = false;
  } else if (status.st_size > off_t (kMaxFileBytes)) {
    why = std::string (path) + " is too large for a credentials file";
    ok = false;
  }
  if (ok) {
    text.resize (status.st_size);
    // One read must deliver the whole size found above, so a file that shrank since then fails. An
    // empty file skips the read and passes with n at 0; load then reports that it holds no user.
    ssize_t n = status.st_size ? read (fd, &text[0], text.size ()) : 0;
    ok = n == ssize_t (text.size ());
    if (!ok)
      why = std::string ("cannot read ") + path;
  }
  close (fd);
  return ok;
}

}  // namespace

bool
load (const char *path, std::vector<User> & users, std::string & why)
{
  std::string text;
  if (!read_private_file (path, text, why))
    return false;
  // Reached only once the file was read: an unreadable file leaves the caller's list as it was,
  // while a bad line empties it.
  users.clear ();
  size_t start = 0, number = 0;
  bool ok = true;
  while (ok && start < text.size ()) {
    size_t end = text.find ('\n', start);
    if (end == std::string::npos)
      end = text.size ();
    std::string line = text.substr (start, end - start);
    start = end + 1;
    number++;
    if (!line.empty () && line.back () == '\r')
      line.pop_back ();
    if (line.empty ())
      continue;
    const size_t colon = line.find (':');
    // The first colon splits the line, so "ann:a:b" is user ann with password a:b. An empty name
    // or an empty password is refused.
    if (colon == 0 || colon == std::string::npos || colon + 1 == line.size ()) {
      /* The line is not repeated: it may hold a password. */
      why = std::string (path) + ":" + std::to_string (number) +
          ": not a user:password line";
      ok = false;
    } else {
      users.emplace_back (line.substr (0, colon), line.substr (colon + 1));
    }
    std::fill (line.begin (), line.end (), '\0');
  }
  std::fill (text.begin (), text.end (), '\0');
  if (ok && users.empty ()) {
    why = std::string (path) + " holds no user:password line";
    ok = false;
  }
  if (!ok)
    users.clear ();
  return ok;
}

void
require (GstRTSPServer * server, const std::vector<User> & users,
    std::initializer_list<const char *> paths)
{
  GstRTSPAuth *auth = gst_rtsp_auth_new ();
  gst_rtsp_auth_set_supported_methods (auth, GST_RTSP_AUTH_DIGEST);
  gst_rtsp_auth_set_realm (auth, "onvif-metadata-server");
  GstRTSPToken *token = gst_rtsp_token_new (GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE,
      G_TYPE_STRING, kRole, NULL);
  for (const User & user : users)
    gst_rtsp_auth_add_digest (auth, user.first.c_str (),
        user.second.c_str (), token);
  gst_rtsp_token_unref (token);
  gst_rtsp_server_set_auth (server, auth);
  g_object_unref (auth);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  for (const char *path : paths) {
    GstRTSPMediaFactory *factory =
        gst_rtsp_mount_points_match (mounts, path, NULL);
    // A path without a factory is passed over and gets no permissions, so the mounts must be added
    // before this call.
    if (!factory)
      continue;
    GstRTSPPermissions *permissions = gst_rtsp_permissions_new ();
    gst_rtsp_permissions_add_role (permissions, kRole,
        GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
    gst_rtsp_media_factory_set_permissions (factory, permissions);
    gst_rtsp_permissions_unref (permissions);
    g_object_unref (factory);
  }
  g_object_unref (mounts);
}

}  // namespace credentials
