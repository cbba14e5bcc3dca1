#pragma once

// Uploaded files to clean text, and the one plain shape every text takes before it is hashed
// and chunked. Only text formats are taken; the functions are pure and safe on any thread.

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace kuvo::knowledge {

// The normalised text of an uploaded file. Errors: ErrNoReadableText (no content, or nothing
// left after cleaning); ErrUnsupportedFormat wrapped with the reason the user can act on.
Result<std::string> Parse(std::string_view filename, std::string_view content_type,
                          std::string_view content);

// Byte-order mark dropped, line ends unified, control characters removed, trailing blanks of
// each line dropped, runs of blank lines collapsed to one, outer white space trimmed.
std::string NormalizeText(std::string_view text);

// The parts of Parse, exposed for tests and the fuzz targets.
// The last extension of the name, lower-cased with its dot; empty when there is none.
std::string extensionOf(std::string_view filename);
// Why the file is refused, or empty when it is taken.
std::string unsupportedReason(std::string_view filename, std::string_view content_type,
                              std::string_view content);
// Whether the markup is stripped: by extension or content type, never by the content.
bool isHTML(std::string_view filename, std::string_view content_type);
// Comments, scripts, styles and the like removed, block tags turned into line breaks, other
// tags dropped and character references replaced. Linear in the length of the text.
std::string stripHTML(std::string_view text);
// Legacy Turkish text to UTF-8; the bytes the code page leaves undefined become spaces.
std::string decodeWindows1254(std::string_view bytes);

}  // namespace kuvo::knowledge
