// The transfer decoders of mail attachments, as stacked streams: uuencode,
// base64 (RFC 2045), quoted-printable and BinHex 4.0.  Each reads the encoded
// text from an inner stream (closed with it when owned) and delivers the
// decoded bytes.  Data that a decoder cannot decode, or that ends before its
// end mark, reads -1 (an error) after the bytes good up to there.
#pragma once

#include "streams/url_stream.h"

struct MimeOptions {
  // uudecode also accepts lines whose characters are HTML-escaped ("&lt;",
  // "&gt;", "&amp;", "&quot;"), as mail archives on the web show them.
  bool uudecode_html_escapes = false;
};
extern MimeOptions mime_options;

// Skips to the line "begin ..." and decodes up to "end" or a line of count
// 0; "begin-base64 ..." data is base64 up to a line "====".
UrlStream* uudecode_stream_open(UrlStream* inner, bool owned);
// Ends at '=' padding or at the end of the data; line ends and blanks are
// skipped.  Another character outside the alphabet is damage.
UrlStream* base64_stream_open(UrlStream* inner, bool owned);
// "=" at a line end joins lines; "=XY" is the byte 0xXY.
UrlStream* quoted_stream_open(UrlStream* inner, bool owned);
// Skips to the data after the first ':' at a line start, expands the
// run-length coding and delivers the file as MacBinary: a 128-byte header,
// then the data and resource forks, each padded to a multiple of 128 bytes.
// Data that ends before the forks do reads -1.
UrlStream* binhex_stream_open(UrlStream* inner, bool owned);
