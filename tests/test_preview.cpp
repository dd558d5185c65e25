/* The preview program as a user runs it: the samples with no file named,
 * the user's own scenes, JSON and XML documents with the converters'
 * settings as options, and what it says about input it cannot draw. */
#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "draw/onvifdraw.h"

namespace {

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal, so neither can be
  // taken for a real exit status.
  int status = -1;              /* the exit status */
  std::string out;
  std::string err;
};

/* Runs the program with the given arguments (through the exe wrapper of a
 * cross build); the environment (plug-in path, registry) is the suite's. */
Outcome
preview (const std::vector<std::string> & args)
{
  std::vector<char *> argv;
  // The wrapper goes in as a single argument, so it has to be a path and not a command with
  // options of its own.
  if (*PREVIEW_WRAPPER)
    argv.push_back (const_cast<char *> (PREVIEW_WRAPPER));
  argv.push_back (const_cast<char *> (PREVIEW_PROGRAM));
  // The pointers refer to the caller's strings without copying them, which is enough because the
  // call below returns only when the program has ended.
  for (const std::string & arg : args)
    argv.push_back (const_cast<char *> (arg.c_str ()));
  // The spawn function finds the end of the arguments by this null.
  argv.push_back (nullptr);
  /* Under LeakSanitizer (the sanitized suite), its list of the suppressions
   * used is not the program's output. */
  gchar **env = g_get_environ ();
  if (const gchar *lsan = g_environ_getenv (env, "LSAN_OPTIONS"))
    env = g_environ_setenv (env, "LSAN_OPTIONS",
        (std::string (lsan) + ":print_suppressions=0").c_str (), TRUE);
  Outcome run;
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  // The call waits for the program and collects both outputs in full. On failure they are not
  // filled in, so the function returns before using them.
  const bool spawned = g_spawn_sync (nullptr, argv.data (), env,
      G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status, &error);
  g_strfreev (env);
  if (!spawned) {
    ADD_FAILURE () << error->message;
    g_error_free (error);
    return run;
  }
  run.out = out;
  run.err = err;
  g_free (out);
  g_free (err);
  // Only a normal exit carries a status; after a signal these bits would mean something else.
  if (WIFEXITED (wait_status))
    run.status = WEXITSTATUS (wait_status);
  return run;
}

std::vector<std::string>
lines_of (const std::string & text)
{
  std::vector<std::string> lines;
  gchar **split = g_strsplit (text.c_str (), "\n", -1);
  // Empty lines are dropped, among them the empty piece after a final newline: "a\nb\n" gives two
  // lines. A test that compares lines therefore does not see blank ones.
  for (gchar **line = split; *line; ++line)
    if (**line)
      lines.push_back (*line);
  g_strfreev (split);
  return lines;
}

/* A PNG the program wrote, read back with cairo. */
class Png {
public:
  // Cairo returns an error surface, not null, when the file is missing or unreadable. The
  // destructor therefore always has a surface to release, and loaded () tells the two apart.
  explicit Png (const std::string & path)
  :  surface_ (cairo_image_surface_create_from_png (path.c_str ()))
  {
  }
  ~Png () { cairo_surface_destroy (surface_); }
  Png (const Png &) = delete;
  Png & operator= (const Png &) = delete;

  bool loaded () const
  {
    return cairo_surface_status (surface_) == CAIRO_STATUS_SUCCESS;
  }
  int width () const { return cairo_image_surface_get_width (surface_); }
  int height () const { return cairo_image_surface_get_height (surface_); }
  // The picture has to be loaded and the point within it; neither is checked here. The tests
  // assert loaded () before they probe.
  guint32 pixel (int x, int y) const
  {
    const unsigned char *row = cairo_image_surface_get_data (surface_) +
        y * cairo_image_surface_get_stride (surface_);
    return reinterpret_cast<const guint32 *> (row)[x];
  }
  /* Clearly not the dark background. */
  bool painted (int x, int y) const
  {
    const guint32 argb = pixel (x, y);
    const onvifdraw::Colour & dark = onvifdraw::kDarkBackground;
    // One channel differing by more than 0.15, about 38 of 255 levels, is enough. Faint shading
    // and the smoothed edge of a stroke can stay below that and count as background, and alpha is
    // ignored.
    const double channels[][2] = { {((argb >> 16) & 0xff) / 255.0, dark.red},
      {((argb >> 8) & 0xff) / 255.0, dark.green},
      {(argb & 0xff) / 255.0, dark.blue}};
    for (const auto & c : channels)
      if (std::abs (c[0] - c[1]) > 0.15)
        return true;
    return false;
  }
  // Each true adds one, so two drawings of the same size can be compared by how much they cover.
  int painted_pixels () const
  {
    int count = 0;
    for (int y = 0; y < height (); ++y)
      for (int x = 0; x < width (); ++x)
        count += painted (x, y);
    return count;
  }

private:
  cairo_surface_t *surface_;
};

