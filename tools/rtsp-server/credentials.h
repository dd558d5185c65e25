/* Who may watch: RTSP Digest authentication on every mount, with the users
 * and passwords of a file that only its owner can read. */
#ifndef __CREDENTIALS_H__
#define __CREDENTIALS_H__

#include <gst/rtsp-server/rtsp-server.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace credentials {

using User = std::pair<std::string, std::string>;  /* name, password */

/* The users of a file of "user:password" lines (blank lines are skipped;
 * a password may not be empty). The file must be a regular file that
 * neither its group nor others may read or write. On failure, returns false
 * with a message in why that never holds a password. */
bool load (const char *path, std::vector<User> & users, std::string & why);

/* The text of the file at path (a regular file of at most 1 MiB; with
 * private_file, one that neither its group nor others may read or write),
 * or false with the reason in why. */
bool read_file (const char *path, bool private_file, std::string & text,
    std::string & why);

/* Makes every request to the server (and so to the mounts at paths) ask
 * for Digest credentials of one of users; a client without them gets 401
 * and nothing else. The server keeps no state per challenge. */
void require (GstRTSPServer * server, const std::vector<User> & users,
    std::initializer_list<const char *> paths);

}  // namespace credentials

#endif /* __CREDENTIALS_H__ */
