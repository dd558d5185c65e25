/*
 * Reads a file of user:password lines and makes an RTSP server demand Digest authentication from
 * the users in it. load () gets the text through read_file () and splits it into pairs; require ()
 * copies those pairs into a GstRTSPAuth subclass and installs that on the server. From then on the
 * subclass checks requests: digest_valid () recomputes the client's response from the stored
 * password, and success shows as a token in the context, failure as a 401 with a fresh challenge.
 * Users, nonce key and token are filled in before the server gets the object and only read
 * afterwards, so requests use them without a lock.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/random.h>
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

}  // namespace

/* Opened without waiting (a FIFO would block the opening until a writer
 * came), then read only once it is known to be a regular file. */
bool
read_file (const char *path, bool private_file, std::string & text,
    std::string & why)
{
  const int fd = open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = std::string ("cannot open ") + path + ": " + g_strerror (errno);
    return false;
  }
  struct stat status;
  // Type, mode and size are taken from the open descriptor, not from the path, so they describe
  // the very file that is read below even if the path is replaced meanwhile.
  bool ok = fstat (fd, &status) == 0;
  if (!ok)
    why = std::string ("cannot read ") + path + ": " + g_strerror (errno);
  else if (!S_ISREG (status.st_mode)) {
    why = std::string (path) + " is not a regular file";
    ok = false;
  } else if (private_file && (status.st_mode & (S_IRWXG | S_IRWXO))) {
    // The mask drops the file type bits: a regular file of st_mode 0100644 is reported as 0644.
    gchar *mode = g_strdup_printf ("%04o", status.st_mode & 07777);
    why = std::string (path) + " has mode " + mode + ": others than its "
        "owner may read or change it (chmod 600 " + path + ")";
    g_free (mode);
    ok = false;
  } else if (status.st_size > off_t (kMaxFileBytes)) {
    why = std::string (path) + " is too large";
    ok = false;
  }
  if (ok) {
    text.resize (status.st_size);
    // An empty file is not read at all and succeeds with an empty text. Otherwise one read must
    // deliver the whole size found by fstat: a file that shrank in between fails.
    ssize_t n = status.st_size ? read (fd, &text[0], text.size ()) : 0;
    ok = n == ssize_t (text.size ());
    if (!ok)
      why = std::string ("cannot read ") + path;
  }
  close (fd);
  return ok;
}