class Preview : public ::testing::Test {
protected:
  // Every test has its own folder, so pictures from one run cannot satisfy another.
  void SetUp () override
  {
    gchar *made = g_dir_make_tmp ("preview-XXXXXX", nullptr);
    ASSERT_NE (made, nullptr);
    dir_ = made;
    g_free (made);
  }
  void TearDown () override
  {
    std::error_code ignored;
    // With an error code the removal reports trouble without throwing, so a failed clean-up does
    // not fail the test.
    std::filesystem::remove_all (dir_, ignored);
  }
  std::string path (const std::string & name) const { return dir_ + "/" + name; }
  // The fixture names this folder but does not create it, which lets a test check that a refused
  // command line left nothing behind.
  std::string out () const { return path ("out"); }
  std::string write (const std::string & name, const std::string & text) const
  {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is returned. Binary mode keeps the bytes as given.
    std::ofstream (path (name), std::ios::binary) << text;
    return path (name);
  }

  std::string dir_;
};

const std::string kScenes = SAMPLE_SCENES_DIR;
const std::string kJson = SAMPLE_JSON_DIR;

/* One object, 3, in a bare frame: its box the picture's lower half. */
constexpr char kFrame[] = "<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
    "<tt:Object ObjectId=\"3\"><tt:Appearance><tt:Shape><tt:BoundingBox "
    "left=\"-0.5\" top=\"0\" right=\"0.5\" bottom=\"-1\"/></tt:Shape>"
    "</tt:Appearance></tt:Object></tt:Frame>";

TEST_F (Preview, WithoutFilesDrawsEverySampleAndItsVariants)
{
  const Outcome run = preview ({"-o", out ()});
  ASSERT_EQ (run.status, 0) << run.err;
  std::vector<std::string> expected;
  for (const char *name : {"scene-empty", "scene-objects",
          "scene-objects-rotation-90", "scene-polygons",
          "scene-polygons-rotation-90", "scene-object-tree",
          "scene-object-tree-rotation-90", "json-busy-frame",
          "json-busy-frame-sample-frame", "json-busy-frame-rules",
          "json-several-items"})
    expected.push_back (out () + "/" + name + ".png");
  // The whole output is compared, so the order counts, and a picture too many fails just like one
  // missing.
  EXPECT_EQ (lines_of (run.out), expected);
  for (const std::string & picture : expected) {
    Png png (picture);
    ASSERT_TRUE (png.loaded ()) << picture;
    EXPECT_EQ (png.width (), 640);
    EXPECT_EQ (png.height (), 360);
  }
}

TEST_F (Preview, EachNamedFileBecomesOnePicture)
{
  // Three inputs clash on purpose: frame.xml with frame, and busy-frame.xml with the sample
  // busy-frame.json. Pictures are named after the file without its extension, so the later one of
  // each pair is expected to get "-2".
  const std::string xml = write ("frame.xml", kFrame);
  const std::string unnamed = write ("frame", kFrame);
  const std::string json_twin = write ("busy-frame.xml", kFrame);
  const Outcome run = preview ({kScenes + "/objects.bin", kJson + "/busy-frame.json",
          xml, unnamed, json_twin, "-o", out ()});
  ASSERT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (lines_of (run.out), (std::vector<std::string> {
              out () + "/objects.png", out () + "/busy-frame.png",
              out () + "/frame.png", out () + "/frame-2.png",
              out () + "/busy-frame-2.png"}));
  EXPECT_EQ (run.err, "");
  /* The XML frame's box, drawn as it is, with or without an extension. */
  for (const char *name : {"frame.png", "frame-2.png", "busy-frame-2.png"}) {
    Png png (out () + "/" + name);
    ASSERT_TRUE (png.loaded ()) << name;
    // The box runs from x -0.5 to 0.5 and from y 0 down to -1. On 640 by 360 its left edge is
    // column 160 and its rows are 180 to 360, so row 270 is halfway down that edge.
    EXPECT_TRUE (png.painted (160, 270)) << name << ": the box's left edge";
    EXPECT_FALSE (png.painted (100, 270)) << name << ": beside the box";
  }
}

/* A stream written to a file: one tt:MetadataStream after another, the
 * second with a declaration of its own, each drawn on its own. */
