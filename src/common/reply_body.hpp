#pragma once
// The body of the hub's HTTP replies: text held in memory, or the bytes of an
// open file read piece by piece while they are sent, so a large file never
// sits whole in memory and a slow reader holds no more than one chunk.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hub::common {

/// Bytes of one open file sent as a reply body: parts in order, each some
/// text and then a range of the file, then a closing text. A plain reply is
/// one part with no text; multipart/byteranges puts its boundaries in the
/// texts. Reads are positional, so any thread may read at any time.
class FileContent
{
public:
  struct Part
  {
    std::string text;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  /// Takes `fd`, which is closed when the last holder lets go.
  FileContent(int fd, std::vector<Part> parts, std::string trailer = {});
  ~FileContent();
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  /// The number of bytes the content sends, texts included.
  std::uint64_t size() const noexcept { return size_; }

  /// Copies up to `n` bytes starting `pos` bytes into the content to `out`
  /// and returns how many: fewer than `n` only at the end, 0 only at `pos`
  /// >= size(). -1 when the file cannot be read or has become shorter than
  /// when the reply was made (errno tells which; EIO for a short file).
  std::ptrdiff_t read(std::uint64_t pos, char* out, std::size_t n) const;

private:
  // One read within the part (or the trailer) that holds `pos`.
  std::ptrdiff_t readPiece(std::uint64_t pos, char* out, std::size_t n) const;

  int fd_;
  std::vector<Part> parts_;
  std::vector<std::uint64_t> starts_; // where each part begins in the content
  std::string trailer_;
  std::uint64_t size_ = 0;
};

/// The text of a reply, and, when `file` is set, the file sent instead of it.
/// It is a std::string so that handlers set and read text replies as they
/// would with Beast's string_body; only the static dashboard sets `file`.
class ReplyContent : public std::string
{
public:
  using std::string::string;
  using std::string::operator=;
  ReplyContent() = default;
  ReplyContent(std::string s) : std::string(std::move(s)) {}

  /// Set: the body is this file's content, and the text is empty.
  std::shared_ptr<const FileContent> file;

  /// The size of what is sent.
  std::uint64_t contentSize() const noexcept { return file ? file->size() : size(); }
  /// Drops the text and the file.
  void reset()
  {
    clear();
    file.reset();
  }
};

/// A Beast body for responses only: text, or a file read in chunks of
/// chunkSize bytes as the serializer asks for them.
struct ReplyBody
{
  using value_type = ReplyContent;
  static constexpr std::size_t chunkSize = 64 * 1024;

  static std::uint64_t size(const value_type& body) noexcept { return body.contentSize(); }

  class writer
  {
  public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body)
    {}

    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

  private:
    const value_type& body_;
    std::unique_ptr<char[]> chunk_; // allocated for a file only
    std::uint64_t pos_ = 0;
  };
};

} // namespace hub::common
