#include "common/json_writer.hpp"

#include "common/quote.hpp"

#include <charconv>

namespace hub::common {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that need a closer look; everything else is copied in runs.
constexpr bool needsAttention(unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

} // namespace

void appendJsonString(std::string& out, std::string_view s)
{
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n)
  {
    std::size_t start = i;
    while (i < n && !needsAttention(static_cast<unsigned char>(s[i])))
      ++i;
    out.append(s.data() + start, i - start);
    if (i == n)
      break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80)
    {
      std::size_t len;
      int cp = decodeUtf8(s.substr(i), len);
      if (cp < 0)
        out += "\\ufffd";
      else if (cp == 0x2028)
        out += "\\u2028";
      else if (cp == 0x2029)
        out += "\\u2029";
      else
        out.append(s.data() + i, len);
      i += len;
      continue;
    }
    switch (c)
    {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void JsonWriter::separate()
{
  if (afterKey_)
  {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0)
  {
    if (hasElement_ & 1)
      out_ += ',';
    hasElement_ |= 1;
  }
}

void JsonWriter::open()
{
  if (depth_ >= 64)
    deeper_.push_back((hasElement_ >> 63) != 0);
  hasElement_ <<= 1;
  ++depth_;
}

void JsonWriter::close()
{
  hasElement_ >>= 1;
  --depth_;
  if (depth_ >= 64)
  {
    hasElement_ |= std::uint64_t{deeper_.back()} << 63;
    deeper_.pop_back();
  }
}

JsonWriter& JsonWriter::beginObject()
{
  separate();
  out_ += '{';
  open();
  return *this;
}

JsonWriter& JsonWriter::endObject()
{
  out_ += '}';
  close();
  return *this;
}

JsonWriter& JsonWriter::beginArray()
{
  separate();
  out_ += '[';
  open();
  return *this;
}

JsonWriter& JsonWriter::endArray()
{
  out_ += ']';
  close();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k)
{
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v)
{
  separate();
  appendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v)
{
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t v)
{
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v)
{
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null()
{
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json)
{
  separate();
  out_.append(json);
  return *this;
}

} // namespace hub::common