TEST_F (Preview, AStreamInAFileGivesOnePicturePerDocument)
{
  auto stream = [](const std::string & frame) {
    return "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<tt:VideoAnalytics>" + frame + "</tt:VideoAnalytics>"
        "</tt:MetadataStream>\n";
  };
  // The second frame's box is moved to y 1 down to 0.5, which is rows 0 to 90. The replaced
  // lengths, 7 and 11, are those of top="0" and bottom="-1". The two boxes share no row, so each
  // probe tells which document was drawn.
  std::string upper = kFrame;
  upper.replace (upper.find ("top=\"0\""), 7, "top=\"1\"");
  upper.replace (upper.find ("bottom=\"-1\""), 11, "bottom=\"0.5\"");
  // The byte order mark opens the file, the second declaration stands in the middle of it, and a
  // blank line ends it. None of them may cost a document or add a picture.
  const std::string file = write ("stream.xml", "\xEF\xBB\xBF" +
      stream (kFrame) + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
      stream (upper) + "\n");
  const Outcome run = preview ({file, "-o", out ()});
  ASSERT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (lines_of (run.out), (std::vector<std::string> {
              out () + "/stream.png", out () + "/stream-2.png"}));
  Png first (out () + "/stream.png"), second (out () + "/stream-2.png");
  ASSERT_TRUE (first.loaded () && second.loaded ());
  EXPECT_TRUE (first.painted (160, 270));
  EXPECT_FALSE (first.painted (160, 60));
  EXPECT_FALSE (second.painted (160, 270));
  EXPECT_TRUE (second.painted (160, 60));
}

/* Box 7 of the objects sample: its centre at pixel 440,101; at rotation 90
 * at 460,247. */
TEST_F (Preview, RotationTurnsTheScene)
{
  const std::string scene = kScenes + "/objects.bin";
  // Both runs write objects.png, so each gets a folder of its own.
  ASSERT_EQ (preview ({scene, "-o", path ("0")}).status, 0);
  const Outcome turned = preview ({"--rotation=90", scene, "-o", path ("90")});
  ASSERT_EQ (turned.status, 0) << turned.err;
  Png upright (path ("0/objects.png")), rotated (path ("90/objects.png"));
  ASSERT_TRUE (upright.loaded () && rotated.loaded ());
  // Pixel 440,101 is about x 0.375, y 0.439. A clockwise quarter turn makes x, y into y, -x, which
  // is 0.439, -0.375, or pixel 460,247. Probing both places in both pictures rules out a box that
  // is drawn twice or not moved.
  EXPECT_TRUE (upright.painted (440, 101));
  EXPECT_FALSE (upright.painted (460, 247));
  EXPECT_FALSE (rotated.painted (440, 101));
  EXPECT_TRUE (rotated.painted (460, 247));
}

TEST_F (Preview, PolygonOptionsReachTheirConverter)
{
  /* The scene's outlines appear with --polygon only. */
  const std::string scene = kScenes + "/polygons.bin";
  ASSERT_EQ (preview ({scene, "-o", path ("boxes")}).status, 0);
  ASSERT_EQ (preview ({scene, "--polygon", "-o", path ("outlines")}).status,
      0);
  Png boxes (path ("boxes/polygons.png"));
  Png outlines (path ("outlines/polygons.png"));
  ASSERT_TRUE (boxes.loaded () && outlines.loaded ());
  // The margin of 100 pixels means that a few stray differences do not pass for outlines.
  EXPECT_GT (outlines.painted_pixels (), boxes.painted_pixels () + 100);

  /* Car 12's outline runs through 240,270 unless polygons are left out;
   * sample frames draw as the whole document does. */
  const std::string json = kJson + "/busy-frame.json";
  ASSERT_EQ (preview ({json, "-o", path ("all")}).status, 0);
  ASSERT_EQ (preview ({json, "--exclude-polygon", "-o", path ("none")}).status,
      0);
  ASSERT_EQ (preview ({json, "--sample-frame", "-o", path ("frame")}).status,
      0);
  Png all (path ("all/busy-frame.png")), none (path ("none/busy-frame.png"));
  Png frame (path ("frame/busy-frame.png"));
  ASSERT_TRUE (all.loaded () && none.loaded () && frame.loaded ());
  // The first probe shows that the outline is there by default. Without it, the empty pixel in the
  // second picture could just mean a wrong position.
  EXPECT_TRUE (all.painted (240, 270));
  EXPECT_FALSE (none.painted (240, 270));
  EXPECT_TRUE (frame.painted (240, 270));
}

