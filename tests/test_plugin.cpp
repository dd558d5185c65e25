/* Registration: the plug-in under test is the one just built, its descriptor
 * and its two factories. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <elf.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>

#include "testutil.h"

namespace {

// Checks the built plug-in from outside, through GStreamer's registry and through the raw bytes of
// the module file. The registry tests confirm which file was found, then compare the descriptor, a
// table of expected factories and the flags of the element properties. The symbol test reads the
// module as an ELF image and compares its exported names with a fixed list. The last tests turn to
// the suite's own helpers, feeding them input they must accept and input they must reject.
std::string
real_path (const std::string & path)
{
  // With a null buffer realpath allocates its result, hence the free below. It returns null for a
  // path it cannot resolve, and the path then stands as given. Both sides of the comparison pass
  // through here, so a symbolic link in one does not make the same file look different.
  char *resolved = realpath (path.c_str (), nullptr);
  std::string result = resolved ? resolved : path;
  free (resolved);
  return result;
}

TEST (Plugin, LoadedFromTheBuildFolder)
{
  GstPlugin *plugin = gst_registry_find_plugin (gst_registry_get (), "vavudizo");
  ASSERT_NE (plugin, nullptr);
  ASSERT_NE (gst_plugin_get_filename (plugin), nullptr);
  EXPECT_EQ (real_path (gst_plugin_get_filename (plugin)),
      real_path (testutil::built_plugin_path ()));
  gst_object_unref (plugin);
}

TEST (Plugin, Descriptor)
{
  // Loads the module if only its registry entry was known, and returns a reference that the test
  // must drop.
  GstPlugin *plugin = gst_plugin_load_by_name ("vavudizo");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (gst_plugin_get_name (plugin), "vavudizo");
  EXPECT_STREQ (gst_plugin_get_description (plugin),
      "Converts metadata to ONVIF XML");
  EXPECT_STREQ (gst_plugin_get_version (plugin), "0.11.0.1");
  EXPECT_STREQ (gst_plugin_get_license (plugin), "Proprietary");
  EXPECT_STREQ (gst_plugin_get_source (plugin), "gst-plugins-vavudizo");
  EXPECT_STREQ (gst_plugin_get_package (plugin), "Zodidi Scene Plug-in");
  EXPECT_TRUE (g_str_has_prefix (gst_plugin_get_origin (plugin), "https://"));
  // Null means that the descriptor carries no release date.
  EXPECT_EQ (gst_plugin_get_release_date_string (plugin), nullptr);
  EXPECT_FALSE (GST_OBJECT_FLAG_IS_SET (plugin, GST_PLUGIN_FLAG_BLACKLISTED));
  gst_object_unref (plugin);
}

/* The names of the symbols that an ELF module defines in its dynamic symbol
 * table, for either ELF class (32-bit ARM has the other). */
template <typename Ehdr, typename Shdr, typename Sym>
std::vector<std::string>
defined_dynamic_symbols (const std::string & image)
{
  std::vector<std::string> names;
  // Tells whether size bytes from offset lie inside the image. Size is compared with what is left
  // after offset, as a sum of the two could wrap round: in 100 bytes, offset 90 with size 20 fails
  // because 20 exceeds 10.
  auto at = [&image] (size_t offset, size_t size) {
    return offset <= image.size () && size <= image.size () - offset;
  };
  Ehdr header;
  if (!at (0, sizeof header))
    return names;
  // Headers are copied out because their bytes in the string need not be aligned for the struct.
  memcpy (&header, image.data (), sizeof header);
  for (size_t i = 0; i < header.e_shnum; i++) {
    Shdr section, strings;
    size_t offset = header.e_shoff + i * header.e_shentsize;
    if (!at (offset, sizeof section))
      break;
    memcpy (&section, image.data () + offset, sizeof section);
    // In a symbol table's header, sh_link is the index of the section that holds its names.
    size_t link_offset = header.e_shoff + section.sh_link * header.e_shentsize;
    if (section.sh_type != SHT_DYNSYM || !at (link_offset, sizeof strings))
      continue;
    memcpy (&strings, image.data () + link_offset, sizeof strings);
    // Entry 0 of an ELF symbol table is reserved and names nothing.
    for (size_t j = 1; j < section.sh_size / sizeof (Sym); j++) {
      Sym symbol;
      if (!at (section.sh_offset + j * sizeof symbol, sizeof symbol))
        break;
      memcpy (&symbol, image.data () + section.sh_offset + j * sizeof symbol,
          sizeof symbol);
      /* Local entries (section symbols on ARM) are not exported. */
      bool exported = (symbol.st_info >> 4) != STB_LOCAL;
      // An undefined symbol is one the module imports, so it does not count as an export.
      if (exported && symbol.st_shndx != SHN_UNDEF
          && symbol.st_name < strings.sh_size)
        names.push_back (image.c_str () + strings.sh_offset + symbol.st_name);
    }
  }
  // Sorting lets the caller compare with an alphabetical list, whatever order the linker chose.
  std::sort (names.begin (), names.end ());
  return names;
}

