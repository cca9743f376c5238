// The format readers, one file each: a reader defines its `const
// ModuleLoader` in <format>_loader.cpp (its test, load and title; init and
// cleanup when it keeps working memory in load.reader_state; the file name
// extensions that are its own).  The order of the registry is in
// module_load.cpp.
#pragma once

#include "readers/modules/module_loader.h"

extern const ModuleLoader xm_loader;
extern const ModuleLoader s3m_loader;
extern const ModuleLoader mod31_loader;   // "Standard module"
extern const ModuleLoader it_loader;
extern const ModuleLoader c669_loader;
extern const ModuleLoader amf_loader;
extern const ModuleLoader dsm_loader;
extern const ModuleLoader far_loader;
extern const ModuleLoader gdm_loader;
extern const ModuleLoader imf_loader;
extern const ModuleLoader med_loader;
extern const ModuleLoader mtm_loader;
extern const ModuleLoader okt_loader;
extern const ModuleLoader stm_loader;
extern const ModuleLoader stx_loader;
extern const ModuleLoader ult_loader;
extern const ModuleLoader uni_loader;
extern const ModuleLoader mod15_loader;   // "15-instrument module"
