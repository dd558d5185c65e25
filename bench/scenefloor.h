/* The scene library's decoding as the plug-in links it: decodes one scene
 * and frees it; false when the bytes do not decode. */
#ifndef BENCH_SCENEFLOOR_H
#define BENCH_SCENEFLOOR_H

#include <cstddef>

__attribute__ ((visibility ("default")))
bool bench_plugin_decode (const void *data, size_t size);

#endif
