/*
 * Builds JSON text by appending to one string. Every key, value and opening bracket first goes
 * through separate(), which decides on the comma from one bit per open container and from whether
 * a key was just written. Callers must pair each begin with its matching end and follow each key
 * with a value.
 */
#include "common/json_writer.hpp"

#include "common/json_escape.hpp"

#include <charconv>

namespace hub::common {

void appendJsonString(std::string& out, std::string_view s)
{
  out += '"';
  std::string_view rest = s;
  while (!rest.empty())
  {
    const std::size_t run = jsonPlainRun(rest);
    out.append(rest.data(), run);
    rest.remove_prefix(run);
    if (!rest.empty())
      rest.remove_prefix(appendJsonEscape(out, rest));
  }
  out += '"';
}

void JsonWriter::separate()
{
  // The comma, if any, was written before the key, so its value takes none.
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
  // The shift below would lose the top bit once 64 levels are open, so it is saved first; close()
  // puts it back when level 65 ends.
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
  // Must come before open(), while the lowest bit still belongs to the parent.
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
  // The longest 64-bit values take 20 characters, so to_chars always has room.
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