/* The module is loaded by GStreamer through its descriptor; the writers and
 * text rules linked into it stay internal. */
TEST (Plugin, ModuleExportsOnlyItsEntryPoints)
{
  std::ifstream in (testutil::built_plugin_path (), std::ios::binary);
  // The empty second iterator stands for the end of the stream, so the whole file is read. A file
  // that does not open gives an empty image, which the size check below reports.
  std::string image ((std::istreambuf_iterator<char> (in)), {});
  ASSERT_GT (image.size (), static_cast<size_t> (EI_NIDENT));
  ASSERT_EQ (image.compare (0, SELFMAG, ELFMAG), 0);
  // The module's own class byte picks the struct layout, since the 32-bit and 64-bit headers
  // differ in field sizes and offsets.
  std::vector<std::string> names = image[EI_CLASS] == ELFCLASS64 ?
      defined_dynamic_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym> (image) :
      defined_dynamic_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym> (image);
  EXPECT_EQ (names, (std::vector<std::string> {
              "gst_plugin_vavudizo_get_desc", "gst_plugin_vavudizo_register"}));
}

// One expected pad template; caps is parsed before it is compared.
struct TemplateRow {
  const char *name;
  GstPadDirection direction;
  const char *caps;
};

struct FactoryRow {
  const char *factory;
  const char *long_name;
  const char *klass;
  const char *description;
  std::vector<TemplateRow> templates;   /* in the order the class adds them */
};

const char kOnvifCaps[] = "application/x-onvif-metadata-analytics+xml,  "
    "encoding=(string) \"UTF-8\"";

// Templates are compared by index, so their order matters: the first element adds its sink before
// its source, the second does the reverse.
const FactoryRow kFactories[] = {
  {"vavudizo", "Scene to XML Encoder", "Encoder/Scene",
        "Encode scene descriptions to XML", {
              {"sink", GST_PAD_SINK,
                    "application/vnd.zodidi.scene, bounding-box = (boolean) "
                    "{ true, false }, polygon = (boolean) { true, false }, "
                    "velocity = (boolean) { true, false };"},
            {"src", GST_PAD_SRC, kOnvifCaps}}},
  {"json2xml", "Zodidi JSON to ONVIF XML Converter", "Converter/JSON",
        "Convert Zodidi JSON to ONVIF XML", {
              {"src", GST_PAD_SRC, kOnvifCaps},
            {"sink", GST_PAD_SINK, "application/json"}}},
};

TEST (Plugin, FactoriesWithTheirMetadataAndTemplates)
{
  for (const auto & row : kFactories) {
    SCOPED_TRACE (row.factory);
    GstElementFactory *factory = gst_element_factory_find (row.factory);
    ASSERT_NE (factory, nullptr);
    EXPECT_STREQ (gst_plugin_feature_get_plugin_name (GST_PLUGIN_FEATURE
            (factory)), "vavudizo");
    /* Rank 0: auto-plugging never picks them; they are used by name. */
    EXPECT_EQ (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (factory)),
        static_cast<guint> (GST_RANK_NONE));
    EXPECT_STREQ (gst_element_factory_get_metadata (factory,
            GST_ELEMENT_METADATA_LONGNAME), row.long_name);
    EXPECT_STREQ (gst_element_factory_get_metadata (factory,
            GST_ELEMENT_METADATA_KLASS), row.klass);
    EXPECT_STREQ (gst_element_factory_get_metadata (factory,
            GST_ELEMENT_METADATA_DESCRIPTION), row.description);
    EXPECT_NE (gst_element_factory_get_metadata (factory,
            GST_ELEMENT_METADATA_AUTHOR), nullptr);

    /* The element class keeps its templates in the order it added them. */
    GstElement *element = gst_element_factory_create (factory, nullptr);
    ASSERT_NE (element, nullptr);
    // The list belongs to the element class and is not freed here.
    GList *templates =
        gst_element_class_get_pad_template_list (GST_ELEMENT_GET_CLASS
        (element));
    // Must stop the test on a mismatch, because the loop indexes the expected rows by position in
    // this list.
    ASSERT_EQ (g_list_length (templates), row.templates.size ());
    size_t i = 0;
    for (GList * l = templates; l; l = l->next, i++) {
      auto tmpl = static_cast<GstPadTemplate *> (l->data);
      EXPECT_STREQ (GST_PAD_TEMPLATE_NAME_TEMPLATE (tmpl),
          row.templates[i].name);
      EXPECT_EQ (GST_PAD_TEMPLATE_DIRECTION (tmpl), row.templates[i].direction);
      EXPECT_EQ (GST_PAD_TEMPLATE_PRESENCE (tmpl), GST_PAD_ALWAYS);
      GstCaps *expected = gst_caps_from_string (row.templates[i].caps);
      // Comparing parsed caps makes spacing in the expected text irrelevant.
      EXPECT_TRUE (gst_caps_is_equal (GST_PAD_TEMPLATE_CAPS (tmpl), expected));
      gst_caps_unref (expected);
    }
    // A new element has a floating reference. Sinking it gives the test a reference of its own,
    // which the unref then releases.
    gst_object_unref (gst_object_ref_sink (element));
    gst_object_unref (factory);
  }
}

