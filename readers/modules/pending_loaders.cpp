// Formats that are recognised but not read yet.  Each entry moves to the
// format's own file when its reader is written; until then a file of that
// format is recognised (so that no later test claims it) and answers "not
// supported".
#include "readers/modules/module_formats.h"

namespace {

uint8_t byte_at(const ByteReader& in, size_t offset) {
  ByteReader at = in;
  return at.seek(offset) ? at.peek_u8() : 0;
}


bool test_uni(ModuleLoad& l) {
  const ByteReader& in = l.in;
  if (magic_at(in, 0, "UN0") && in.size() > 3) {
    const uint8_t v = byte_at(in, 3);
    if (v >= '4' && v <= '6') return true;
  }
  if (magic_at(in, 0, std::string_view("APUN\x01", 5)) && in.size() > 5) {
    const uint8_t v = byte_at(in, 5);
    if (v >= 1 && v <= 4) return true;
  }
  return false;
}

}  // namespace

const ModuleLoader uni_loader = {"UNI", "APUN (APlayer) and UNI", nullptr, test_uni, nullptr, nullptr, nullptr, "uni"};