TEST_F (Preview, InputItCannotDrawIsNamedWithItsReason)
{
  const struct {
    const char *name;
    std::string content;
    const char *reason;
  } cases[] = {
    {"no-source.json", "{\"Data\": {\"Item\": []}}", "Missing field 'Source'"},
    {"truncated.json", "{\"Source\": ", "Couldn't parse JSON at line 1"},
    {"noise.bin", "\x0a\xff\xff", "failed to deserialize scene"},
    {"open.xml", "<tt:Frame>", "not well-formed XML"},
    {"other.xml", "<html/>", "not an ONVIF analytics document"},
  };
  std::vector<std::string> args;
  // The bad files come first in table order and the good one after them, so drawing it shows that
  // earlier failures do not end the run.
  for (const auto & c : cases)
    args.push_back (write (c.name, c.content));
  args.push_back (write ("fine.xml", kFrame));
  // This file is never written, which adds one error beyond the table and accounts for the + 1
  // below.
  args.push_back (path ("missing.json"));
  args.insert (args.end (), {"-o", out ()});
  const Outcome run = preview (args);
  EXPECT_EQ (run.status, 1);
  /* The one good file is still drawn. */
  EXPECT_EQ (lines_of (run.out), std::vector<std::string> {
        out () + "/fine.png"});
  const std::vector<std::string> errors = lines_of (run.err);
  // ASSERT is needed because the loop indexes errors by case. The errors must come one to a line,
  // in the order of the arguments.
  ASSERT_EQ (errors.size (), std::size (cases) + 1) << run.err;
  for (std::size_t i = 0; i < std::size (cases); ++i) {
    EXPECT_EQ (errors[i].rfind (path (cases[i].name) + ": ", 0), 0u)
        << errors[i];
    EXPECT_NE (errors[i].find (cases[i].reason), std::string::npos)
        << errors[i];
  }
  EXPECT_NE (errors.back ().find ("missing.json"), std::string::npos);
}

/* With --rules the rules are drawn under the document, which the engine
 * gives the events of those rules. */
TEST_F (Preview, RulesAreDrawnWithTheDocument)
{
  const std::string json = kJson + "/busy-frame.json";
  const std::string rules = write ("rules.xml", "<tt:RuleEngineConfiguration "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Rule Name=\"Wall\" "
      "Type=\"tt:LineDetector\"><tt:Parameters><tt:ElementItem "
      "Name=\"Segments\"><tt:Polyline><tt:Point x=\"0.8\" y=\"-0.9\"/>"
      "<tt:Point x=\"0.8\" y=\"0.9\"/></tt:Polyline></tt:ElementItem>"
      "</tt:Parameters></tt:Rule></tt:RuleEngineConfiguration>");
  // The same document without rules is the control: it shows that the probed pixel is empty until
  // the line is drawn.
  ASSERT_EQ (preview ({json, "-o", path ("plain")}).status, 0);
  const Outcome run = preview ({"--rules", rules, json, "-o", out ()});
  ASSERT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (run.err, "");
  Png plain (path ("plain") + "/busy-frame.png"), ruled (out () +
      "/busy-frame.png");
  ASSERT_TRUE (plain.loaded ());
  ASSERT_TRUE (ruled.loaded ());
  /* The line at x 0.8, y -0.8: pixel (576, 324). */
  EXPECT_FALSE (plain.painted (576, 324));
  EXPECT_TRUE (ruled.painted (576, 324));
}

TEST_F (Preview, UnusableCommandLinesAreRefused)
{
  const std::string json = kJson + "/busy-frame.json";
  // One case gives no output folder; the others fail on an option's value, an option without named
  // files, an unknown option, or a rules file that is missing or unusable.
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
    {{json}, "give -o FOLDER"},
    {{"--rotation=45", json, "-o", out ()}, "--rotation must be 0, 90, 180 "
          "or 270, not 45"},
    {{"--polygon", "-o", out ()}, "the converter options apply to named "
          "files"},
    {{"--colour", json, "-o", out ()}, "--colour"},
    {{"--rules", path ("missing.xml"), json, "-o", out ()}, "cannot read"},
    {{"--rules", write ("bad.xml", "<tt:Rule/>"), json, "-o", out ()},
          "bad.xml: the prefix of <tt:Rule> is not declared"},
  };
  for (const auto & c : cases) {
    const Outcome run = preview (c.args);
    // A refused command line ends with 2 and the usage text, while input that cannot be drawn ends
    // with 1.
    EXPECT_EQ (run.status, 2) << c.says;
    EXPECT_NE (run.err.find (c.says), std::string::npos) << run.err;
    EXPECT_NE (run.err.find ("usage:"), std::string::npos) << run.err;
    EXPECT_EQ (run.out, "");
  }
  // Checked once after all the cases, since they share the folder: a single run that created it
  // before refusing would be caught here.
  EXPECT_FALSE (std::filesystem::exists (out ()));
}

}  // namespace
