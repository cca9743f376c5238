// Archives and member decoders from arbitrary bytes.  The first byte picks
// what the rest is: an archive file of one kind (its entries listed and
// every member read), raw LHA or imploded data for the decoders, text for a
// transfer decoder, or a pattern and a name to match.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "streams/archive.h"
#include "streams/implode.h"
#include "streams/lha_decoder.h"
#include "streams/mime.h"
#include "streams/url_stream.h"

namespace {

constexpr long kReadCap = 4L << 20;  // bound what any one member may give

// A read position over the fuzzer's bytes, which it does not own. pos never passes size, so the
// subtraction in read_source cannot wrap.
struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Input callback for the raw decoders, which get the Source back through p. With 5 bytes left, a
// request for 8 gives 5, and the next one gives 0 as the end of the data.
long read_source(void* p, void* buffer, long n) {
  auto* s = static_cast<Source*>(p);
  size_t left = s->size - s->pos;
  size_t count = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  std::memcpy(buffer, s->data + s->pos, count);
  s->pos += count;
  return static_cast<long>(count);
}

void drain(UrlStream* s) {
  char buffer[3000];
  long total = 0;
  // The cap is tested before each read, so the total can pass it by less than one buffer. End of
  // data and errors both stop the loop.
  while (total < kReadCap) {
    long r = stream_read(s, buffer, static_cast<long>(sizeof buffer));
    if (r <= 0) break;
    total += r;
  }
}

void archive_file(const char* ending, const uint8_t* data, size_t size) {
  // The process id keeps fuzzers running side by side from overwriting each other's file. Within
  // one process the same path is written again for each input of a kind.
  static const std::string base = "/tmp/sonavyre-archive-fuzz-" + std::to_string(getpid());
  std::string path = base + ending;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string name = std::strcmp(ending, ".mime") == 0 ? "mail:" + path : path;
  if (const std::vector<ArchiveEntry>* entries = archive_entries(name.c_str())) {
    std::vector<std::string> members;
    // The list belongs to the archive layer. Copying the full member names first means that
    // opening members does not depend on the list staying valid.
    for (const ArchiveEntry& e : *entries) members.push_back(name + "#" + e.name);
    for (const std::string& m : members) {
      std::unique_ptr<UrlStream, StreamCloser> s(archive_member_open(m.c_str()));
      if (s) drain(s.get());
    }
  }
  // The member streams are closed by now. The next input of this kind reuses the path, so entries
  // remembered from this file must not survive it.
  archive_release_all();
  unlink(path.c_str());
}

void lha_raw(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                         "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-lh6-", "-lh7-"};
  if (size < 3) return;
  // The divisor has to match the number of entries in kMethods.
  const char* method = kMethods[data[0] % 12];
  // Two bytes, high one first, give the claimed unpacked size in units of 16: 1 and 2 make 258 *
  // 16 = 4128. It is independent of the packed size, so the two may disagree.
  long declared = (data[1] << 8 | data[2]) * 16L;
  Source src{data + 3, size - 3, 0};
  LhaDecoder* d = lha_decoder_open(read_source, method, static_cast<long>(src.size), declared, &src);
  if (!d) return;
  char buffer[1234];
  // The output is thrown away; reading to the end or to an error is what runs the decoder.
  while (lha_decoder_read(d, buffer, sizeof buffer) > 0) {
  }
  lha_decoder_close(d);
}

void implode_raw(const uint8_t* data, size_t size) {
  if (size < 3) return;
  long declared = (data[1] << 8 | data[2]) * 16L;
  Source src{data + 3, size - 3, 0};
  // The two low bits of the first byte are passed on as the decoder's flags, so all four
  // combinations occur.
  ImplodeDecoder* d = implode_decoder_open(read_source, data[0] & 3,
                                           static_cast<long>(src.size), declared, &src);
  if (!d) return;
  char buffer[1234];
  while (implode_decoder_read(d, buffer, sizeof buffer) > 0) {
  }
  implode_decoder_close(d);
}

void transfer(const uint8_t* data, size_t size) {
  if (size < 1) return;
  UrlStream* memory = memory_stream_open(data + 1, size - 1, false);
  UrlStream* s = nullptr;
  // This option is global, so it is set for every input; otherwise a result would depend on the
  // input before. A first byte of 6 gives the quoted decoder with the option on.
  mime_options.uudecode_html_escapes = (data[0] & 4) != 0;
  switch (data[0] & 3) {
    case 0: s = uudecode_stream_open(memory, true); break;
    case 1: s = base64_stream_open(memory, true); break;
    case 2: s = quoted_stream_open(memory, true); break;
    default: s = binhex_stream_open(memory, true); break;
  }
  if (!s) return;
  drain(s);
  stream_close(s);
}

void names(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first zero byte separates the two texts: "ab", zero, "cd" gives pattern "ab" and name
  // "cd". Without a zero the whole input is the pattern and the name is empty.
  size_t zero = text.find('\0');
  std::string pattern = text.substr(0, zero);
  std::string name = zero == std::string::npos ? std::string() : text.substr(zero + 1);
  name = name.substr(0, name.find('\0'));
  (void)archive_name_match(pattern.c_str(), name.c_str());
  (void)archive_type_of(pattern.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once, so the interface is silenced on the first input only.
  static bool ready = (fuzz_quiet_interface(), true);
  (void)ready;
  if (size < 1) return 0;
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  // A first byte of 23 leaves 5 and goes to lha_raw. The divisor must grow with the cases.
  switch (data[0] % 9) {
    case 0: archive_file(".tar", rest, n); break;
    case 1: archive_file(".tgz", rest, n); break;
    case 2: archive_file(".zip", rest, n); break;
    case 3: archive_file(".lzh", rest, n); break;
    case 4: archive_file(".mime", rest, n); break;
    case 5: lha_raw(rest, n); break;
    case 6: implode_raw(rest, n); break;
    case 7: transfer(rest, n); break;
    default: names(rest, n); break;
  }
  return 0;
}
