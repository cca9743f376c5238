/*
 * Loads the environment's character-type locale into a separate object, asks it for its codeset
 * name and frees it.
 */
#include "platform/locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>

bool locale_uses_utf8() {
  locale_t wanted = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (wanted == static_cast<locale_t>(0)) return false;  // an unknown locale name
  const char* codeset = nl_langinfo_l(CODESET, wanted);
  // Compared before freelocale, because the name may belong to the locale object.
  bool utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  freelocale(wanted);
  return utf8;
}
