/* Conversion of parsed JSON analytics frames into ONVIF analytics XML. */
#include "json2xml.h"

G_DEFINE_QUARK (json2xml_parse_error, json2xml_parse_error);

GHashTable *
json2xml_class_map_new (void)
{
  /* "Vehical" is the spelling of ONVIF's class-type enumeration. */
  static const char *const entries[][2] = {
    {"Vehicle", "Vehical"},
    {"Bus", "Vehical"},
    {"Car", "Vehical"},
    {"Bicycle", "Vehical"},
    {"Motorcycle", "Vehical"},
    {"Bike", "Vehical"},
    {"Animal", "Animal"},
    {"HumanFace", "Face"},
    {"Human", "Human"},
  };

  GHashTable *map = g_hash_table_new (g_str_hash, g_str_equal);
  for (const auto & entry : entries)
    g_hash_table_insert (map, const_cast<char *> (entry[0]),
        const_cast<char *> (entry[1]));
  return map;
}
