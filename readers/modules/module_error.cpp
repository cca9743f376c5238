/*
 * Turns the codes that module_load reports into short English texts for messages; the texts are
 * string literals, so a caller may keep the pointer and never frees it.
 */
#include "readers/modules/module_error.h"

const char* module_error_text(int code) {
  switch (code) {
    case MODULE_ERR_NONE: return "no error";
    case MODULE_ERR_MEMORY: return "out of memory";
    case MODULE_ERR_SAMPLE_MEMORY: return "out of memory for sample data";
    case MODULE_ERR_PATTERNS: return "pattern data could not be read or converted";
    case MODULE_ERR_TRACKS: return "track data could not be read or converted";
    case MODULE_ERR_HEADER: return "the header could not be read or is invalid";
    case MODULE_ERR_SAMPLE_INFO: return "sample information could not be read";
    case MODULE_ERR_FORMAT: return "format not recognised, or a count of zero";
    case MODULE_ERR_SYNTH_SOUNDS: return "OctaMED synthetic sounds are not supported";
    case MODULE_ERR_PACKED: return "packed sample data is invalid";
    // The parameter is a plain int, so a value between the enumerators, such as 3, arrives here
    // too.
    default: return "unknown error";
  }
}
