#pragma once
// The one rule by which the hub matches JSON object keys to field names:
// regardless of case, as Unicode simple case folding has it. Field names are
// lower-case ASCII, so only ASCII letters and the two characters outside ASCII
// that fold onto an ASCII letter can ever match.

#include <string>
#include <string_view>

namespace hub::common {

/// `key` (decoded UTF-8) folded into `out`, to compare with a field's
/// lower-case ASCII name: ASCII letters to lower case, KELVIN SIGN to k,
/// LATIN SMALL LETTER LONG S to s. Any other character outside ASCII cannot
/// match a field name: returns false then.
bool foldKey(std::string_view key, std::string& out);

} // namespace hub::common