/* Properties may change in any state, PLAYING included, and gst-inspect
 * says so. */
TEST (Plugin, EveryConverterPropertyIsMutableWhilePlaying)
{
  for (const char *factory : {"vavudizo", "json2xml"}) {
    GstElement *element = gst_element_factory_make (factory, nullptr);
    ASSERT_NE (element, nullptr) << factory;
    guint n = 0;
    // Inherited properties are listed too. The array is the caller's to free, while the specs stay
    // with the class.
    GParamSpec **properties =
        g_object_class_list_properties (G_OBJECT_GET_CLASS (element), &n);
    guint own = 0;
    for (guint i = 0; i < n; i++) {
      if (properties[i]->owner_type == GST_TYPE_OBJECT)
        continue;               /* name and parent */
      own++;
      EXPECT_TRUE (properties[i]->flags & GST_PARAM_MUTABLE_PLAYING)
          << factory << " " << properties[i]->name;
    }
    // Without this minimum, an element with no properties of its own would pass the loop
    // unchecked.
    EXPECT_GE (own, 2u) << factory;
    g_free (properties);
    gst_object_unref (gst_object_ref_sink (element));
  }
}

TEST (Plugin, SourceCapsParseToTheOnvifType)
{
  GstCaps *caps = gst_caps_from_string (kOnvifCaps);
  ASSERT_NE (caps, nullptr);
  GstStructure *s = gst_caps_get_structure (caps, 0);
  EXPECT_STREQ (gst_structure_get_name (s),
      "application/x-onvif-metadata-analytics+xml");
  EXPECT_STREQ (gst_structure_get_string (s, "encoding"), "UTF-8");
  gst_caps_unref (caps);
}

/* The document checks that the element suites rely on must tell good from
 * bad, or every later check that uses them proves nothing. */
TEST (DocumentChecks, TellWellFormedFromMalformed)
{
  // Two sibling elements with an undeclared prefix pass, so the helper takes fragments as well as
  // whole documents.
  EXPECT_TRUE (testutil::well_formed_xml ("<tt:Frame UtcTime=\"x\"/>"
          "<tt:Frame UtcTime=\"y\"/>"));
  EXPECT_FALSE (testutil::well_formed_xml ("<tt:Frame Source=\"a&b\"/>"));
  EXPECT_FALSE (testutil::well_formed_xml ("<tt:Frame>"));
}

TEST (DocumentChecks, SchemaValidatorTellsValidFromInvalid)
{
  if (testutil::onvif_validator ().empty ())
    GTEST_SKIP () << "ONVIF schema validator not found beside the project";
  EXPECT_TRUE (testutil::onvif_valid ("<tt:VideoAnalytics><tt:Frame "
          "UtcTime=\"2024-03-01T12:00:05Z\"></tt:Frame></tt:VideoAnalytics>"));
  // Well-formed, but the frame lacks the UtcTime attribute that the accepted document has, so only
  // a check against the schema can refuse it.
  EXPECT_FALSE (testutil::onvif_valid ("<tt:VideoAnalytics><tt:Frame>"
          "</tt:Frame></tt:VideoAnalytics>"));
}

}  // namespace

/* The test support turns a GLib critical or warning that no test expects
 * into a failure of the running test, from any thread. */
TEST (TestSupport, UnexpectedGLibCriticalsAndWarningsFailTheTest)
{
  // A null pad fails the argument check in gst_pad_push, which logs a critical. The macro passes
  // only if the statement causes exactly one non-fatal failure containing the given text.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS ((void) gst_pad_push (nullptr,
          nullptr), "unexpected GLib critical from GStreamer");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS (g_warning ("%s", "provoked"),
      "unexpected GLib warning");
}
