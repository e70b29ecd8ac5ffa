/*
 * Walks JSON text once with a single cursor, checking the grammar as it goes. value() handles
 * nesting in a loop with its own stack and passes everything else to scalar(), which picks string,
 * literal or number by the first byte. Given an output string, the same pass also appends the
 * compact form, copying numbers and escapes from the input. decodeString() is a separate path for
 * callers that want a string's content. A failed scan leaves the cursor and any output where it
 * stopped, so the caller must rewind or discard them.
 */
#include "common/json_scan.hpp"

#include "common/json_escape.hpp"
#include "common/quote.hpp"
#include "common/strings.hpp"

#include <array>
#include <vector>

namespace hub::common {
namespace {

constexpr bool isSpace(char c) noexcept
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool isDigit(char c) noexcept
{
  return c >= '0' && c <= '9';
}

// Four hex digits at the start of `s`, or -1.
int hex4(std::string_view s) noexcept
{
  if (s.size() < 4)
    return -1;
  int v = 0;
  for (std::size_t i = 0; i < 4; ++i)
  {
    int d = hexDigit(s[i]);
    if (d < 0)
      return -1;
    // Four digits give 0 to 0xFFFF, so -1 cannot be mistaken for a value.
    v = v * 16 + d;
  }
  return v;
}

void appendUtf8(std::string& out, int cp)
{
  // Expects a code point that is no surrogate; decodeString replaces those first. U+20AC, for
  // example, takes the three-byte branch and becomes E2 82 AC.
  auto u = static_cast<unsigned>(cp);
  if (u < 0x80)
    out += static_cast<char>(u);
  else if (u < 0x800)
  {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  else if (u < 0x10000)
  {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  else
  {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Bytes that end a run of string content taken as it stands: when the string
// is only checked, and when it is decoded (which handles bytes outside ASCII
// one sequence at a time). Tables, so a long run costs one load a byte.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet skipStops = [] {
  ByteSet t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c == '"' || c == '\\';
  return t;
}();
constexpr ByteSet decodeStops = [] {
  ByteSet t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

std::size_t runUntil(std::string_view s, const ByteSet& stops) noexcept
{
  const char* p = s.data();
  const char* const end = p + s.size();
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative
  // index.
  while (p != end && !stops[static_cast<unsigned char>(*p)])
    ++p;
  return static_cast<std::size_t>(p - s.data());
}

// Open containers of one value, true for an object. Payloads rarely nest
// deeply, so the first levels live on the stack and only deep ones allocate.
class ContainerStack
{
public:
  void push(bool object)
  {
    // Levels 1 to 64 use the array and level 65 is the first in the vector. pop() and top() must
    // split at the same point, and both need a stack that is not empty.
    if (size_ < inline_.size())
      inline_[size_] = object;
    else
      overflow_.push_back(object);
    ++size_;
  }
  void pop() noexcept
  {
    --size_;
    if (size_ >= inline_.size())
      overflow_.pop_back();
  }
  bool top() const noexcept { return size_ <= inline_.size() ? inline_[size_ - 1] : overflow_.back(); }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

private:
  std::array<bool, 64> inline_{};
  std::vector<bool> overflow_;
  std::size_t size_ = 0;
};

} // namespace

void JsonScanner::skipSpace() noexcept
{
  while (pos_ < in_.size() && isSpace(in_[pos_]))
    ++pos_;
}

bool JsonScanner::consume(char c) noexcept
{
  // peek() gives '\0' both for a NUL byte in the text and at the end; atEnd() tells them apart, so
  // the cursor cannot pass the end here.
  if (peek() != c || atEnd())
    return false;
  ++pos_;
  return true;
}

bool JsonScanner::null() noexcept
{
  return literal("null", nullptr);
}

bool JsonScanner::literal(std::string_view word, std::string* out) noexcept
{
  // substr shortens itself near the end, so a cut-off word simply compares unequal. What follows
  // the word is not looked at: in "nullx" the x is left for the caller to refuse.
  if (in_.substr(pos_, word.size()) != word)
    return false;
  pos_ += word.size();
  if (out)
    out->append(word);
  return true;
}

bool JsonScanner::number(std::string* out) noexcept
{
  const std::size_t start = pos_;
  consume('-');
  // A leading zero stands alone. For "01" the scan stops after the 0, and the caller then finds a
  // 1 where only a comma, a bracket or the end may come.
  if (peek() == '0' && !atEnd())
    ++pos_;
  else if (peek() >= '1' && peek() <= '9')
    while (isDigit(peek()))
      ++pos_;
  else
    return false;
  if (consume('.'))
  {
    if (!isDigit(peek()))
      return false;
    while (isDigit(peek()))
      ++pos_;
  }
  if (peek() == 'e' || peek() == 'E')
  {
    ++pos_;
    if (!consume('+'))
      consume('-');
    if (!isDigit(peek()))
      return false;
    while (isDigit(peek()))
      ++pos_;
  }
  if (out)
    out->append(in_.substr(start, pos_ - start));
  return true;
}

bool JsonScanner::string(StringMode mode, std::string* out)
{
  const bool emit = mode == StringMode::compact;
  // Stepped over unchecked, so callers must have seen the quote already.
  ++pos_; // opening quote
  if (emit)
    *out += '"';
  const std::size_t n = in_.size();
  for (;;)
  {
    const std::size_t run = pos_;
    if (emit)
    {
      pos_ += jsonPlainRun(in_.substr(pos_));
      out->append(in_.substr(run, pos_ - run));
    }
    else
      pos_ += runUntil(in_.substr(pos_), skipStops);
    if (pos_ == n)
      return false;
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"')
    {
      ++pos_;
      if (emit)
        *out += '"';
      return true;
    }
    if (c < 0x20)
      return false;
    if (c == '\\')
    {
      std::size_t len = 2;
      // A backslash as the last byte yields '\0' here and is refused by the default case.
      switch (pos_ + 1 < n ? in_[pos_ + 1] : '\0')
      {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (hex4(in_.substr(pos_ + 2)) < 0)
          return false;
        len = 6;
        break;
      default:
        return false;
      }
      // The sender's spelling of an escape is kept as written.
      if (emit)
        out->append(in_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // Only the compact mode gets here, for < > & and bytes outside ASCII.
    pos_ += appendJsonEscape(*out, in_.substr(pos_));
  }
}

bool JsonScanner::decodeString(std::string& out)
{
  // Cleared before the first check, so a failure leaves the output empty or partly decoded, not
  // with its old content.
  out.clear();
  if (!consume('"'))
    return false;
  const std::size_t n = in_.size();
  for (;;)
  {
    const std::size_t run = pos_;
    pos_ += runUntil(in_.substr(pos_), decodeStops);
    out.append(in_.substr(run, pos_ - run));
    if (pos_ == n)
      return false;
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"')
    {
      ++pos_;
      return true;
    }
    if (c < 0x20)
      return false;
    if (c >= 0x80)
    {
      std::size_t len;
      // The cursor moves by len for valid and invalid sequences alike, so decodeUtf8 has to set it
      // to at least one in both cases or this loop would not advance.
      if (decodeUtf8(in_.substr(pos_), len) < 0)
        out.append(replacementChar);
      else
        out.append(in_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // A backslash.
    char e = pos_ + 1 < n ? in_[pos_ + 1] : '\0';
    pos_ += 2;
    switch (e)
    {
    case '"':
      out += '"';
      continue;
    case '\\':
      out += '\\';
      continue;
    case '/':
      out += '/';
      continue;
    case 'b':
      out += '\b';
      continue;
    case 'f':
      out += '\f';
      continue;
    case 'n':
      out += '\n';
      continue;
    case 'r':
      out += '\r';
      continue;
    case 't':
      out += '\t';
      continue;
    case 'u':
      break;
    default:
      return false;
    }
    int cp = hex4(in_.substr(pos_));
    if (cp < 0)
      return false;
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF)
    {
      // A high surrogate followed by an escaped low one is one character;
      // anything else is a broken pair and reads as U+FFFD, the next escape
      // being read on its own.
      int low = in_.substr(pos_, 2) == "\\u" ? hex4(in_.substr(pos_ + 2)) : -1;
      if (cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF)
      {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      }
      else
        cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
}

bool JsonScanner::scalar(char c, StringMode mode, std::string* out)
{
  switch (c)
  {
  case '"':
    return string(mode, out);
  case 't':
    return literal("true", out);
  case 'f':
    return literal("false", out);
  case 'n':
    return literal("null", out);
  default:
    // Also the way out for a byte that can start no value: number() refuses it.
    return number(out);
  }
}

bool JsonScanner::value(int depth, std::string* out)
{
  const StringMode mode = out ? StringMode::compact : StringMode::skip;
  // Most values the hub passes over are scalars: they need no stack.
  skipSpace();
  if (atEnd())
    return false;
  if (const char c = peek(); c != '{' && c != '[')
    return scalar(c, mode, out);
  ContainerStack open;

  // After '{' or ',' inside an object: a key and its colon.
  auto key = [&]() {
    skipSpace();
    if (peek() != '"' || atEnd() || !string(mode, out))
      return false;
    skipSpace();
    if (!consume(':'))
      return false;
    if (out)
      *out += ':';
    return true;
  };

  for (;;)
  {
    skipSpace();
    if (atEnd())
      return false;
    const char c = peek();
    if (c == '{' || c == '[')
    {
      // Counts the container about to open, even an empty one. From depth 0 the 1000th level
      // passes and the 1001st is refused.
      if (depth + static_cast<int>(open.size()) + 1 > maxJsonDepth)
        return false;
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (out)
        *out += c;
      skipSpace();
      // An empty container is complete at once: it is never pushed, and control falls through to
      // the loop below as after a scalar.
      if (consume(close))
      {
        if (out)
          *out += close;
      }
      else
      {
        open.push(c == '{');
        if (c == '{' && !key())
          return false;
        continue;
      }
    }
    else if (!scalar(c, mode, out))
      return false;

    // A value is complete: close containers or move to the next element.
    for (;;)
    {
      // The outermost value is done. Text after it is left unread for the caller to judge.
      if (open.empty())
        return true;
      skipSpace();
      const bool object = open.top();
      if (consume(','))
      {
        if (out)
          *out += ',';
        // A comma commits to another element. In an object key() then insists on a quote, which
        // refuses {"a":1,}; in an array the outer loop meets the ']' of [1,] as a value and
        // number() refuses it.
        if (object && !key())
          return false;
        break;
      }
      const char close = object ? '}' : ']';
      if (!consume(close))
        return false;
      if (out)
        *out += close;
      // The closed container is itself a finished value of its parent, so the loop goes round
      // again instead of leaving.
      open.pop();
    }
  }
}

std::optional<std::string> compactJson(std::string_view text)
{
  JsonScanner s(text);
  std::string out;
  // Only a first estimate: dropped white space shortens the result, but a < grows from one byte to
  // six.
  out.reserve(text.size());
  s.skipSpace();
  if (!s.value(0, &out))
    return std::nullopt;
  s.skipSpace();
  if (!s.atEnd())
    return std::nullopt;
  return out;
}

bool validJson(std::string_view text)
{
  JsonScanner s(text);
  s.skipSpace();
  if (!s.value(0, nullptr))
    return false;
  s.skipSpace();
  return s.atEnd();
}

} // namespace hub::common
