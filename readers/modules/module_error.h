// Why a module load failed: the code of the failing step, which module_load
// hands to its caller.
#pragma once

enum ModuleErrorCode : int {
  MODULE_ERR_NONE = 0,
  MODULE_ERR_MEMORY = 2,         // out of memory
  MODULE_ERR_SAMPLE_MEMORY = 4,  // out of memory for sample data
  MODULE_ERR_PATTERNS = 7,       // pattern data could not be read or converted
  MODULE_ERR_TRACKS = 8,         // track data could not be read or converted
  MODULE_ERR_HEADER = 9,         // the header could not be read or is invalid
  MODULE_ERR_SAMPLE_INFO = 10,   // sample information could not be read
  MODULE_ERR_FORMAT = 11,        // format not recognised, a table of zero entries, a bad AMF header
  MODULE_ERR_SYNTH_SOUNDS = 13,  // OctaMED synthetic sounds are not supported
  MODULE_ERR_PACKED = 14,        // packed sample data is invalid
};

// A short description of a code, for messages ("unknown error" for others).
const char* module_error_text(int code);