// If the file cannot be read, users keeps what it held; once parsing has begun, a failure leaves
// it empty, never half filled. Names are not checked for duplicates: both entries are kept, in
// file order.
bool
load (const char *path, std::vector<User> & users, std::string & why)
{
  std::string text;
  if (!read_file (path, true, text, why))
    return false;
  users.clear ();
  size_t start = 0, number = 0;
  bool ok = true;
  while (ok && start < text.size ()) {
    size_t end = text.find ('\n', start);
    // A last line without a newline ends at the end of the text; start then lands one past it,
    // which ends the loop.
    if (end == std::string::npos)
      end = text.size ();
    std::string line = text.substr (start, end - start);
    start = end + 1;
    // Blank lines count too, so that the number in a message is the one an editor shows.
    number++;
    if (!line.empty () && line.back () == '\r')
      line.pop_back ();
    if (line.empty ())
      continue;
    // The first colon separates, so a password may hold more of them: "ann:a:b" gives user "ann"
    // with password "a:b". "ann:" is an empty password, while ":x" and "ann" are not user:password
    // lines.
    const size_t colon = line.find (':');
    if (colon != 0 && colon != std::string::npos && colon + 1 == line.size ()) {
      why = std::string (path) + ":" + std::to_string (number) +
          ": an empty password";
      ok = false;
    } else if (colon == 0 || colon == std::string::npos) {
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

namespace {

/* How long a nonce the server gave is taken: a client that plays for hours
 * is asked again now and then, with "stale=TRUE" so that it answers with
 * the same password at once. */
constexpr gint64 kNonceLifetimeUs = 5 * 60 * G_USEC_PER_SEC;

// Sent in each challenge and hashed into the expected response, so both places must use this same
// string.
const char kRealm[] = "onvif-metadata-server";

/* The server remembers no nonce: each one holds the moment it was made and
 * a MAC of that moment under a key of this process, so that answering a
 * flood of requests without credentials costs no memory. */
class Nonces {
public:
  // Each object draws its own key, so a nonce from an earlier run of the server is judged forged,
  // and its client gets a new challenge without "stale=TRUE".
  Nonces ()
  {
    guint8 key[32];
    if (getrandom (key, sizeof key, 0) != ssize_t (sizeof key))
      for (guint8 & byte : key)
        byte = g_random_int_range (0, 256);
    key_.assign (reinterpret_cast<char *> (key), sizeof key);
    std::fill (key, key + sizeof key, 0);
  }

  ~Nonces ()
  {
    std::fill (key_.begin (), key_.end (), '\0');
  }

  // The time is padded to 16 hex digits so that judge () can cut the nonce at a fixed place:
  // 1000000 us becomes "00000000000f4240", and with the 32 characters of MAC a nonce is 48 long.
  std::string make () const
  {
    char made[17];
    g_snprintf (made, sizeof made, "%016" G_GINT64_MODIFIER "x",
        g_get_monotonic_time ());
    return made + mac (made);
  }

  enum class Verdict { kGood, kStale, kForged };

  // The MAC is checked before the time is parsed, so the number read below is one that make ()
  // wrote. An age of exactly 300000000 us is still good, one microsecond more is stale. The clock
  // is monotonic, so setting the system time does not age a nonce.
  Verdict judge (const std::string & nonce) const
  {
    if (nonce.size () != 16 + kMacChars || !same (nonce.substr (16),
            mac (nonce.substr (0, 16))))
      return Verdict::kForged;
    const gint64 made = g_ascii_strtoll (nonce.substr (0, 16).c_str (),
        NULL, 16);
    const gint64 age = g_get_monotonic_time () - made;
    return age >= 0 && age <= kNonceLifetimeUs ? Verdict::kGood :
        Verdict::kStale;
  }

  /* Compares without telling by its time how much matched. */
  static bool same (const std::string & a, const std::string & b)
  {
    if (a.size () != b.size ())
      return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size (); i++)
      differ |= a[i] ^ b[i];
    return differ == 0;
  }

private:
  // Half of the 64 hex digits of a SHA-256 HMAC, that is 128 bits. make () and judge () both
  // depend on this length.
  static constexpr size_t kMacChars = 32;

  std::string mac (const std::string & text) const
  {
    gchar *hex = g_compute_hmac_for_string (G_CHECKSUM_SHA256,
        reinterpret_cast<const guchar *> (key_.data ()), key_.size (),
        text.c_str (), text.size ());
    std::string result (hex, kMacChars);
    g_free (hex);
    return result;
  }

  std::string key_;
};

/* The authority of a server with --credentials: RTSP Digest on every
 * request, the OPTIONS and keep-alives of a session included, so that
 * knowing another client's session id gives nothing. Basic is neither
 * offered nor taken. */
struct Users {
  std::vector<User> users;
  Nonces nonces;
  GstRTSPToken *token;
};

// GObject allocates this by size and runs no C++ constructor, so the C++ members live behind a
// pointer that init makes and finalize deletes. The parent must stay the first member for the
// casts to hold.
struct DigestAuthority {
  GstRTSPAuth parent;
  Users *users;
};

struct DigestAuthorityClass {
  GstRTSPAuthClass parent_class;
};

GType digest_authority_get_type ();
G_DEFINE_TYPE (DigestAuthority, digest_authority, GST_TYPE_RTSP_AUTH)

Users *
users_of (GstRTSPAuth * auth)
{
  return reinterpret_cast<DigestAuthority *> (auth)->users;
}

// The name is matched without regard to case, and the first of duplicates wins. The result belongs
// to the parsed credentials and is gone once they are freed; NULL means the parameter is absent.
const char *
param (GstRTSPAuthParam ** params, const char *name)
{
  for (; params && *params; params++)
    if (g_ascii_strcasecmp ((*params)->name, name) == 0)
      return (*params)->value;
  return NULL;
}

/* Whether the request's Digest credentials are a user's; stale tells that
 * they were, with a nonce too old. */
bool
digest_valid (Users * users, GstRTSPContext * ctx, bool *stale)
{
  GstRTSPAuthCredential **credentials =
      gst_rtsp_message_parse_auth_credentials (ctx->request,
      GST_RTSP_HDR_AUTHORIZATION);
  bool valid = false;
  for (GstRTSPAuthCredential ** c = credentials; c && *c && !valid; c++) {
    if ((*c)->scheme != GST_RTSP_AUTH_DIGEST)
      continue;
    const char *user = param ((*c)->params, "username");
    const char *realm = param ((*c)->params, "realm");
    const char *nonce = param ((*c)->params, "nonce");
    const char *uri = param ((*c)->params, "uri");
    const char *response = param ((*c)->params, "response");
    if (!user || !realm || !nonce || !uri || !response ||
        strcmp (realm, kRealm) != 0)
      continue;
    const Nonces::Verdict verdict = users->nonces.judge (nonce);
    if (verdict == Nonces::Verdict::kForged)
      continue;
    for (const User & known : users->users) {
      if (known.first != user)
        continue;
      // NULL selects MD5. The method comes from the request itself, so a response computed for
      // OPTIONS does not pass for DESCRIBE.
      gchar *expected = gst_rtsp_generate_digest_auth_response (NULL,
          gst_rtsp_method_as_text (ctx->method), kRealm, user,
          known.second.c_str (), uri, nonce);
      const bool right = expected && Nonces::same (expected, response);
      g_free (expected);
      // Stale is reported only when the password was right; a wrong password with an old nonce
      // gets a plain challenge, which does not invite the client to retry with the same one.
      if (right && verdict == Nonces::Verdict::kStale)
        *stale = true;
      valid = right && verdict == Nonces::Verdict::kGood;
      // The first entry with this name decides: with "ann:one" and "ann:two" in the file, only
      // "one" is accepted.
      break;
    }
  }
  gst_rtsp_auth_credentials_free (credentials);
  return valid;
}

gboolean
digest_authority_authenticate (GstRTSPAuth * auth, GstRTSPContext * ctx)
{
  bool stale = false;
  if (ctx->request && digest_valid (users_of (auth), ctx, &stale))
    ctx->token = users_of (auth)->token;
  // TRUE even without valid credentials: the outcome is whether ctx->token was set. The token is
  // lent, with no reference added, as the authority keeps its own.
  return TRUE;
}

void
challenge (GstRTSPAuth * auth, GstRTSPContext * ctx, bool stale)
{
  // No qop is offered, which fits the response digest_valid () expects, computed without a client
  // nonce or a count.
  const std::string header = std::string ("Digest realm=\"") + kRealm +
      "\", nonce=\"" + users_of (auth)->nonces.make () + "\"" +
      (stale ? ", stale=TRUE" : "");
  gst_rtsp_message_add_header (ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE,
      header.c_str ());
}

void
digest_authority_generate_authenticate_header (GstRTSPAuth * auth,
    GstRTSPContext * ctx)
{
  challenge (auth, ctx, false);
}

gboolean
digest_authority_check (GstRTSPAuth * auth, GstRTSPContext * ctx,
    const gchar * check)
{
  // Only the check made on the request's URL is handled here. The others, such as access to a
  // media factory, go to the parent class, which compares the token's role with the factory's
  // permissions.
  if (g_strcmp0 (check, GST_RTSP_AUTH_CHECK_URL) != 0)
    return GST_RTSP_AUTH_CLASS (digest_authority_parent_class)->check (auth,
        ctx, check);
  bool stale = false;
  if (!ctx->token && ctx->request &&
      digest_valid (users_of (auth), ctx, &stale))
    ctx->token = users_of (auth)->token;
  if (ctx->token)
    return TRUE;
  // This resets the response, so the challenge header has to be added after it. The 401 is sent
  // from here, and FALSE tells the caller to go no further with the request.
  gst_rtsp_message_init_response (ctx->response, GST_RTSP_STS_UNAUTHORIZED,
      gst_rtsp_status_as_text (GST_RTSP_STS_UNAUTHORIZED), ctx->request);
  challenge (auth, ctx, stale);
  gst_rtsp_client_send_message (ctx->client, ctx->session, ctx->response);
  return FALSE;
}

void
digest_authority_finalize (GObject * object)
{
  Users *users = reinterpret_cast<DigestAuthority *> (object)->users;
  for (User & user : users->users)
    std::fill (user.second.begin (), user.second.end (), '\0');
  gst_rtsp_token_unref (users->token);
  delete users;
  G_OBJECT_CLASS (digest_authority_parent_class)->finalize (object);
}

void
digest_authority_class_init (DigestAuthorityClass * klass)
{
  GstRTSPAuthClass *auth_class = GST_RTSP_AUTH_CLASS (klass);
  auth_class->authenticate = digest_authority_authenticate;
  auth_class->check = digest_authority_check;
  auth_class->generate_authenticate_header =
      digest_authority_generate_authenticate_header;
  G_OBJECT_CLASS (klass)->finalize = digest_authority_finalize;
}

// Runs inside g_object_new (), before require () hands over the users; until then the list is
// empty and nobody gets a token. All users share this one token, whose role must be the one
// require () grants permissions to.
void
digest_authority_init (DigestAuthority * self)
{
  self->users = new Users;
  self->users->token = gst_rtsp_token_new (GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE,
      G_TYPE_STRING, kRole, NULL);
}

}  // namespace

void
require (GstRTSPServer * server, const std::vector<User> & users,
    std::initializer_list<const char *> paths)
{
  GstRTSPAuth *auth = GST_RTSP_AUTH (g_object_new (digest_authority_get_type (),
          NULL));
  // Set before the server gets the authority, so that no request is judged against an empty list.
  users_of (auth)->users = users;
  gst_rtsp_server_set_auth (server, auth);
  g_object_unref (auth);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  for (const char *path : paths) {
    GstRTSPMediaFactory *factory =
        gst_rtsp_mount_points_match (mounts, path, NULL);
    // A path without a factory is passed over silently, so the mounts must be added before require
    // () is called.
    if (!factory)
      continue;
    GstRTSPPermissions *permissions = gst_rtsp_permissions_new ();
    // The role needs both: access to reach the mount, construct to have its media made.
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
