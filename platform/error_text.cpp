/*
 * Returns strerror's text, with a fixed string in place of null.
 */
#include "platform/error_text.h"

#include <cstring>

const char* system_error_text(int error_number) {
  const char* text = std::strerror(error_number);
  return text ? text : "Unknown error";
}
